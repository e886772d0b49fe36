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
#include "qvrpc/qvrpc_internal_service/thread_dump/initialisers.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/libstdcxx_waits.h"

namespace qvrpc {
namespace {

// futex(2) operations, without the private and clock flags.
constexpr uint64_t kFutexCommandMask = 0x7f;
constexpr uint64_t kFutexWait = 0;
constexpr uint64_t kFutexLockPi = 6;
constexpr uint64_t kFutexWaitBitset = 9;
constexpr uint64_t kFutexLockPi2 = 13;
constexpr uint64_t kMaxPollEntries = 64;
constexpr uint64_t kMaxSelectDescriptors = 1024;
constexpr int kConvoyWaiters = 3;
constexpr int64_t kClockSlackNs = 10'000'000;
// waitid's idtype for a pidfd (newer than some headers).
constexpr uint64_t kWaitForPidfd = 3;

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

// The stack that glibc's wait functions among the innermost frames use for
// themselves: from SP up to the frame of the first function past them. The
// lock a thread was asked to take lies in its caller's memory, so a word in
// here is one of the lock code's own locals, whatever its bytes look like.
struct StackSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool Holds(uint64_t address) const { return address >= begin && address < end; }
};

StackSpan LockCodeFrames(const ThreadCapture& thread, const DumpCapture& capture) {
  StackSpan span;
  if (!thread.stack || !thread.syscall) return span;
  const std::vector<StackFrame>& frames = thread.stack->frames;
  std::optional<size_t> last;
  for (size_t i = 0; i < frames.size() && i < kWaitFrames; ++i) {
    const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frames[i]);
    if (symbols == nullptr) continue;
    for (const SymbolLine& symbol : *symbols) {
      if (glibc::WaitFunctionOf(symbol.function) != glibc::WaitFunction::kNone) last = i;
    }
  }
  if (!last) return span;
  span.begin = thread.syscall->sp;
  // Without the caller's frame, as far as its locals could reach.
  span.end = *last + 1 < frames.size() ? frames[*last + 1].sp
                                       : span.begin + glibc::kCondRecordSearchBytes;
  if (span.end < span.begin) span.end = span.begin;
  return span;
}

// The locked PI mutexes that the lock code's own frames point to: saved
// registers and locals, among them the mutex it was asked to lock. Those on
// the thread's own stack are left out: a copy of a mutex there is no lock.
std::vector<WaitFor::LockCandidate> PiMutexesPointedTo(const ThreadCapture& thread,
                                                       const StackSpan& frames,
                                                       const DumpCapture& capture) {
  std::vector<WaitFor::LockCandidate> candidates;
  const CapturedMemory& memory = thread.wait_memory;
  const uint64_t stack_end = thread.stack && !thread.stack->frames.empty()
                                 ? std::max(thread.stack->frames.back().sp, frames.end)
                                 : frames.end;
  for (uint64_t slot = frames.begin & ~uint64_t{7}; slot + 8 <= frames.end; slot += 8) {
    std::optional<uint64_t> pointer = memory.Get<uint64_t>(slot);
    if (!pointer) continue;
    // The lock code keeps the mutex, or its kind field, at hand.
    for (const uint64_t address : {*pointer, *pointer - glibc::kMutexKind}) {
      if ((address >= frames.begin && address < stack_end) ||
          std::any_of(candidates.begin(), candidates.end(),
                      [&](const WaitFor::LockCandidate& c) { return c.address == address; })) {
        continue;
      }
      std::optional<glibc::MutexState> mutex = glibc::DecodeMutex(memory, address);
      if (!mutex || !(mutex->kind & glibc::kMutexPriorityInherit) ||
          !glibc::MutexLocked(*mutex)) {
        continue;
      }
      candidates.push_back(
          {.address = address,
           .lock_name = glibc::MutexKindName(mutex->kind),
           .holder = HolderOf(glibc::MutexOwner(*mutex),
                              (mutex->kind & glibc::kMutexProcessShared) != 0, capture)});
    }
  }
  return candidates;
}

