/*
 * Builds a small ELF image out of selected compilation units of a debug file. Open finds the
 * sections it needs and turns .debug_aranges into a sorted table; UnitAt looks an address up
 * there; ReadUnits takes the offsets found and copies those units, their abbreviation tables and
 * the shared sections. Sections pass through SectionStream, which only moves forward, so whatever
 * is picked out of one has to be asked for in ascending order. Moving units and tables changes
 * their offsets, so each unit's abbreviation offset and the address ranges are written anew, while
 * offsets into the shared sections stay valid because those are copied whole.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/debug_units.h"

#include <dwarf.h>
#include <elf.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace qvrpc {
namespace {

// Bounds the inflated size, which the file itself states, before memory is set aside for it.
constexpr uint64_t kMaxArangesBytes = 64 << 20;
// A unit length at or above this escapes to 64-bit DWARF (or is reserved).
constexpr uint32_t kLengthEscape = 0xfffffff0;
constexpr size_t kWindowBytes = 64 << 10;

// Rounds up to a multiple, so 13 by 8 gives 20 / 8 * 8 = 16. The alignment must not be zero; Open
// clamps the ones it takes from the file to at least 1.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Fields in the sections need not be aligned in memory (a set's unit offset lies 6 bytes in),
// hence memcpy and not a cast. The bytes are taken in the host's order.
uint32_t Load32(const uint8_t* bytes) {
  uint32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}
uint64_t Load64(const uint8_t* bytes) {
  uint64_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

// A section's bytes from its start, a window at a time: read from the file,
// or inflated from it, so that a section never takes its whole size in
// memory to be passed through.
class SectionStream {
 public:
  SectionStream(int fd, uint64_t offset, uint64_t stored_size, uint64_t size, bool compressed)
      : fd_(fd),
        offset_(offset),
        stored_left_(stored_size),
        size_(size),
        compressed_(compressed),
        window_(kWindowBytes) {
    if (compressed_) {
      input_.resize(kWindowBytes);
      // Remembers whether zlib was set up: Fill refuses to inflate without it, and the destructor
      // must end only a stream that was begun.
      inflating_ = inflateInit(&stream_) == Z_OK;
    }
  }
  ~SectionStream() {
    if (inflating_) inflateEnd(&stream_);
  }
  // The zlib state has one owner; a copy would end it a second time.
  SectionStream(const SectionStream&) = delete;
  SectionStream& operator=(const SectionStream&) = delete;

  // Where the next byte comes from, counted in the section.
  uint64_t position() const { return position_; }

  // The next `count` bytes into `out`, or passed by where `out` is null.
  bool Read(uint8_t* out, uint64_t count) {
    while (count > 0) {
      // The window is refilled only once it is used up, so a count larger than the window is
      // served in several pieces. On false, part of `out` may already be written.
      if (at_ == end_ && !Fill()) return false;
      const uint64_t piece = std::min<uint64_t>(count, end_ - at_);
      if (out != nullptr) {
        memcpy(out, window_.data() + at_, piece);
        out += piece;
      }
      at_ += piece;
      position_ += piece;
      count -= piece;
    }
    return true;
  }
  // Goes forward only: a position already passed gives false. The bytes between are still read or
  // inflated, since a zlib stream has to be decoded in order.
  bool SkipTo(uint64_t position) {
    return position >= position_ && Read(nullptr, position - position_);
  }

 private:
  bool Fill() {
    at_ = end_ = 0;
    // The window is empty here, so everything produced so far has been consumed and the position
    // is also the place of the next window in the section.
    const uint64_t produced = position_;
    if (produced >= size_) return false;
    const uint64_t want = std::min<uint64_t>(window_.size(), size_ - produced);
    // Stored bytes are read at a fixed base plus the position, so offset_ stays put here; in the
    // compressed case below it moves on with each piece of input.
    if (!compressed_) {
      if (!ReadFileBytes(fd_, window_.data(), want, offset_ + produced)) return false;
      end_ = want;
      return true;
    }
    if (!inflating_) return false;
    stream_.next_out = window_.data();
    stream_.avail_out = static_cast<uInt>(want);
    while (stream_.avail_out > 0) {
      // New input is read only when zlib has used up the last piece, because next_in points into
      // input_ and a refill overwrites it.
      if (stream_.avail_in == 0 && stored_left_ > 0) {
        const uint64_t piece = std::min<uint64_t>(stored_left_, input_.size());
        if (!ReadFileBytes(fd_, input_.data(), piece, offset_)) return false;
        offset_ += piece;
        stored_left_ -= piece;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(piece);
      }
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) break;
      // Z_BUF_ERROR only means that zlib could not go on with what it had. It is let pass while
      // the file still has input to give; with none left the data is cut short, and the read
      // fails.
      if (result != Z_OK && !(result == Z_BUF_ERROR && stream_.avail_in == 0 && stored_left_ > 0)) {
        return false;
      }
    }
    // A stream that ends early leaves a shorter window. One that gives nothing is a failure, or
    // Read would loop without progress.
    end_ = want - stream_.avail_out;
    return end_ > 0;
  }

  int fd_;
  uint64_t offset_;  // Of the next bytes to read from the file.
  // Compressed bytes not yet read from the file; plain sections do not use it.
  uint64_t stored_left_;
  uint64_t size_;
  bool compressed_;
  z_stream stream_{};
  bool inflating_ = false;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> window_;
  // The unread bytes of the window are [at_, end_).
  size_t at_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;
};

// Copies bytes from a stream to `out`, bounded by `end`, and decodes
// LEB128 numbers on the way.
class Copier {
 public:
  Copier(SectionStream& stream, uint8_t* out, const uint8_t* end)
      : stream_(stream), out_(out), end_(end) {}
  uint8_t* out() const { return out_; }

  bool Byte(uint8_t* byte) {
    // Room is tested before the read, so a full buffer takes nothing from the stream.
    if (out_ == end_ || !stream_.Read(out_, 1)) return false;
    *byte = *out_++;
    return true;
  }
  bool Leb128(uint64_t* value) {
    *value = 0;
    // Seven bits a byte, lowest first: e5 8e 26 gives 101 + (14 << 7) + (38 << 14) = 624485. A
    // number that goes on past ten bytes is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (!Byte(&byte)) return false;
      *value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

 private:
  SectionStream& stream_;
  uint8_t* out_;
  const uint8_t* end_;
};

// One abbreviation table, copied; false if it is malformed or names a form
// that points out of its unit.
bool CopyAbbreviations(Copier& copier, absl::Status* refusal) {
  for (;;) {
    uint64_t code = 0, tag = 0;
    uint8_t children = 0;
    if (!copier.Leb128(&code)) return false;
    // The zero code that ends the table has been copied by now, so the copy is terminated like the
    // original.
    if (code == 0) return true;
    if (!copier.Leb128(&tag) || !copier.Byte(&children)) return false;
    for (;;) {
      uint64_t attribute = 0, form = 0, constant = 0;
      if (!copier.Leb128(&attribute) || !copier.Leb128(&form)) return false;
      if (attribute == 0 && form == 0) break;
      // This form keeps its value in the table itself, after the pair. Left unread, it would be
      // taken for the next attribute. The value is signed, but only its length matters here.
      if (form == DW_FORM_implicit_const && !copier.Leb128(&constant)) return false;
      // DW_FORM_ref_addr holds an offset in the whole .debug_info, which would be wrong once units
      // are moved, and DW_FORM_indirect names its form in the unit's data, where this pass does
      // not look. Setting the refusal lets the caller tell this from a malformed table.
      if (form == DW_FORM_ref_addr || form == DW_FORM_indirect) {
        *refusal = absl::FailedPreconditionError("a unit points into others");
        return false;
      }
    }
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<DebugUnits>> DebugUnits::Open(int fd) {
  absl::StatusOr<ElfSections> elf = ReadElfSections(fd);
  if (!elf.ok()) return elf.status();
  auto units = std::unique_ptr<DebugUnits>(new DebugUnits);
  units->elf_ = *std::move(elf);
  const ElfSections& file = units->elf_;
  Source aranges;
  // Section 0 is the reserved null entry in ELF, which is what lets a Source with index 0 stand
  // for an absent section.
  for (size_t i = 1; i < file.sections.size(); ++i) {
    const Elf64_Shdr& header = file.sections[i];
    const absl::string_view name = file.NameOf(i);
    // This older scheme marks compression by the section's name and not by SHF_COMPRESSED, so the
    // code below would take its bytes for plain data.
    if (absl::StartsWith(name, ".zdebug_")) {
      return absl::FailedPreconditionError("GNU-compressed debug sections");
    }
    const bool shared = header.sh_type == SHT_NOTE || name == ".gnu_debugaltlink" ||
                        name == ".debug_str" || name == ".debug_line_str" ||
                        name == ".debug_addr" || name == ".debug_str_offsets" ||
                        name == ".debug_ranges" || name == ".debug_rnglists";
    Source* target = name == ".debug_info"      ? &units->info_
                     : name == ".debug_abbrev"  ? &units->abbrev_
                     : name == ".debug_aranges" ? &aranges
                                                : nullptr;
    if ((target == nullptr && !shared) || header.sh_type == SHT_NOBITS || !file.Inside(i)) {
      continue;
    }
    Source source{.index = i,
                  .offset = header.sh_offset,
                  .stored_size = header.sh_size,
                  .size = header.sh_size,
                  .alignment = std::clamp<uint64_t>(header.sh_addralign, 1, 4096)};
    if ((header.sh_flags & SHF_COMPRESSED) != 0) {
      Elf64_Chdr compression;
      if (header.sh_size < sizeof compression ||
          !ReadFileBytes(fd, &compression, sizeof compression, header.sh_offset) ||
          compression.ch_type != ELFCOMPRESS_ZLIB) {
        return absl::FailedPreconditionError(absl::StrCat(name, " cannot be inflated"));
      }
      // An Elf64_Chdr of 24 bytes comes before the zlib data, so a section of 1000 bytes holds 976
      // to inflate. From here on `size` is the inflated size and `stored_size` what the file
      // holds.
      source.compressed = true;
      source.offset += sizeof compression;
      source.stored_size -= sizeof compression;
      source.size = compression.ch_size;
      source.alignment = std::clamp<uint64_t>(compression.ch_addralign, 1, 4096);
    }
    if (target != nullptr) {
      *target = source;
    } else {
      units->shared_.push_back(source);
    }
  }
  if (units->info_.index == 0 || units->abbrev_.index == 0 || aranges.index == 0) {
    return absl::FailedPreconditionError("no units, abbreviations or address ranges");
  }
  if (aranges.size > kMaxArangesBytes) {
    return absl::ResourceExhaustedError(".debug_aranges is too large");
  }

  MappedVector<uint8_t> bytes(aranges.size);
  SectionStream stream(fd, aranges.offset, aranges.stored_size, aranges.size, aranges.compressed);
  if (!stream.Read(bytes.data(), bytes.size())) {
    return absl::DataLossError(".debug_aranges cannot be read");
  }
  // Each set has a 16-byte header: length (4), version (2), unit offset (4), address size, segment
  // size, and padding. The length does not count its own 4 bytes. A set that claims to run past
  // the section ends the loop, and the sets before it are kept.
  for (uint64_t at = 0; bytes.size() - at >= 16;) {
    const uint32_t length = Load32(&bytes[at]);
    if (length >= kLengthEscape) return absl::FailedPreconditionError("64-bit DWARF");
    if (length > bytes.size() - at - 4) break;
    const uint64_t set_end = at + 4 + length;
    const uint64_t unit = Load32(&bytes[at + 6]);
    // Only 8-byte addresses without segments make the 16-byte pairs that the loop below steps
    // over.
    if (bytes[at + 10] != 8 || bytes[at + 11] != 0) {
      return absl::FailedPreconditionError("address ranges of another size");
    }
    if (unit < units->info_.size) {
      for (uint64_t tuple = at + 16; set_end >= tuple + 16; tuple += 16) {
        const uint64_t start = Load64(&bytes[tuple]);
        const uint64_t size = Load64(&bytes[tuple + 8]);
        if (start == 0 && size == 0) break;
        // Drops empty ranges and those whose end wraps around, so that start < end holds for each
        // range kept.
        if (size != 0 && start + size > start) {
          units->ranges_.push_back({.start = start, .end = start + size, .unit = unit});
        }
      }
    }
    at = set_end;
  }
  // UnitAt's binary search needs this order.
  std::sort(units->ranges_.begin(), units->ranges_.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  return units;
}

std::optional<uint64_t> DebugUnits::UnitAt(uint64_t address) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](uint64_t value, const Range& range) { return value < range.start; });
  // The candidate is the last range that starts at or below the address. With [0x10, 0x20) and
  // [0x30, 0x40), 0x25 picks the first and is then turned down by its end.
  if (after == ranges_.begin()) return std::nullopt;
  const Range& range = *(after - 1);
  if (address >= range.end) return std::nullopt;
  return range.unit;
}

absl::StatusOr<std::unique_ptr<ElfImage>> DebugUnits::ReadUnits(int fd,
                                                                absl::Span<const uint64_t> units,
                                                                uint64_t max_bytes) const {
  // Each unit's address ranges, for the image's own .debug_aranges.
  std::map<uint64_t, std::vector<const Range*>> ranges_of;
  // Makes an entry even for a unit without ranges, so each unit asked for gets a set in the new
  // .debug_aranges.
  for (uint64_t unit : units) ranges_of[unit];
  for (const Range& range : ranges_) {
    if (auto it = ranges_of.find(range.unit); it != ranges_of.end()) it->second.push_back(&range);
  }
  uint64_t aranges_bytes = 0;
  // A header, one pair for each range and the closing pair: three ranges take 16 + 16 * 4 = 80
  // bytes.
  for (const auto& [unit, ranges] : ranges_of) aranges_bytes += 16 + 16 * (ranges.size() + 1);
  // At most what the file's sections hold, and the image's own headers.
  uint64_t most = sizeof(Elf64_Ehdr) + info_.size + abbrev_.size + aranges_bytes + 4096 +
                  (shared_.size() + 5) * sizeof(Elf64_Shdr);
  for (const Source& source : shared_) most += source.size + source.alignment;

  // The callback can only say that it failed; the reason is kept here and returned after
  // BuildPacked.
  absl::Status failure;
  auto fill = [&](uint8_t* image) -> std::optional<uint64_t> {
    const uint8_t* image_end = image + most;
    uint8_t* cursor = image + sizeof(Elf64_Ehdr);
    // The null section header comes first, and the name table starts with a NUL so that name
    // offset 0 is the empty name.
    std::vector<Elf64_Shdr> headers(1);
    std::string names(1, '\0');
    // Call it once the section's bytes are written: the size is what lies between `start` and the
    // cursor. A copied header keeps its type but loses the compressed flag, since the bytes in the
    // image are already inflated.
    auto add_section = [&](const char* name, const Elf64_Shdr* original, uint8_t* start,
                           uint64_t alignment) {
      Elf64_Shdr header{};
      if (original != nullptr) header = *original;
      header.sh_name = static_cast<Elf64_Word>(names.size());
      names.append(name).push_back('\0');
      if (original == nullptr) header.sh_type = SHT_PROGBITS;
      header.sh_flags &= ~static_cast<uint64_t>(SHF_COMPRESSED);
      header.sh_addr = 0;
      header.sh_offset = static_cast<uint64_t>(start - image);
      header.sh_size = static_cast<uint64_t>(cursor - start);
      header.sh_addralign = alignment;
      headers.push_back(header);
    };
    auto fail = [&](absl::Status status) -> std::optional<uint64_t> {
      failure = std::move(status);
      return std::nullopt;
    };
    auto within_budget = [&] { return static_cast<uint64_t>(cursor - image) <= max_bytes; };

    // The units, end to end, each where its abbreviations' offset is to be
    // written once those are copied.
    struct Copied {
      uint8_t* abbreviations_field;
      uint64_t abbreviations;
    };
    std::vector<Copied> copied;
    std::map<uint64_t, uint64_t> new_unit_offset;
    uint8_t* info_start = cursor;
    {
      SectionStream stream(fd, info_.offset, info_.stored_size, info_.size, info_.compressed);
      for (uint64_t unit : units) {
        uint8_t* start = cursor;
        if (!stream.SkipTo(unit) || image_end - cursor < 12 || !stream.Read(cursor, 4)) {
          return fail(absl::DataLossError("a unit cannot be read"));
        }
        const uint32_t length = Load32(cursor);
        if (length >= kLengthEscape) return fail(absl::FailedPreconditionError("64-bit DWARF"));
        // At least 8 bytes after the length field guarantee that the abbreviation offset lies
        // inside the unit in both header layouts below.
        if (length < 8 || length > static_cast<uint64_t>(image_end - cursor) - 4 ||
            !stream.Read(cursor + 4, length)) {
          return fail(absl::DataLossError("a unit cannot be read"));
        }
        cursor += 4 + uint64_t{length};
        if (!within_budget()) return fail(absl::ResourceExhaustedError("units past the budget"));
        uint16_t version = 0;
        memcpy(&version, start + 4, sizeof version);
        if (version < 2 || version > 5 || (version == 5 && start[6] != DW_UT_compile)) {
          return fail(absl::FailedPreconditionError("a unit of another kind"));
        }
        // Version 5 puts the unit type and address size before the abbreviation offset; versions 2
        // to 4 have the offset right after the version.
        uint8_t* field = start + (version == 5 ? 8 : 6);
        copied.push_back({field, Load32(field)});
        // Units at 100 and 400, the first 50 bytes long in all, land at 0 and 50.
        new_unit_offset[unit] = static_cast<uint64_t>(start - info_start);
      }
    }
    add_section(".debug_info", nullptr, info_start, 1);

    uint8_t* abbrev_start = cursor;
    {
      std::map<uint64_t, uint64_t> new_offset;
      // Units that share a table get one copy of it, and the map's ascending order lets a single
      // forward stream reach them all.
      for (const Copied& unit : copied) new_offset[unit.abbreviations];
      SectionStream stream(fd, abbrev_.offset, abbrev_.stored_size, abbrev_.size,
                           abbrev_.compressed);
      for (auto& [offset, moved] : new_offset) {
        if (!stream.SkipTo(offset)) return fail(absl::DataLossError("abbreviations cannot be read"));
        moved = static_cast<uint64_t>(cursor - abbrev_start);
        Copier copier(stream, cursor, image_end);
        absl::Status refusal;
        if (!CopyAbbreviations(copier, &refusal)) {
          return fail(refusal.ok() ? absl::DataLossError("abbreviations cannot be read") : refusal);
        }
        cursor = copier.out();
        if (!within_budget()) return fail(absl::ResourceExhaustedError("units past the budget"));
      }
      // The new offsets are known only now, so they are written back into units copied earlier.
      for (const Copied& unit : copied) {
        const uint32_t moved = static_cast<uint32_t>(new_offset[unit.abbreviations]);
        memcpy(unit.abbreviations_field, &moved, sizeof moved);
      }
    }
    add_section(".debug_abbrev", nullptr, abbrev_start, 1);

    uint8_t* aranges_start = cursor;
    // Bytes 11 to 15 of each header and the closing pair are skipped and not written, so this
    // counts on the image being zero on entry. The length leaves out its own 4 bytes: 76 for a set
    // of 80.
    for (const auto& [unit, ranges] : ranges_of) {
      const uint32_t length = static_cast<uint32_t>(12 + 16 * (ranges.size() + 1));
      const uint16_t version = 2;
      const uint32_t offset = static_cast<uint32_t>(new_unit_offset[unit]);
      memcpy(cursor, &length, 4);
      memcpy(cursor + 4, &version, 2);
      memcpy(cursor + 6, &offset, 4);
      cursor[10] = 8;  // Address size; then no segments, and padding to 16.
      cursor += 16;
      for (const Range* range : ranges) {
        const uint64_t size = range->end - range->start;
        memcpy(cursor, &range->start, 8);
        memcpy(cursor + 8, &size, 8);
        cursor += 16;
      }
      cursor += 16;  // The zero pair that ends the set.
    }
    add_section(".debug_aranges", nullptr, aranges_start, 1);

    for (const Source& source : shared_) {
      // The padding has to come before `start` is taken, or the section's offset would not be
      // aligned.
      cursor = image + AlignUp(static_cast<uint64_t>(cursor - image), source.alignment);
      uint8_t* start = cursor;
      if (source.size > static_cast<uint64_t>(image_end - cursor)) {
        return fail(absl::DataLossError("a section cannot be read"));
      }
      SectionStream stream(fd, source.offset, source.stored_size, source.size, source.compressed);
      if (!stream.Read(cursor, source.size)) {
        return fail(absl::DataLossError("a section cannot be read"));
      }
      cursor += source.size;
      if (!within_budget()) return fail(absl::ResourceExhaustedError("units past the budget"));
      add_section(elf_.NameOf(source.index), &elf_.sections[source.index], start,
                  source.alignment);
    }

    uint8_t* names_start = cursor;
    const size_t names_index = headers.size();
    // The table holds its own name too, so that is added before the bytes are copied; this is why
    // add_section, which would append a name afterwards, is not used.
    names.append(".shstrtab").push_back('\0');
    if (names.size() > static_cast<uint64_t>(image_end - cursor)) {
      return fail(absl::DataLossError("no room for the section names"));
    }
    memcpy(cursor, names.data(), names.size());
    cursor += names.size();
    Elf64_Shdr names_header{};
    // sizeof counts the NUL, so this is where the name just appended starts: a table of 50 bytes
    // gives 50 - 10 = 40.
    names_header.sh_name = static_cast<Elf64_Word>(names.size() - sizeof ".shstrtab");
    names_header.sh_type = SHT_STRTAB;
    names_header.sh_offset = static_cast<uint64_t>(names_start - image);
    names_header.sh_size = names.size();
    names_header.sh_addralign = 1;
    headers.push_back(names_header);

    cursor = image + AlignUp(static_cast<uint64_t>(cursor - image), 8);
    const uint64_t headers_bytes = headers.size() * sizeof(Elf64_Shdr);
    if (headers_bytes > static_cast<uint64_t>(image_end - cursor)) {
      return fail(absl::DataLossError("no room for the section headers"));
    }
    // Starts from the file's own header, which keeps its machine and type. It is written last,
    // when the place and number of the section headers are known; the image has no program
    // headers.
    Elf64_Ehdr header = elf_.header;
    header.e_phoff = 0;
    header.e_phnum = 0;
    header.e_shoff = static_cast<uint64_t>(cursor - image);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = static_cast<Elf64_Half>(headers.size());
    header.e_shstrndx = static_cast<Elf64_Half>(names_index);
    memcpy(image, &header, sizeof header);
    memcpy(cursor, headers.data(), headers_bytes);
    cursor += headers_bytes;
    if (!within_budget()) return fail(absl::ResourceExhaustedError("units past the budget"));
    return static_cast<uint64_t>(cursor - image);
  };
  absl::StatusOr<std::unique_ptr<ElfImage>> image = ElfImage::BuildPacked(most, fill);
  if (!failure.ok()) return failure;
  return image;
}

}  // namespace qvrpc
