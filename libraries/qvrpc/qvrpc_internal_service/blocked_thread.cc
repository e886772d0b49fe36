#include "qvrpc/qvrpc_internal_service/blocked_thread.h"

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
#include "qvrpc/qvrpc_internal_service/thread_list.h"

namespace qvrpc {
namespace {

constexpr int kMaxAttempts = 5;

bool ParseHex(absl::string_view text, uint64_t* value) {
  return absl::ConsumePrefix(&text, "0x") && absl::SimpleHexAtoi(text, value);
}

std::optional<std::string> PreadAll(int fd) {
  char buffer[256];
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
    case 23:
      return "select";
    case 34:
      return "pause";
    case 35:
      return "nanosleep";
    case 43:
      return "accept";
    case 45:
      return "recvfrom";
    case 47:
      return "recvmsg";
    case 56:
      return "clone";
    case 58:
      return "vfork";
    case 61:
      return "wait4";
    case 128:
      return "rt_sigtimedwait";
    case 130:
      return "rt_sigsuspend";
    case 202:
      return "futex";
    case 230:
      return "clock_nanosleep";
    case 232:
      return "epoll_wait";
    case 270:
      return "pselect6";
    case 271:
      return "ppoll";
    case 281:
      return "epoll_pwait";
    case 288:
      return "accept4";
    case 435:
      return "clone3";
    case 441:
      return "epoll_pwait2";
    default:
      return nullptr;
  }
}

BlockedThreadRead ReadBlockedThread(pid_t tid, Symbolizer& symbolizer, OwnMemory& memory) {
  using Outcome = BlockedThreadRead::Outcome;
  BlockedThreadRead result;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  int schedstat_fd = open(path, O_RDONLY | O_CLOEXEC);
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  int syscall_fd = schedstat_fd >= 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  const int open_errno = errno;
  auto finish = [&](Outcome outcome, std::string error = "") {
    if (schedstat_fd >= 0) close(schedstat_fd);
    if (syscall_fd >= 0) close(syscall_fd);
    result.outcome = outcome;
    result.error = std::move(error);
    return result;
  };
  if (syscall_fd < 0) {
    if (open_errno == EACCES || open_errno == EPERM) return finish(Outcome::kNotPermitted);
    if (open_errno == ENOENT || open_errno == ESRCH) return finish(Outcome::kEnded);
    return finish(Outcome::kFailed, absl::StrCat("cannot open ", path, ": ", strerror(open_errno)));
  }

  for (result.attempts = 1; result.attempts <= kMaxAttempts; ++result.attempts) {
    std::optional<std::string> before_text = PreadAll(schedstat_fd);
    std::optional<std::string> syscall_text = PreadAll(syscall_fd);
    if (!before_text || !syscall_text) {
      if (errno == ESRCH || errno == ENOENT) return finish(Outcome::kEnded);
      return finish(Outcome::kFailed, absl::StrCat("cannot read ", path, ": ", strerror(errno)));
    }
    std::optional<SyscallEntry> entry = ParseSyscallEntry(*syscall_text);
    if (!entry) return finish(Outcome::kFailed, absl::StrCat("cannot parse ", path));
    result.entry = *entry;
    if (entry->running) return finish(Outcome::kRunning);

    MachineRegisters registers;
    registers.Set(MachineRegisters::kStackPointer, entry->sp);
    registers.Set(MachineRegisters::kProgramCounter, entry->pc);
    memory.Reset();
    result.stack = UnwindStack(symbolizer, tid, registers, memory);

    std::optional<std::string> after_text = PreadAll(schedstat_fd);
    if (!after_text) return finish(Outcome::kEnded);
    std::optional<SchedStat> before = ParseSchedStat(*before_text);
    std::optional<SchedStat> after = ParseSchedStat(*after_text);
    if (!before || !after) {
      return finish(Outcome::kFailed,
                    absl::StrCat("cannot parse /proc/self/task/", tid, "/schedstat"));
    }
    if (*before == *after) return finish(Outcome::kRead);
  }
  result.attempts = kMaxAttempts;
  return finish(Outcome::kKeptMoving);
}

}  // namespace qvrpc
