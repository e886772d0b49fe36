// glibc's locks as this machine's C library lays them out: real mutexes,
// rwlocks, condition variables, semaphores, barriers and joins, locked and
// waited on by real threads, read back through this process's memory with
// the layouts the thread dump relies on. Another glibc fails here, not in a
// dump.

#include "qvrpc/qvrpc_internal_service/thread_dump/glibc_locks.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/captured_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

constexpr uint64_t kFutexCommandMask = 0x7f;
constexpr uint64_t kFutexWait = 0;
constexpr uint64_t kFutexLockPi = 6;
constexpr uint64_t kFutexWaitBitset = 9;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint64_t AddressOf(const void* object) { return reinterpret_cast<uint64_t>(object); }

CapturedMemory Capture(uint64_t address, size_t size) {
  OwnMemory memory;
  CapturedMemory captured;
  CaptureRange(memory, address, size, captured);
  return captured;
}

template <typename T>
CapturedMemory Capture(const T& object) {
  return Capture(AddressOf(&object), sizeof object);
}

// A thread that runs `wait` (which blocks in a futex), and the futex call
// the kernel shows it in once it sleeps there.
class BlockedThread {
 public:
  explicit BlockedThread(std::function<void()> wait)
      : thread_([this, wait = std::move(wait)] {
          tid_ = ThisThread();
          wait();
        }) {
    while (tid_ == 0) std::this_thread::yield();
    for (int i = 0; i < 5000 && !entry_; ++i) {
      std::optional<ThreadStat> stat = ReadThreadStat(tid_);
      std::optional<std::string> text =
          ReadProcFile(("/proc/self/task/" + std::to_string(tid_) + "/syscall").c_str());
      std::optional<SyscallEntry> entry = text ? ParseSyscallEntry(*text) : std::nullopt;
      if (stat && stat->state == 'S' && entry && entry->number == SYS_futex) {
        entry_ = entry;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  ~BlockedThread() { thread_.join(); }

  pid_t tid() const { return tid_; }
  // Empty if the thread never slept in a futex call.
  const std::optional<SyscallEntry>& entry() const { return entry_; }
  uint64_t futex_word() const { return entry_->args[0]; }
  uint64_t command() const { return entry_->args[1] & kFutexCommandMask; }
  uint32_t expected() const { return static_cast<uint32_t>(entry_->args[2]); }

 private:
  std::atomic<pid_t> tid_{0};
  std::optional<SyscallEntry> entry_;
  std::thread thread_;
};

struct MutexCase {
  const char* name;
  int type;
  int robust;
  int protocol;
  const char* kind_name;
  // The futex call a waiter sleeps in.
  uint64_t wait_command;
};

const MutexCase kMutexCases[] = {
    {"normal", PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_NONE, "mutex", kFutexWait},
    {"recursive", PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_NONE,
     "recursive mutex", kFutexWait},
    {"error-checking", PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_NONE,
     "error-checking mutex", kFutexWait},
    {"adaptive", PTHREAD_MUTEX_ADAPTIVE_NP, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_NONE,
     "adaptive mutex", kFutexWait},
    {"robust", PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_ROBUST, PTHREAD_PRIO_NONE, "robust mutex",
     kFutexWait},
    {"priority inheritance", PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_INHERIT,
     "PI mutex", kFutexLockPi},
    {"robust recursive PI", PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ROBUST, PTHREAD_PRIO_INHERIT,
     "robust PI recursive mutex", kFutexLockPi},
};

TEST(GlibcLocksTest, EachMutexKindNamesItsHolderAndItsWaitersSleepOnItsFirstWord) {
  for (const MutexCase& c : kMutexCases) {
    SCOPED_TRACE(c.name);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, c.type);
    pthread_mutexattr_setrobust(&attributes, c.robust);
    pthread_mutexattr_setprotocol(&attributes, c.protocol);
    pthread_mutex_t mutex;
    ASSERT_EQ(pthread_mutex_init(&mutex, &attributes), 0);
    pthread_mutexattr_destroy(&attributes);

    std::optional<glibc::MutexState> state = glibc::DecodeMutex(Capture(mutex), AddressOf(&mutex));
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(glibc::MutexLocked(*state));
    EXPECT_EQ(glibc::MutexOwner(*state), 0);
    EXPECT_EQ(glibc::MutexKindName(state->kind), c.kind_name);

    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
    const bool recursive = c.type == PTHREAD_MUTEX_RECURSIVE;
    if (recursive) {
      ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
    }
    state = glibc::DecodeMutex(Capture(mutex), AddressOf(&mutex));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(glibc::MutexLocked(*state));
    EXPECT_EQ(glibc::MutexOwner(*state), ThisThread());
    if (recursive) {
      EXPECT_EQ(state->count, 2u);
    }

    {
      BlockedThread waiter([&] {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
      });
      ASSERT_TRUE(waiter.entry().has_value());
      EXPECT_EQ(waiter.futex_word(), AddressOf(&mutex));
      EXPECT_EQ(waiter.command(), c.wait_command);
      state = glibc::DecodeMutex(Capture(mutex), waiter.futex_word());
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(glibc::MutexOwner(*state), ThisThread());
      if (recursive) pthread_mutex_unlock(&mutex);
      pthread_mutex_unlock(&mutex);
    }
    state = glibc::DecodeMutex(Capture(mutex), AddressOf(&mutex));
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(glibc::MutexLocked(*state));
    EXPECT_EQ(glibc::MutexOwner(*state), 0);
    pthread_mutex_destroy(&mutex);
  }
}

TEST(GlibcLocksTest, AMutexHeldByAnotherThreadNamesThatThread) {
  std::mutex mutex;  // std::mutex is a pthread mutex of the normal kind.
  std::atomic<pid_t> holder{0};
  std::atomic<bool> release{false};
  std::thread thread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    holder = ThisThread();
    while (!release) std::this_thread::yield();
  });
  while (holder == 0) std::this_thread::yield();
  std::optional<glibc::MutexState> state =
      glibc::DecodeMutex(Capture(mutex), AddressOf(mutex.native_handle()));
  release = true;
  thread.join();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(glibc::MutexOwner(*state), holder.load());
  EXPECT_EQ(glibc::MutexKindName(state->kind), "mutex");
}