// A static's guard or a once: what it initialises, and the one thread the
// proofs show running its initialiser.
void DescribeInitialisation(const ThreadCapture& thread, const DumpCapture& capture,
                            InitialisationKind kind, WaitFor& wait) {
  wait.kind = WaitFor::Kind::kInitialisation;
  wait.address = thread.syscall->args[0];
  const std::vector<StackFrame>& frames = thread.stack->frames;
  if (kind == InitialisationKind::kStatic) {
    // Named by its guard's symbol, or else as one of the function that
    // called __cxa_guard_acquire.
    wait.initialised = "a static";
    if (auto name = capture.static_names.find(wait.address); name != capture.static_names.end()) {
      wait.initialised = name->second;
    }
    for (size_t i = 0; i + 1 < frames.size() && i < kWaitFrames; ++i) {
      const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frames[i]);
      if (symbols == nullptr ||
          std::none_of(symbols->begin(), symbols->end(), [](const SymbolLine& symbol) {
            return InitialisationKindOf(symbol.function) == InitialisationKind::kStatic;
          })) {
        continue;
      }
      const std::vector<SymbolLine>* caller = SymbolsOf(capture, frames[i + 1]);
      if (wait.initialised == "a static" && caller != nullptr && !caller->empty() &&
          !caller->front().function.empty()) {
        wait.initialised = absl::StrCat("a static of ", caller->front().function);
      }
      break;
    }
  } else {
    wait.initialised = "pthread_once";
    for (size_t i = 0; i < frames.size() && i < kWaitFrames + 2; ++i) {
      const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frames[i]);
      if (symbols != nullptr &&
          std::any_of(symbols->begin(), symbols->end(), [](const SymbolLine& symbol) {
            return absl::StartsWith(symbol.function, "call_once<") ||
                   absl::StartsWith(symbol.function, "std::call_once<");
          })) {
        wait.initialised = "std::call_once flag";
        break;
      }
    }
  }
  auto self = std::lower_bound(
      capture.threads.begin(), capture.threads.end(), thread.thread.tid,
      [](const ThreadCapture& t, pid_t id) { return t.thread.tid < id; });
  if (self == capture.threads.end() || self->thread.tid != thread.thread.tid) return;
  const std::vector<size_t> runners =
      InitialiserCandidates(static_cast<size_t>(self - capture.threads.begin()), capture);
  if (runners.size() == 1) {
    wait.holder.kind = LockHolder::Kind::kThread;
    wait.holder.tid = capture.threads[runners[0]].thread.tid;
    wait.holder.thread_index = runners[0];
  }
}

// glibc's semaphore waiters sleep on its value expecting 0.
void DescribeSemaphore(const CapturedMemory& memory, uint64_t word, uint32_t expected,
                       WaitFor& wait) {
  std::optional<glibc::SemaphoreState> semaphore = glibc::DecodeSemaphore(memory, word);
  if (!semaphore || expected != 0) return;
  wait.value = semaphore->value;
  wait.waiters = semaphore->waiters;
}

void DescribeBarrier(const CapturedMemory& memory, uint64_t word, uint32_t expected,
                     WaitFor& wait) {
  std::optional<glibc::BarrierState> barrier = glibc::BarrierOfFutex(memory, word, expected);
  if (!barrier) return;
  wait.kind = WaitFor::Kind::kBarrier;
  wait.address = barrier->address;
  wait.arrived = barrier->arrived;
  wait.total = barrier->count;
}

// A joiner sleeps on the joined thread's tid word, in that thread's
// descriptor, expecting the id the word holds.
void DescribeJoin(const CapturedMemory& memory, uint64_t word, uint32_t expected,
                  const DumpCapture& capture, WaitFor& wait) {
  std::optional<pid_t> joined = glibc::JoinedThreadOfFutex(memory, word);
  if (!joined || static_cast<uint32_t>(*joined) != expected) return;
  wait.kind = WaitFor::Kind::kJoin;
  wait.holder = HolderOf(*joined, false, capture);
}

