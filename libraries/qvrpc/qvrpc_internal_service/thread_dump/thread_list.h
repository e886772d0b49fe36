#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_LIST_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_LIST_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// What /proc/self/task/TID/stat says about one thread.
struct ThreadStat {
  std::string name;  // As `comm` holds it.
  char state = '?';
  long user_ticks = 0;
  long system_ticks = 0;
  /// When the thread started, in clock ticks since boot: with the id, it
  /// tells a thread from a later one that reuses the id.
  uint64_t start_ticks = 0;
  /// The CPU it last ran on; -1 where the file does not say.
  int processor = -1;
};

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  ThreadStat stat;
};

/// Parses the text of a `stat` file; the name in parentheses may itself hold
/// spaces and parentheses. Nullopt if the text is cut short.
std::optional<ThreadStat> ParseThreadStat(absl::string_view text);

/// /proc/self/task/TID/schedstat: time on a CPU, time waiting for one, and
/// how many times it ran. Unchanged between two reads means the thread did
/// not run in between.
struct SchedStat {
  uint64_t run_ns = 0;
  uint64_t wait_ns = 0;
  uint64_t slices = 0;
  bool operator==(const SchedStat&) const = default;
};

std::optional<SchedStat> ParseSchedStat(absl::string_view text);

/// The current `schedstat` of one thread of this process.
std::optional<SchedStat> ReadSchedStat(pid_t tid);

/// /proc/self/task/TID/sched: when the thread last ran on a CPU
/// (`se.exec_start`), in nanoseconds of the scheduler's clock. Compared with
/// the same value of a thread running now, it says how long the thread has
/// been off a CPU.
std::optional<int64_t> ParseLastRan(absl::string_view sched);

/// The `sched` of one thread of this process, as ParseLastRan reads it.
std::optional<int64_t> ReadLastRan(pid_t tid);

/// A readable name for a `stat` state letter ("sleeping" for 'S').
const char* ThreadStateName(char state);

/// This process's threads, by ascending id. A thread that ends while it is
/// listed is left out.
std::vector<ThreadInfo> ListThreads();

/// This process's thread ids, ascending, from /proc/self/task open at
/// `task_directory` (read again from its start), needing no descriptor of
/// its own; an error where it cannot be read.
absl::StatusOr<std::vector<pid_t>> ListThreadIdsAt(int task_directory);

/// The current `stat` of one thread of this process; nullopt once it has ended.
std::optional<ThreadStat> ReadThreadStat(pid_t tid);

/// The mask on line `field` ("SigBlk", "SigPnd") of a `status` file.
std::optional<uint64_t> ParseSignalMask(absl::string_view status, absl::string_view field);

/// The `field` signal mask of one thread of this process.
std::optional<uint64_t> ReadThreadSignalMask(pid_t tid, absl::string_view field);

/// The whole content of a small /proc file; nullopt with `errno` set if it
/// cannot be opened or read.
std::optional<std::string> ReadProcFile(const char* path);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_LIST_H_
