#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "qvrpc/qvrpc_internal_service/host/descriptor_reserve.h"
#include "qvrpc/qvrpc_internal_service/host/memory_reserve.h"
#include "qvrpc/qvrpc_internal_service/host/process_limits.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/descriptor_scan.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/dump_room.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/initialisers.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/file_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/file_waits.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/perf_sampler.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/quiet_period.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/signal_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/stack_unwinder.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_format.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/wait_target.h"

namespace qvrpc {
namespace {

// How long a running thread must stay running before the fallback signal
// goes to it: one that was only woken, and is still in its blocking call,
// would see EINTR.
constexpr int kRunningChecks = 8;
constexpr timespec kRunningCheckPause{0, 250'000};
// A call's descriptors named in the dump (the format names as many), and the
// children whose command lines are read.
constexpr size_t kDescribedDescriptors = 4;
constexpr size_t kDescribedChildren = 64;
// The processes holding file locks in the way whose command lines are read.
constexpr size_t kDescribedLockHolders = 16;

// One dump at a time, and the session they share.
std::mutex g_dump_mu;
Symbolizer* g_symbolizer = nullptr;  // Guarded by g_dump_mu.
Symbolizer& SharedSymbolizer() {
  if (g_symbolizer == nullptr) g_symbolizer = new Symbolizer;
  return *g_symbolizer;
}

// Memory reserved for dumps, lent to each and taken back with the session's
// release; its holders count the services that asked for it.
MemoryReserve* g_memory_reserve = nullptr;  // Guarded by g_dump_mu.
int g_memory_reserve_holders = 0;           // Guarded by g_dump_mu.

// Drops the session; g_dump_mu is held.
void ReleaseSession() {
  SharedSymbolizer().Release();
  // What libdw and the caches took from the heap is free now, but glibc
  // keeps free memory that later allocations sit above; give its pages back.
  malloc_trim(0);
  if (g_memory_reserve != nullptr && g_memory_reserve_holders > 0) {
    g_memory_reserve->Take(ReadMemoryHeadroom().bytes(), MemoryReserve::kMarginAfterDump);
  }
}

// Releases the session once dumps have stopped for a while, on a thread
// that PrepareThreadDumps starts before any dump needs it.
QuietPeriod* g_session_release = nullptr;  // Guarded by g_dump_mu.
QuietPeriod& SessionRelease() {
  if (g_session_release == nullptr) {
    g_session_release = new QuietPeriod([] {
      std::lock_guard<std::mutex> lock(g_dump_mu);
      ReleaseSession();
    });
  }
  return *g_session_release;
}

// When each thread last ran, as the dump before found it. A thread whose
// `schedstat` is what it was then has not been on a CPU since, so its last
// run is the same and its `sched` (the costliest file a dump reads) need not
// be read again. Kept between dumps, under g_dump_mu, by ascending tid in
// one mapping of its own: a node per thread from the host's allocator would
// hold a page here and there of the arena the dump ran on.
// Its system call and stack are kept with it too (see EarlierRead), the
// frames of all in one array, within kEarlierFramesBudget: a thread that
// has not run by the next dump is not read again.
struct LastRun {
  pid_t tid = 0;
  uint64_t start_ticks = 0;
  SchedStat schedstat;
  std::optional<int64_t> last_ran_ns;
  bool has_stack = false;
  SyscallEntry entry;
  uint32_t frames_at = 0;
  uint32_t frame_count = 0;
  int64_t frames_left_out = 0;
};
struct LastRuns {
  MappedVector<LastRun> runs;  // By tid.
  MappedVector<StackFrame> frames;
};
constexpr size_t kEarlierFramesBudget = (size_t{1} << 20) / sizeof(StackFrame);
LastRuns* g_last_runs = nullptr;  // Guarded by g_dump_mu.
LastRuns& SharedLastRuns() {
  if (g_last_runs == nullptr) g_last_runs = new LastRuns;
  return *g_last_runs;
}
int64_t g_stacks_taken_again = 0;  // Guarded by g_dump_mu.

const LastRun* LastRunOf(pid_t tid, const LastRuns& before) {
  auto it = std::lower_bound(before.runs.begin(), before.runs.end(), tid,
                             [](const LastRun& run, pid_t id) { return run.tid < id; });
  return it != before.runs.end() && it->tid == tid ? &*it : nullptr;
}

// What the dump before read of thread `tid`, if it kept its stack.
std::optional<EarlierRead> EarlierReadOf(pid_t tid, const LastRuns& before) {
  const LastRun* run = LastRunOf(tid, before);
  if (run == nullptr || !run->has_stack) return std::nullopt;
  return EarlierRead{
      .start_ticks = run->start_ticks,
      .schedstat = run->schedstat,
      .entry = run->entry,
      .frames = absl::MakeConstSpan(before.frames.data() + run->frames_at, run->frame_count),
      .complete = true,
      .frames_left_out = run->frames_left_out};
}

// Keeps a blocked thread's system call and whole stack with its last run.
void KeepStack(const ThreadCapture& thread, LastRuns& now) {
  if (now.runs.empty() || now.runs.back().tid != thread.thread.tid || !thread.stack ||
      !thread.stack->complete || !thread.syscall ||
      now.frames.size() + thread.stack->frames.size() > kEarlierFramesBudget) {
    return;
  }
  LastRun& run = now.runs.back();
  run.has_stack = true;
  run.entry = *thread.syscall;
  run.frames_at = static_cast<uint32_t>(now.frames.size());
  run.frame_count = static_cast<uint32_t>(thread.stack->frames.size());
  run.frames_left_out = thread.stack->frames_left_out;
  now.frames.insert(now.frames.end(), thread.stack->frames.begin(), thread.stack->frames.end());
}

// A child forked while another thread of the parent was dumping would find
// the lock held for good and the session half-changed: it gets new ones, and
// the parent's session is left as it is (its pages are the parent's).
void RenewAfterFork() {
  new (&g_dump_mu) std::mutex;
  g_symbolizer = nullptr;
  g_last_runs = nullptr;
  g_session_release = nullptr;
  // The child's copy of the reserve stays mapped, and is the child's.
  g_memory_reserve = nullptr;
  g_memory_reserve_holders = 0;
  ReopenSignalCaptureAfterFork();
}

void RenewInForkedChildren() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &RenewAfterFork); });
}

