#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_analysis.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/file_waits.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/glibc_locks.h"

namespace qvrpc {
namespace {

// futex(2) operations, without the private and clock flags.
constexpr uint64_t kFutexCommandMask = 0x7f;
constexpr uint64_t kFutexWait = 0;
constexpr uint64_t kFutexLockPi = 6;
constexpr uint64_t kFutexWaitBitset = 9;
constexpr uint64_t kFutexLockPi2 = 13;
// How many frames from the innermost are looked at to tell what a futex is.
constexpr size_t kWaitFrames = 8;
constexpr uint64_t kMaxPollEntries = 64;
constexpr uint64_t kMaxSelectDescriptors = 1024;
constexpr int kConvoyWaiters = 3;
constexpr int64_t kClockSlackNs = 10'000'000;
// waitid's idtype for a pidfd (newer than some headers).
constexpr uint64_t kWaitForPidfd = 3;

const std::vector<SymbolLine>* SymbolsOf(const DumpCapture& capture, const StackFrame& frame) {
  auto it = capture.symbols.find({frame.pc, frame.is_activation});
  return it == capture.symbols.end() ? nullptr : &it->second;
}

// The glibc wait functions among the innermost frames, innermost first.
std::vector<glibc::WaitFunction> WaitFunctionsOnStack(const ThreadCapture& thread,
                                                      const DumpCapture& capture) {
  std::vector<glibc::WaitFunction> found;
  if (!thread.stack) return found;
  const std::vector<StackFrame>& frames = thread.stack->frames;
  for (size_t i = 0; i < frames.size() && i < kWaitFrames; ++i) {
    const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frames[i]);
    if (symbols == nullptr) continue;
    for (const SymbolLine& symbol : *symbols) {
      glibc::WaitFunction wait = glibc::WaitFunctionOf(symbol.function);
      if (wait != glibc::WaitFunction::kNone) found.push_back(wait);
    }
  }
  return found;
}

std::string InnermostFunction(const ThreadCapture& thread, const DumpCapture& capture) {
  if (!thread.stack || thread.stack->frames.empty()) return "";
  const std::vector<SymbolLine>* symbols = SymbolsOf(capture, thread.stack->frames.front());
  return symbols != nullptr && !symbols->empty() ? symbols->back().function : "";
}

// The calls the kernel resumes through restart_syscall, by the libc
// function the thread was in.
std::string ResumedCall(absl::string_view function) {
  if (absl::StrContains(function, "nanosleep")) return "clock_nanosleep";
  if (absl::StrContains(function, "futex")) return "futex";
  if (absl::StrContains(function, "poll")) return "poll";
  return "";
}

std::string CallDescription(const ThreadCapture& thread, const DumpCapture& capture) {
  const SyscallEntry& entry = *thread.syscall;
  if (entry.number == -1) return "stopped outside a system call";
  const char* name = SyscallName(entry.number);
  std::string call = name != nullptr ? absl::StrCat("blocked in ", name)
                                     : absl::StrCat("blocked in system call ", entry.number);
  if (entry.number == SYS_restart_syscall) {
    std::string resumed = ResumedCall(InnermostFunction(thread, capture));
    if (!resumed.empty()) absl::StrAppend(&call, ", resuming ", resumed);
  }
  return call;
}

LockHolder HolderOf(pid_t tid, bool process_shared, const DumpCapture& capture) {
  LockHolder holder;
  holder.tid = tid;
  if (tid == 0) {
    holder.kind = LockHolder::Kind::kNotRecorded;
    return holder;
  }
  if (tid == glibc::kMutexInconsistent || tid == glibc::kMutexNotRecoverable) {
    holder.kind = LockHolder::Kind::kInconsistent;
    holder.tid = 0;
    return holder;
  }
  auto it = std::lower_bound(capture.threads.begin(), capture.threads.end(), tid,
                             [](const ThreadCapture& t, pid_t id) { return t.thread.tid < id; });
  if (it != capture.threads.end() && it->thread.tid == tid) {
    holder.kind = LockHolder::Kind::kThread;
    holder.thread_index = static_cast<size_t>(it - capture.threads.begin());
    return holder;
  }
  auto other = capture.other_tasks.find(tid);
  const TaskLookup task = other != capture.other_tasks.end() ? other->second : TaskLookup{};
  holder.kind = LockHolder::Kind::kEnded;
  // A lock private to this process is held by one of its threads or by none:
  // the id of another process's thread is a reused one.
  if (task.kind == TaskLookup::Kind::kThisProcess ||
      (task.kind == TaskLookup::Kind::kOtherProcess && process_shared)) {
    holder.kind = LockHolder::Kind::kOtherProcess;
    holder.process = task.process;
    holder.name = task.name;
  }
  return holder;
}

void DescribeMutex(const glibc::MutexState& mutex, const DumpCapture& capture, WaitFor& wait) {
  wait.kind = WaitFor::Kind::kMutex;
  wait.lock_name = glibc::MutexKindName(mutex.kind);
  if (!glibc::MutexLocked(mutex)) {
    wait.holder.kind = LockHolder::Kind::kUnlocked;
    return;
  }
  wait.holder =
      HolderOf(glibc::MutexOwner(mutex), (mutex.kind & glibc::kMutexProcessShared) != 0, capture);
  if ((mutex.kind & glibc::kMutexTypeMask) == 1) wait.lock_count = mutex.count;
}

void DescribeFutex(const ThreadCapture& thread, const DumpCapture& capture, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  const uint64_t word = entry.args[0];
  const uint64_t command = entry.args[1] & kFutexCommandMask;
  const auto expected = static_cast<uint32_t>(entry.args[2]);
  const CapturedMemory& memory = thread.wait_memory;
  wait.kind = WaitFor::Kind::kFutex;
  wait.address = word;
  if (command == kFutexLockPi || command == kFutexLockPi2) {
    // The kernel keeps a priority-inheritance futex's owner in the word.
    std::optional<glibc::MutexState> mutex = glibc::DecodeMutex(memory, word);
    if (mutex && (mutex->kind & glibc::kMutexPriorityInherit)) {
      DescribeMutex(*mutex, capture, wait);
      return;
    }
    std::optional<uint32_t> value = memory.Get<uint32_t>(word);
    if (!value) return;
    wait.kind = WaitFor::Kind::kMutex;
    wait.lock_name = "PI futex";
    wait.holder = HolderOf(static_cast<pid_t>(*value & glibc::kFutexTidMask), true, capture);
    return;
  }
  if (command != kFutexWait && command != kFutexWaitBitset) return;
  const std::vector<glibc::WaitFunction> functions = WaitFunctionsOnStack(thread, capture);
  const bool in_condition_wait = std::find(functions.begin(), functions.end(),
                                           glibc::WaitFunction::kCondition) != functions.end();
  switch (functions.empty() ? glibc::WaitFunction::kNone : functions.front()) {
    case glibc::WaitFunction::kCondition:
      // Its mutex is locked again with a plain futex wait; the condition
      // variable's own wait is a bitset wait.
      if (command == kFutexWait) {
        std::optional<glibc::MutexState> mutex = glibc::DecodeMutex(memory, word);
        if (mutex) {
          DescribeMutex(*mutex, capture, wait);
          wait.after_condition_wait = true;
        }
        return;
      }
      wait.kind = WaitFor::Kind::kCondition;
      wait.futex_word = word;
      wait.address = 0;
      if (std::optional<glibc::CondvarWait> cond = glibc::FindCondvarWait(memory, entry.sp, word)) {
        wait.address = cond->cond;
        wait.mutex = cond->mutex;
      }
      return;
    case glibc::WaitFunction::kMutex:
      if (std::optional<glibc::MutexState> mutex = glibc::DecodeMutex(memory, word)) {
        DescribeMutex(*mutex, capture, wait);
        wait.after_condition_wait = in_condition_wait;
      }
      return;
    case glibc::WaitFunction::kRwlockRead:
    case glibc::WaitFunction::kRwlockWrite: {
      const bool writer = functions.front() == glibc::WaitFunction::kRwlockWrite;
      std::optional<uint64_t> address = glibc::RwlockOfFutex(word, expected, writer);
      std::optional<glibc::RwlockState> rwlock =
          address ? glibc::DecodeRwlock(memory, *address) : std::nullopt;
      if (!rwlock) return;
      wait.kind = writer ? WaitFor::Kind::kRwlockWrite : WaitFor::Kind::kRwlockRead;
      wait.address = *address;
      wait.lock_name = "rwlock";
      const bool write_phase = (rwlock->readers_word & glibc::kRwlockWritePhase) != 0;
      if (rwlock->writer != 0) {
        wait.holder = HolderOf(rwlock->writer, rwlock->process_shared, capture);
      } else if (write_phase && (rwlock->readers_word & glibc::kRwlockWriteLocked) != 0) {
        wait.holder.kind = LockHolder::Kind::kNotRecorded;
      } else if (!write_phase) {
        wait.readers = rwlock->readers_word >> glibc::kRwlockReaderShift;
        // A read phase that a writer has claimed, with readers told to wait
        // on this word: the rwlock prefers writers, and that writer waits
        // for the readers in it to leave.
        wait.behind_waiting_writer = !writer && *address + glibc::kRwlockReaders == word &&
                                     (rwlock->readers_word & glibc::kRwlockWriteLocked) != 0 &&
                                     (rwlock->readers_word & glibc::kRwlockReadersWaiting) != 0;
        wait.claimed_read_phase = writer && *address + glibc::kRwlockWritePhaseFutex == word &&
                                  (rwlock->readers_word & glibc::kRwlockWriteLocked) != 0;
      }
      return;
    }
    case glibc::WaitFunction::kSemaphore:
      wait.kind = WaitFor::Kind::kSemaphore;
      return;
    case glibc::WaitFunction::kNone:
      return;
  }
}

// A timeout of two words, seconds and then micro- or nanoseconds, at
// `address` (0: none).
void ReadTimeout(const CapturedMemory& memory, uint64_t address, int64_t sub_second_ns,
                 WaitFor& wait) {
  if (address == 0) {
    wait.no_timeout = true;
    return;
  }
  std::optional<std::array<int64_t, 2>> words = memory.Get<std::array<int64_t, 2>>(address);
  if (!words || (*words)[0] < 0 || (*words)[1] < 0 ||
      (*words)[1] >= 1'000'000'000 / sub_second_ns || (*words)[0] > INT64_MAX / 1'000'000'000 - 1) {
    return;
  }
  wait.timeout_ns = (*words)[0] * 1'000'000'000 + (*words)[1] * sub_second_ns;
}

// poll's and epoll_wait's timeout, an int of milliseconds (negative: none);
// or, `as_timespec`, the timespec ppoll and epoll_pwait2 take instead.
void DescribeMillisecondTimeout(const ThreadCapture& thread, bool as_timespec, uint64_t argument,
                                WaitFor& wait) {
  if (as_timespec) {
    ReadTimeout(thread.wait_memory, argument, 1, wait);
  } else if (static_cast<int>(argument) < 0) {
    wait.no_timeout = true;
  } else {
    wait.timeout_ns = int64_t{static_cast<int>(argument)} * 1'000'000;
  }
}

void DescribePoll(const ThreadCapture& thread, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  wait.kind = WaitFor::Kind::kDescriptors;
  wait.action = SyscallName(entry.number);
  wait.descriptor_count = entry.args[1];
  DescribeMillisecondTimeout(thread, entry.number == SYS_ppoll, entry.args[2], wait);
  for (uint64_t i = 0; i < std::min(entry.args[1], kMaxPollEntries); ++i) {
    std::optional<int> fd = thread.wait_memory.Get<int>(entry.args[0] + 8 * i);
    if (!fd) break;
    if (*fd >= 0) wait.descriptors.push_back(*fd);
  }
}

void DescribeSelect(const ThreadCapture& thread, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  wait.kind = WaitFor::Kind::kDescriptors;
  wait.action = SyscallName(entry.number);
  std::set<int> named;
  const uint64_t limit = std::min(entry.args[0], kMaxSelectDescriptors);
  for (int set = 1; set <= 3; ++set) {
    if (entry.args[set] == 0) continue;
    for (uint64_t word = 0; word * 64 < limit; ++word) {
      std::optional<uint64_t> bits = thread.wait_memory.Get<uint64_t>(entry.args[set] + 8 * word);
      if (!bits) break;
      for (int bit = 0; bit < 64 && word * 64 + bit < limit; ++bit) {
        if (*bits >> bit & 1) named.insert(static_cast<int>(word * 64 + bit));
      }
    }
  }
  wait.descriptors.assign(named.begin(), named.end());
  wait.descriptor_count = named.size();
  // select's is a timeval, pselect6's a timespec.
  ReadTimeout(thread.wait_memory, entry.args[4], entry.number == SYS_select ? 1000 : 1, wait);
}

void DescribeChild(const ThreadCapture& thread, const DumpCapture& capture, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  wait.kind = WaitFor::Kind::kChild;
  // wait4's pid: a child, -1 for any, 0 or -group for one in a process
  // group; waitid's: by its idtype.
  pid_t pid = -1;
  if (entry.number == SYS_wait4) {
    pid = static_cast<pid_t>(entry.args[0]);
  } else if (entry.args[0] == P_PID) {
    pid = static_cast<pid_t>(entry.args[1]);
  } else if (entry.args[0] == P_PGID) {
    pid = -static_cast<pid_t>(entry.args[1]);
  }
  if (pid > 0) {
    wait.children.push_back(pid);
    return;
  }
  if (pid != -1) {
    wait.process_group = pid == 0 ? 0 : -pid;
    wait.in_process_group = true;
    return;
  }
  wait.any_child = true;
  for (const auto& [tid, children] : capture.children) {
    wait.children.insert(wait.children.end(), children.begin(), children.end());
  }
  std::sort(wait.children.begin(), wait.children.end());
}

void DescribeSleep(const ThreadCapture& thread, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  wait.kind = WaitFor::Kind::kSleep;
  const bool clock = entry.number == SYS_clock_nanosleep;
  std::optional<timespec> asked =
      thread.wait_memory.Get<timespec>(clock ? entry.args[2] : entry.args[0]);
  if (!asked || asked->tv_sec < 0 || asked->tv_nsec < 0) return;
  const int64_t ns = int64_t{asked->tv_sec} * 1'000'000'000 + asked->tv_nsec;
  wait.sleep_until = clock && (entry.args[1] & TIMER_ABSTIME) != 0;
  if (!wait.sleep_until) {
    wait.sleep_ns = ns;
  } else if (thread.clock_now_ns) {
    wait.sleep_ns = ns - *thread.clock_now_ns;
  }
}

void DescribeSignals(const ThreadCapture& thread, WaitFor& wait) {
  const SyscallEntry& entry = *thread.syscall;
  wait.kind = WaitFor::Kind::kSignal;
  if (entry.number != SYS_rt_sigtimedwait) return;
  std::optional<uint64_t> set = thread.wait_memory.Get<uint64_t>(entry.args[0]);
  for (int signal = 1; set && signal <= 64; ++signal) {
    if (*set >> (signal - 1) & 1) wait.signals.push_back(signal);
  }
}

void DescribeDescriptor(const SyscallEntry& entry, WaitFor& wait) {
  wait.kind = WaitFor::Kind::kDescriptor;
  wait.descriptors.push_back(static_cast<int>(entry.args[0]));
  switch (entry.number) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_sendmmsg:
      wait.action = "write";
      break;
    case SYS_accept:
    case SYS_accept4:
      wait.action = "accept a connection on";
      break;
    case SYS_connect:
      wait.action = "connect";
      break;
    default:
      wait.action = "read";
      break;
  }
}

