/*
 * Rebuilds an ELF file image from the pages a loader mapped, and finds a mapped module's build id.
 * LoadedImageReader::Read drives the rebuild: it checks the headers and works out the load bias,
 * locates symbol and unwind tables and queues them as pieces, sizes the result, then copies each
 * piece back to the file offset it came from. Section names and new section headers go past the
 * end of the file's contents. Pieces hold link-time addresses, and bias_ is added when memory is
 * read. LoadedBuildId stands apart: it checks the headers itself and walks the mapped notes
 * without building an image.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/loaded_image.h"

#include <dwarf.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace qvrpc {
namespace {

// These limits bound the vectors and loops sized by counts that come from memory, where a damaged
// table could hold any number. A bucket count at its limit, for instance, still means a vector of
// 4 MiB.
constexpr uint16_t kMaxProgramHeaders = 256;
constexpr uint64_t kMaxDynamicEntries = 4096;
constexpr uint64_t kMaxBuckets = uint64_t{1} << 20;
constexpr uint64_t kMaxSymbols = uint64_t{1} << 24;
// Beyond this a module's file layout is no file a loader mapped.
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 34;

// The alignment must be a power of two, since its complement minus one serves as the mask. With 13
// and 8: 13 + 7 is 20, and clearing the low three bits gives 16.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// A section of the rebuilt image, by file (link-time) address.
struct Piece {
  const char* name;
  uint32_t type;
  uint64_t flags;
  uint64_t address;
  // Stays 0 for .eh_frame until Fill has copied the records and measured them.
  uint64_t size;
  uint64_t entry_size = 0;
  // Index of a related section header, counted with the null section at 0.
  uint32_t link = 0;
};

// Good for one image: Read appends to pieces_ and names_, so a second call on the same reader
// would list its sections twice.
class LoadedImageReader {
 public:
  LoadedImageReader(OwnMemory& memory, uint64_t header, uint64_t start, uint64_t end)
      : memory_(memory), header_(header), start_(start), end_(end) {}

  // ReadHeaders must come first, since the other steps rely on phdrs_ and bias_. The two Find
  // steps return nothing: a table they cannot make out is left out of the image and the rebuild
  // goes on.
  absl::StatusOr<std::unique_ptr<ElfImage>> Read(uint64_t max_bytes) {
    if (absl::Status headers = ReadHeaders(); !headers.ok()) return headers;
    FindSymbolTables();
    FindUnwindTables();
    for (const Elf64_Phdr& phdr : phdrs_) {
      // A note is copied, and FileOffset needs a segment that backs it, hence the check. The .text
      // piece has no contents in the image, so it needs none.
      if (phdr.p_type == PT_NOTE && SegmentOf(phdr.p_vaddr, phdr.p_filesz) != nullptr) {
        pieces_.push_back({".note", SHT_NOTE, SHF_ALLOC, phdr.p_vaddr, phdr.p_filesz});
      } else if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X) != 0) {
        pieces_.push_back(
            {".text", SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, phdr.p_vaddr, phdr.p_memsz});
      }
    }
    // Counts the bytes copied from memory against the limit. The image itself spans the whole file
    // layout, gaps included.
    uint64_t copied = 0;
    for (const Piece& piece : pieces_) {
      if (piece.type != SHT_NOBITS) copied += piece.size;
    }
    // The .eh_frame piece still has size 0 here, so the most that may be copied for it, up to the
    // end of its segment, is added on its own.
    if (eh_frame_ != 0) copied += EhFrameLimit() - eh_frame_;
    if (copied > max_bytes) {
      return absl::ResourceExhaustedError("its tables take more memory than a module may");
    }
    // Offset 0 of a section name table is the empty name. The first piece's name therefore starts
    // at 1, which FillSections counts on.
    names_.push_back('\0');
    // The names follow the file's own contents and the section headers follow the names, so
    // neither overlaps a copied piece. A file size of 0x1235 puts the names at 0x1238.
    const uint64_t names_offset = AlignUp(file_size_, 8);
    for (Piece& piece : pieces_) AddName(piece.name);
    const uint32_t names_name = AddName(".shstrtab");
    const uint64_t headers_offset = AlignUp(names_offset + names_.size(), 8);
    const uint64_t count = pieces_.size() + 2;  // The null section and the names.
    return ElfImage::Build(headers_offset + count * sizeof(Elf64_Shdr), [&](uint8_t* bytes) {
      return Fill(bytes, names_offset, names_name, headers_offset);
    });
  }

 private:
  // Fills ehdr_, phdrs_, file_size_ and bias_. Anything but a little-endian 64-bit x86-64 header
  // with a bounded number of program headers is refused before a count from it is used.
  absl::Status ReadHeaders() {
    if (!memory_.ReadUncached(header_, &ehdr_, sizeof ehdr_) ||
        memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0 || ehdr_.e_ident[EI_CLASS] != ELFCLASS64 ||
        ehdr_.e_ident[EI_DATA] != ELFDATA2LSB || ehdr_.e_machine != EM_X86_64 ||
        ehdr_.e_phentsize != sizeof(Elf64_Phdr) || ehdr_.e_phnum == 0 ||
        ehdr_.e_phnum > kMaxProgramHeaders) {
      return absl::InvalidArgumentError("no loaded x86-64 ELF header there");
    }
    phdrs_.resize(ehdr_.e_phnum);
    if (!memory_.ReadUncached(header_ + ehdr_.e_phoff, phdrs_.data(),
                              phdrs_.size() * sizeof(Elf64_Phdr))) {
      return absl::InvalidArgumentError("its program headers are not mapped");
    }
    const Elf64_Phdr* first = nullptr;
    for (const Elf64_Phdr& phdr : phdrs_) {
      if (phdr.p_type != PT_LOAD) continue;
      // The segment at file offset 0 holds the ELF header, so its link-time address is the one
      // that corresponds to header_.
      if (phdr.p_offset == 0) first = &phdr;
      file_size_ = std::max(file_size_, phdr.p_offset + phdr.p_filesz);
    }
    // The program headers must lie within the file's contents because Fill writes them back at
    // e_phoff in a buffer sized from file_size_.
    if (first == nullptr || file_size_ > kMaxFileBytes ||
        ehdr_.e_phoff + phdrs_.size() * sizeof(Elf64_Phdr) > file_size_) {
      return absl::InvalidArgumentError("its segments are not a loaded file's");
    }
    // A library linked at 0 gets its mapping address as bias; an executable linked and mapped at
    // 0x400000 gets 0.
    bias_ = header_ - first->p_vaddr;
    return absl::OkStatus();
  }

  // The segment that holds file addresses [address, address + size).
  const Elf64_Phdr* SegmentOf(uint64_t address, uint64_t size) const {
    // Differences are compared instead of address + size, which could wrap. Only bytes backed by
    // the file count, so zero-filled memory past p_filesz is outside. With size 0 the address just
    // past a segment's end is accepted too.
    for (const Elf64_Phdr& phdr : phdrs_) {
      if (phdr.p_type == PT_LOAD && address >= phdr.p_vaddr && size <= phdr.p_filesz &&
          address - phdr.p_vaddr <= phdr.p_filesz - size) {
        return &phdr;
      }
    }
    return nullptr;
  }

  // A dynamic entry's address: glibc relocates most of them in place, so
  // one inside the module is a runtime address.
  uint64_t FileAddress(uint64_t value) const {
    // With a bias of 0x7f0000000000, the runtime address 0x7f0000000318 becomes 0x318, while an
    // entry left at 0x318 lies below start_ and is returned unchanged.
    return value >= start_ && value < end_ ? value - bias_ : value;
  }

  // Takes a link-time address and reads one T from where it is mapped. False if the memory cannot
  // be read.
  template <typename T>
  bool ReadAt(uint64_t file_address, T* value) {
    return memory_.ReadUncached(file_address + bias_, value, sizeof *value);
  }

  // The dynamic section gives the addresses of the symbol and string tables but no symbol count,
  // so the count comes from a hash table or, failing that, from the distance between the two
  // tables.
  void FindSymbolTables() {
    uint64_t symbols = 0, strings = 0, strings_size = 0, hash = 0, gnu_hash = 0;
    for (const Elf64_Phdr& phdr : phdrs_) {
      if (phdr.p_type != PT_DYNAMIC) continue;
      for (uint64_t i = 0; i < std::min(phdr.p_memsz / sizeof(Elf64_Dyn), kMaxDynamicEntries);
           ++i) {
        Elf64_Dyn entry;
        // An unreadable entry ends the walk as DT_NULL does, and whatever was found before it is
        // still used.
        if (!ReadAt(phdr.p_vaddr + i * sizeof entry, &entry) || entry.d_tag == DT_NULL) break;
        switch (entry.d_tag) {
          case DT_SYMTAB:
            symbols = FileAddress(entry.d_un.d_ptr);
            break;
          case DT_STRTAB:
            strings = FileAddress(entry.d_un.d_ptr);
            break;
          case DT_STRSZ:
            strings_size = entry.d_un.d_val;
            break;
          case DT_HASH:
            hash = FileAddress(entry.d_un.d_ptr);
            break;
          case DT_GNU_HASH:
            gnu_hash = FileAddress(entry.d_un.d_ptr);
            break;
        }
      }
    }
    if (symbols == 0 || strings == 0 || strings_size == 0) return;
    std::optional<uint64_t> count;
    if (gnu_hash != 0) count = GnuHashSymbolCount(gnu_hash);
    uint32_t chains = 0;
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols.
    if (!count && hash != 0 && ReadAt(hash + 4, &chains)) count = chains;
    // The linker writes .dynstr right after .dynsym.
    if (!count && strings > symbols) count = (strings - symbols) / sizeof(Elf64_Sym);
    if (!count || *count == 0 || *count > kMaxSymbols ||
        SegmentOf(symbols, *count * sizeof(Elf64_Sym)) == nullptr ||
        SegmentOf(strings, strings_size) == nullptr) {
      return;
    }
    // Section 0 is the null section, so the next piece gets index size + 1 and the one after it
    // size + 2. With no pieces yet, .dynsym is section 1 and links to .dynstr at 2. The two must
    // be pushed in this order.
    const uint32_t strings_index = static_cast<uint32_t>(pieces_.size() + 2);
    pieces_.push_back({".dynsym", SHT_DYNSYM, SHF_ALLOC, symbols, *count * sizeof(Elf64_Sym),
                       sizeof(Elf64_Sym), strings_index});
    pieces_.push_back({".dynstr", SHT_STRTAB, SHF_ALLOC, strings, strings_size});
  }

  // The number of dynamic symbols by .gnu.hash: one past the end of the
  // chain that starts at the highest bucket.
  std::optional<uint64_t> GnuHashSymbolCount(uint64_t table) {
    uint32_t header[4];  // Buckets, first hashed symbol, bloom words, bloom shift.
    if (!ReadAt(table, &header) || header[0] == 0 || header[0] > kMaxBuckets) return std::nullopt;
    // The buckets follow the bloom filter, whose words are 8 bytes each in a 64-bit file.
    const uint64_t buckets = table + sizeof header + uint64_t{header[2]} * 8;
    std::vector<uint32_t> bucket(header[0]);
    if (!memory_.ReadUncached(buckets + bias_, bucket.data(), bucket.size() * sizeof(uint32_t))) {
      return std::nullopt;
    }
    uint64_t last = *std::max_element(bucket.begin(), bucket.end());
    // Empty buckets hold 0. If no bucket reaches the first hashed symbol, the table holds just the
    // unhashed symbols before it.
    if (last < header[1]) return header[1];
    const uint64_t chains = buckets + bucket.size() * sizeof(uint32_t);
    // The chain array starts at the first hashed symbol, and a set low bit ends a chain. With
    // first symbol 5 and highest bucket 9, words 4 and 5 belong to symbols 9 and 10; if the bit is
    // set on the second, the count is 11.
    for (; last < kMaxSymbols; ++last) {
      uint32_t hash = 0;
      if (!ReadAt(chains + (last - header[1]) * sizeof hash, &hash)) return std::nullopt;
      if ((hash & 1) != 0) return last + 1;
    }
    return std::nullopt;
  }

  // Takes .eh_frame's address from the header that PT_GNU_EH_FRAME points to. An encoding or
  // version it does not read leaves eh_frame_ at 0, and the image gets neither table.
  void FindUnwindTables() {
    for (const Elf64_Phdr& phdr : phdrs_) {
      if (phdr.p_type != PT_GNU_EH_FRAME || phdr.p_memsz < 8) continue;
      uint8_t start[8];
      if (!ReadAt(phdr.p_vaddr, &start) || start[0] != 1) return;
      // eh_frame_ptr in the 4-byte encodings linkers write.
      const uint8_t encoding = start[1];
      if ((encoding & 0x0f) != DW_EH_PE_udata4 && (encoding & 0x0f) != DW_EH_PE_sdata4) return;
      int32_t value;
      memcpy(&value, start + 4, sizeof value);
      uint64_t eh_frame = 0;
      switch (encoding & 0x70) {
        case DW_EH_PE_absptr:
          eh_frame = FileAddress((encoding & 0x0f) == DW_EH_PE_udata4 ? static_cast<uint32_t>(value)
                                                                      : value);
          break;
        case DW_EH_PE_pcrel:
          // Relative to the pointer field itself, which sits 4 bytes into the header. A header at
          // 0x2000 holding 0x40 puts .eh_frame at 0x2044.
          eh_frame = phdr.p_vaddr + 4 + static_cast<int64_t>(value);
          break;
        case DW_EH_PE_datarel:
          eh_frame = phdr.p_vaddr + static_cast<int64_t>(value);
          break;
        default:
          return;
      }
      // Both tables must be backed by file contents. EhFrameLimit and FileOffset dereference the
      // segment found for them without a test of their own.
      if (SegmentOf(phdr.p_vaddr, phdr.p_memsz) == nullptr || SegmentOf(eh_frame, 4) == nullptr) {
        return;
      }
      pieces_.push_back({".eh_frame_hdr", SHT_PROGBITS, SHF_ALLOC, phdr.p_vaddr, phdr.p_memsz});
      pieces_.push_back({".eh_frame", SHT_PROGBITS, SHF_ALLOC, eh_frame, 0});
      eh_frame_ = eh_frame;
      return;
    }
  }

  // Call it only when eh_frame_ is set; FindUnwindTables has then made sure that a segment holds
  // its first 4 bytes.
  uint64_t EhFrameLimit() const {
    const Elf64_Phdr* segment = SegmentOf(eh_frame_, 4);
    return segment->p_vaddr + segment->p_filesz;
  }

  // The size of .eh_frame from its records, in the image: up to its
  // terminator (or the end of its segment).
  uint64_t EhFrameSize(const uint8_t* bytes) const {
    const uint64_t limit = EhFrameLimit() - eh_frame_;
    uint64_t at = 0;
    while (at + 4 <= limit) {
      uint32_t length;
      memcpy(&length, bytes + at, sizeof length);
      // The terminator is a zero length word and counts as part of the section.
      if (length == 0) return at + 4;
      // A record's length leaves out the length word itself: 0x14 at offset 0 puts the next record
      // at 24.
      uint64_t next = at + 4 + length;
      // This value announces a 64-bit length in the following 8 bytes. It is compared with the
      // limit before it is added, so the sum cannot wrap.
      if (length == 0xffffffff) {
        uint64_t long_length;
        if (at + 12 > limit) break;
        memcpy(&long_length, bytes + at + 4, sizeof long_length);
        if (long_length > limit) break;
        next = at + 12 + long_length;
      }
      // A record that runs past the limit ends the walk, and the size then covers the whole
      // records before it.
      if (next > limit) break;
      at = next;
    }
    return std::min(at, limit);
  }

  // Returns where the name starts in the section name table, the value sh_name needs.
  uint32_t AddName(const char* name) {
    const uint32_t offset = static_cast<uint32_t>(names_.size());
    names_.append(name);
    names_.push_back('\0');
    return offset;
  }

  // The address must lie in a segment; each piece that is copied was checked for that when it was
  // queued. With p_vaddr 0x3000 and p_offset 0x2000, address 0x3010 goes to offset 0x2010.
  uint64_t FileOffset(uint64_t address) const {
    const Elf64_Phdr* segment = SegmentOf(address, 0);
    return address - segment->p_vaddr + segment->p_offset;
  }

  bool Copy(uint8_t* bytes, uint64_t address, uint64_t size) {
    return memory_.ReadUncached(address + bias_, bytes + FileOffset(address), size);
  }

  bool Fill(uint8_t* bytes, uint64_t names_offset, uint32_t names_name, uint64_t headers_offset) {
    // The mapped header's section fields describe the file's own section table. They are replaced
    // by those of the table written here, whose names come last, at index pieces_.size() + 1.
    Elf64_Ehdr ehdr = ehdr_;
    ehdr.e_shoff = headers_offset;
    ehdr.e_shentsize = sizeof(Elf64_Shdr);
    ehdr.e_shnum = static_cast<uint16_t>(pieces_.size() + 2);
    ehdr.e_shstrndx = static_cast<uint16_t>(pieces_.size() + 1);
    memcpy(bytes, &ehdr, sizeof ehdr);
    memcpy(bytes + ehdr.e_phoff, phdrs_.data(), phdrs_.size() * sizeof(Elf64_Phdr));
    // This has to precede FillSections, which writes the measured size into the section header.
    if (eh_frame_ != 0) {
      // Its size is known from its records once they are copied.
      if (!Copy(bytes, eh_frame_, EhFrameLimit() - eh_frame_)) return false;
      for (Piece& piece : pieces_) {
        // The type test keeps a note or code piece that starts at the same address from taking
        // this size.
        if (piece.address == eh_frame_ && piece.type == SHT_PROGBITS) {
          piece.size = EhFrameSize(bytes + FileOffset(eh_frame_));
        }
      }
    }
    return FillSections(bytes, names_offset, names_name, headers_offset);
  }

  bool FillSections(uint8_t* bytes, uint64_t names_offset, uint32_t names_name,
                    uint64_t headers_offset) {
    // Begins with the zeroed null section that ELF reserves at index 0.
    std::vector<Elf64_Shdr> headers(1);
    // Recomputes the offsets AddName gave out, so it must go through the pieces in the same order.
    // ".dynsym" is at 1 and takes 8 bytes with its terminator, so ".dynstr" is at 9.
    uint32_t name = 1;
    for (const Piece& piece : pieces_) {
      Elf64_Shdr header{};
      header.sh_name = name;
      name += static_cast<uint32_t>(strlen(piece.name) + 1);
      header.sh_type = piece.type;
      header.sh_flags = piece.flags;
      header.sh_addr = piece.address;
      header.sh_size = piece.size;
      header.sh_entsize = piece.entry_size;
      header.sh_link = piece.link;
      header.sh_addralign = piece.type == SHT_NOTE ? 4 : 8;
      header.sh_offset = piece.type == SHT_NOBITS ? 0 : FileOffset(piece.address);
      // Fill has already copied .eh_frame; for the other pieces with contents the copy happens
      // here, and one that cannot be read fails the image.
      if (piece.type != SHT_NOBITS && piece.address != eh_frame_ &&
          !Copy(bytes, piece.address, piece.size)) {
        return false;
      }
      headers.push_back(header);
    }
    Elf64_Shdr names{};
    names.sh_name = names_name;
    names.sh_type = SHT_STRTAB;
    names.sh_offset = names_offset;
    names.sh_size = names_.size();
    names.sh_addralign = 1;
    headers.push_back(names);
    memcpy(bytes + names_offset, names_.data(), names_.size());
    memcpy(bytes + headers_offset, headers.data(), headers.size() * sizeof(Elf64_Shdr));
    return true;
  }

  OwnMemory& memory_;
  const uint64_t header_;
  const uint64_t start_;
  const uint64_t end_;
  Elf64_Ehdr ehdr_{};
  std::vector<Elf64_Phdr> phdrs_;
  // End of the furthest file contents that a PT_LOAD segment covers.
  uint64_t file_size_ = 0;
  // Runtime address minus link-time address.
  uint64_t bias_ = 0;
  uint64_t eh_frame_ = 0;  // File address; 0 if none is known.
  std::vector<Piece> pieces_;
  std::string names_;
};

// Notes read per module for its build id, at most.
constexpr uint64_t kMaxNoteBytes = 64 << 10;

}  // namespace

// Reads just the headers and the notes, so it is far cheaper than a rebuilt image. The header
// checks come before the program header count is used to size a vector.
std::optional<std::string> LoadedBuildId(OwnMemory& memory, uint64_t header) {
  Elf64_Ehdr ehdr;
  if (!memory.ReadUncached(header, &ehdr, sizeof ehdr) ||
      memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 ||
      ehdr.e_phnum > kMaxProgramHeaders) {
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
  if (!memory.ReadUncached(header + ehdr.e_phoff, phdrs.data(),
                           phdrs.size() * sizeof(Elf64_Phdr))) {
    return std::nullopt;
  }
  const Elf64_Phdr* first = nullptr;
  for (const Elf64_Phdr& phdr : phdrs) {
    if (phdr.p_type == PT_LOAD && phdr.p_offset == 0) first = &phdr;
  }
  if (first == nullptr) return std::nullopt;
  const uint64_t bias = header - first->p_vaddr;
  for (const Elf64_Phdr& phdr : phdrs) {
    if (phdr.p_type != PT_NOTE || phdr.p_filesz > kMaxNoteBytes) continue;
    std::string notes(phdr.p_filesz, '\0');
    // A note segment that cannot be read is passed over, since another may hold the id.
    if (!memory.ReadUncached(bias + phdr.p_vaddr, notes.data(), notes.size())) continue;
    // Each note: name size, descriptor size, type, then both, 4-aligned.
    for (uint64_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
      Elf64_Nhdr note;
      memcpy(&note, notes.data() + at, sizeof note);
      const uint64_t name = at + sizeof note;
      const uint64_t descriptor = name + AlignUp(note.n_namesz, 4);
      const uint64_t next = descriptor + AlignUp(note.n_descsz, 4);
      // Stops at a note whose sizes run past what was read. With a 4-byte name and a 20-byte
      // descriptor at offset 0, the name is at 12, the descriptor at 16 and the next note at 36.
      if (next > notes.size() || next <= at) break;
      // The name size counts the terminating zero, which the 4-byte comparison covers too.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          memcmp(notes.data() + name, "GNU", 4) == 0) {
        return notes.substr(descriptor, note.n_descsz);
      }
      at = next;
    }
  }
  return std::nullopt;
}

absl::StatusOr<std::unique_ptr<ElfImage>> ReadLoadedImage(OwnMemory& memory, uint64_t header,
                                                          uint64_t start, uint64_t end,
                                                          uint64_t max_bytes) {
  return LoadedImageReader(memory, header, start, end).Read(max_bytes);
}

}  // namespace qvrpc
