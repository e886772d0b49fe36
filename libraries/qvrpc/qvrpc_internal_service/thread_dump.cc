#include "qvrpc/qvrpc_internal_service/thread_dump.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "qvrpc/qvrpc_internal_service/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/own_memory.h"
#include "qvrpc/qvrpc_internal_service/perf_sampler.h"
#include "qvrpc/qvrpc_internal_service/signal_capture.h"
#include "qvrpc/qvrpc_internal_service/stack_unwinder.h"
#include "qvrpc/qvrpc_internal_service/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump_format.h"
#include "qvrpc/qvrpc_internal_service/thread_list.h"

namespace qvrpc {
namespace {

// How long a running thread must stay running before the fallback signal
// goes to it: one that was only woken, and is still in its blocking call,
// would see EINTR.
constexpr int kRunningChecks = 8;
constexpr timespec kRunningCheckPause{0, 250'000};

// One dump at a time, and the elfutils session they share.
std::mutex g_dump_mu;
Symbolizer* g_symbolizer = nullptr;  // Guarded by g_dump_mu.
Symbolizer& SharedSymbolizer() {
  if (g_symbolizer == nullptr) g_symbolizer = new Symbolizer;
  return *g_symbolizer;
}

// A child forked while another thread of the parent was dumping would find
// the lock held for good and the session half-changed: it gets new ones, and
// the parent's session is left as it is (its pages are the parent's).
void RenewAfterFork() {
  new (&g_dump_mu) std::mutex;
  g_symbolizer = nullptr;
  ReopenSignalCaptureAfterFork();
}

void RenewInForkedChildren() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &RenewAfterFork); });
}

struct ThreadStack {
  std::string note;  // How the stack was read, or why there is none.
  std::optional<UnwoundStack> stack;
  bool running = false;
  int64_t pause_ns = 0;
};

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string SyscallDescription(const SyscallEntry& entry) {
  if (entry.number == -1) return "stopped outside a system call";
  const char* name = SyscallName(entry.number);
  return name != nullptr ? absl::StrCat("blocked in ", name)
                         : absl::StrCat("blocked in system call ", entry.number);
}

ThreadStack FromBlockedRead(pid_t tid, const BlockedThreadRead& read) {
  using Outcome = BlockedThreadRead::Outcome;
  ThreadStack result;
  switch (read.outcome) {
    case Outcome::kRead:
      result.stack = read.stack;
      result.note =
          absl::StrCat("(", SyscallDescription(read.entry), "; read without a signal",
                       read.attempts > 1 ? absl::StrCat(", on attempt ", read.attempts) : "", ")");
      break;
    case Outcome::kRunning:
      result.running = true;
      break;
    case Outcome::kEnded:
      result.note = "stack not read: the thread ended while it was read";
      break;
    case Outcome::kKeptMoving:
      result.note =
          absl::StrCat("stack not read: the thread kept running while its stack was read (",
                       read.attempts, " attempts)");
      break;
    case Outcome::kNotPermitted:
      result.note = absl::StrCat(
          "stack not read: this process is not dumpable, so /proc/self/task/", tid,
          "/syscall is closed to it (the host may allow it with prctl(PR_SET_DUMPABLE, 1))");
      break;
    case Outcome::kFailed:
      result.note = absl::StrCat("stack not read: ", read.error);
      break;
  }
  return result;
}

__attribute__((noinline)) ThreadStack ReadOwnStack(Symbolizer& symbolizer, OwnMemory& memory) {
  ucontext_t context;
  getcontext(&context);
  memory.Reset();
  ThreadStack result;
  result.note = "(this thread is writing the dump)";
  result.stack = UnwindStack(symbolizer, static_cast<pid_t>(syscall(SYS_gettid)),
                             RegistersFromContext(context.uc_mcontext), memory);
  return result;
}

UnwoundStack UnwindCopy(Symbolizer& symbolizer, pid_t tid, const RegistersAndStack& state,
                        OwnMemory& memory) {
  memory.Reset();
  memory.SetCopiedStack(state.registers.value[MachineRegisters::kStackPointer], state.stack);
  return UnwindStack(symbolizer, tid, state.registers, memory);
}