TEST(GlibcLocksTest, RwlockRecordsItsWriterAndCountsItsReaders) {
  pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
  ASSERT_EQ(pthread_rwlock_wrlock(&rwlock), 0);
  std::optional<glibc::RwlockState> state =
      glibc::DecodeRwlock(Capture(rwlock), AddressOf(&rwlock));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->writer, ThisThread());
  EXPECT_NE(state->readers_word & glibc::kRwlockWriteLocked, 0u);
  EXPECT_NE(state->readers_word & glibc::kRwlockWritePhase, 0u);
  {
    // A reader and a writer queue behind the writer.
    BlockedThread reader([&] {
      pthread_rwlock_rdlock(&rwlock);
      pthread_rwlock_unlock(&rwlock);
    });
    ASSERT_TRUE(reader.entry().has_value());
    EXPECT_EQ(reader.command(), kFutexWaitBitset);
    EXPECT_EQ(glibc::RwlockOfFutex(reader.futex_word(), reader.expected(), false),
              AddressOf(&rwlock));
    BlockedThread writer([&] {
      pthread_rwlock_wrlock(&rwlock);
      pthread_rwlock_unlock(&rwlock);
    });
    ASSERT_TRUE(writer.entry().has_value());
    EXPECT_EQ(glibc::RwlockOfFutex(writer.futex_word(), writer.expected(), true),
              AddressOf(&rwlock));
    pthread_rwlock_unlock(&rwlock);
  }

  // Two readers hold it; a writer waits for them to leave.
  ASSERT_EQ(pthread_rwlock_rdlock(&rwlock), 0);
  std::atomic<bool> release{false};
  std::atomic<bool> reading{false};
  std::thread second_reader([&] {
    pthread_rwlock_rdlock(&rwlock);
    reading = true;
    while (!release) std::this_thread::yield();
    pthread_rwlock_unlock(&rwlock);
  });
  while (!reading) std::this_thread::yield();
  state = glibc::DecodeRwlock(Capture(rwlock), AddressOf(&rwlock));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->writer, 0);
  EXPECT_EQ(state->readers_word >> glibc::kRwlockReaderShift, 2u);
  {
    BlockedThread writer([&] {
      pthread_rwlock_wrlock(&rwlock);
      pthread_rwlock_unlock(&rwlock);
    });
    ASSERT_TRUE(writer.entry().has_value());
    EXPECT_EQ(glibc::RwlockOfFutex(writer.futex_word(), writer.expected(), true),
              AddressOf(&rwlock));
    release = true;
    second_reader.join();
    pthread_rwlock_unlock(&rwlock);
  }
  pthread_rwlock_destroy(&rwlock);
}

