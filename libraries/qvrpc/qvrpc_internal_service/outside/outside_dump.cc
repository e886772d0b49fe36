#include "qvrpc/qvrpc_internal_service/outside/outside_dump.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::string> ReadTaskFile(pid_t pid, pid_t tid, const char* name) {
  return ReadProcFile(absl::StrCat("/proc/", pid, "/task/", tid, "/", name).c_str());
}

// The kernel grants /proc/PID/syscall and process_vm_readv on the same
// terms (ptrace access), so one read of the first tells whether the dump
// can read stacks at all.
absl::Status CheckAccess(pid_t pid) {
  if (pid == getpid()) {
    return absl::InvalidArgumentError(
        absl::StrCat("process ", pid, " is this tool itself: it dumps other processes"));
  }
  if (ReadProcFile(absl::StrCat("/proc/", pid, "/syscall").c_str())) return absl::OkStatus();
  if (errno == ENOENT || errno == ESRCH) {
    return absl::InvalidArgumentError(absl::StrCat("there is no process ", pid));
  }
  if (errno == EACCES || errno == EPERM) {
    return absl::PermissionDeniedError(absl::StrCat(
        "cannot read process ", pid,
        " from outside: the kernel refuses this tool ptrace access "
        "to it (run it as root, or as the process's user where kernel.yama.ptrace_scope is 0, "
        "or from a process the host names with prctl(PR_SET_PTRACER))"));
  }
  return absl::InternalError(
      absl::StrCat("cannot read /proc/", pid, "/syscall: ", strerror(errno)));
}

// Takes what reading one thread gave into `thread`; false if the thread
// ended before it could be listed.
bool TakeRead(pid_t pid, pid_t tid, BlockedThreadRead& read, ThreadCapture& thread) {
  using Outcome = BlockedThreadRead::Outcome;
  if (!read.stat) return false;
  thread.thread.stat = *read.stat;
  switch (read.outcome) {
    case Outcome::kRead:
      thread.syscall = read.entry;
      thread.attempts = read.attempts;
      thread.stack = std::move(read.stack);
      thread.wait_memory = std::move(read.wait_memory);
      thread.schedstat = read.schedstat;
      thread.woken = thread.thread.stat.state == 'R';
      if (read.entry.number == SYS_clock_nanosleep && (read.entry.args[1] & TIMER_ABSTIME) != 0) {
        timespec now;
        if (clock_gettime(static_cast<clockid_t>(read.entry.args[0]), &now) == 0) {
          thread.clock_now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
        }
      }
      if (std::optional<std::string> sched = ReadTaskFile(pid, tid, "sched")) {
        thread.last_ran_ns = ParseLastRan(*sched);
      }
      thread.read_at_ns = MonotonicNanos();
      break;
    case Outcome::kRunning:
      thread.note =
          "stack not read: the thread was on a CPU, and a dump from outside the process reads "
          "only threads stopped in the kernel (it sends no signal and stops no thread)";
      thread.running = true;
      break;
    case Outcome::kEnded:
      thread.note = "stack not read: the thread ended while it was read";
      break;
    case Outcome::kKeptMoving:
      thread.note =
          absl::StrCat("stack not read: the thread kept running while its stack was read (",
                       read.attempts, " attempts)");
      break;
    case Outcome::kNotPermitted:
      thread.note = absl::StrCat("stack not read: /proc/", pid, "/task/", tid,
                                 "/syscall is closed to this tool");
      break;
    case Outcome::kFailed:
      thread.note = absl::StrCat(
          "stack not read: ",
          absl::StrReplaceAll(read.error, {{"/proc/self/", absl::StrCat("/proc/", pid, "/")}}));
      break;
  }
  return true;
}

// A thread listed without its stack, where there is no session to unwind with.
bool ReadStatOnly(pid_t pid, pid_t tid, const absl::Status& session, ThreadCapture& thread) {
  std::optional<std::string> text = ReadTaskFile(pid, tid, "stat");
  std::optional<ThreadStat> stat = text ? ParseThreadStat(*text) : std::nullopt;
  if (!stat) return false;
  thread.thread.stat = *stat;
  thread.note = absl::StrCat("stack not read: ", session.message());
  return true;
}