// libstdc++'s waits, by the outermost kind its frames name.
void DescribeAtomicWait(const ThreadCapture& thread, const DumpCapture& capture, uint32_t expected,
                        WaitFor& wait) {
  using libstdcxx::AtomicWaitUser;
  if (!thread.stack) return;
  AtomicWaitUser user = AtomicWaitUser::kNone;
  libstdcxx::AtomicWord word = libstdcxx::AtomicWord::kUnknown;
  const std::vector<StackFrame>& frames = thread.stack->frames;
  for (size_t i = 0; i < frames.size() && i < kWaitFrames; ++i) {
    const std::vector<SymbolLine>* symbols = SymbolsOf(capture, frames[i]);
    if (symbols == nullptr) continue;
    for (const SymbolLine& symbol : *symbols) {
      const AtomicWaitUser named = libstdcxx::AtomicWaitUserOf(symbol.function);
      if (named == AtomicWaitUser::kNone) continue;
      if (named != AtomicWaitUser::kAtomic || user == AtomicWaitUser::kNone) user = named;
      const libstdcxx::AtomicWord named_word = libstdcxx::AtomicWordOf(symbol.function);
      if (named_word != libstdcxx::AtomicWord::kUnknown) word = named_word;
    }
  }
  const std::optional<int32_t> value = thread.wait_memory.Get<int32_t>(wait.address);
  switch (user) {
    case AtomicWaitUser::kNone:
      return;
    case AtomicWaitUser::kLatch:
      wait.kind = WaitFor::Kind::kLatch;
      wait.value = value;
      return;
    case AtomicWaitUser::kSemaphore:
      wait.kind = WaitFor::Kind::kSemaphore;
      wait.lock_name = "std::counting_semaphore";
      wait.value = value;
      return;
    case AtomicWaitUser::kBarrier:
      wait.kind = WaitFor::Kind::kStdBarrier;
      return;
    case AtomicWaitUser::kAtomic:
      wait.kind = WaitFor::Kind::kAtomicWait;
      wait.shared_word = word == libstdcxx::AtomicWord::kShared;
      wait.own_word = word == libstdcxx::AtomicWord::kOwn;
      // The value as its type reads it, where that is an integer.
      if (word == libstdcxx::AtomicWord::kOwnSigned) {
        wait.value = value;
        wait.expected = static_cast<int32_t>(expected);
      } else if (word == libstdcxx::AtomicWord::kOwnUnsigned && value) {
        wait.value = static_cast<uint32_t>(*value);
        wait.expected = expected;
      }
      return;
  }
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
    wait.priority_inheritance = true;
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
  if (const InitialisationKind initialisation = InitialisationWaitOf(thread, capture);
      initialisation != InitialisationKind::kNone) {
    DescribeInitialisation(thread, capture, initialisation, wait);
    return;
  }
  const std::vector<glibc::WaitFunction> functions = WaitFunctionsOnStack(thread, capture);
  const StackSpan lock_frames = LockCodeFrames(thread, capture);
  if (lock_frames.Holds(word)) {
    // A wait on a zero of its own, with no timeout, inside the mutex lock:
    // how glibc parks a thread for ever once the kernel has refused its PI
    // mutex (EDEADLK, or ESRCH for a holder that ended).
    if (std::find(functions.begin(), functions.end(), glibc::WaitFunction::kMutex) !=
            functions.end() &&
        expected == 0 && entry.args[3] == 0 && memory.Get<uint32_t>(word) == uint32_t{0}) {
      wait.kind = WaitFor::Kind::kRefusedLock;
      wait.address = 0;
      wait.refused_candidates = PiMutexesPointedTo(thread, lock_frames, capture);
    }
    return;
  }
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
      DescribeSemaphore(memory, word, expected, wait);
      return;
    case glibc::WaitFunction::kBarrier:
      DescribeBarrier(memory, word, expected, wait);
      return;
    case glibc::WaitFunction::kJoin:
      DescribeJoin(memory, word, expected, capture, wait);
      return;
    case glibc::WaitFunction::kNone:
      DescribeAtomicWait(thread, capture, expected, wait);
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

// A wait the graph follows to the thread it waits for: a lock, a join, an
// initialisation whose initialiser is proved, or a PI mutex whose refusal
// is proved.
bool WaitsForThread(const WaitFor& wait, size_t thread_count) {
  return (IsLock(wait.kind) || wait.kind == WaitFor::Kind::kInitialisation ||
          wait.kind == WaitFor::Kind::kJoin ||
          (wait.kind == WaitFor::Kind::kRefusedLock && wait.address != 0)) &&
         wait.holder.kind == LockHolder::Kind::kThread && wait.holder.thread_index < thread_count;
}

// The kernel refuses a PI mutex with EDEADLK when its holder waits, through
// a chain of PI mutexes, for the thread asking. Of the candidates a parked
// thread's frames point to, the one whose holder's chain ends at the parked
// thread is the refused one; where not exactly one is, none is named.
void PlaceRefusedLocks(MappedVector<WaitFor>& waits) {
  auto next_in_chain = [&](size_t at) -> std::optional<size_t> {
    const WaitFor& wait = waits[at];
    if (!wait.priority_inheritance || !WaitsForThread(wait, waits.size())) return std::nullopt;
    return wait.holder.thread_index;
  };
  for (size_t parked = 0; parked < waits.size(); ++parked) {
    WaitFor& wait = waits[parked];
    if (wait.kind != WaitFor::Kind::kRefusedLock) continue;
    const WaitFor::LockCandidate* refused = nullptr;
    int proved = 0;
    for (const WaitFor::LockCandidate& candidate : wait.refused_candidates) {
      if (candidate.holder.kind != LockHolder::Kind::kThread ||
          candidate.holder.thread_index == parked) {
        continue;
      }
      std::optional<size_t> at = candidate.holder.thread_index;
      for (size_t steps = 0; at && *at != parked && steps < waits.size(); ++steps) {
        at = next_in_chain(*at);
      }
      if (at == parked) {
        refused = &candidate;
        ++proved;
      }
    }
    if (proved != 1) continue;
    wait.address = refused->address;
    wait.lock_name = refused->lock_name;
    wait.holder = refused->holder;
  }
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
void FindWaitingWriters(MappedVector<WaitFor>& waits) {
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

std::vector<Deadlock> FindDeadlocks(const MappedVector<WaitFor>& waits) {
  constexpr size_t kNoEdge = ~size_t{0};
  std::vector<size_t> next(waits.size(), kNoEdge);
  for (size_t i = 0; i < waits.size(); ++i) {
    if (WaitsForThread(waits[i], waits.size())) next[i] = waits[i].holder.thread_index;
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
  MappedVector<WaitFor> waits;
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

  PlaceRefusedLocks(waits);
  FindOtherEnds(capture, waits);
  FindWaitingWriters(waits);
  for (size_t i = 0; i < waits.size(); ++i) {
    if (waits[i].kind == WaitFor::Kind::kRefusedLock || waits[i].other_ends ||
        waits[i].behind_waiting_writer) {
      analysis.threads[i].wait = waits[i];
    }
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