bool BlocksSignal(pid_t tid, int signal) {
  std::optional<uint64_t> blocked = ReadThreadSignalMask(tid, "SigBlk");
  return blocked && (*blocked >> (signal - 1) & 1) != 0;
}

// The fallback for a running thread: make sure it is really running (a thread
// just woken from a blocking call is still inside it), then the signal.
ThreadStack SampleWithSignal(pid_t tid, const ThreadDumpOptions& options, const std::string& why,
                             Symbolizer& symbolizer, OwnMemory& memory) {
  ThreadStack result;
  if (!options.signal_fallback || SignalCaptureSignal() == 0) {
    result.note = absl::StrCat(
        "stack not sampled: the thread was running, ", why,
        ", and the sampling signal fallback is off (to sample it, allow perf_event_open: in the "
        "seccomp profile, with CAP_PERFMON, or kernel.perf_event_paranoid 2 or lower; or turn "
        "sampling_signal_fallback on, whose signal may end a system call of the thread early "
        "with EINTR)");
    return result;
  }
  for (int check = 0; check < kRunningChecks; ++check) {
    nanosleep(&kRunningCheckPause, nullptr);
    std::optional<ThreadStat> stat = ReadThreadStat(tid);
    if (!stat) {
      result.note = "stack not read: the thread ended while it was read";
      return result;
    }
    if (stat->state == 'R') continue;
    ThreadStack blocked = FromBlockedRead(tid, ReadBlockedThread(tid, symbolizer, memory));
    if (!blocked.running) return blocked;
  }
  if (BlocksSignal(tid, SignalCaptureSignal())) {
    result.note = absl::StrCat("stack not sampled: the thread was running, ", why,
                               ", and it blocks the sampling signal");
    return result;
  }
  SignalCapture capture = CaptureWithSignal(tid, options.answer_timeout);
  switch (capture.outcome) {
    case SignalCapture::Outcome::kCaptured:
      result.stack = UnwindCopy(symbolizer, tid, capture.state, memory);
      result.pause_ns = capture.pause_ns;
      result.note =
          absl::StrCat("(running; sampled with signal ", SignalCaptureSignal(), ", ", why, ")");
      break;
    case SignalCapture::Outcome::kEnded:
      result.note = "stack not sampled: the thread ended before it could be signalled";
      break;
    case SignalCapture::Outcome::kNoAnswer:
      result.note = absl::StrFormat(
          "stack not sampled: the thread did not answer within %d ms (it blocks the sampling "
          "signal, or is stopped)",
          options.answer_timeout.count());
      break;
    case SignalCapture::Outcome::kHandlerReplaced:
      result.note = absl::StrCat(
          "stack not sampled: the host has replaced the handler of the sampling signal ",
          SignalCaptureSignal(), ", so no signal was sent");
      break;
    case SignalCapture::Outcome::kHandlerStuck:
      result.note =
          absl::StrFormat("stack not sampled: its sampling handler did not finish within %d ms",
                          2 * options.answer_timeout.count());
      break;
  }
  return result;
}

// Running threads: perf events first, the signal for those perf cannot take.
void SampleRunningThreads(const std::vector<pid_t>& tids, std::vector<ThreadStack*>& stacks,
                          const ThreadDumpOptions& options, Symbolizer& symbolizer,
                          OwnMemory& memory) {
  std::vector<PerfSample> samples;
  if (options.use_perf_events) samples = SampleThroughPerfEvents(tids, options.perf_wait);
  for (size_t i = 0; i < tids.size(); ++i) {
    ThreadStack& stack = *stacks[i];
    std::string why = "perf events are turned off";
    if (!samples.empty()) {
      switch (samples[i].outcome) {
        case PerfSample::Outcome::kSampled:
          stack.stack = UnwindCopy(symbolizer, tids[i], samples[i].sample, memory);
          stack.note = "(running; sampled through perf events, no signal)";
          continue;
        case PerfSample::Outcome::kNoSample:
          // Most often a thread that was only passing between two waits.
          stack = FromBlockedRead(tids[i], ReadBlockedThread(tids[i], symbolizer, memory));
          if (!stack.running) continue;
          stack.note = absl::StrFormat(
              "stack not sampled: the thread was running and gave no perf sample in user code "
              "within %d ms",
              options.perf_wait.count());
          continue;
        case PerfSample::Outcome::kEnded:
          stack.note = "stack not read: the thread ended while it was read";
          continue;
        case PerfSample::Outcome::kUnavailable:
          why = absl::StrCat("perf events are not available (", samples[i].error, ")");
          break;
      }
    }
    stack = SampleWithSignal(tids[i], options, why, symbolizer, memory);
  }
}