// The in-process dump's first line counts the thread writing it, which is
// not among these.
std::string WithOutsideHeader(pid_t pid, size_t threads, std::string dump) {
  const size_t end_of_line = dump.find('\n');
  dump.erase(0, end_of_line == std::string::npos ? dump.size() : end_of_line + 1);
  return absl::StrCat(
      "Thread dump of process ", pid,
      " made from outside the process (by qvrpc_outside_dump): read through /proc and "
      "process_vm_readv, with no signal sent and no thread stopped; threads on a CPU are listed "
      "without their stack\n",
      "Threads of process ", pid, ": ", threads, "\n", dump);
}

}  // namespace

absl::StatusOr<std::string> DumpThreadsFromOutside(pid_t pid) {
  const int64_t started = MonotonicNanos();
  if (pid <= 0) return absl::InvalidArgumentError(absl::StrCat("there is no process ", pid));
  if (absl::Status access = CheckAccess(pid); !access.ok()) return access;
  const std::string task_path = absl::StrCat("/proc/", pid, "/task");
  const int task_directory = open(task_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_directory < 0) {
    return absl::InternalError(absl::StrCat("cannot open ", task_path, ": ", strerror(errno)));
  }
  absl::StatusOr<std::vector<pid_t>> tids = ListThreadIdsAt(task_directory);
  if (!tids.ok()) {
    close(task_directory);
    return absl::InternalError(
        absl::StrCat("cannot list the threads of process ", pid, ": ", tids.status().message()));
  }

  Symbolizer symbolizer(pid);
  const absl::Status session = symbolizer.Refresh();
  OwnMemory memory(pid);
  DumpCapture capture;
  capture.pid = pid;
  capture.ticks_per_second = sysconf(_SC_CLK_TCK);
  for (pid_t tid : *tids) {
    ThreadCapture thread;
    thread.thread.tid = tid;
    bool listed = false;
    if (session.ok()) {
      BlockedThreadRead read = ReadBlockedThread(tid, symbolizer, memory, task_directory);
      listed = TakeRead(pid, tid, read, thread);
    } else {
      listed = ReadStatOnly(pid, tid, session, thread);
    }
    if (!listed) continue;
    thread.thread.name = thread.thread.stat.name;
    capture.threads.push_back(std::move(thread));
  }
  close(task_directory);
  capture.now_ns = ReadLastRan(static_cast<pid_t>(syscall(SYS_gettid)));
  capture.now_monotonic_ns = MonotonicNanos();

  int read_stacks = 0;
  std::vector<std::pair<uint64_t, bool>> pcs;
  for (const ThreadCapture& thread : capture.threads) {
    if (!thread.stack) continue;
    for (const StackFrame& frame : thread.stack->frames) {
      pcs.emplace_back(frame.pc, frame.is_activation);
    }
  }
  symbolizer.SymbolizeAll(std::move(pcs));
  for (const ThreadCapture& thread : capture.threads) {
    if (!thread.stack) continue;
    ++read_stacks;
    for (const StackFrame& frame : thread.stack->frames) {
      FrameKey key{frame.pc, frame.is_activation};
      if (capture.symbols.count(key) == 0) {
        capture.symbols.emplace(key, symbolizer.Symbolize(frame.pc, frame.is_activation));
      }
    }
  }
  const DumpAnalysis analysis = AnalyseDump(capture);
  std::string out =
      WithOutsideHeader(pid, capture.threads.size(),
                        FormatDump(capture, analysis, std::numeric_limits<size_t>::max()));
  absl::StrAppend(&out,
                  absl::StrFormat("\nRead the stacks of %d of %d threads in %.3f ms\n", read_stacks,
                                  capture.threads.size(), (MonotonicNanos() - started) / 1e6));
  return out;
}

}  // namespace qvrpc
