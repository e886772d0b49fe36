// A host stuck in the synchronisation objects that keep no owner: a
// pthread barrier and a std::barrier that wait for a thread that never
// comes, a std::latch not counted down, a glibc semaphore and a
// std::counting_semaphore at zero, std::atomic waits on an int and on a
// bool, joins (pthread_join and std::thread::join) of threads that do not
// end, a join that deadlocks with a mutex the joiner holds, and a thread
// that leaves a copy of another thread's id on its own stack and sleeps on
// it. It serves the diagnostics service on localhost:1338, prints what it
// made as "role value" lines (addresses in decimal) and then "ready 0", and
// stays stuck until it is killed (or its parent ends).

#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

constexpr int kBarrierCount = 3;
constexpr int kLatchCount = 3;
constexpr int kSemaphoreWaiters = 2;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void Name(const char* name) { prctl(PR_SET_NAME, name); }

int64_t Decimal(const void* address) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(address));
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// Builds every kind of stuck thread, starts the service, reports what it
// made on `out`, and stays stuck.
class StuckSyncHost {
 public:
  explicit StuckSyncHost(int out) : out_(out) {}

  [[noreturn]] void Run() {
    PthreadBarrierOneShort();
    StdBarrierOneShort();
    LatchNotCountedDown();
    GlibcSemaphoreAtZero();
    StdSemaphoreAtZero();
    AtomicWaits();
    Joins();
    JoinDeadlock();
    OwnStackCopyOfAThreadId();

    auto service = DiagnosticsService::Start({});
    if (!service.ok()) _exit(3);
    // Every thread made is in its wait before the dumps begin.
    for (pid_t tid : tids_) {
      for (int i = 0; i < 10000; ++i) {
        std::optional<ThreadStat> stat = ReadThreadStat(tid);
        if (!stat || stat->state == 'S' || stat->state == 'D') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report("ready", 0);
    SleepForever();
  }

 private:
  // A thread named `role` running `body`; returns its id.
  template <typename Body>
  pid_t Start(const std::string& role, Body body) {
    std::atomic<pid_t> tid{0};
    std::thread([&tid, role, body]() mutable {
      Name(role.c_str());
      tid = ThisThread();
      body();
    }).detach();
    while (tid == 0) std::this_thread::yield();
    tids_.push_back(tid);
    Report(role, tid);
    return tid;
  }

  void Report(const std::string& role, int64_t value) {
    std::string line = absl::StrCat(role, " ", value, "\n");
    (void)!write(out_, line.data(), line.size());
  }

  void PthreadBarrierOneShort() {
    static pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, kBarrierCount);
    Report("pthread-barrier", Decimal(&barrier));
    for (int i = 0; i < kBarrierCount - 1; ++i) {
      Start("pbarrier-waiter", [] { pthread_barrier_wait(&barrier); });
    }
  }

  void StdBarrierOneShort() {
    static std::barrier barrier(kBarrierCount);
    for (int i = 0; i < kBarrierCount - 1; ++i) {
      Start("sbarrier-waiter", [] { barrier.arrive_and_wait(); });
    }
  }

  void LatchNotCountedDown() {
    static std::latch latch(kLatchCount);
    Report("latch", Decimal(&latch));
    Start("latch-waiter", [] { latch.arrive_and_wait(); });
    Start("latch-waiter", [] { latch.wait(); });
  }

  void GlibcSemaphoreAtZero() {
    static sem_t semaphore;
    sem_init(&semaphore, 0, 0);
    Report("glibc-semaphore", Decimal(&semaphore));
    for (int i = 0; i < kSemaphoreWaiters; ++i) {
      Start("sem-waiter", [] { sem_wait(&semaphore); });
    }
  }

  void StdSemaphoreAtZero() {
    static std::counting_semaphore<8> semaphore(0);
    Report("std-semaphore", Decimal(&semaphore));
    Start("csem-waiter", [] { semaphore.acquire(); });
  }

  void AtomicWaits() {
    static std::atomic<int> number{7};
    static std::atomic<bool> flag{false};
    Report("atomic-int-address", Decimal(&number));
    Start("atomic-int", [] { number.wait(7); });
    Start("atomic-bool", [] { flag.wait(false); });
  }

  void Joins() {
    static pthread_t joined;
    static std::atomic<pid_t> joined_tid{0};
    pthread_create(
        &joined, nullptr,
        [](void*) -> void* {
          Name("pjoined");
          joined_tid = ThisThread();
          SleepForever();
        },
        nullptr);
    while (joined_tid == 0) std::this_thread::yield();
    tids_.push_back(joined_tid);
    Report("pjoined", joined_tid);
    Start("pjoiner", [] { pthread_join(joined, nullptr); });

    static std::optional<std::thread> thread;
    static std::atomic<pid_t> thread_tid{0};
    thread.emplace([] {
      Name("sjoined");
      thread_tid = ThisThread();
      SleepForever();
    });
    while (thread_tid == 0) std::this_thread::yield();
    tids_.push_back(thread_tid);
    Report("sjoined", thread_tid);
    Start("sjoiner", [] { thread->join(); });
  }

  // The joiner holds a mutex the joined thread waits for.
  void JoinDeadlock() {
    static std::mutex mutex;
    static std::optional<std::thread> locker;
    static std::atomic<pid_t> locker_tid{0};
    static std::atomic<bool> held{false};
    Start("join-dl-joiner", [] {
      std::lock_guard<std::mutex> lock(mutex);
      held = true;
      while (locker_tid == 0) std::this_thread::yield();
      locker->join();
    });
    while (!held) std::this_thread::yield();
    locker.emplace([] {
      Name("join-dl-locker");
      locker_tid = ThisThread();
      std::lock_guard<std::mutex> lock(mutex);
    });
    while (locker_tid == 0) std::this_thread::yield();
    tids_.push_back(locker_tid);
    Report("join-dl-locker", locker_tid);
  }

  // Another thread's id, copied onto this thread's stack, slept on through
  // pthread_join's own futex call shape: no join may be read from it.
  void OwnStackCopyOfAThreadId() {
    static std::atomic<pid_t> other{0};
    other = Start("id-owner", [] { SleepForever(); });
    Start("id-copy-sleeper", [] {
      volatile uint32_t copy = static_cast<uint32_t>(other.load());
      syscall(SYS_futex, const_cast<uint32_t*>(&copy), FUTEX_WAIT, copy, nullptr, nullptr, 0);
      SleepForever();
    });
  }

  int out_;
  std::vector<pid_t> tids_;
};

}  // namespace
}  // namespace qvrpc

int main() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qvrpc::StuckSyncHost(STDOUT_FILENO).Run();
}
