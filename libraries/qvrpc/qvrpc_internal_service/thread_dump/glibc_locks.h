#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_GLIBC_LOCKS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_GLIBC_LOCKS_H_

// How glibc 2.36 on x86-64 keeps its locks in memory, written down once: the
// thread dump reads a blocked thread's lock to name its owner, so these are
// facts about the C library the host runs with. glibc_locks_test locks real
// objects and reads them back through these layouts, so that another glibc
// fails there instead of naming the wrong owner here.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/captured_memory.h"

namespace qvrpc::glibc {

// pthread_mutex_t (struct __pthread_mutex_s): the lock word, the recursion
// count, the owner's thread id, the kind.
inline constexpr uint64_t kMutexSize = 40;
inline constexpr uint64_t kMutexLock = 0;
inline constexpr uint64_t kMutexCount = 4;
inline constexpr uint64_t kMutexOwner = 8;
inline constexpr uint64_t kMutexKind = 16;

// The kind's bits: the type in the low two, then flags.
inline constexpr int kMutexTypeMask = 3;  // normal, recursive, error-checking, adaptive
inline constexpr int kMutexRobust = 16;
inline constexpr int kMutexPriorityInherit = 32;
inline constexpr int kMutexPriorityProtect = 64;
inline constexpr int kMutexProcessShared = 128;  // Set for every robust mutex too.
inline constexpr int kMutexElision = 256;
inline constexpr int kMutexNoElision = 512;
// The owner field of a robust mutex whose owner died holding it, and of one
// nobody made consistent again.
inline constexpr int kMutexInconsistent = 0x7fffffff;
inline constexpr int kMutexNotRecoverable = 0x7ffffffe;

// The lock word of a robust or priority-inheritance mutex is a kernel futex
// word: the owner's thread id and two flags.
inline constexpr uint32_t kFutexTidMask = 0x3fffffff;
inline constexpr uint32_t kFutexOwnerDied = 0x40000000;
inline constexpr uint32_t kFutexWaiters = 0x80000000;

// pthread_rwlock_t (struct __pthread_rwlock_arch_t). Readers wait on the
// write-phase futex, or (when writers are preferred) on the readers word;
// writers on the writers' futex or the write-phase futex.
inline constexpr uint64_t kRwlockSize = 56;
inline constexpr uint64_t kRwlockReaders = 0;
inline constexpr uint64_t kRwlockWritePhaseFutex = 8;
inline constexpr uint64_t kRwlockWritersFutex = 12;
inline constexpr uint64_t kRwlockPad3 = 16;
inline constexpr uint64_t kRwlockCurrentWriter = 24;
inline constexpr uint64_t kRwlockShared = 28;
inline constexpr uint64_t kRwlockPad2 = 40;
inline constexpr uint64_t kRwlockFlags = 48;
// The readers word: two state bits, a flag, then the count of readers.
inline constexpr uint32_t kRwlockWritePhase = 1;
inline constexpr uint32_t kRwlockWriteLocked = 2;
inline constexpr uint32_t kRwlockReadersWaiting = 4;
inline constexpr int kRwlockReaderShift = 3;
// The value a waiter expects in a futex word: "used" is set while someone
// may sleep on it.
inline constexpr uint32_t kRwlockFutexUsed = 2;

// pthread_cond_t (struct __pthread_cond_s): a waiter sleeps on the signal
// word of its group, one of two.
inline constexpr uint64_t kCondSize = 48;
inline constexpr uint64_t kCondWaiterRefs = 36;  // Waiters times 8, and flags.
inline constexpr uint64_t kCondSignals = 40;
// A waiter about to sleep keeps a cleanup record on its stack, in
// __pthread_cond_wait_common's frame: its sequence number (whose lowest bit
// is its group), the condition variable, the mutex, and the futex's
// private flag; the cleanup buffer beside it points at that record.
inline constexpr uint64_t kCondRecordSequence = 0;
inline constexpr uint64_t kCondRecordCond = 8;
inline constexpr uint64_t kCondRecordMutex = 16;
inline constexpr uint64_t kCondRecordPrivate = 24;
/// How far above the stack pointer at the futex call that record is looked
/// for (about 150 bytes here).
inline constexpr uint64_t kCondRecordSearchBytes = 1024;

// sem_t (struct new_sem): waiters sleep on its value, the low half of the
// first word, expecting 0; the high half counts them.
inline constexpr uint64_t kSemaphoreSize = 32;
inline constexpr uint64_t kSemaphoreValue = 0;
inline constexpr uint64_t kSemaphoreWaiters = 4;
inline constexpr uint64_t kSemaphorePrivate = 8;
// A semaphore's private word and a barrier's shared word hold 0 for an
// object private to its process, this for one shared between processes.
inline constexpr uint32_t kFutexSharedFlag = 128;

// pthread_barrier_t (struct pthread_barrier): each thread that arrives adds
// one to `in` and sleeps on the current round, expecting the round it read,
// until the round moves past it. Rounds start at multiples of the count.
inline constexpr uint64_t kBarrierSize = 32;
inline constexpr uint64_t kBarrierIn = 0;
inline constexpr uint64_t kBarrierCurrentRound = 4;
inline constexpr uint64_t kBarrierCount = 8;
inline constexpr uint64_t kBarrierShared = 12;

// struct pthread, the thread's descriptor, at the address pthread_t holds:
// it begins with pointers to itself, and its tid word holds the thread's id
// until the kernel clears it as the thread ends. A joiner sleeps on that
// word, expecting the id.
inline constexpr uint64_t kThreadSelf = 0;        // tcbhead_t.tcb
inline constexpr uint64_t kThreadSelfAgain = 16;  // tcbhead_t.self
inline constexpr uint64_t kThreadTid = 0x2d0;

/// The glibc functions a thread may be waiting in, by what they wait for.
enum class WaitFunction {
  kNone,
  kMutex,
  kCondition,
  kRwlockRead,
  kRwlockWrite,
  kSemaphore,
  kBarrier,
  kJoin
};

/// Which kind of wait a frame's function is part of, whatever glibc calls
/// it ("pthread_mutex_lock", "___pthread_mutex_lock", "__lll_lock_wait",
/// "__pthread_cond_wait_common", "__new_sem_wait_slow64", ...).
WaitFunction WaitFunctionOf(absl::string_view function);

struct MutexState {
  uint32_t lock = 0;
  uint32_t count = 0;
  int owner_field = 0;
  int kind = 0;
};

/// The mutex at `address`, if it was captured and looks like one (its kind
/// is one glibc makes).
std::optional<MutexState> DecodeMutex(const CapturedMemory& memory, uint64_t address);

/// The thread that holds it, by the rules of its kind: the lock word for
/// robust and priority-inheritance mutexes (the kernel keeps it), the owner
/// field for the rest. 0 if it records none; kMutexInconsistent and
/// kMutexNotRecoverable pass through.
pid_t MutexOwner(const MutexState& mutex);

/// Whether its lock word says it is locked.
bool MutexLocked(const MutexState& mutex);

/// "mutex", "recursive mutex", "robust error-checking mutex", "PI mutex", ...
std::string MutexKindName(int kind);

struct RwlockState {
  uint32_t readers_word = 0;
  pid_t writer = 0;  // As glibc records it; 0 while none is recorded.
  uint32_t flags = 0;
  bool process_shared = false;
};

/// The rwlock at `address`, if it was captured and looks like one (padding
/// zero, flags and sharing within their ranges).
std::optional<RwlockState> DecodeRwlock(const CapturedMemory& memory, uint64_t address);

/// The rwlock whose futex word a waiter sleeps on, from the word and the
/// value the waiter expects there.
std::optional<uint64_t> RwlockOfFutex(uint64_t futex_word, uint32_t expected, bool writer);

struct CondvarWait {
  uint64_t cond = 0;
  uint64_t mutex = 0;
};

/// The condition variable (and its mutex) of a thread sleeping on
/// `futex_word`, from the waiter's record on its stack, searched in the
/// captured stack above `sp`. Nullopt if no record matches.
std::optional<CondvarWait> FindCondvarWait(const CapturedMemory& memory, uint64_t sp,
                                           uint64_t futex_word);

struct SemaphoreState {
  uint32_t value = 0;
  uint32_t waiters = 0;
  bool process_shared = false;
};

/// The semaphore at `address`, if it was captured and its private word is
/// one glibc writes.
std::optional<SemaphoreState> DecodeSemaphore(const CapturedMemory& memory, uint64_t address);

struct BarrierState {
  uint64_t address = 0;
  uint32_t arrived = 0;  // In the round the waiter sleeps in.
  uint32_t count = 0;
  bool process_shared = false;
};

/// The barrier whose current round a waiter sleeps on at `futex_word`,
/// expecting `expected`: only if the word is that round, the round a
/// multiple of the count, and fewer than the count have arrived in it.
std::optional<BarrierState> BarrierOfFutex(const CapturedMemory& memory, uint64_t futex_word,
                                           uint32_t expected);

/// The thread descriptor whose tid word is `futex_word`, if it was captured
/// and points at itself; the id it holds.
std::optional<pid_t> JoinedThreadOfFutex(const CapturedMemory& memory, uint64_t futex_word);

}  // namespace qvrpc::glibc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_GLIBC_LOCKS_H_
