#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_HOST_PROCESS_LIMITS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_HOST_PROCESS_LIMITS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// One control group's memory, as the kernel counts it: cgroup v2's
/// `memory.max` and `memory.current`, or v1's `memory.limit_in_bytes` and
/// `memory.usage_in_bytes`.
struct CgroupMemory {
  std::optional<uint64_t> limit;  // Nullopt where unlimited.
  uint64_t usage = 0;
};

/// How much more the process may take before a limit stops it: the
/// tightest of its memory cgroup and every ancestor's (limit less usage,
/// with the group's inactive file pages counted free, since the kernel
/// reclaims those first), and RLIMIT_AS less the address space in use.
struct MemoryHeadroom {
  std::optional<uint64_t> cgroup_limit;     // The limit of the tightest group.
  std::optional<uint64_t> cgroup_headroom;  // Nullopt where no group is limited.
  std::optional<uint64_t> address_space_limit;
  std::optional<uint64_t> address_space_headroom;
  /// Where the reading failed, what failed; the figures are then partial.
  std::string error;

  /// The smaller of the two headrooms; nullopt where neither is limited.
  std::optional<uint64_t> bytes() const;
};

/// What the dump's summary says about the process's limits.
struct ProcessLimits {
  std::optional<long> descriptors_open;
  std::optional<long> descriptor_limit;  // Soft RLIMIT_NOFILE; nullopt if infinite.
  std::optional<long> threads;
  /// The pids cgroup's `pids.max` (tightest up the tree), with its
  /// `pids.current`: threads count against it.
  std::optional<long> pids_limit;
  std::optional<long> pids_current;
  std::optional<long> nproc_limit;  // Soft RLIMIT_NPROC, which binds a uid other than root.
  std::optional<uint64_t> rss_bytes;
  MemoryHeadroom memory;
  /// When the process started, seconds since the epoch.
  std::optional<int64_t> started_at;
};

/// A `/proc/PID/cgroup` line's path for `controller` ("memory", "pids"), or
/// for cgroup v2 where `controller` is empty (the "0::" line).
std::optional<std::string> CgroupPathOf(absl::string_view proc_cgroup,
                                        absl::string_view controller);

/// Where the group at `cgroup_path` lives in this mount namespace, from
/// `/proc/self/mountinfo`: the mount of `controller` (v1), or of cgroup2
/// where `controller` is empty, whose root holds the path.
std::optional<std::string> CgroupDirectoryOf(absl::string_view mountinfo,
                                             absl::string_view controller,
                                             absl::string_view cgroup_path);

/// Where this process's group for `controller` ("memory", "pids") lives:
/// the v1 hierarchy of that controller where /proc/self/cgroup names one,
/// else the v2 hierarchy. `mount_point` is where that hierarchy's visible
/// part is mounted: the walk up to ancestors stops there.
struct CgroupLocation {
  std::string directory;
  std::string mount_point;
  bool v2 = false;
};
std::optional<CgroupLocation> LocateCgroup(absl::string_view proc_cgroup,
                                           absl::string_view mountinfo,
                                           absl::string_view controller);

/// A pids cgroup's limit and count: the tightest of the process's group and
/// its ancestors' (pids.max less pids.current).
struct PidsLimit {
  long limit = 0;
  long in_use = 0;
};
std::optional<PidsLimit> ReadPidsLimit();

/// A limit file's value: a number, or "max" (v2) and v1's page-counter
/// maximum for no limit. Nullopt for no limit; `valid` false if unreadable.
std::optional<uint64_t> ParseCgroupLimit(absl::string_view text, bool* valid);

/// A `key value` line of a `memory.stat` or `status` text, as a number.
std::optional<uint64_t> FindStatValue(absl::string_view text, absl::string_view key);

/// The tightest headroom of a chain of groups, innermost first, with
/// `reclaimable` bytes of the innermost counted free in each.
std::optional<uint64_t> TightestHeadroom(const std::vector<CgroupMemory>& chain,
                                         uint64_t reclaimable,
                                         std::optional<uint64_t>* limit_of_tightest);

/// Reads the memory headroom now: a few small files, no allocation beyond
/// their text.
MemoryHeadroom ReadMemoryHeadroom();

/// Reads every limit but memory's, which the caller has read (as a dump
/// has, for its own room). `fd_directory` is a descriptor of /proc/self/fd
/// held open (or -1), so that the count needs no new descriptor.
ProcessLimits ReadProcessLimits(int fd_directory, MemoryHeadroom memory);

/// The process's threads, as /proc/self/status counts them.
std::optional<long> ReadThreadCount();

/// The whole content of a small file (a /proc or cgroup file); nullopt with
/// `errno` set if it cannot be opened or read.
std::optional<std::string> ReadSmallFile(const std::string& path);

/// Calls `entry` with each name in the directory open at `directory`, from
/// its start (read again with getdents64, needing no descriptor of its
/// own), "." and ".." left out; false where it cannot be read.
bool ForEachDirectoryEntry(int directory, absl::FunctionRef<void(const char* name)> entry);

/// Descriptors listed in the /proc/self/fd directory open at `fd_directory`,
/// itself among them; nullopt if it cannot be read.
std::optional<long> CountOpenDescriptors(int fd_directory);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_HOST_PROCESS_LIMITS_H_