// The thread's last run, from the dump before where it has not run since.
std::optional<int64_t> LastRanOf(const ThreadCapture& thread, const LastRuns& before,
                                 LastRuns& now) {
  const pid_t tid = thread.thread.tid;
  if (!thread.schedstat) return ReadLastRan(tid);
  const LastRun* it = LastRunOf(tid, before);
  LastRun run;
  run.tid = tid;
  run.start_ticks = thread.thread.stat.start_ticks;
  run.schedstat = *thread.schedstat;
  if (it != nullptr && it->start_ticks == run.start_ticks && it->schedstat == run.schedstat) {
    run.last_ran_ns = it->last_ran_ns;
  } else {
    run.last_ran_ns = ReadLastRan(tid);
  }
  now.runs.push_back(run);
  return run.last_ran_ns;
}

int64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The dumping thread visits each CPU in `cpus` that it may run on, and reads
// its own last run there: a thread is put on a CPU, and its last run set to
// that CPU's scheduler clock, as the move returns. Then it goes back to the
// CPUs it had. A CPU it may not run on, that the move did not reach, or
// that is left when the visits have taken kCpuVisitBudgetNs (busy CPUs on a
// large machine) is left out.
std::map<int, int64_t> MeasureCpuClockOffsets(pid_t self, const std::set<int>& cpus) {
  constexpr int64_t kCpuVisitBudgetNs = 20'000'000;
  std::map<int, int64_t> offsets;
  cpu_set_t allowed;
  if (cpus.empty() || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return offsets;
  const int64_t started = MonotonicNanos();
  for (int cpu : cpus) {
    if (MonotonicNanos() - started > kCpuVisitBudgetNs) break;
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0 || sched_getcpu() != cpu) continue;
    std::optional<int64_t> clock = ReadLastRan(self);
    const int64_t monotonic = MonotonicNanos();
    if (clock && sched_getcpu() == cpu) offsets[cpu] = *clock - monotonic;
  }
  // Should the thread's cpuset have shrunk meanwhile, the CPUs it had may no
  // longer be allowed: then it may run on any, as the cpuset lets it.
  if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) {
    cpu_set_t any;
    memset(&any, 0xff, sizeof any);
    sched_setaffinity(0, sizeof any, &any);
  }
  return offsets;
}

