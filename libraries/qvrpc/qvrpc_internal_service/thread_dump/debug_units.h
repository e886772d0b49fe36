#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DEBUG_UNITS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DEBUG_UNITS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/elf_image.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/mapped_allocator.h"

namespace qvrpc {

/// The debug information of a file, read a compilation unit at a time: a
/// dump names a few hundred addresses, and libc's debug file alone holds
/// 6 MiB of DIEs in 2,063 units. The units that hold some addresses
/// are copied, with their abbreviations, into an image of their own (the
/// units laid end to end, their .debug_aranges rewritten to match) beside
/// the sections they share, read whole; libdw then reads that image as it
/// would the file. What names need of the file is thus what its units
/// hold, not the whole file: line tables and .debug_frame are read
/// elsewhere (see Module).
///
/// Units are only read so where nothing points across them: a file without
/// .debug_aranges, with 64-bit DWARF, split or partial units, or a unit
/// whose abbreviations name DW_FORM_ref_addr (dwz's and LTO's imported
/// units, a type in another unit) is refused, and is to be read whole.
class DebugUnits {
 public:
  /// Reads the headers and .debug_aranges of the open file `fd`.
  static absl::StatusOr<std::unique_ptr<DebugUnits>> Open(int fd);

  /// The offset in .debug_info of the unit that holds file address
  /// `address`, by .debug_aranges; nullopt if none does.
  std::optional<uint64_t> UnitAt(uint64_t address) const;

  /// An image of the units at `units` (offsets from UnitAt, ascending,
  /// distinct) and the sections they share, read from `fd` (the file Open
  /// read), taking at most `max_bytes`. ResourceExhausted past it;
  /// FailedPrecondition where the units point across (see above).
  absl::StatusOr<std::unique_ptr<ElfImage>> ReadUnits(int fd, absl::Span<const uint64_t> units,
                                                      uint64_t max_bytes) const;

 private:
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t unit = 0;
  };
  // A section of the file, as it is read: its place there, and its size
  // once inflated.
  struct Source {
    size_t index = 0;  // In the file's section headers; 0 if absent.
    uint64_t offset = 0;
    uint64_t stored_size = 0;
    uint64_t size = 0;
    bool compressed = false;
    uint64_t alignment = 1;
  };

  DebugUnits() = default;

  ElfSections elf_;
  Source info_;
  Source abbrev_;
  // Sections the units' attributes point into, copied whole.
  std::vector<Source> shared_;
  MappedVector<Range> ranges_;  // By start.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DEBUG_UNITS_H_
