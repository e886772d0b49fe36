#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_WAIT_TARGET_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_WAIT_TARGET_H_

// What a blocked thread's system call is about, as the kernel describes it:
// the memory its arguments point to, the descriptors it waits on, the
// children it waits for, and the threads that hold its locks.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"

namespace qvrpc {

struct MemoryRange {
  uint64_t address = 0;
  uint64_t size = 0;
};

/// Of a path a thread opens, this much is read: enough to name it.
inline constexpr size_t kOpenPathBytes = 256;

/// The memory a blocked call's arguments point to, to be read while the
/// thread stays put: for a futex, the stack above SP (where a condition
/// variable's waiter keeps its record) and then the word's neighbourhood
/// (where the lock around it lies); a poll array, select's sets, a sleep's
/// timespec, a signal set, a timeout, connect's address, fcntl's struct
/// flock, the path a thread opens.
std::vector<MemoryRange> WaitMemoryRanges(const SyscallEntry& entry);

/// Reads those ranges through `memory` into `captured`; a futex word that
/// the stack shows to be a condition variable's needs no neighbourhood. A
/// futex word that holds what its waiter expects, and could be a thread id,
/// also gets the start of the thread descriptor it would lie in (a joiner's).
void CaptureWaitMemory(const SyscallEntry& entry, OwnMemory& memory, CapturedMemory& captured);

/// What a descriptor of this process is.
struct DescriptorInfo {
  enum class Kind { kClosed, kFile, kPipe, kSocket, kOther };
  Kind kind = Kind::kClosed;
  /// The link in /proc/self/fd: a path, "pipe:[N]", "socket:[N]",
  /// "anon_inode:[eventfd]", ...
  std::string target;
  /// For a socket: "TCP", "TCP6", "UDP", "UDP6", "UNIX", or the family.
  std::string protocol;
  std::string local;   // "127.0.0.1:5432", "[::1]:80", a socket path.
  std::string remote;  // Empty where it is not connected.
  bool listening = false;
  pid_t peer_pid = 0;  // A UNIX socket's peer, where the kernel knows it.
  /// For an epoll descriptor: the descriptors it watches.
  std::vector<int> watched;
  /// Its file (fstat), for a descriptor that is open.
  dev_t device = 0;
  ino_t inode = 0;
};

/// Looks descriptor `fd` up: its /proc/self/fd link and, for a socket, its
/// own addresses (getsockname, getpeername; nothing that changes it), the
/// socket checked to be the same before and after. An epoll descriptor's
/// watch list comes from /proc/self/fdinfo.
DescriptorInfo DescribeDescriptor(int fd);

/// A socket address as the dump writes it: "127.0.0.1:80", "[::1]:80", a
/// UNIX socket's path ("@name" for an abstract one); empty for another
/// family.
std::string SocketAddressText(const sockaddr_storage& address, socklen_t length);

/// The "tfd:" entries of an epoll descriptor's /proc/self/fdinfo text.
std::vector<int> ParseEpollTargets(absl::string_view fdinfo);

/// The process ids in a /proc/.../children file.
std::vector<pid_t> ParseChildren(absl::string_view text);

/// The children that thread `tid` of this process started.
std::vector<pid_t> ReadChildren(pid_t tid);

/// A child's state: its `stat` state letter ('T' stopped, 't' stopped by a
/// tracer), and for one stopped by a signal that no wait has reported yet,
/// that signal.
struct ChildState {
  char state = '?';
  int stop_signal = 0;
};

/// The state of child `pid`, looked at without changing it (waitid with
/// WNOWAIT); nullopt once it has gone.
std::optional<ChildState> ReadChildState(pid_t pid);

/// A process's command line, its arguments joined by spaces, at most about
/// 200 bytes; empty once it has ended or if it has none.
std::string ReadCommandLine(pid_t pid);

/// A thread id that is not among the threads listed: what it is now.
struct TaskLookup {
  enum class Kind { kEnded, kThisProcess, kOtherProcess };
  Kind kind = Kind::kEnded;
  pid_t process = 0;  // Its thread group.
  std::string name;
};

/// Parses the "Tgid:" and "Name:" lines of a /proc/.../status text.
std::optional<TaskLookup> ParseTaskStatus(absl::string_view status, pid_t own_pid);

TaskLookup LookUpTask(pid_t tid);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_WAIT_TARGET_H_