// Takes what a read of a blocked thread gave into `thread`; true if the
// thread was running instead.
bool TakeBlockedRead(pid_t tid, BlockedThreadRead& read, ThreadCapture& thread) {
  using Outcome = BlockedThreadRead::Outcome;
  if (read.stat) thread.thread.stat = *read.stat;
  switch (read.outcome) {
    case Outcome::kRead:
      thread.note.clear();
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
      return false;
    case Outcome::kRunning:
      return true;
    case Outcome::kEnded:
      thread.note = "stack not read: the thread ended while it was read";
      return false;
    case Outcome::kKeptMoving:
      thread.note =
          absl::StrCat("stack not read: the thread kept running while its stack was read (",
                       read.attempts, " attempts)");
      return false;
    case Outcome::kNotPermitted:
      thread.note = absl::StrCat(
          "stack not read: this process is not dumpable, so /proc/self/task/", tid,
          "/syscall is closed to it (the host may allow it with prctl(PR_SET_DUMPABLE, 1))");
      return false;
    case Outcome::kFailed:
      thread.note = absl::StrCat("stack not read: ", read.error);
      return false;
  }
  return false;
}

__attribute__((noinline)) void ReadOwnStack(Symbolizer& symbolizer, OwnMemory& memory,
                                            ThreadCapture& thread) {
  ucontext_t context;
  getcontext(&context);
  memory.Reset();
  thread.note = "(this thread is writing the dump)";
  thread.running = true;
  thread.stack = UnwindStack(symbolizer, RegistersFromContext(context.uc_mcontext), memory);
}

UnwoundStack UnwindCopy(Symbolizer& symbolizer, const RegistersAndStack& state, OwnMemory& memory) {
  memory.Reset();
  memory.SetCopiedStack(state.registers.value[MachineRegisters::kStackPointer], state.stack);
  return UnwindStack(symbolizer, state.registers, memory);
}

bool BlocksSignal(pid_t tid, int signal) {
  std::optional<uint64_t> blocked = ReadThreadSignalMask(tid, "SigBlk");
  return blocked && (*blocked >> (signal - 1) & 1) != 0;
}

// A running thread's header says so, whatever `stat` said a moment before.
void MarkSampledRunning(ThreadCapture& thread) {
  thread.running = true;
  thread.thread.stat.state = 'R';
}

// The fallback for a running thread: make sure it is really running (a thread
// just woken from a blocking call is still inside it), then the signal.
void SampleWithSignal(const ThreadDumpOptions& options, const std::string& why,
                      Symbolizer& symbolizer, OwnMemory& memory, ThreadCapture& thread) {
  const pid_t tid = thread.thread.tid;
  if (!options.signal_fallback || SignalCaptureSignal() == 0) {
    thread.note = absl::StrCat(
        "stack not sampled: the thread was running, ", why,
        ", and the sampling signal fallback is off (to sample it, allow perf_event_open: in the "
        "seccomp profile, with CAP_PERFMON, or kernel.perf_event_paranoid 2 or lower; or turn "
        "sampling_signal_fallback on, whose signal may end a system call of the thread early "
        "with EINTR)");
    return;
  }
  for (int check = 0; check < kRunningChecks; ++check) {
    nanosleep(&kRunningCheckPause, nullptr);
    std::optional<ThreadStat> stat = ReadThreadStat(tid);
    if (!stat) {
      thread.note = "stack not read: the thread ended while it was read";
      return;
    }
    if (stat->state == 'R') continue;
    BlockedThreadRead read = ReadBlockedThread(tid, symbolizer, memory);
    if (!TakeBlockedRead(tid, read, thread)) return;
  }
  if (BlocksSignal(tid, SignalCaptureSignal())) {
    thread.note = absl::StrCat("stack not sampled: the thread was running, ", why,
                               ", and it blocks the sampling signal");
    return;
  }
  SignalCapture capture = CaptureWithSignal(tid, options.answer_timeout);
  switch (capture.outcome) {
    case SignalCapture::Outcome::kCaptured:
      thread.stack = UnwindCopy(symbolizer, capture.state, memory);
      thread.pause_ns = capture.pause_ns;
      thread.note =
          absl::StrCat("(running; sampled with signal ", SignalCaptureSignal(), ", ", why, ")");
      MarkSampledRunning(thread);
      break;
    case SignalCapture::Outcome::kEnded:
      thread.note = "stack not sampled: the thread ended before it could be signalled";
      break;
    case SignalCapture::Outcome::kNoAnswer:
      thread.note = absl::StrFormat(
          "stack not sampled: the thread did not answer within %d ms (it blocks the sampling "
          "signal, or is stopped)",
          options.answer_timeout.count());
      break;
    case SignalCapture::Outcome::kHandlerReplaced:
      thread.note = absl::StrCat(
          "stack not sampled: the host has replaced the handler of the sampling signal ",
          SignalCaptureSignal(), ", so no signal was sent");
      break;
    case SignalCapture::Outcome::kHandlerStuck:
      thread.note =
          absl::StrFormat("stack not sampled: its sampling handler did not finish within %d ms",
                          2 * options.answer_timeout.count());
      break;
  }
}

