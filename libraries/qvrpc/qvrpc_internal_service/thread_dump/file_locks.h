#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FILE_LOCKS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FILE_LOCKS_H_

// File locks as the kernel lists them in /proc/locks (every lock on the
// machine, each blocked request under the lock it waits behind) and in
// /proc/self/fdinfo (the locks held through one open file), and which held
// lock a blocked request of this process waits behind.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"

namespace qvrpc {

/// One line of /proc/locks or an fdinfo "lock:" line.
struct FileLockEntry {
  enum class Kind { kFlock, kPosix, kOpenFileDescription, kOther };
  Kind kind = Kind::kOther;
  /// A request waiting ("->"), not a lock held.
  bool blocked = false;
  bool exclusive = false;  // WRITE; READ otherwise.
  /// The process that took it; -1 where the kernel records none (an open
  /// file description's lock).
  pid_t pid = -1;
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  uint64_t inode = 0;
  int64_t start = 0;
  std::optional<int64_t> end;  // Inclusive; nullopt for "EOF".
  /// For a blocked request: the held lock at the root of its chain.
  std::optional<size_t> holder;
};

/// A file, as /proc/locks names it.
struct FileId {
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

/// One line's fields after its "N: " (or "lock:\tN: ") prefix; nullopt for
/// a line that is not a lock.
std::optional<FileLockEntry> ParseFileLockLine(absl::string_view line);

/// The locks of /proc/locks text on the files in `files` (all where it is
/// empty), each blocked request with the index of the held lock at the root
/// of its chain.
std::vector<FileLockEntry> ParseFileLocks(absl::string_view text, const std::set<FileId>& files);

/// /proc/locks, parsed as above; empty where it cannot be read. Read at most
/// kMaxFileLocksBytes of it.
std::vector<FileLockEntry> ReadFileLocks(const std::set<FileId>& files);
inline constexpr size_t kMaxFileLocksBytes = 4 << 20;

/// The "lock:" lines of an fdinfo text: the locks held through that open file.
std::vector<FileLockEntry> ParseHeldFileLocks(absl::string_view fdinfo);

/// What a blocked thread asked for.
struct FileLockRequest {
  FileLockEntry::Kind kind = FileLockEntry::Kind::kOther;
  bool exclusive = false;
  /// Its range where the call gave it from the file's start; unknown for
  /// one relative to the file's offset or end.
  bool range_known = false;
  int64_t start = 0;
  std::optional<int64_t> end;
};

/// The held lock that thread's request waits behind: among the blocked
/// requests of `locks` on `file` that match `request` (kind, access, range
/// where known, and this process `pid` where the kernel records one), the
/// root of their chain, where all of them have the same one. nullopt where
/// none matches or they wait behind different locks.
std::optional<size_t> BlockingFileLock(const std::vector<FileLockEntry>& locks, const FileId& file,
                                       const FileLockRequest& request, pid_t pid);

/// Whether `a` and `b` are the same lock: kind, access, file and range.
bool SameFileLock(const FileLockEntry& a, const FileLockEntry& b);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FILE_LOCKS_H_