bool IsLock(WaitFor::Kind kind) {
  return kind == WaitFor::Kind::kMutex || kind == WaitFor::Kind::kRwlockRead ||
         kind == WaitFor::Kind::kRwlockWrite;
}

bool SameHolder(const LockHolder& a, const LockHolder& b) {
  return a.kind == b.kind && a.tid == b.tid && a.process == b.process;
}

// Threads whose frames are the same, in one entry; the rest alone. Entries
// come in the order of their first thread.
std::vector<std::vector<size_t>> GroupByStack(const DumpCapture& capture) {
  std::vector<std::vector<size_t>> entries;
  // Frames (address, activation, found by search) and how the stack ends.
  using StackKey = std::pair<std::vector<std::tuple<uint64_t, bool, bool>>,
                             std::tuple<bool, int64_t, std::string>>;
  std::map<StackKey, size_t> by_stack;
  for (size_t i = 0; i < capture.threads.size(); ++i) {
    const ThreadCapture& thread = capture.threads[i];
    if (!thread.stack || thread.stack->frames.empty() || thread.thread.tid == capture.self) {
      entries.push_back({i});
      continue;
    }
    std::vector<std::tuple<uint64_t, bool, bool>> frames;
    frames.reserve(thread.stack->frames.size());
    for (const StackFrame& frame : thread.stack->frames) {
      frames.emplace_back(frame.pc, frame.is_activation, frame.found_by_search);
    }
    const UnwoundStack& stack = *thread.stack;
    auto [it, inserted] = by_stack.try_emplace(
        {std::move(frames), {stack.complete, stack.frames_left_out, stack.end_reason}},
        entries.size());
    if (inserted) entries.emplace_back();
    entries[it->second].push_back(i);
  }
  return entries;
}

