#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DUMP_ROOM_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DUMP_ROOM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qvrpc/qvrpc_internal_service/host/process_limits.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"

namespace qvrpc {

/// What one dump costs, beside what it reads of modules' files. Measured
/// (the peak of the host's memory cgroup while it answers): a dump of 1,000
/// threads takes 1 to 7 MiB over its session, more with deep distinct
/// stacks; without stacks, a quarter of a MiB. Its text, up to 2 KiB a
/// thread with distinct stacks, is copied up to three times on its way out
/// (the dump, its UTF-8 check, the message), and is itself cut to the room
/// left when it is written.
inline constexpr uint64_t kDumpBaseBytes = uint64_t{1} << 20;
inline constexpr uint64_t kDumpBytesPerThread = 4 << 10;
inline constexpr uint64_t kDumpTextBytesPerThread = 1 << 10;
inline constexpr uint64_t kDumpTextCopies = 3;
inline constexpr uint64_t kDumpMaxTextBytes = uint64_t{4} << 20;
/// A dump without stacks: each thread's /proc files and a few lines.
inline constexpr uint64_t kBareDumpBaseBytes = 512 << 10;
inline constexpr uint64_t kBareDumpBytesPerThread = 1 << 10;
/// What libelf and libdw build over what is read of a module's files
/// (tables of units, abbreviations, CFI), as a share of the images, in
/// sixteenths; the images themselves are charged whole, though their pages
/// of sections left out are never touched.
inline constexpr uint64_t kImageOverheadSixteenths = 4;
/// Room always left to the host during a dump.
inline constexpr uint64_t kDumpHostMargin = uint64_t{4} << 20;

/// The room a dump has, from the process's limits as the dump starts.
struct DumpRoom {
  /// What the dump may take; nullopt where no limit binds the process.
  std::optional<uint64_t> available;
  /// The headroom before the service's reserve was lent, for the dump's words.
  std::optional<uint64_t> headroom;
  /// False where not even a dump without names fits: threads are listed
  /// from /proc, without stacks.
  bool with_stacks = true;
  /// What reading modules' files may take.
  uint64_t image_allowance = UINT64_MAX;
  /// False where not even that fits: no dump is made.
  bool fits = true;
  long threads = 0;
  /// What the text may take, set as it is written.
  uint64_t text_budget = UINT64_MAX;
};

/// Plans the room for `threads` threads, with `lent` bytes of the service's
/// reserve given back for the dump, and the session already built or not.
DumpRoom PlanDumpRoom(const MemoryHeadroom& headroom, uint64_t lent, long threads);

/// What a dump of `threads` threads takes beside the modules' files, with
/// stacks or without.
uint64_t DumpBytesFor(long threads);
uint64_t BareDumpBytesFor(long threads);

/// The most text a dump may write with `headroom` left now (nullopt: no
/// limit binds) and `lent` bytes of the reserve given to it.
uint64_t TextBudget(std::optional<uint64_t> headroom, uint64_t lent);

/// The dump's first lines where it left something out for want of memory
/// ("the process is 9 MiB below its memory limit: file and line left out
/// for 3 modules"); empty otherwise.
std::string FormatMemoryShortfall(const DumpRoom& room, const ImageAllowance& spent,
                                  const MemoryHeadroom& headroom);

/// The process's limits, one line each, only where they say something:
/// descriptors always (and plainly when at or near the limit), threads where
/// a limit binds them, memory and the process's start. `reserve_held`: the
/// service's own placeholder descriptors among those open.
std::string FormatProcessFacts(const ProcessLimits& limits, int reserve_held, int64_t now);

/// "9 MiB", "512 KiB", "1.5 GiB".
std::string FormatBytes(uint64_t bytes);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DUMP_ROOM_H_
