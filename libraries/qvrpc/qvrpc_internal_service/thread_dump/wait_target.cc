#include "qvrpc/qvrpc_internal_service/thread_dump/wait_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/glibc_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

// A poll array is read for at most this many entries, select's sets for this
// many descriptors.
constexpr uint64_t kMaxPollEntries = 64;
constexpr uint64_t kMaxSelectDescriptors = 1024;
// Around a futex word: the mutex it begins, the rwlock or condition
// variable it lies in.
constexpr uint64_t kFutexNeighbourhood = 64;
constexpr size_t kMaxCommandLine = 200;
// A mutex's lock word is 0, 1 or 2; a thread id is at most the kernel's
// largest pid_max.
constexpr uint32_t kLargestLockWord = 2;
constexpr uint32_t kLargestTid = 4'194'304;
// The thread descriptor's self pointers.
constexpr size_t kThreadDescriptorHead = glibc::kThreadSelfAgain + 8;
// futex(2) operations, without the private and clock flags.
constexpr uint64_t kFutexCommandMask = 0x7f;
constexpr uint64_t kFutexWait = 0;
constexpr uint64_t kFutexWaitBitset = 9;
// Of the pointers in a parked lock's frames, at most this many are followed.
constexpr int kMaxParkedLockPointers = 32;
// User space on x86-64 ends below this address.
constexpr uint64_t kUserSpaceEnd = uint64_t{1} << 47;

// A thread that waits for ever on a zero near its stack pointer may be one
// that glibc parked after the kernel refused its PI mutex: the mutexes its
// frames point to are read too, so that the refused one can be named. Only
// the mutex's own bytes are read; pointers already captured are not.
void CaptureParkedLockPointers(const SyscallEntry& entry, OwnMemory& memory,
                               CapturedMemory& captured) {
  const uint64_t word = entry.args[0];
  const uint64_t command = entry.args[1] & kFutexCommandMask;
  if ((command != kFutexWait && command != kFutexWaitBitset) || entry.args[2] != 0 ||
      entry.args[3] != 0 || word < entry.sp || word >= entry.sp + glibc::kCondRecordSearchBytes ||
      captured.Get<uint32_t>(word) != uint32_t{0}) {
    return;
  }
  int followed = 0;
  for (uint64_t slot = entry.sp & ~uint64_t{7};
       slot < entry.sp + glibc::kCondRecordSearchBytes && followed < kMaxParkedLockPointers;
       slot += 8) {
    std::optional<uint64_t> pointer = captured.Get<uint64_t>(slot);
    // The lock code keeps the mutex, or its kind field, at hand: both are read.
    if (!pointer || *pointer < 4096 + glibc::kMutexKind || *pointer >= kUserSpaceEnd ||
        (*pointer & 7) != 0 || captured.Overlaps(*pointer, glibc::kMutexSize)) {
      continue;
    }
    CaptureRange(memory, *pointer - glibc::kMutexKind, glibc::kMutexKind + glibc::kMutexSize,
                 captured);
    ++followed;
  }
}

}  // namespace

std::string SocketAddressText(const sockaddr_storage& address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  switch (address.ss_family) {
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return absl::StrCat(text, ":", ntohs(in.sin_port));
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      return absl::StrCat("[", text, "]:", ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(address);
      const size_t path_length =
          length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      if (path_length == 0) return "";
      // An abstract name starts with a zero byte.
      if (un.sun_path[0] == '\0')
        return absl::StrCat("@", std::string(un.sun_path + 1, path_length - 1));
      return std::string(un.sun_path, strnlen(un.sun_path, path_length));
    }
    default:
      return "";
  }
}

namespace {

int SocketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

void DescribeSocket(int fd, DescriptorInfo& info) {
  const int domain = SocketOption(fd, SOL_SOCKET, SO_DOMAIN);
  const int protocol = SocketOption(fd, SOL_SOCKET, SO_PROTOCOL);
  const int type = SocketOption(fd, SOL_SOCKET, SO_TYPE);
  if (domain == AF_UNIX) {
    info.protocol = type == SOCK_DGRAM ? "UNIX datagram" : "UNIX";
  } else if (domain == AF_INET || domain == AF_INET6) {
    info.protocol = protocol == IPPROTO_TCP   ? "TCP"
                    : protocol == IPPROTO_UDP ? "UDP"
                                              : absl::StrCat("IP protocol ", protocol);
  } else {
    info.protocol = absl::StrCat("socket family ", domain);
  }
  info.listening = SocketOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    info.local = SocketAddressText(address, length);
  }
  length = sizeof address;
  address = {};
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    info.remote = SocketAddressText(address, length);
  }
  if (domain == AF_UNIX) {
    ucred credentials{};
    socklen_t credentials_length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_length) == 0) {
      info.peer_pid = credentials.pid;
    }
  }
}

