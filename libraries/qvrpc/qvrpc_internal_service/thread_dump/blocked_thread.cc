#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/wait_target.h"

namespace qvrpc {
namespace {

constexpr int kMaxAttempts = 5;

bool ParseHex(absl::string_view text, uint64_t* value) {
  return absl::ConsumePrefix(&text, "0x") && absl::SimpleHexAtoi(text, value);
}

std::optional<std::string> PreadAll(int fd) {
  char buffer[512];
  ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, n);
}

}  // namespace

std::optional<SyscallEntry> ParseSyscallEntry(absl::string_view text) {
  text = absl::StripTrailingAsciiWhitespace(text);
  SyscallEntry entry;
  if (text == "running") {
    entry.running = true;
    return entry;
  }
  std::vector<absl::string_view> fields = absl::StrSplit(text, ' ', absl::SkipEmpty());
  // "NR arg1 ... arg6 SP PC" in a system call, "-1 SP PC" outside one.
  if (fields.empty() || !absl::SimpleAtoi(fields[0], &entry.number)) return std::nullopt;
  if (fields.size() != (entry.number == -1 ? 3u : 9u) ||
      !ParseHex(fields[fields.size() - 2], &entry.sp) || !ParseHex(fields.back(), &entry.pc) ||
      entry.number < -1) {
    return std::nullopt;
  }
  for (size_t i = 0; i + 3 < fields.size(); ++i) {
    if (!ParseHex(fields[i + 1], &entry.args[i])) return std::nullopt;
  }
  return entry;
}

const char* SyscallName(long number) {
  switch (number) {
    case 0:
      return "read";
    case 1:
      return "write";
    case 7:
      return "poll";
    case 17:
      return "pread64";
    case 18:
      return "pwrite64";
    case 19:
      return "readv";
    case 20:
      return "writev";
    case 23:
      return "select";
    case 34:
      return "pause";
    case 35:
      return "nanosleep";
    case 42:
      return "connect";
    case 43:
      return "accept";
    case 44:
      return "sendto";
    case 45:
      return "recvfrom";
    case 46:
      return "sendmsg";
    case 47:
      return "recvmsg";
    case 56:
      return "clone";
    case 58:
      return "vfork";
    case 61:
      return "wait4";
    case 73:
      return "flock";
    case 128:
      return "rt_sigtimedwait";
    case 130:
      return "rt_sigsuspend";
    case 202:
      return "futex";
    case 219:
      return "restart_syscall";
    case 230:
      return "clock_nanosleep";
    case 232:
      return "epoll_wait";
    case 247:
      return "waitid";
    case 270:
      return "pselect6";
    case 271:
      return "ppoll";
    case 281:
      return "epoll_pwait";
    case 288:
      return "accept4";
    case 295:
      return "preadv";
    case 296:
      return "pwritev";
    case 299:
      return "recvmmsg";
    case 307:
      return "sendmmsg";
    case 327:
      return "preadv2";
    case 328:
      return "pwritev2";
    case 435:
      return "clone3";
    case 441:
      return "epoll_pwait2";
    default:
      return nullptr;
  }
}

BlockedThreadRead ReadBlockedThread(pid_t tid, Symbolizer& symbolizer, OwnMemory& memory,
                                    int task_directory) {
  using Outcome = BlockedThreadRead::Outcome;
  BlockedThreadRead result;
  char path[64];
  // Relative to /proc/self/task where the caller keeps it open: a shorter
  // path walk for each of the three files.
  const char* prefix = task_directory >= 0 ? "" : "/proc/self/task/";
  const int at = task_directory >= 0 ? task_directory : AT_FDCWD;
  snprintf(path, sizeof path, "%s%d/schedstat", prefix, tid);
  int schedstat_fd = openat(at, path, O_RDONLY | O_CLOEXEC);
  snprintf(path, sizeof path, "%s%d/stat", prefix, tid);
  int stat_fd = schedstat_fd >= 0 ? openat(at, path, O_RDONLY | O_CLOEXEC) : -1;
  snprintf(path, sizeof path, "%s%d/syscall", prefix, tid);
  int syscall_fd = stat_fd >= 0 ? openat(at, path, O_RDONLY | O_CLOEXEC) : -1;
  const int open_errno = errno;
  auto read_stat = [&] {
    std::optional<std::string> text = stat_fd >= 0 ? PreadAll(stat_fd) : std::nullopt;
    result.stat = text ? ParseThreadStat(*text) : std::nullopt;
  };
  auto finish = [&](Outcome outcome, std::string error = "") {
    if (schedstat_fd >= 0) close(schedstat_fd);
    if (stat_fd >= 0) close(stat_fd);
    if (syscall_fd >= 0) close(syscall_fd);
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
  };
  if (syscall_fd < 0) {
    read_stat();
    if (open_errno == EACCES || open_errno == EPERM) return finish(Outcome::kNotPermitted);
    if (open_errno == ENOENT || open_errno == ESRCH) return finish(Outcome::kEnded);
    return finish(Outcome::kFailed, absl::StrCat("cannot open /proc/self/task/", tid, "/",
                                                 schedstat_fd < 0 ? "schedstat" : "stat or syscall",
                                                 ": ", strerror(open_errno)));
  }

  for (result.attempts = 1; result.attempts <= kMaxAttempts; ++result.attempts) {
    std::optional<std::string> before_text = PreadAll(schedstat_fd);
    std::optional<std::string> syscall_text = PreadAll(syscall_fd);
    if (!before_text || !syscall_text) {
      if (errno == ESRCH || errno == ENOENT) return finish(Outcome::kEnded);
      return finish(Outcome::kFailed, absl::StrCat("cannot read /proc/self/task/", tid,
                                                   "/syscall or schedstat: ", strerror(errno)));
    }
    std::optional<SyscallEntry> entry = ParseSyscallEntry(*syscall_text);
    if (!entry) {
      return finish(Outcome::kFailed,
                    absl::StrCat("cannot parse /proc/self/task/", tid, "/syscall"));
    }
    result.entry = *entry;
    read_stat();
    if (!result.stat) return finish(Outcome::kEnded);
    if (entry->running) return finish(Outcome::kRunning);

    MachineRegisters registers;
    registers.Set(MachineRegisters::kStackPointer, entry->sp);
    registers.Set(MachineRegisters::kProgramCounter, entry->pc);
    memory.Reset();
    result.stack = UnwindStack(symbolizer, registers, memory);
    result.wait_memory = CapturedMemory();
    CaptureWaitMemory(*entry, memory, result.wait_memory);

    std::optional<std::string> after_text = PreadAll(schedstat_fd);
    if (!after_text) return finish(Outcome::kEnded);
    std::optional<SchedStat> before = ParseSchedStat(*before_text);
    std::optional<SchedStat> after = ParseSchedStat(*after_text);
    if (!before || !after) {
      return finish(Outcome::kFailed,
                    absl::StrCat("cannot parse /proc/self/task/", tid, "/schedstat"));
    }
    if (*before == *after) {
      result.schedstat = *after;
      return finish(Outcome::kRead);
    }
  }
  result.attempts = kMaxAttempts;
  return finish(Outcome::kKeptMoving);
}

}  // namespace qvrpc