// Running threads: perf events first, the signal for those perf cannot take.
void SampleRunningThreads(const std::vector<ThreadCapture*>& running,
                          const ThreadDumpOptions& options, Symbolizer& symbolizer,
                          OwnMemory& memory) {
  std::vector<pid_t> tids;
  for (const ThreadCapture* thread : running) tids.push_back(thread->thread.tid);
  std::vector<PerfSample> samples;
  if (options.use_perf_events) samples = SampleThroughPerfEvents(tids, options.perf_wait);
  for (size_t i = 0; i < running.size(); ++i) {
    ThreadCapture& thread = *running[i];
    std::string why = "perf events are turned off";
    if (!samples.empty()) {
      switch (samples[i].outcome) {
        case PerfSample::Outcome::kSampled:
          thread.stack = UnwindCopy(symbolizer, samples[i].sample, memory);
          thread.note = "(running; sampled through perf events, no signal)";
          MarkSampledRunning(thread);
          continue;
        case PerfSample::Outcome::kNoSample: {
          // Most often a thread that was only passing between two waits.
          BlockedThreadRead read = ReadBlockedThread(tids[i], symbolizer, memory);
          if (!TakeBlockedRead(tids[i], read, thread)) continue;
          thread.note = absl::StrFormat(
              "stack not sampled: the thread was running and gave no perf sample in user code "
              "within %d ms",
              options.perf_wait.count());
          MarkSampledRunning(thread);
          continue;
        }
        case PerfSample::Outcome::kEnded:
          thread.note = "stack not read: the thread ended while it was read";
          continue;
        case PerfSample::Outcome::kUnavailable:
          why = absl::StrCat("perf events are not available (", samples[i].error, ")");
          break;
      }
    }
    SampleWithSignal(options, why, symbolizer, memory, thread);
  }
}

// Every thread, as the kernel and memory show it: most are blocked in the
// kernel and read from /proc without a signal; running ones are sampled.
DumpCapture CaptureThreads(const ThreadDumpOptions& options, const absl::Status& session,
                           const std::vector<pid_t>& tids, int task_directory,
                           Symbolizer& symbolizer, OwnMemory& memory) {
  DumpCapture capture;
  capture.pid = getpid();
  capture.self = static_cast<pid_t>(syscall(SYS_gettid));
  capture.ticks_per_second = sysconf(_SC_CLK_TCK);
  LastRuns& last_runs = SharedLastRuns();
  LastRuns seen;
  seen.runs.reserve(tids.size());
  std::vector<size_t> running;
  capture.threads.reserve(tids.size());
  for (pid_t tid : tids) {
    ThreadCapture thread;
    thread.thread.tid = tid;
    bool is_running = false;
    if (!session.ok() || tid == capture.self) {
      std::optional<ThreadStat> stat = ReadThreadStat(tid);
      if (!stat) continue;
      thread.thread.stat = *stat;
      if (!session.ok()) {
        thread.note = absl::StrCat("stack not read: ", session.message());
      } else {
        ReadOwnStack(symbolizer, memory, thread);
      }
    } else {
      const std::optional<EarlierRead> earlier = EarlierReadOf(tid, last_runs);
      BlockedThreadRead read = ReadBlockedThread(tid, symbolizer, memory, task_directory,
                                                 earlier ? &*earlier : nullptr);
      if (!read.stat) continue;  // It ended before it could be listed.
      if (read.taken_again) ++g_stacks_taken_again;
      is_running = TakeBlockedRead(tid, read, thread);
      // Where `syscall` is closed, perf events may still sample a running thread.
      if (read.outcome == BlockedThreadRead::Outcome::kNotPermitted && read.stat->state == 'R') {
        is_running = true;
      }
      if (!is_running) {
        thread.last_ran_ns = LastRanOf(thread, last_runs, seen);
        thread.read_at_ns = MonotonicNanos();
        if (read.outcome == BlockedThreadRead::Outcome::kRead) KeepStack(thread, seen);
      }
    }
    thread.thread.name = thread.thread.stat.name;
    if (is_running) running.push_back(capture.threads.size());
    capture.threads.push_back(std::move(thread));
  }
  std::vector<ThreadCapture*> running_threads;
  for (size_t index : running) running_threads.push_back(&capture.threads[index]);
  SampleRunningThreads(running_threads, options, symbolizer, memory);
  for (size_t index : running) {
    ThreadCapture& thread = capture.threads[index];
    if (!thread.running) {
      thread.last_ran_ns = LastRanOf(thread, last_runs, seen);
      thread.read_at_ns = MonotonicNanos();
    }
  }
  std::sort(seen.runs.begin(), seen.runs.end(),
            [](const LastRun& a, const LastRun& b) { return a.tid < b.tid; });
  last_runs = std::move(seen);

  std::vector<std::pair<uint64_t, bool>> pcs;
  for (const ThreadCapture& thread : capture.threads) {
    if (!thread.stack) continue;
    for (const StackFrame& frame : thread.stack->frames)
      pcs.emplace_back(frame.pc, frame.is_activation);
  }
  symbolizer.SymbolizeAll(std::move(pcs));
  for (const ThreadCapture& thread : capture.threads) {
    if (!thread.stack) continue;
    for (const StackFrame& frame : thread.stack->frames) {
      FrameKey key{frame.pc, frame.is_activation};
      if (capture.symbols.count(key) == 0) {
        capture.symbols.emplace(key, symbolizer.Symbolize(frame.pc, frame.is_activation));
      }
    }
  }
  return capture;
}