// Each reader queued behind a waiting writer gets that writer, where one
// dumped thread waits as the writer that claimed its rwlock's read phase.
void FindWaitingWriters(std::vector<WaitFor>& waits) {
  for (WaitFor& wait : waits) {
    if (!wait.behind_waiting_writer) continue;
    for (size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].kind != WaitFor::Kind::kRwlockWrite || !waits[i].claimed_read_phase ||
          waits[i].address != wait.address) {
        continue;
      }
      if (wait.waiting_writer) {
        wait.waiting_writer.reset();
        break;
      }
      wait.waiting_writer = i;
    }
  }
}

// The thread's CPU's scheduler clock less CLOCK_MONOTONIC.
std::optional<int64_t> ClockOffsetOf(const ThreadCapture& thread, const DumpCapture& capture) {
  auto it = capture.cpu_clock_offsets_ns.find(thread.thread.stat.processor);
  if (it != capture.cpu_clock_offsets_ns.end()) return it->second;
  if (!capture.now_ns) return std::nullopt;
  return *capture.now_ns - capture.now_monotonic_ns;
}

}  // namespace

WaitFor AnalyseWait(const ThreadCapture& thread, const DumpCapture& capture) {
  WaitFor wait;
  if (!thread.syscall || thread.syscall->number == -1) return wait;
  const SyscallEntry& entry = *thread.syscall;
  switch (entry.number) {
    case SYS_futex:
      DescribeFutex(thread, capture, wait);
      break;
    case SYS_read:
    case SYS_pread64:
    case SYS_readv:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_recvmmsg:
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_sendmmsg:
    case SYS_accept:
    case SYS_accept4:
    case SYS_connect:
      DescribeDescriptor(entry, wait);
      if (entry.number == SYS_connect) wait.destination = ConnectDestination(thread);
      break;
    case SYS_flock:
    case SYS_fcntl:
      DescribeFileLock(thread, capture, wait);
      break;
    case SYS_open:
    case SYS_openat:
    case SYS_openat2:
      DescribeOpen(thread, wait);
      break;
    case SYS_poll:
    case SYS_ppoll:
      DescribePoll(thread, wait);
      break;
    case SYS_select:
    case SYS_pselect6:
      DescribeSelect(thread, wait);
      break;
    case SYS_epoll_wait:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2: {
      wait.kind = WaitFor::Kind::kEpoll;
      wait.action = SyscallName(entry.number);
      wait.epoll_descriptor = static_cast<int>(entry.args[0]);
      auto it = capture.descriptors.find(wait.epoll_descriptor);
      if (it != capture.descriptors.end()) wait.descriptors = it->second.watched;
      DescribeMillisecondTimeout(thread, entry.number == SYS_epoll_pwait2, entry.args[3], wait);
      break;
    }
    case SYS_wait4:
    case SYS_waitid:
      // A pidfd names its child by descriptor: not described.
      if (entry.number == SYS_waitid && entry.args[0] == kWaitForPidfd) break;
      DescribeChild(thread, capture, wait);
      break;
    case SYS_clone:
    case SYS_clone3:
    case SYS_vfork: {
      // Blocked in clone only as a vfork parent, until its child runs a
      // program or exits.
      wait.kind = WaitFor::Kind::kChild;
      wait.until_exec = true;
      auto it = capture.children.find(thread.thread.tid);
      if (it != capture.children.end()) wait.children = it->second;
      break;
    }
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      DescribeSleep(thread, wait);
      break;
    case SYS_rt_sigtimedwait:
    case SYS_pause:
    case SYS_rt_sigsuspend:
      DescribeSignals(thread, wait);
      break;
    default:
      break;
  }
  return wait;
}