TEST(GlibcLocksTest, ConditionVariableWaitersAreFoundInBothGroups) {
  std::mutex mutex;
  std::condition_variable cond;
  std::set<uint64_t> offsets;
  // Each signal moves new waiters to the other group, with its own futex word.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    bool woken = false;
    BlockedThread waiter([&] {
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [&] { return woken; });
    });
    ASSERT_TRUE(waiter.entry().has_value());
    EXPECT_EQ(waiter.command(), kFutexWaitBitset);
    const SyscallEntry& entry = *waiter.entry();
    offsets.insert(entry.args[0] - AddressOf(&cond));
    CapturedMemory stack = Capture(entry.sp, glibc::kCondRecordSearchBytes + 32);
    std::optional<glibc::CondvarWait> found =
        glibc::FindCondvarWait(stack, entry.sp, entry.args[0]);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->cond, AddressOf(&cond));
    EXPECT_EQ(found->mutex, AddressOf(mutex.native_handle()));
    {
      std::lock_guard<std::mutex> lock(mutex);
      woken = true;
    }
    cond.notify_one();
  }
  EXPECT_EQ(offsets, (std::set<uint64_t>{glibc::kCondSignals, glibc::kCondSignals + 4}));
}

TEST(GlibcLocksTest, SemaphoreWaitersSleepOnItsValue) {
  sem_t semaphore;
  sem_init(&semaphore, 0, 0);
  {
    BlockedThread waiter([&] { sem_wait(&semaphore); });
    ASSERT_TRUE(waiter.entry().has_value());
    EXPECT_EQ(waiter.futex_word(), AddressOf(&semaphore));
    EXPECT_EQ(waiter.expected(), 0u);
    std::optional<glibc::SemaphoreState> state =
        glibc::DecodeSemaphore(Capture(semaphore), AddressOf(&semaphore));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->value, 0u);
    EXPECT_EQ(state->waiters, 1u);
    EXPECT_FALSE(state->process_shared);
    sem_post(&semaphore);
  }
  sem_destroy(&semaphore);
  sem_init(&semaphore, 1, 5);
  std::optional<glibc::SemaphoreState> shared =
      glibc::DecodeSemaphore(Capture(semaphore), AddressOf(&semaphore));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->value, 5u);
  EXPECT_EQ(shared->waiters, 0u);
  EXPECT_TRUE(shared->process_shared);
  sem_destroy(&semaphore);
}

// Three threads meet at each round; the dump's reading of the barrier as
// its waiters sleep, in the first round and in the second.
TEST(GlibcLocksTest, BarrierWaitersSleepOnItsRoundWhichCountsWhoArrived) {
  for (int shared : {PTHREAD_PROCESS_PRIVATE, PTHREAD_PROCESS_SHARED}) {
    pthread_barrierattr_t attributes;
    pthread_barrierattr_init(&attributes);
    pthread_barrierattr_setpshared(&attributes, shared);
    pthread_barrier_t barrier;
    ASSERT_EQ(pthread_barrier_init(&barrier, &attributes, 3), 0);
    pthread_barrierattr_destroy(&attributes);
    const uint64_t round_word = AddressOf(&barrier) + glibc::kBarrierCurrentRound;
    for (uint32_t round : {0u, 3u}) {
      BlockedThread first([&] { pthread_barrier_wait(&barrier); });
      ASSERT_TRUE(first.entry().has_value());
      EXPECT_EQ(first.futex_word(), round_word);
      EXPECT_EQ(first.expected(), round);
      std::optional<glibc::BarrierState> state =
          glibc::BarrierOfFutex(Capture(barrier), first.futex_word(), first.expected());
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(state->address, AddressOf(&barrier));
      EXPECT_EQ(state->arrived, 1u);
      EXPECT_EQ(state->count, 3u);
      EXPECT_EQ(state->process_shared, shared == PTHREAD_PROCESS_SHARED);
      {
        BlockedThread second([&] { pthread_barrier_wait(&barrier); });
        ASSERT_TRUE(second.entry().has_value());
        state = glibc::BarrierOfFutex(Capture(barrier), second.futex_word(), second.expected());
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->arrived, 2u);
        // A waiter that read an earlier round is not sleeping in this one.
        EXPECT_FALSE(glibc::BarrierOfFutex(Capture(barrier), round_word, round + 1).has_value());
        pthread_barrier_wait(&barrier);
      }
    }
    pthread_barrier_destroy(&barrier);
  }
}

