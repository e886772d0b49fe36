#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_ANALYSIS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_ANALYSIS_H_

// What a captured dump means: what each blocked thread waits for and who
// holds it, the wait-for graph's cycles, the locks many threads queue on,
// and which threads share one stack. Pure functions of the capture.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/file_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump_capture.h"

namespace qvrpc {

/// The thread that holds a lock, as the lock records it.
struct LockHolder {
  enum class Kind {
    kNone,          // Not a lock, or a lock that records no holder.
    kThread,        // A thread of this dump: `thread_index`.
    kEnded,         // Not a thread of this process any more.
    kOtherProcess,  // A thread of process `process` (a process-shared lock).
    kNotRecorded,   // Locked, but the holder is not (yet) written down.
    kUnlocked,      // Free when read: being handed over.
    kInconsistent,  // A robust mutex whose holder died; the next one must repair it.
  };
  Kind kind = Kind::kNone;
  pid_t tid = 0;
  size_t thread_index = 0;
  pid_t process = 0;
  std::string name;  // For kOtherProcess.
};

struct WaitFor {
  enum class Kind {
    kNone,  // Not blocked, or in a call this dump does not describe.
    kMutex,
    kRwlockRead,
    kRwlockWrite,
    kCondition,
    kSemaphore,
    kBarrier,     // pthread_barrier_wait
    kJoin,        // pthread_join, std::thread::join: `holder` is the joined thread.
    kLatch,       // std::latch
    kStdBarrier,  // std::barrier, whose waits sleep on a word libstdc++ shares.
    kAtomicWait,  // std::atomic<T>::wait
    kFutex,
    kDescriptor,   // One descriptor: read, write, accept, connect, ...
    kDescriptors,  // poll, ppoll, select, pselect6
    kEpoll,
    kChild,
    kSleep,
    kSignal,
    // Parked by glibc for ever: the kernel refused its PI mutex (EDEADLK or
    // ESRCH). `address` and `holder` name the mutex where proved.
    kRefusedLock,
    // Waits for a static's or a once's initialisation: `address` is the
    // guard or the once, `holder` the thread proved to run it, if any.
    kInitialisation,
    kFileLock,  // flock, fcntl(F_SETLKW), fcntl(F_OFD_SETLKW)
    kOpen,      // open, openat, openat2: a FIFO waits for its other end
  };
  Kind kind = Kind::kNone;
  /// The lock, condition variable, semaphore or futex word; 0 where the
  /// condition variable could not be placed.
  uint64_t address = 0;
  /// The futex word slept on, for a condition variable not placed.
  uint64_t futex_word = 0;
  /// "mutex", "recursive mutex", "PI mutex", "rwlock", ...
  std::string lock_name;
  LockHolder holder;
  /// How many times a recursive mutex's holder has locked it.
  uint32_t lock_count = 0;
  /// A rwlock held for reading: by how many.
  uint32_t readers = 0;
  /// kSemaphore: its value and (glibc's) how many wait; kLatch: how many
  /// count-downs it still waits for; kAtomicWait: the value, where the word
  /// is the atomic's own. As read.
  std::optional<int64_t> value;
  std::optional<uint32_t> waiters;
  /// kAtomicWait: the value its waiter waits to see change; or the word is
  /// the atomic's own (a value that is no integer), or one of libstdc++'s
  /// shared pool, not the atomic.
  std::optional<int64_t> expected;
  bool own_word = false;
  bool shared_word = false;
  /// kBarrier: how many have arrived in its round, of how many.
  uint32_t arrived = 0;
  uint32_t total = 0;
  /// A reader of a rwlock that prefers writers, queued behind a writer that
  /// waits for the readers to leave; that writer, where a thread of the dump
  /// waits to write-lock the same rwlock and is the only one.
  bool behind_waiting_writer = false;
  std::optional<size_t> waiting_writer;
  /// A writer that has claimed a rwlock's read phase and waits for its
  /// readers to leave (on the write-phase futex, as only that one does).
  bool claimed_read_phase = false;
  /// A condition variable's mutex; a mutex locked again on the way out of a
  /// condition variable wait.
  uint64_t mutex = 0;
  bool after_condition_wait = false;
  /// Waits in the kernel for a priority-inheritance futex (FUTEX_LOCK_PI).
  bool priority_inheritance = false;
  /// kRefusedLock: the locked PI mutexes that its lock code's frames point
  /// to, each with its holder; the refused one among them is proved once
  /// every thread's wait is known.
  struct LockCandidate {
    uint64_t address = 0;
    std::string lock_name;
    LockHolder holder;
  };
  std::vector<LockCandidate> refused_candidates;
  /// kInitialisation: "a static of F()", "std::call_once flag", "pthread_once".
  std::string initialised;
  /// kDescriptor: "read", "write", "accept a connection on", "connect",
  /// "lock"; kDescriptors, kEpoll: the call.
  std::string action;
  /// kDescriptor: the one; kDescriptors: those named (as read); kEpoll: those
  /// the epoll descriptor watches.
  std::vector<int> descriptors;
  /// kDescriptors: how many the call names in all; kEpoll: its descriptor.
  uint64_t descriptor_count = 0;
  int epoll_descriptor = -1;
  /// kChild: the children it waits for (all of them for "any child").
  std::vector<pid_t> children;
  bool any_child = false;
  bool until_exec = false;  // A vfork parent: until the child runs a program or exits.
  /// Any child in a process group: `process_group`, or 0 for the waiter's own.
  bool in_process_group = false;
  pid_t process_group = 0;
  /// kSleep: for how long, or (absolute) how long from now; unknown if unread.
  std::optional<int64_t> sleep_ns;
  bool sleep_until = false;
  /// kSignal: the signals waited for; empty for "any".
  std::vector<int> signals;
  /// kDescriptors, kEpoll: the timeout the call was given, where it was
  /// read; `no_timeout` where it was given none.
  std::optional<int64_t> timeout_ns;
  bool no_timeout = false;
  /// kDescriptor "connect": the address it connects to, from its argument.
  std::string destination;
  /// kDescriptor "write" to a pipe or a TCP connection, where the process's
  /// descriptors were looked through: those on the other end, and the
  /// threads that wait to read one of them.
  std::optional<std::vector<int>> other_ends;
  std::vector<size_t> other_end_readers;
  /// kOpen: the path as the call gave it (cut where it was longer than
  /// was read) and its flags.
  std::string path;
  bool path_cut = false;
  int open_flags = 0;
  /// kFileLock: the request; the held lock in its way, from /proc/locks,
  /// where it could be told; the descriptors of this process it is held
  /// through, from their fdinfo.
  FileLockRequest file_lock;
  std::optional<FileLockEntry> file_lock_holder;
  std::vector<int> holder_descriptors;
};

/// A lock a thread holds that others wait for.
struct HeldLock {
  uint64_t address = 0;
  std::string lock_name;
  uint32_t lock_count = 0;
  bool write_locked = false;
  std::vector<size_t> waiters;
};

struct ThreadAnalysis {
  /// "blocked in futex", "blocked in restart_syscall, resuming
  /// clock_nanosleep", "stopped outside a system call"; empty unless the
  /// thread was read blocked.
  std::string call;
  WaitFor wait;
  std::vector<HeldLock> holds;
  /// Off a CPU for this long, where the kernel says.
  std::optional<int64_t> waited_ns;
};

/// Threads each waiting for a lock held by the next (or to join it); the
/// last waits for the first.
struct Deadlock {
  std::vector<size_t> threads;
};

/// A lock and the threads waiting for it.
struct LockQueue {
  uint64_t address = 0;
  std::string lock_name;
  std::vector<size_t> waiters;
  /// Its holders as the waiters read them, in order, each once: more than
  /// one where it changed hands while the dump read it.
  std::vector<LockHolder> holders;
  /// A rwlock held for reading: by how many, as the first waiter that found
  /// it read-held read it.
  uint32_t readers = 0;
};

struct DumpAnalysis {
  MappedVector<ThreadAnalysis> threads;  // As capture.threads.
  std::vector<Deadlock> deadlocks;
  /// Locks three or more threads wait for.
  std::vector<LockQueue> convoys;
  /// Locks whose holder has ended.
  std::vector<LockQueue> abandoned;
  /// The dump's entries in order: threads with identical stacks together,
  /// each other thread alone.
  std::vector<std::vector<size_t>> entries;
  /// Threads by state letter, most first.
  std::vector<std::pair<char, int>> states;
};

/// The whole analysis of a capture.
DumpAnalysis AnalyseDump(const DumpCapture& capture);

/// What one captured thread waits for; `capture` names frames and holders.
WaitFor AnalyseWait(const ThreadCapture& thread, const DumpCapture& capture);

/// The wait-for graph's cycles: each thread that waits for a lock held by a
/// thread of the dump, or to join one, points at it. Each cycle once, from its lowest thread.
std::vector<Deadlock> FindDeadlocks(const MappedVector<WaitFor>& waits);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_ANALYSIS_H_