std::vector<Deadlock> FindDeadlocks(const std::vector<WaitFor>& waits) {
  constexpr size_t kNoEdge = ~size_t{0};
  std::vector<size_t> next(waits.size(), kNoEdge);
  for (size_t i = 0; i < waits.size(); ++i) {
    if (IsLock(waits[i].kind) && waits[i].holder.kind == LockHolder::Kind::kThread &&
        waits[i].holder.thread_index < waits.size()) {
      next[i] = waits[i].holder.thread_index;
    }
  }
  // Each thread has at most one way out, so every walk ends in a thread with
  // none, in a thread seen before, or in a cycle of its own.
  enum : uint8_t { kNew, kOnWalk, kDone };
  std::vector<uint8_t> state(waits.size(), kNew);
  std::vector<Deadlock> deadlocks;
  for (size_t start = 0; start < waits.size(); ++start) {
    std::vector<size_t> walk;
    size_t at = start;
    while (at != kNoEdge && state[at] == kNew) {
      state[at] = kOnWalk;
      walk.push_back(at);
      at = next[at];
    }
    if (at != kNoEdge && state[at] == kOnWalk) {
      Deadlock deadlock;
      auto first = std::find(walk.begin(), walk.end(), at);
      deadlock.threads.assign(first, walk.end());
      std::rotate(deadlock.threads.begin(),
                  std::min_element(deadlock.threads.begin(), deadlock.threads.end()),
                  deadlock.threads.end());
      deadlocks.push_back(std::move(deadlock));
    }
    for (size_t i : walk) state[i] = kDone;
  }
  std::sort(deadlocks.begin(), deadlocks.end(),
            [](const Deadlock& a, const Deadlock& b) { return a.threads[0] < b.threads[0]; });
  return deadlocks;
}