// For waits on files and pipes, what only a look through the process's
// descriptors, or the machine's file locks, tells: the other ends of the
// pipes and connections written to, the locks in the way of file locks and
// the descriptors they are held through, whether a path opened is a FIFO.
// Nothing of it is read unless a thread waits so. `waits` are the
// threads', as AnalyseWait found them before the descriptors were looked up.
void DescribeFileWaits(DumpCapture& capture, const MappedVector<WaitFor>& waits) {
  std::vector<int> written;
  std::set<FileId> locked_files;
  for (size_t i = 0; i < capture.threads.size(); ++i) {
    const ThreadCapture& thread = capture.threads[i];
    const WaitFor& wait = waits[i];
    auto described = wait.descriptors.empty() ? capture.descriptors.end()
                                              : capture.descriptors.find(wait.descriptors[0]);
    if (wait.kind == WaitFor::Kind::kDescriptor && wait.action == "write" &&
        described != capture.descriptors.end()) {
      written.push_back(wait.descriptors[0]);
    }
    if (wait.kind == WaitFor::Kind::kFileLock && described != capture.descriptors.end() &&
        described->second.kind != DescriptorInfo::Kind::kClosed) {
      locked_files.insert(FileOf(described->second));
    }
    // A FIFO's open sleeps interruptibly; one in 'D' may be on a file system
    // that does not answer, which a look at the path would wait for too.
    if (wait.kind == WaitFor::Kind::kOpen && !wait.path.empty() && !wait.path_cut &&
        thread.thread.stat.state == 'S') {
      const int directory =
          thread.syscall->number == SYS_open ? AT_FDCWD : static_cast<int>(thread.syscall->args[0]);
      struct stat status;
      if (fstatat(directory, wait.path.c_str(), &status, AT_NO_AUTOMOUNT) == 0 &&
          S_ISFIFO(status.st_mode)) {
        capture.fifo_paths.insert(wait.path);
      }
    }
  }
  if (written.empty() && locked_files.empty()) return;
  std::optional<std::vector<int>> open = OpenDescriptors();
  if (!open) return;
  for (int fd : written) {
    std::optional<std::vector<int>> ends = OtherEndsOf(fd, capture.descriptors.at(fd), *open);
    if (ends) capture.other_ends[fd] = *std::move(ends);
  }
  if (locked_files.empty()) return;
  capture.file_locks = ReadFileLocks(locked_files);
  capture.held_file_locks = HeldFileLocksOn(locked_files, *open);
  for (const FileLockEntry& lock : capture.file_locks) {
    if (lock.blocked || lock.pid <= 0 || lock.pid == capture.pid ||
        capture.command_lines.size() >= kDescribedChildren + kDescribedLockHolders) {
      continue;
    }
    capture.command_lines.emplace(lock.pid, ReadCommandLine(lock.pid));
  }
}

