/*
 * Makes an in-memory copy of a 64-bit little-endian ELF file with only the wanted sections filled
 * in, and opens it with libelf. ReadElfSections checks the headers against the file's size;
 * ElfImage::Read then passes over the sections twice, first to lay out and price the image, then
 * to fill it. Plain sections keep their file offsets and inflated ones go after the file's end, so
 * gaps are untouched pages that take address space but no memory. Build and BuildPacked have a
 * callback fill the mapping instead. The libelf handle points into the mapping, so the mapping has
 * to outlive it.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/elf_image.h"

#include <elf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

constexpr uint64_t kMaxSectionNamesBytes = 1 << 20;

// Goes on after short reads and interrupted calls; reaching the end of the file early is a
// failure. pread leaves the descriptor's own position alone.
bool ReadFully(int fd, void* out, uint64_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// `alignment` must be a power of two, as the mask relies on it: 4097 to 4096 gives 8192 & ~4095 =
// 8192. Zero stays zero.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The compressed bytes are read a piece at a time, so that a section never
// takes its compressed and its inflated size at once.
constexpr size_t kInflateInputBytes = 64 << 10;

// Inflates the `in_size` bytes of zlib data at `offset` of `fd` into `out`.
bool InflateFromFile(int fd, uint64_t offset, uint64_t in_size, uint8_t* out, uint64_t out_size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::vector<uint8_t> input(kInflateInputBytes);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(out_size);
  int result = Z_OK;
  while (result == Z_OK && in_size > 0) {
    const uint64_t piece = std::min<uint64_t>(in_size, input.size());
    // Breaks rather than returns, so that inflateEnd below still frees the stream; `result` is
    // then still Z_OK, which counts as incomplete.
    if (!ReadFully(fd, input.data(), piece, offset)) break;
    offset += piece;
    in_size -= piece;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(piece);
    // Z_FINISH goes with the last piece only, telling zlib that no more input follows.
    result = inflate(&stream, in_size == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  // Both tests are needed: the stream has to end, and to have given exactly the size its header
  // declared.
  const bool complete = result == Z_STREAM_END && stream.total_out == out_size;
  inflateEnd(&stream);
  return complete;
}

// What becomes of one section in the image.
// Sections left SHT_NOBITS in the image's copy of the headers are not read.
struct Plan {
  // The other two fields are used in the second pass only where this is true.
  bool inflate = false;
  uint64_t inflated_offset = 0;
  Elf64_Chdr compression{};
};

}  // namespace

const char* ElfSections::NameOf(size_t index) const {
  const uint32_t at = sections[index].sh_name;
  // An offset beyond the table, or a table that could not be read, gives an empty name.
  return at < names.size() ? names.data() + at : "";
}

bool ElfSections::Inside(size_t index) const {
  const Elf64_Shdr& section = sections[index];
  // Subtracts instead of adding offset and size, whose sum could wrap around and pass.
  return section.sh_offset <= file_size && file_size - section.sh_offset >= section.sh_size;
}

bool ReadFileBytes(int fd, void* out, uint64_t size, uint64_t offset) {
  return ReadFully(fd, out, size, offset);
}

absl::StatusOr<ElfSections> ReadElfSections(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return absl::InternalError(strerror(errno));
  ElfSections elf;
  elf.file_size = static_cast<uint64_t>(status.st_size);
  const uint64_t file_size = elf.file_size;
  Elf64_Ehdr& ehdr = elf.header;
  if (file_size < sizeof ehdr || !ReadFully(fd, &ehdr, sizeof ehdr, 0) ||
      memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_ident[EI_DATA] != ELFDATA2LSB) {
    return absl::InvalidArgumentError("not a 64-bit little-endian ELF file");
  }
  if ((ehdr.e_phnum != 0 &&
       (ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phoff > file_size ||
        file_size - ehdr.e_phoff < uint64_t{ehdr.e_phnum} * sizeof(Elf64_Phdr))) ||
      (ehdr.e_shoff != 0 && ehdr.e_shentsize != sizeof(Elf64_Shdr))) {
    return absl::InvalidArgumentError("malformed ELF header");
  }

  std::vector<Elf64_Shdr>& sections = elf.sections;
  if (ehdr.e_shoff != 0) {
    Elf64_Shdr first;
    // The subtraction cannot wrap: the file holds at least an ELF header, which is 64 bytes, as is
    // a section header.
    if (ehdr.e_shoff > file_size - sizeof first ||
        !ReadFully(fd, &first, sizeof first, ehdr.e_shoff)) {
      return absl::InvalidArgumentError("malformed section headers");
    }
    // ELF stores a section count too large for e_shnum in section 0's sh_size and leaves e_shnum
    // zero.
    const uint64_t count = ehdr.e_shnum != 0 ? ehdr.e_shnum : first.sh_size;
    // Bounds the count by division before anything is allocated for it: in a file of 1048576 bytes
    // with its headers at 1000000, 48576 / 64 = 759 is the most accepted.
    if ((file_size - ehdr.e_shoff) / sizeof(Elf64_Shdr) < count) {
      return absl::InvalidArgumentError("malformed section headers");
    }
    sections.resize(count);
    if (!ReadFully(fd, sections.data(), count * sizeof(Elf64_Shdr), ehdr.e_shoff)) {
      return absl::InternalError(strerror(errno));
    }
  }
  // SHN_XINDEX means that the index did not fit in the header and stands in section 0's sh_link.
  // Zero means no names table.
  elf.names_index = sections.empty()                ? 0
                    : ehdr.e_shstrndx == SHN_XINDEX ? sections[0].sh_link
                                                    : ehdr.e_shstrndx;
  // A names table that is missing, too big or unreadable is not an error; the sections then go
  // without names.
  if (elf.names_index != 0 && elf.names_index < sections.size()) {
    const Elf64_Shdr& header = sections[elf.names_index];
    if (header.sh_size <= kMaxSectionNamesBytes && elf.Inside(elf.names_index)) {
      elf.names.resize(header.sh_size);
      if (!ReadFully(fd, elf.names.data(), elf.names.size(), header.sh_offset)) elf.names.clear();
    }
  }
  return elf;
}

absl::StatusOr<std::unique_ptr<ElfImage>> ElfImage::Read(int fd, Filter wanted,
                                                         uint64_t max_bytes) {
  absl::StatusOr<ElfSections> elf = ReadElfSections(fd);
  if (!elf.ok()) return elf.status();
  const Elf64_Ehdr& ehdr = elf->header;
  const uint64_t file_size = elf->file_size;
  std::vector<Elf64_Shdr>& sections = elf->sections;
  const uint64_t names_index = elf->names_index;

  std::vector<Plan> plans(sections.size());
  // Inflated sections are laid out from here on, past every offset the file itself uses.
  uint64_t size = AlignUp(file_size, 16);
  uint64_t needed = 0;
  for (size_t i = 1; i < sections.size(); ++i) {
    Elf64_Shdr& header = sections[i];
    if (header.sh_type == SHT_NOBITS) continue;
    const char* name = elf->NameOf(i);
    // Marking a section SHT_NOBITS drops it from both the second pass and what libelf sees as
    // data. The names table is kept whatever the filter says, as the other sections' names are
    // looked up in it.
    if (!elf->Inside(i) || (i != names_index && !wanted(name, header))) {
      header.sh_type = SHT_NOBITS;
      continue;
    }
    Plan& plan = plans[i];
    // A compressed section that fails one of these tests, such as one not in zlib format, is
    // copied still compressed and charged at its stored size.
    if ((header.sh_flags & SHF_COMPRESSED) != 0 && header.sh_size >= sizeof(Elf64_Chdr) &&
        ReadFully(fd, &plan.compression, sizeof plan.compression, header.sh_offset) &&
        plan.compression.ch_type == ELFCOMPRESS_ZLIB && plan.compression.ch_size <= max_bytes) {
      plan.inflate = true;
      const uint64_t alignment = plan.compression.ch_addralign;
      // Powers of two from 32 to 4096 are honoured, and 16 is used otherwise. With `size` at 10000
      // and an alignment of 64 the section starts at 10048; 5000 inflated bytes end at 15048,
      // rounded to 15056 for the next.
      plan.inflated_offset =
          AlignUp(size, alignment > 16 && alignment <= 4096 && (alignment & (alignment - 1)) == 0
                            ? alignment
                            : 16);
      size = plan.inflated_offset;
      size = AlignUp(size + plan.compression.ch_size, 16);
      needed += plan.compression.ch_size;
    } else {
      needed += header.sh_size;
    }
  }
  // Checked before mapping, on the bytes to be filled in rather than on the mapping's size.
  if (needed > max_bytes) {
    return absl::ResourceExhaustedError(
        absl::StrCat("its sections take ", needed >> 20, " MiB, more than ", max_bytes >> 20));
  }

  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto image = std::unique_ptr<ElfImage>(new ElfImage);
  image->size_ = AlignUp(size, page);
  void* memory = mmap(nullptr, image->size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return absl::ResourceExhaustedError(strerror(errno));
  // From here the destructor unmaps the memory, so the error returns below need no cleanup.
  image->image_ = memory;
  auto* bytes = static_cast<uint8_t*>(memory);
  memcpy(bytes, &ehdr, sizeof ehdr);
  if (ehdr.e_phnum != 0 && !ReadFully(fd, bytes + ehdr.e_phoff,
                                      uint64_t{ehdr.e_phnum} * sizeof(Elf64_Phdr), ehdr.e_phoff)) {
    return absl::InternalError(strerror(errno));
  }
  for (size_t i = 1; i < sections.size(); ++i) {
    Elf64_Shdr& header = sections[i];
    const Plan& plan = plans[i];
    if (header.sh_type == SHT_NOBITS) continue;
    if (!plan.inflate) {
      if (!ReadFully(fd, bytes + header.sh_offset, header.sh_size, header.sh_offset)) {
        return absl::InternalError(strerror(errno));
      }
      continue;
    }
    const bool inflated = InflateFromFile(fd, header.sh_offset + sizeof(Elf64_Chdr),
                                          header.sh_size - sizeof(Elf64_Chdr),
                                          bytes + plan.inflated_offset, plan.compression.ch_size);
    // Only this section is lost; the rest of the image stays usable.
    if (!inflated) {
      header.sh_type = SHT_NOBITS;
      continue;
    }
    // The header now has to describe the inflated bytes; with SHF_COMPRESSED left set, they would
    // be taken for compressed data.
    header.sh_offset = plan.inflated_offset;
    header.sh_size = plan.compression.ch_size;
    header.sh_addralign = plan.compression.ch_addralign;
    header.sh_flags &= ~static_cast<uint64_t>(SHF_COMPRESSED);
  }
  if (!sections.empty()) {
    // Copied after the loop, because the loop still changes offsets, sizes and types.
    memcpy(bytes + ehdr.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr));
  }
  image->elf_ = elf_memory(static_cast<char*>(memory), image->size_);
  if (image->elf_ == nullptr) {
    return absl::InternalError(absl::StrCat("libelf: ", elf_errmsg(-1)));
  }
  return image;
}

absl::StatusOr<std::unique_ptr<ElfImage>> ElfImage::Build(
    uint64_t size, absl::FunctionRef<bool(uint8_t* bytes)> fill) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto image = std::unique_ptr<ElfImage>(new ElfImage);
  // At least one byte is asked for, since mmap refuses a length of zero.
  image->size_ = AlignUp(std::max<uint64_t>(size, 1), page);
  void* memory = mmap(nullptr, image->size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return absl::ResourceExhaustedError(strerror(errno));
  image->image_ = memory;
  if (!fill(static_cast<uint8_t*>(memory))) {
    return absl::DataLossError("the image's contents cannot be read");
  }
  image->elf_ = elf_memory(static_cast<char*>(memory), image->size_);
  if (image->elf_ == nullptr) {
    return absl::InternalError(absl::StrCat("libelf: ", elf_errmsg(-1)));
  }
  return image;
}

absl::StatusOr<std::unique_ptr<ElfImage>> ElfImage::BuildPacked(
    uint64_t most, absl::FunctionRef<std::optional<uint64_t>(uint8_t* bytes)> fill) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto image = std::unique_ptr<ElfImage>(new ElfImage);
  image->size_ = AlignUp(std::max<uint64_t>(most, 1), page);
  void* memory = mmap(nullptr, image->size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return absl::ResourceExhaustedError(strerror(errno));
  image->image_ = memory;
  const std::optional<uint64_t> used = fill(static_cast<uint8_t*>(memory));
  if (!used || *used > most) return absl::DataLossError("the image's contents cannot be read");
  // With 4096-byte pages, 10000 bytes used of a 1 MiB mapping keep 12288 and give back 1036288.
  const uint64_t kept = AlignUp(std::max<uint64_t>(*used, 1), page);
  if (kept < image->size_) {
    munmap(static_cast<uint8_t*>(memory) + kept, image->size_ - kept);
    // Must follow the munmap, or the destructor would unmap a range that something else may occupy
    // by then.
    image->size_ = kept;
  }
  // libelf is given the exact length used, not the size rounded up to pages.
  image->elf_ = elf_memory(static_cast<char*>(memory), *used);
  if (image->elf_ == nullptr) {
    return absl::InternalError(absl::StrCat("libelf: ", elf_errmsg(-1)));
  }
  return image;
}

ElfImage::~ElfImage() {
  // The handle is closed first, as it refers to memory inside the mapping. Either member may be
  // null when building stopped early.
  if (elf_ != nullptr) elf_end(elf_);
  if (image_ != nullptr) munmap(image_, size_);
}

}  // namespace qvrpc