// A joiner sleeps on the tid word of the joined thread's descriptor, the
// pthread_t, which begins with pointers to itself.
TEST(GlibcLocksTest, AJoinerSleepsOnTheIdInTheJoinedThreadsDescriptor) {
  std::mutex gate;
  gate.lock();
  std::atomic<pid_t> joined_tid{0};
  struct Joined {
    std::mutex* gate;
    std::atomic<pid_t>* tid;
  } joined_args{&gate, &joined_tid};
  pthread_t joined;
  ASSERT_EQ(pthread_create(
                &joined, nullptr,
                [](void* arg) -> void* {
                  auto* joined = static_cast<Joined*>(arg);
                  *joined->tid = ThisThread();
                  std::lock_guard<std::mutex> lock(*joined->gate);
                  return nullptr;
                },
                &joined_args),
            0);
  while (joined_tid == 0) std::this_thread::yield();
  {
    BlockedThread joiner([&] { pthread_join(joined, nullptr); });
    ASSERT_TRUE(joiner.entry().has_value());
    const uint64_t descriptor = reinterpret_cast<uint64_t>(joined);
    EXPECT_EQ(joiner.futex_word(), descriptor + glibc::kThreadTid);
    EXPECT_EQ(joiner.expected(), static_cast<uint32_t>(joined_tid.load()));
    CapturedMemory memory = Capture(descriptor, glibc::kThreadTid + 4);
    EXPECT_EQ(glibc::JoinedThreadOfFutex(memory, joiner.futex_word()), joined_tid.load());
    // The id alone, away from a descriptor, is none.
    std::string copy(glibc::kThreadTid + 4, '\0');
    const pid_t id = joined_tid;
    memcpy(copy.data() + glibc::kThreadTid, &id, sizeof id);
    CapturedMemory copied;
    copied.Add(0x10000, copy);
    EXPECT_FALSE(glibc::JoinedThreadOfFutex(copied, 0x10000 + glibc::kThreadTid).has_value());
    gate.unlock();
  }
}

TEST(GlibcLocksTest, NamesOfGlibcWaitFunctions) {
  using glibc::WaitFunction;
  const std::pair<const char*, WaitFunction> kCases[] = {
      {"pthread_mutex_lock", WaitFunction::kMutex},
      {"___pthread_mutex_lock", WaitFunction::kMutex},
      {"__lll_lock_wait", WaitFunction::kMutex},
      {"__GI___lll_lock_wait", WaitFunction::kMutex},
      {"__pthread_mutex_lock_full", WaitFunction::kMutex},
      {"__pthread_mutex_clocklock_common", WaitFunction::kMutex},
      {"pthread_mutex_unlock", WaitFunction::kNone},
      {"__pthread_cond_wait_common", WaitFunction::kCondition},
      {"pthread_cond_clockwait", WaitFunction::kCondition},
      {"__pthread_rwlock_rdlock_full64", WaitFunction::kRwlockRead},
      {"pthread_rwlock_wrlock", WaitFunction::kRwlockWrite},
      {"__new_sem_wait_slow64", WaitFunction::kSemaphore},
      {"sem_clockwait", WaitFunction::kSemaphore},
      {"pthread_barrier_wait", WaitFunction::kBarrier},
      {"__pthread_clockjoin_ex", WaitFunction::kJoin},
      {"___pthread_join", WaitFunction::kJoin},
      {"pthread_timedjoin_np", WaitFunction::kJoin},
      {"pthread_tryjoin_np", WaitFunction::kNone},
      {"__futex_abstimed_wait_common", WaitFunction::kNone},
      {"", WaitFunction::kNone},
  };
  for (const auto& [name, wait] : kCases) EXPECT_EQ(glibc::WaitFunctionOf(name), wait) << name;
}

TEST(GlibcLocksTest, NeitherLayoutReadsFromBytesThatAreNotALock) {
  std::string garbage(64, '\xff');
  CapturedMemory memory;
  memory.Add(0x1000, garbage);
  EXPECT_FALSE(glibc::DecodeMutex(memory, 0x1000).has_value());
  EXPECT_FALSE(glibc::DecodeRwlock(memory, 0x1000).has_value());
  EXPECT_FALSE(glibc::DecodeMutex(memory, 0x1030).has_value());  // Runs past what was read.
  EXPECT_FALSE(glibc::FindCondvarWait(memory, 0x1000, 0x1040).has_value());
  EXPECT_FALSE(glibc::DecodeSemaphore(memory, 0x1000).has_value());
  EXPECT_FALSE(glibc::BarrierOfFutex(memory, 0x1004, 0xffffffff).has_value());
}

}  // namespace
}  // namespace qvrpc
