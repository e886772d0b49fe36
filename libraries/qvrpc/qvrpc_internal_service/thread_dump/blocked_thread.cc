#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"

#include <fcntl.h>
#include <sys/syscall.h>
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
// glibc's __vfork pops its return address into rdi, which the system call
// keeps, and the CFI there says so; rdi is also the call's first argument.
constexpr int kVforkReturnRegister = 5;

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

BlockedThreadRead ReadBlockedThread(pid_t tid, Symbolizer& symbolizer, OwnMemory& memory,
                                    int task_directory, const EarlierRead* earlier) {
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
  int open_errno = errno;
  int syscall_fd = -1;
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
  if (earlier != nullptr && stat_fd >= 0) {
    std::optional<std::string> before_text = PreadAll(schedstat_fd);
    std::optional<SchedStat> before = before_text ? ParseSchedStat(*before_text) : std::nullopt;
    if (before && *before == earlier->schedstat) {
      read_stat();
      if (result.stat && result.stat->start_ticks == earlier->start_ticks &&
          result.stat->state != 'R') {
        result.entry = earlier->entry;
        memory.Reset();
        CaptureWaitMemory(result.entry, memory, result.wait_memory);
        std::optional<std::string> after_text = PreadAll(schedstat_fd);
        std::optional<SchedStat> after = after_text ? ParseSchedStat(*after_text) : std::nullopt;
        if (after && *after == *before) {
          result.stack.frames.assign(earlier->frames.begin(), earlier->frames.end());
          result.stack.complete = earlier->complete;
          result.stack.frames_left_out = earlier->frames_left_out;
          result.schedstat = *after;
          result.attempts = 1;
          result.taken_again = true;
          return finish(Outcome::kRead);
        }
        result.wait_memory = CapturedMemory();
      }
    }
  }
  if (stat_fd >= 0) {
    snprintf(path, sizeof path, "%s%d/syscall", prefix, tid);
    syscall_fd = openat(at, path, O_RDONLY | O_CLOEXEC);
    open_errno = errno;
  }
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
    if (entry->number == SYS_vfork) registers.Set(kVforkReturnRegister, entry->args[0]);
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
