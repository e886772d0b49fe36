#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LINE_TABLE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LINE_TABLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/mapped_allocator.h"

namespace qvrpc {

/// One compilation unit's line table (.debug_line, DWARF 2 to 5), decoded
/// into memory of its own and looked up as libdw's dwarf_getsrc_die does:
/// the last row at or below an address, unless that row ends a sequence.
/// libdw's own table for a large unit takes megabytes of the host's heap in
/// single blocks, whose freeing moves glibc's thresholds so that the heap
/// is no longer trimmed; this one is given back whole.
class LineTable {
 public:
  struct Sections {
    absl::string_view line;          // .debug_line
    absl::string_view line_strings;  // .debug_line_str
    absl::string_view strings;       // .debug_str
  };
  /// Decodes the unit's program at `offset` in .debug_line. `comp_dir` (may
  /// be null) is directory 0 before DWARF 5. Null if it is malformed or
  /// uses a form this reader does not know.
  static std::unique_ptr<LineTable> Decode(const Sections& sections, uint64_t offset,
                                           const char* comp_dir);

  struct Row {
    const std::string* file;  // Joined with its directory, as libdw does.
    int line;
  };
  /// The row covering file address `address`.
  std::optional<Row> Find(uint64_t address) const;
  /// The file that DW_AT_call_file's `index` names; null if none.
  const std::string* File(uint64_t index) const;

 private:
  struct Entry {
    uint64_t address;
    uint32_t file;
    int32_t line;
    uint32_t order;  // Place in the program: rows at one address keep it.
    uint32_t end_sequence;
  };

  std::vector<Entry, MappedAllocator<Entry>> rows_;
  std::vector<std::string> files_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_LINE_TABLE_H_