void AppendStack(std::string& out, const UnwoundStack& stack, Symbolizer& symbolizer) {
  int number = 0;
  for (const StackFrame& frame : stack.frames) {
    for (const SymbolLine& symbol : symbolizer.Symbolize(frame.pc, frame.is_activation)) {
      out += FormatFrame(number++, frame.pc, symbol);
    }
  }
  if (!stack.complete) {
    out += FormatNote("(the stack ends here: no unwind information leads further)");
  } else if (stack.recovered) {
    out += FormatNote("(part of the stack was found by its frame pointers or return addresses)");
  }
}

}  // namespace

absl::Status InstallThreadSampler(int signal) {
  RenewInForkedChildren();
  return InstallSignalCapture(signal);
}

void ReleaseThreadSampler() { ReleaseSignalCapture(); }

std::string CaptureThreadDump(const ThreadDumpOptions& options) {
  RenewInForkedChildren();
  std::lock_guard<std::mutex> lock(g_dump_mu);
  const int64_t started = MonotonicNanos();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  Symbolizer& symbolizer = SharedSymbolizer();
  const absl::Status session = symbolizer.Refresh();
  OwnMemory memory;

  // Most threads are blocked in the kernel: read them from /proc, no signal.
  std::vector<ThreadInfo> threads = ListThreads();
  std::vector<ThreadStack> stacks(threads.size());
  std::vector<pid_t> running_tids;
  std::vector<ThreadStack*> running_stacks;
  for (size_t i = 0; i < threads.size(); ++i) {
    const pid_t tid = threads[i].tid;
    if (!session.ok()) {
      stacks[i].note = absl::StrCat("stack not read: ", session.message());
    } else if (tid == self) {
      stacks[i] = ReadOwnStack(symbolizer, memory);
    } else {
      BlockedThreadRead read = ReadBlockedThread(tid, symbolizer, memory);
      stacks[i] = FromBlockedRead(tid, read);
      // Where `syscall` is closed, perf events may still sample a running thread.
      if (read.outcome == BlockedThreadRead::Outcome::kNotPermitted &&
          threads[i].stat.state == 'R') {
        stacks[i].running = true;
      }
      if (stacks[i].running) {
        running_tids.push_back(tid);
        running_stacks.push_back(&stacks[i]);
      }
    }
  }
  SampleRunningThreads(running_tids, running_stacks, options, symbolizer, memory);

  std::string out = FormatDumpHeader(getpid(), threads.size());
  int sampled = 0;
  int64_t longest_pause_ns = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (size_t i = 0; i < threads.size(); ++i) {
    out += FormatThreadHeader(threads[i], ticks);
    out += FormatNote(stacks[i].note);
    if (!stacks[i].stack) continue;
    if (threads[i].tid != self) ++sampled;
    longest_pause_ns = std::max(longest_pause_ns, stacks[i].pause_ns);
    AppendStack(out, *stacks[i].stack, symbolizer);
  }
  out += FormatSummary(sampled, threads.empty() ? 0 : static_cast<int>(threads.size()) - 1,
                       (MonotonicNanos() - started) / 1e6, longest_pause_ns / 1e3);
  return out;
}

ThreadDumpCounters GetThreadDumpCounters() {
  std::lock_guard<std::mutex> lock(g_dump_mu);
  Symbolizer& symbolizer = SharedSymbolizer();
  return {.symbol_lookups = symbolizer.lookups(),
          .session_builds = symbolizer.builds(),
          .signals_sent = SignalsSent()};
}

}  // namespace qvrpc