std::optional<ino_t> InodeOf(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return std::nullopt;
  return status.st_ino;
}

// A joiner sleeps on the joined thread's tid word expecting the id there:
// the start of the descriptor around that word is read too, to prove it one.
// Only a word that holds what its waiter expects, and could be an id.
void CaptureJoinedThread(const SyscallEntry& entry, OwnMemory& memory, CapturedMemory& captured) {
  const uint64_t word = entry.args[0];
  const auto expected = static_cast<uint32_t>(entry.args[2]);
  std::optional<uint32_t> value = captured.Get<uint32_t>(word);
  if (!value || *value != expected || expected <= kLargestLockWord || expected > kLargestTid ||
      word < glibc::kThreadTid) {
    return;
  }
  const uint64_t descriptor = word - glibc::kThreadTid;
  if (captured.ContiguousFrom(descriptor) > 0) return;
  CaptureRange(memory, descriptor, kThreadDescriptorHead, captured);
}

}  // namespace

std::vector<MemoryRange> WaitMemoryRanges(const SyscallEntry& entry) {
  const auto& args = entry.args;
  std::vector<MemoryRange> ranges;
  switch (entry.number) {
    case SYS_futex:
      ranges.push_back({entry.sp, glibc::kCondRecordSearchBytes + 32});
      if (args[0] >= kFutexNeighbourhood) {
        ranges.push_back({args[0] - kFutexNeighbourhood, 2 * kFutexNeighbourhood});
      }
      break;
    case SYS_poll:
    case SYS_ppoll:
      ranges.push_back({args[0], std::min<uint64_t>(args[1], kMaxPollEntries) * 8});
      // ppoll's timeout is a timespec; poll's is in its register.
      if (entry.number == SYS_ppoll) ranges.push_back({args[2], sizeof(timespec)});
      break;
    case SYS_select:
    case SYS_pselect6: {
      const uint64_t bytes = (std::min<uint64_t>(args[0], kMaxSelectDescriptors) + 63) / 64 * 8;
      for (int set = 1; set <= 3; ++set) {
        if (args[set] != 0) ranges.push_back({args[set], bytes});
      }
      // A timeval for select, a timespec for pselect6: both two words.
      ranges.push_back({args[4], 16});
      break;
    }
    case SYS_epoll_pwait2:
      ranges.push_back({args[3], sizeof(timespec)});
      break;
    case SYS_connect:
      ranges.push_back({args[1], std::min<uint64_t>(args[2], sizeof(sockaddr_storage))});
      break;
    case SYS_fcntl:
      if (args[1] == F_SETLKW || args[1] == F_OFD_SETLKW)
        ranges.push_back({args[2], sizeof(struct flock)});
      break;
    case SYS_open:
      ranges.push_back({args[0], kOpenPathBytes});
      break;
    case SYS_openat:
    case SYS_openat2:
      ranges.push_back({args[1], kOpenPathBytes});
      break;
    case SYS_nanosleep:
      ranges.push_back({args[0], 16});
      break;
    case SYS_clock_nanosleep:
      ranges.push_back({args[2], 16});
      break;
    case SYS_rt_sigtimedwait:
      ranges.push_back({args[0], 8});
      if (args[2] != 0) ranges.push_back({args[2], 16});
      break;
    default:
      break;
  }
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [](const MemoryRange& r) { return r.address == 0 || r.size == 0; }),
               ranges.end());
  return ranges;
}

void CaptureWaitMemory(const SyscallEntry& entry, OwnMemory& memory, CapturedMemory& captured) {
  std::vector<MemoryRange> ranges = WaitMemoryRanges(entry);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (entry.number == SYS_futex && i == 1 &&
        glibc::FindCondvarWait(captured, entry.sp, entry.args[0])) {
      return;
    }
    CaptureRange(memory, ranges[i].address, ranges[i].size, captured);
  }
  if (entry.number == SYS_futex) CaptureParkedLockPointers(entry, memory, captured);
  if (entry.number == SYS_futex) CaptureJoinedThread(entry, memory, captured);
}

