#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_THREAD_HEADROOM_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_THREAD_HEADROOM_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// A limit on the threads this process may start, and how many it counts now.
struct ThreadLimit {
  /// "pids.max", or "RLIMIT_NPROC" (whose count is this process's threads
  /// only: the uid's other processes count too, but cannot be counted cheaply).
  std::string name;
  int64_t limit = 0;
  int64_t in_use = 0;
  int64_t free() const { return limit > in_use ? limit - in_use : 0; }
};

/// The directory of the pids cgroup that `cgroup` (the text of
/// /proc/self/cgroup) names, where `mountinfo` (of /proc/self/mountinfo)
/// mounts it: the v1 pids hierarchy, or else the v2 one. Nullopt if neither
/// is mounted where this process can see its cgroup.
std::optional<std::string> PidsCgroupDirectory(absl::string_view cgroup,
                                               absl::string_view mountinfo);

/// The limit that leaves this process the fewest threads to start: its pids
/// cgroup or an ancestor of it, or RLIMIT_NPROC where that binds (not for
/// root). Nullopt where no limit binds or none can be read.
std::optional<ThreadLimit> TightestThreadLimit();

/// OK if `needed` more threads fit under the tightest limit; otherwise
/// ResourceExhausted saying which limit, how near it the process is, and
/// that `purpose` needs that many. Where no limit can be read, OK.
absl::Status CheckThreadHeadroom(int needed, absl::string_view purpose);

/// `failure` (of something that could not start a thread) with "the process
/// is at its thread limit (pids.max 40, 40 in use): " before its message
/// where the process is at that limit, as ResourceExhausted; else unchanged.
absl::Status SayWhenAtThreadLimit(const absl::Status& failure);

/// ResourceExhausted for a thread that could not be started (`error` as
/// pthread_create returned it), through SayWhenAtThreadLimit: "the process
/// is at its thread limit (pids.max 40, 40 in use): cannot start WHAT: ...".
absl::Status ThreadStartError(int error, absl::string_view what);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_THREAD_HEADROOM_H_