// What the waits point at, looked up once all threads are read: the
// descriptors, the children and their command lines, lock holders that are
// not among the threads, and the dumping thread's own last run ("now").
void DescribeWaitTargets(DumpCapture& capture) {
  std::set<int> descriptors;
  std::set<pid_t> children;
  std::set<pid_t> vfork_parents;
  bool any_child = false;
  std::set<pid_t> holders;
  MappedVector<WaitFor> waits;
  waits.reserve(capture.threads.size());
  for (const ThreadCapture& thread : capture.threads) {
    const WaitFor& wait = waits.emplace_back(AnalyseWait(thread, capture));
    for (size_t i = 0; i < wait.descriptors.size() && i < kDescribedDescriptors; ++i) {
      descriptors.insert(wait.descriptors[i]);
    }
    if (wait.epoll_descriptor >= 0) descriptors.insert(wait.epoll_descriptor);
    if (wait.kind == WaitFor::Kind::kChild) {
      if (wait.until_exec) vfork_parents.insert(thread.thread.tid);
      any_child = any_child || wait.any_child;
      children.insert(wait.children.begin(), wait.children.end());
    }
    if (wait.holder.kind == LockHolder::Kind::kEnded) holders.insert(wait.holder.tid);
  }
  for (int fd : descriptors) {
    DescriptorInfo info = DescribeDescriptor(fd);
    std::vector<int> watched = info.watched;
    capture.descriptors.emplace(fd, std::move(info));
    for (size_t i = 0; i < watched.size() && i < kDescribedDescriptors; ++i) {
      if (capture.descriptors.count(watched[i]) == 0) {
        capture.descriptors.emplace(watched[i], DescribeDescriptor(watched[i]));
      }
    }
  }
  for (const ThreadCapture& thread : capture.threads) {
    const pid_t tid = thread.thread.tid;
    if (!any_child && vfork_parents.count(tid) == 0) continue;
    std::vector<pid_t> started = ReadChildren(tid);
    if (started.empty()) continue;
    children.insert(started.begin(), started.end());
    capture.children.emplace(tid, std::move(started));
  }
  for (pid_t child : children) {
    if (capture.command_lines.size() >= kDescribedChildren) break;
    capture.command_lines.emplace(child, ReadCommandLine(child));
    if (std::optional<ChildState> state = ReadChildState(child)) {
      capture.child_states.emplace(child, *state);
    }
  }
  DescribeFileWaits(capture, waits);
  for (pid_t tid : holders) capture.other_tasks.emplace(tid, LookUpTask(tid));
  capture.now_ns = ReadLastRan(capture.self);
  capture.now_monotonic_ns = MonotonicNanos();
  std::set<int> cpus;
  for (const ThreadCapture& thread : capture.threads) {
    if (!thread.running && thread.last_ran_ns && thread.thread.stat.processor >= 0) {
      cpus.insert(thread.thread.stat.processor);
    }
  }
  capture.cpu_clock_offsets_ns = MeasureCpuClockOffsets(capture.self, cpus);
}

// A cycle is a deadlock only if it held at one moment: each of its threads,
// read again after all were read, has not run since its first read and
// still waits for the same lock held by the same thread. (The reads went in
// one order, the second ones in the same order; a holder that stayed put
// cannot have let go between its waiter's two reads.)
std::vector<Deadlock> ConfirmedDeadlocks(const DumpCapture& capture, const DumpAnalysis& analysis,
                                         Symbolizer& symbolizer, OwnMemory& memory) {
  std::vector<Deadlock> confirmed;
  for (const Deadlock& deadlock : analysis.deadlocks) {
    std::vector<size_t> members = deadlock.threads;
    std::sort(members.begin(), members.end());
    bool holds = true;
    for (size_t index : members) {
      const ThreadCapture& first = capture.threads[index];
      ThreadCapture again;
      again.thread = first.thread;
      BlockedThreadRead read = ReadBlockedThread(first.thread.tid, symbolizer, memory);
      TakeBlockedRead(first.thread.tid, read, again);
      const WaitFor& before = analysis.threads[index].wait;
      WaitFor now = AnalyseWait(again, capture);
      // A refused PI mutex is placed from the whole dump, not from one
      // thread: that the parked thread has not run is what shows it the same.
      const bool same_wait =
          now.kind == before.kind &&
          (before.kind == WaitFor::Kind::kRefusedLock ||
           (now.address == before.address && now.holder.kind == LockHolder::Kind::kThread &&
            now.holder.thread_index == before.holder.thread_index));
      holds = again.syscall && !again.woken && again.schedstat == first.schedstat && same_wait;
      if (!holds) break;
    }
    if (holds) confirmed.push_back(deadlock);
  }
  return confirmed;
}

}  // namespace