DescriptorInfo DescribeDescriptor(int fd) {
  DescriptorInfo info;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t length = readlink(path, target, sizeof target - 1);
  if (length < 0) return info;
  info.target.assign(target, length);
  struct stat status;
  if (fstat(fd, &status) == 0) {
    info.device = status.st_dev;
    info.inode = status.st_ino;
  }
  absl::string_view link = info.target;
  if (absl::ConsumePrefix(&link, "socket:[") && absl::ConsumeSuffix(&link, "]")) {
    uint64_t inode = 0;
    std::optional<ino_t> before = InodeOf(fd);
    if (!absl::SimpleAtoi(link, &inode) || before != inode) return DescriptorInfo{};
    info.kind = DescriptorInfo::Kind::kSocket;
    DescribeSocket(fd, info);
    // The number may have been closed and reused meanwhile.
    if (InodeOf(fd) != before) return DescriptorInfo{};
  } else if (absl::StartsWith(info.target, "pipe:[")) {
    info.kind = DescriptorInfo::Kind::kPipe;
  } else if (absl::StartsWith(info.target, "/")) {
    info.kind = DescriptorInfo::Kind::kFile;
  } else {
    info.kind = DescriptorInfo::Kind::kOther;
    if (info.target == "anon_inode:[eventpoll]") {
      snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
      if (std::optional<std::string> fdinfo = ReadProcFile(path)) {
        info.watched = ParseEpollTargets(*fdinfo);
      }
    }
  }
  return info;
}

std::vector<int> ParseEpollTargets(absl::string_view fdinfo) {
  std::vector<int> targets;
  for (absl::string_view line : absl::StrSplit(fdinfo, '\n')) {
    if (!absl::ConsumePrefix(&line, "tfd:")) continue;
    line = absl::StripLeadingAsciiWhitespace(line);
    int fd = 0;
    if (absl::SimpleAtoi(line.substr(0, line.find_first_of(" \t")), &fd)) targets.push_back(fd);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::vector<pid_t> ParseChildren(absl::string_view text) {
  std::vector<pid_t> children;
  for (absl::string_view word : absl::StrSplit(text, absl::ByAnyChar(" \n"), absl::SkipEmpty())) {
    pid_t pid = 0;
    if (absl::SimpleAtoi(word, &pid)) children.push_back(pid);
  }
  return children;
}

std::vector<pid_t> ReadChildren(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", tid);
  std::optional<std::string> text = ReadProcFile(path);
  return text ? ParseChildren(*text) : std::vector<pid_t>{};
}

std::optional<ChildState> ReadChildState(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::optional<std::string> text = ReadProcFile(path);
  std::optional<ThreadStat> stat = text ? ParseThreadStat(*text) : std::nullopt;
  if (!stat) return std::nullopt;
  ChildState state;
  state.state = stat->state;
  if (state.state == 'T') {
    // WNOWAIT leaves the stop to be reported to the thread that waits.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid && info.si_code == CLD_STOPPED) {
      state.stop_signal = info.si_status;
    }
  }
  return state;
}

std::string ReadCommandLine(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  std::optional<std::string> text = ReadProcFile(path);
  if (!text) return "";
  std::replace(text->begin(), text->end(), '\0', ' ');
  absl::StripTrailingAsciiWhitespace(&*text);
  if (text->size() > kMaxCommandLine) {
    text->resize(kMaxCommandLine);
    *text += "...";
  }
  return *text;
}

std::optional<TaskLookup> ParseTaskStatus(absl::string_view status, pid_t own_pid) {
  TaskLookup task;
  bool have_group = false;
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    if (absl::ConsumePrefix(&line, "Name:")) {
      task.name = std::string(absl::StripLeadingAsciiWhitespace(line));
    } else if (absl::ConsumePrefix(&line, "Tgid:")) {
      have_group = absl::SimpleAtoi(absl::StripAsciiWhitespace(line), &task.process);
    }
  }
  if (!have_group) return std::nullopt;
  task.kind =
      task.process == own_pid ? TaskLookup::Kind::kThisProcess : TaskLookup::Kind::kOtherProcess;
  return task;
}

TaskLookup LookUpTask(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  std::optional<std::string> status = ReadProcFile(path);
  std::optional<TaskLookup> task = status ? ParseTaskStatus(*status, getpid()) : std::nullopt;
  return task.value_or(TaskLookup{});
}

}  // namespace qvrpc