DumpAnalysis AnalyseDump(const DumpCapture& capture) {
  DumpAnalysis analysis;
  analysis.threads.resize(capture.threads.size());
  std::vector<WaitFor> waits;
  waits.reserve(capture.threads.size());
  std::map<char, int> states;
  for (size_t i = 0; i < capture.threads.size(); ++i) {
    const ThreadCapture& thread = capture.threads[i];
    ThreadAnalysis& result = analysis.threads[i];
    ++states[thread.thread.stat.state];
    if (thread.syscall) result.call = CallDescription(thread, capture);
    result.wait = AnalyseWait(thread, capture);
    waits.push_back(result.wait);
    if (std::optional<int64_t> offset = ClockOffsetOf(thread, capture);
        !thread.running && thread.last_ran_ns && offset) {
      const int64_t read_at = thread.read_at_ns.value_or(capture.now_monotonic_ns);
      const int64_t waited = read_at - (*thread.last_ran_ns - *offset);
      // The dumping thread's own time is kept a scheduler tick or so behind:
      // a thread that ran just before it was read may seem to have run later.
      if (waited >= -kClockSlackNs) result.waited_ns = std::max<int64_t>(waited, 0);
    }
  }

  FindOtherEnds(capture, waits);
  FindWaitingWriters(waits);
  for (size_t i = 0; i < waits.size(); ++i) {
    if (waits[i].other_ends || waits[i].behind_waiting_writer) analysis.threads[i].wait = waits[i];
  }

  // Who holds what others want, and the queues on each lock.
  std::map<uint64_t, LockQueue> queues;
  for (size_t i = 0; i < waits.size(); ++i) {
    const WaitFor& wait = waits[i];
    if (!IsLock(wait.kind)) continue;
    LockQueue& queue = queues[wait.address];
    queue.address = wait.address;
    if (queue.lock_name.empty()) queue.lock_name = wait.lock_name;
    queue.waiters.push_back(i);
    if (queue.readers == 0 && wait.holder.kind == LockHolder::Kind::kNone) {
      queue.readers = wait.readers;
    }
    if (std::none_of(queue.holders.begin(), queue.holders.end(),
                     [&](const LockHolder& h) { return SameHolder(h, wait.holder); })) {
      queue.holders.push_back(wait.holder);
    }
    if (wait.holder.kind != LockHolder::Kind::kThread) continue;
    std::vector<HeldLock>& holds = analysis.threads[wait.holder.thread_index].holds;
    auto held = std::find_if(holds.begin(), holds.end(),
                             [&](const HeldLock& h) { return h.address == wait.address; });
    if (held == holds.end()) {
      holds.push_back({.address = wait.address,
                       .lock_name = wait.lock_name,
                       .lock_count = wait.lock_count,
                       .write_locked = wait.kind != WaitFor::Kind::kMutex,
                       .waiters = {}});
      held = holds.end() - 1;
    }
    held->waiters.push_back(i);
  }
  for (auto& [address, queue] : queues) {
    if (queue.waiters.size() >= kConvoyWaiters) analysis.convoys.push_back(queue);
    if (std::any_of(queue.holders.begin(), queue.holders.end(),
                    [](const LockHolder& h) { return h.kind == LockHolder::Kind::kEnded; })) {
      analysis.abandoned.push_back(queue);
    }
  }

  analysis.deadlocks = FindDeadlocks(waits);
  analysis.entries = GroupByStack(capture);
  analysis.states.assign(states.begin(), states.end());
  std::stable_sort(analysis.states.begin(), analysis.states.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return analysis;
}

}  // namespace qvrpc