absl::Status InstallThreadSampler(int signal) {
  RenewInForkedChildren();
  return InstallSignalCapture(signal);
}

void ReleaseThreadSampler() { ReleaseSignalCapture(); }

absl::Status PrepareThreadDumps() {
  RenewInForkedChildren();
  std::lock_guard<std::mutex> lock(g_dump_mu);
  absl::Status started = SessionRelease().Start();
  if (started.ok()) return started;
  return absl::ResourceExhaustedError(
      absl::StrCat("cannot start the thread that releases the thread dump's symbol session: ",
                   started.message()));
}

namespace {

// Descriptors a dump opens at most at once: the task directory, one
// thread's three files, the process's memory, a module's file and the maps.
constexpr long kDumpDescriptors = 8;
// Room a session built from nothing may take, at most, for its modules'
// files on a host of a few dozen libraries.
constexpr uint64_t kLendBelowHeadroom = uint64_t{64} << 20;

std::string ProcessFacts(const ThreadDumpOptions& options, const DescriptorLoan& loan,
                         MemoryHeadroom memory) {
  const int fd_directory =
      options.descriptors != nullptr ? options.descriptors->fd_directory() : -1;
  ProcessLimits limits = ReadProcessLimits(fd_directory, std::move(memory));
  // As the process had them before the dump borrowed the reserve's.
  if (loan.open_before()) limits.descriptors_open = loan.open_before();
  if (!limits.descriptors_open) {
    // Without the reserve's directory: counted by opening one.
    const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      std::optional<long> open_now = CountOpenDescriptors(directory);
      close(directory);
      if (open_now) limits.descriptors_open = *open_now - 1;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FormatProcessFacts(
      limits, options.descriptors != nullptr ? options.descriptors->held() : 0, now.tv_sec);
}

// The header line first, then `lines`, then the rest.
std::string WithLinesAfterHeader(std::string dump, const std::string& lines) {
  if (lines.empty()) return dump;
  size_t end_of_header = dump.find('\n');
  if (end_of_header == std::string::npos) return dump + "\n" + lines;
  dump.insert(end_of_header + 1, lines);
  return dump;
}

// The dump itself; g_dump_mu is held.
absl::StatusOr<std::string> DumpThreadsLocked(const ThreadDumpOptions& options) {
  const int64_t started = MonotonicNanos();
  DescriptorLoan loan(options.descriptors, kDumpDescriptors);
  const int task_directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_directory < 0) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "cannot list the process's threads: cannot open /proc/self/task: ", strerror(errno)));
  }
  absl::StatusOr<std::vector<pid_t>> tids = ListThreadIdsAt(task_directory);
  if (!tids.ok()) {
    close(task_directory);
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot list the process's threads: ", tids.status().message()));
  }

  const MemoryHeadroom headroom = ReadMemoryHeadroom();
  // Lent only where the room left might not hold the dump and a session
  // built from nothing; taking it back costs a page fault a page.
  const bool room_is_short =
      headroom.bytes() &&
      *headroom.bytes() < kLendBelowHeadroom + DumpBytesFor(static_cast<long>(tids->size()));
  const size_t lent = g_memory_reserve != nullptr && room_is_short ? g_memory_reserve->Lend() : 0;
  DumpRoom room = PlanDumpRoom(headroom, lent, static_cast<long>(tids->size()));
  if (!room.fits) {
    close(task_directory);
    if (lent > 0)
      g_memory_reserve->Take(ReadMemoryHeadroom().bytes(), MemoryReserve::kMarginAfterDump);
    return absl::ResourceExhaustedError(absl::StrCat(
        "the process is ", FormatBytes(room.headroom.value_or(0)),
        " below its memory limit: not even a dump without stacks of its ", tids->size(),
        " threads fits; read it from outside the process (eu-stack -s -i -p ", getpid(), ")"));
  }
  Symbolizer& symbolizer = SharedSymbolizer();
  absl::Status session = room.with_stacks ? symbolizer.Refresh()
                                          : absl::ResourceExhaustedError(
                                                "left out for want of memory (see the first "
                                                "lines)");
  ImageAllowance spent;
  if (symbolizer.modules() != nullptr) {
    ImageAllowance& allowance = symbolizer.modules()->allowance();
    allowance = ImageAllowance{};
    allowance.remaining = room.image_allowance;
  }
  OwnMemory memory;

  DumpCapture capture = CaptureThreads(options, session, *tids, task_directory, symbolizer, memory);
  close(task_directory);
  DescribeWaitTargets(capture);
  if (session.ok()) ProveInitialisations(capture, memory, symbolizer);
  DumpAnalysis analysis = AnalyseDump(capture);
  analysis.deadlocks = ConfirmedDeadlocks(capture, analysis, symbolizer, memory);
  if (symbolizer.modules() != nullptr) {
    spent = symbolizer.modules()->allowance();
    symbolizer.modules()->allowance() = ImageAllowance{};
  }
  // The text is copied on its way out: it gets a share of the room left now.
  MemoryHeadroom headroom_now = ReadMemoryHeadroom();
  room.text_budget = std::min<uint64_t>(kDumpTextBytes, TextBudget(headroom_now.bytes(), 0));
  std::string out = WithLinesAfterHeader(FormatDump(capture, analysis, room.text_budget),
                                         FormatMemoryShortfall(room, spent, headroom));
  absl::StrAppend(&out, "\n", ProcessFacts(options, loan, std::move(headroom_now)));

  int sampled = 0;
  int64_t longest_pause_ns = 0;
  for (const ThreadCapture& thread : capture.threads) {
    if (thread.stack && thread.thread.tid != capture.self) ++sampled;
    longest_pause_ns = std::max(longest_pause_ns, thread.pause_ns);
  }
  const int others = capture.threads.empty() ? 0 : static_cast<int>(capture.threads.size()) - 1;
  out += FormatSummary(sampled, others, (MonotonicNanos() - started) / 1e6, longest_pause_ns / 1e3);
  // A session that left modules out for want of memory is not kept: the
  // next dump reads them again, with the room it finds then. Without the
  // thread that would release it later, the session goes now too.
  const bool session_incomplete = spent.debug_left_out > 0 || spent.modules_left_out > 0;
  if (options.session_idle_release <= std::chrono::milliseconds::zero() || !session.ok() ||
      session_incomplete || !SessionRelease().Touch(options.session_idle_release)) {
    ReleaseSession();
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> DumpThreads(const ThreadDumpOptions& options) {
  RenewInForkedChildren();
  QuietPeriod* release = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_dump_mu);
    release = &SessionRelease();
  }
  // Dumps run on the session's own thread, which releases it too: the
  // session, what a release keeps and what each dump takes from the heap
  // then stay in that thread's arena, not in one arena for each thread
  // gRPC has answered a dump on, each keeping free pages of its own.
  std::optional<absl::StatusOr<std::string>> dump;
  auto dump_here = [&] {
    std::lock_guard<std::mutex> lock(g_dump_mu);
    dump.emplace(DumpThreadsLocked(options));
  };
  if (!release->Run(dump_here)) dump_here();
  return *std::move(dump);
}

