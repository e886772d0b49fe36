/*
 * Decodes one unit's DWARF line-number program (versions 2 to 5) into rows sorted by address, and
 * then looks up the file and line of an address in them. LineTable::Decode reads the header, the
 * directories and the files through a bounded Reader, runs the program's state machine to append
 * rows, and sorts them last, because Find searches by bisection. Rows hold a file's index rather
 * than its path, so Find goes through File to turn one into the other. Input that is truncated or
 * that breaks a checked rule yields no table at all, not a partial one.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/line_table.h"

#include <dwarf.h>

#include <algorithm>
#include <cstring>

namespace qvrpc {
namespace {

// Bounded little-endian reads over a section; every read fails past its end.
class Reader {
 public:
  explicit Reader(absl::string_view bytes) : bytes_(bytes) {}

  bool empty() const { return at_ >= bytes_.size(); }
  size_t at() const { return at_; }
  // Comparing with what is left, not with at_ + count, keeps a huge count from wrapping round. The
  // subtraction cannot underflow, since at_ never passes the end.
  bool Skip(uint64_t count) {
    if (count > bytes_.size() - at_) return false;
    at_ += count;
    return true;
  }
  // Copies with memcpy because fields in the section have no alignment. On failure the position
  // stays where it was.
  template <typename T>
  bool Fixed(T* value) {
    if (sizeof(T) > bytes_.size() - at_) return false;
    memcpy(value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  // ULEB128: seven bits a byte, lowest first, with the high bit set on all but the last. Bytes
  // 0x80 0x01 give 0 | 1 << 7 = 128. Bits past the 64th are dropped, as a shift that wide would be
  // undefined, but their bytes are still consumed.
  bool Unsigned(uint64_t* value) {
    *value = 0;
    for (int shift = 0; at_ < bytes_.size(); shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(bytes_[at_++]);
      if (shift < 64) *value |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  // SLEB128: as Unsigned, then bit 0x40 of the last byte is the sign and fills the bits above. The
  // single byte 0x7f gives 0x7f | ~0 << 7 = -1.
  bool Signed(int64_t* value) {
    uint64_t result = 0;
    int shift = 0;
    uint8_t byte = 0x80;
    while ((byte & 0x80) != 0) {
      if (at_ >= bytes_.size()) return false;
      byte = static_cast<uint8_t>(bytes_[at_++]);
      if (shift < 64) result |= uint64_t{byte & 0x7fu} << shift;
      shift += 7;
    }
    if (shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
    *value = static_cast<int64_t>(result);
    return true;
  }
  // The view points into the section's own bytes, so it lives only as long as they do. The
  // terminator is consumed, and a string without one fails.
  bool String(absl::string_view* value) {
    const size_t end = bytes_.find('\0', at_);
    if (end == absl::string_view::npos) return false;
    *value = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  // Section offsets take 8 bytes in the 64-bit format (`wide`) and 4 in the 32-bit one, whatever
  // the size of an address.
  bool Offset(bool wide, uint64_t* value) {
    if (wide) return Fixed(value);
    uint32_t narrow;
    if (!Fixed(&narrow)) return false;
    *value = narrow;
    return true;
  }

 private:
  absl::string_view bytes_;
  size_t at_ = 0;
};

absl::string_view StringAt(absl::string_view section, uint64_t offset) {
  if (offset >= section.size()) return {};
  const size_t end = section.find('\0', offset);
  return end == absl::string_view::npos ? absl::string_view()
                                        : section.substr(offset, end - offset);
}

// One DWARF 5 entry field (of a directory or file) by its form: the string
// or number it holds, the rest skipped.
bool ReadField(Reader& reader, uint64_t form, bool wide, const LineTable::Sections& sections,
               absl::string_view* text, uint64_t* number) {
  // Only the output that fits the form is written, and for a skipped form neither is, so the
  // caller sets both beforehand.
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  switch (form) {
    case DW_FORM_string:
      return reader.String(text);
    case DW_FORM_line_strp:
    case DW_FORM_strp: {
      const absl::string_view section =
          form == DW_FORM_line_strp ? sections.line_strings : sections.strings;
      if (!reader.Offset(wide, &u64) || u64 >= section.size()) return false;
      *text = StringAt(section, u64);
      return true;
    }
    case DW_FORM_udata:
      return reader.Unsigned(number);
    case DW_FORM_data1:
      if (!reader.Fixed(&u8)) return false;
      *number = u8;
      return true;
    case DW_FORM_data2:
      if (!reader.Fixed(&u16)) return false;
      *number = u16;
      return true;
    case DW_FORM_data4:
      if (!reader.Fixed(&u32)) return false;
      *number = u32;
      return true;
    case DW_FORM_data8:
      return reader.Fixed(number);
    case DW_FORM_data16:
      return reader.Skip(16);
    case DW_FORM_block:
      return reader.Unsigned(&u64) && reader.Skip(u64);
    // Fields carry no length of their own, so after an unknown form the start of the next field
    // cannot be found.
    default:
      return false;
  }
}

// A path as libdw joins it: absolute as it is, else under its directory.
std::string Joined(absl::string_view directory, bool has_directory, absl::string_view name) {
  // "/src" and "a.cc" give "/src/a.cc", while "/usr/a.h" stays as it is. A relative directory
  // gives a relative path.
  if ((!name.empty() && name[0] == '/') || !has_directory) return std::string(name);
  std::string path(directory);
  path += '/';
  path.append(name.data(), name.size());
  return path;
}

}  // namespace

// `offset` is where the unit's header starts in `sections.line`. `comp_dir` may be null and
// matters only before version 5, whose tables list their directories themselves. Paths are copied
// into the table.
std::unique_ptr<LineTable> LineTable::Decode(const Sections& sections, uint64_t offset,
                                             const char* comp_dir) {
  if (offset >= sections.line.size()) return nullptr;
  Reader unit(sections.line.substr(offset));
  uint32_t length32;
  if (!unit.Fixed(&length32)) return nullptr;
  // 0xffffffff: the 64-bit format, its length next.
  const bool wide = length32 == 0xffffffff;
  uint64_t length = length32;
  if (wide && !unit.Fixed(&length)) return nullptr;
  const size_t program_start = unit.at();
  if (length > sections.line.size() - offset - program_start) return nullptr;
  // From here reads are confined to this unit, and positions count from just after its length
  // field.
  Reader reader(sections.line.substr(offset + program_start, length));

  uint16_t version;
  if (!reader.Fixed(&version) || version < 2 || version > 5) return nullptr;
  if (version >= 5) {
    uint8_t address_size, selector_size;
    if (!reader.Fixed(&address_size) || !reader.Fixed(&selector_size) || address_size != 8 ||
        selector_size != 0) {
      return nullptr;
    }
  }
  uint64_t header_length;
  if (!reader.Offset(wide, &header_length)) return nullptr;
  const size_t header_start = reader.at();
  uint8_t minimum_instruction_length, maximum_operations = 1, default_is_stmt, line_range,
                                      opcode_base;
  int8_t line_base;
  // maximum_operations is in the header only from version 4 on and is otherwise 1. It and
  // line_range are divisors below, so zero is refused for both.
  if (!reader.Fixed(&minimum_instruction_length) ||
      (version >= 4 && !reader.Fixed(&maximum_operations)) || maximum_operations == 0 ||
      !reader.Fixed(&default_is_stmt) || !reader.Fixed(&line_base) || !reader.Fixed(&line_range) ||
      !reader.Fixed(&opcode_base) || line_range == 0 || opcode_base == 0) {
    return nullptr;
  }
  uint8_t standard_lengths[256] = {};
  for (int opcode = 1; opcode < opcode_base; ++opcode) {
    if (!reader.Fixed(&standard_lengths[opcode])) return nullptr;
  }

  auto table = std::unique_ptr<LineTable>(new LineTable);
  std::vector<std::pair<absl::string_view, bool>> directories;  // Name, present.
  if (version < 5) {
    // Directory 0 is the compilation directory, which these versions do not list. Without one it
    // is marked absent, and its files keep their bare names.
    directories.emplace_back(comp_dir != nullptr ? comp_dir : "", comp_dir != nullptr);
    for (;;) {
      absl::string_view directory;
      if (!reader.String(&directory)) return nullptr;
      if (directory.empty()) break;
      directories.emplace_back(directory, true);
    }
    table->files_.emplace_back("???");  // Files count from 1.
    for (;;) {
      absl::string_view name;
      uint64_t directory = 0, ignored = 0;
      if (!reader.String(&name)) return nullptr;
      if (name.empty()) break;
      // The two ignored numbers are the file's modification time and length, read only to reach
      // the next entry.
      if (!reader.Unsigned(&directory) || !reader.Unsigned(&ignored) ||
          !reader.Unsigned(&ignored) || directory >= directories.size()) {
        return nullptr;
      }
      table->files_.push_back(
          Joined(directories[directory].first, directories[directory].second, name));
    }
  } else {
    // Directories, then files, each a count of entries laid out by a list
    // of (content type, form).
    for (int list = 0; list < 2; ++list) {
      uint8_t format_count;
      if (!reader.Fixed(&format_count)) return nullptr;
      std::vector<std::pair<uint64_t, uint64_t>> formats(format_count);
      for (auto& [content, form] : formats) {
        if (!reader.Unsigned(&content) || !reader.Unsigned(&form)) return nullptr;
      }
      uint64_t count;
      // Every form ReadField accepts takes at least one byte, so a valid count cannot exceed the
      // unit's length. With no formats an entry would take no bytes, and nothing would bound the
      // loop.
      if (!reader.Unsigned(&count) || (format_count == 0 && count != 0) || count > length) {
        return nullptr;
      }
      for (uint64_t entry = 0; entry < count; ++entry) {
        absl::string_view path;
        // A file entry that names no directory keeps this value and fails the range check below.
        uint64_t directory = ~uint64_t{0};
        for (const auto& [content, form] : formats) {
          absl::string_view text;
          uint64_t number = 0;
          if (!ReadField(reader, form, wide, sections, &text, &number)) return nullptr;
          if (content == DW_LNCT_path) path = text;
          if (content == DW_LNCT_directory_index) directory = number;
        }
        if (list == 0) {
          directories.emplace_back(path, true);
        } else if (directory >= directories.size()) {
          return nullptr;
        } else {
          table->files_.push_back(
              Joined(directories[directory].first, directories[directory].second, path));
        }
      }
    }
  }
  // header_length counts from just after its own field and so gives the program's start. Tables
  // that run past it contradict the header.
  if (reader.at() > header_start + header_length) return nullptr;
  reader.Skip(header_start + header_length - reader.at());

  // The state machine.
  uint64_t address = 0, op_index = 0, file = 1;
  int64_t line = 1;
  uint32_t order = 0;
  // The address must be updated first, as it needs the old op_index. With one operation per
  // instruction op_index stays 0; with three, advancing 2 from op_index 2 moves one instruction on
  // and leaves op_index at 1.
  auto advance = [&](uint64_t operations) {
    address += minimum_instruction_length * ((op_index + operations) / maximum_operations);
    op_index = (op_index + operations) % maximum_operations;
  };
  auto emit = [&](bool end_sequence) {
    table->rows_.push_back({address, static_cast<uint32_t>(file), static_cast<int32_t>(line),
                            order++, end_sequence ? 1u : 0u});
  };
  while (!reader.empty()) {
    uint8_t opcode;
    if (!reader.Fixed(&opcode)) return nullptr;
    if (opcode >= opcode_base) {
      // A special opcode moves both line and address, then emits a row. With opcode_base 13,
      // line_base -5 and line_range 14, opcode 75 gives adjusted 62: the line moves by -5 + 6 = 1
      // and the address by 4 operations.
      const int adjusted = opcode - opcode_base;
      line += line_base + adjusted % line_range;
      advance(static_cast<uint64_t>(adjusted / line_range));
      emit(false);
      continue;
    }
    uint64_t operand = 0;
    int64_t signed_operand = 0;
    switch (opcode) {
      case 0: {  // Extended.
        uint64_t size;
        uint8_t extended;
        if (!reader.Unsigned(&size) || size == 0 || !reader.Fixed(&extended)) return nullptr;
        if (extended == DW_LNE_end_sequence) {
          emit(true);
          // The next sequence starts from the initial registers, not from where this one stopped.
          address = op_index = 0;
          file = 1;
          line = 1;
        } else if (extended == DW_LNE_set_address && size == 9) {
          // The size of 9 is the extended opcode's byte and an 8-byte address. Other extended
          // opcodes are passed by their size.
          if (!reader.Fixed(&address)) return nullptr;
          op_index = 0;
        } else if (!reader.Skip(size - 1)) {
          return nullptr;
        }
        break;
      }
      case DW_LNS_copy:
        emit(false);
        break;
      case DW_LNS_advance_pc:
        if (!reader.Unsigned(&operand)) return nullptr;
        advance(operand);
        break;
      case DW_LNS_advance_line:
        if (!reader.Signed(&signed_operand)) return nullptr;
        line += signed_operand;
        break;
      case DW_LNS_set_file:
        // The index is not checked here; Find gives no result for a row whose file is out of
        // range.
        if (!reader.Unsigned(&file)) return nullptr;
        break;
      case DW_LNS_const_add_pc:
        // Advances as special opcode 255 would, but leaves the line alone and emits no row: (255 -
        // 13) / 14 = 17 operations with the numbers above.
        advance(static_cast<uint64_t>((255 - opcode_base) / line_range));
        break;
      case DW_LNS_fixed_advance_pc: {
        uint16_t delta;
        if (!reader.Fixed(&delta)) return nullptr;
        // This operand is a plain count of bytes, not scaled by minimum_instruction_length.
        address += delta;
        op_index = 0;
        break;
      }
      default:
        // Opcodes without effect on address, file or line (and any this
        // reader does not know) are passed by their operand count.
        for (int i = 0; i < standard_lengths[opcode]; ++i) {
          if (!reader.Unsigned(&operand)) return nullptr;
        }
        break;
    }
  }
  // As libdw sorts: by address, a sequence's end before a row at the same
  // address, otherwise in program order.
  std::sort(table->rows_.begin(), table->rows_.end(), [](const Entry& a, const Entry& b) {
    if (a.address != b.address) return a.address < b.address;
    // Where one sequence ends at 0x100 and another begins there, the end sorts first, so
    // Find(0x100), which takes the last row at an address, gets the beginning. `order` settles the
    // remaining ties, as std::sort is not stable.
    if (a.end_sequence != b.end_sequence) return a.end_sequence > b.end_sequence;
    return a.order < b.order;
  });
  // The last row has no successor to bound it, so it has to be an end; otherwise every higher
  // address would match it.
  if (!table->rows_.empty()) table->rows_.back().end_sequence = 1;
  return table;
}

// A row covers the addresses up to the next row. With rows at 0x10 and 0x20 and an end at 0x30,
// 0x1f gives the first, while 0x0f and 0x30 give nothing. The returned file pointer refers to the
// table's own string and must not outlive the table.
std::optional<LineTable::Row> LineTable::Find(uint64_t address) const {
  auto above =
      std::upper_bound(rows_.begin(), rows_.end(), address,
                       [](uint64_t value, const Entry& row) { return value < row.address; });
  if (above == rows_.begin()) return std::nullopt;
  const Entry& row = *std::prev(above);
  const std::string* file = File(row.file);
  if (row.end_sequence != 0 || file == nullptr) return std::nullopt;
  return Row{file, row.line};
}

const std::string* LineTable::File(uint64_t index) const {
  return index < files_.size() ? &files_[index] : nullptr;
}

}  // namespace qvrpc