std::string CaptureThreadDump(const ThreadDumpOptions& options) {
  absl::StatusOr<std::string> dump = DumpThreads(options);
  return dump.ok() ? *std::move(dump) : std::string(dump.status().message());
}

void ReserveThreadDumpMemory(size_t bytes) {
  RenewInForkedChildren();
  std::lock_guard<std::mutex> lock(g_dump_mu);
  if (g_memory_reserve == nullptr || g_memory_reserve->bytes() < bytes) {
    // A larger reserve replaces a smaller one: the process holds one.
    delete g_memory_reserve;
    g_memory_reserve = new MemoryReserve(bytes);
  }
  ++g_memory_reserve_holders;
  g_memory_reserve->Take(ReadMemoryHeadroom().bytes(), MemoryReserve::kMarginAtStart);
}

void ReleaseThreadDumpMemory() {
  std::lock_guard<std::mutex> lock(g_dump_mu);
  if (g_memory_reserve_holders == 0 || --g_memory_reserve_holders > 0) return;
  if (g_memory_reserve != nullptr) g_memory_reserve->Lend();
}

ThreadDumpCounters GetThreadDumpCounters() {
  std::lock_guard<std::mutex> lock(g_dump_mu);
  Symbolizer& symbolizer = SharedSymbolizer();
  return {.symbol_lookups = symbolizer.lookups(),
          .session_builds = symbolizer.builds(),
          .signals_sent = SignalsSent(),
          .session_releases = symbolizer.releases(),
          .module_files_read = symbolizer.files_read(),
          .kept_symbol_bytes = static_cast<int64_t>(symbolizer.kept().bytes()),
          .stacks_taken_again = g_stacks_taken_again};
}

}  // namespace qvrpc
