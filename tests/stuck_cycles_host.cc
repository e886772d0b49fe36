// A host stuck in cycles that pass through more than plain mutexes, for the
// tests: two PI mutexes locked in opposite orders (the kernel refuses the
// second locker with EDEADLK and glibc parks it for ever, with a copy of a
// locked mutex and thread ids left on its stack); a PI mutex locked twice by
// its own holder; two function-local statics whose initialisers each wait
// for the other's; a static whose initialiser waits for a mutex whose holder
// waits for the static; std::call_once the same way; and pthread_once
// waiters behind an initialiser that sleeps. It serves the diagnostics service on
// localhost:1338, prints what it made as "role value" lines and then
// "ready 0", and stays stuck until it is killed (or its parent ends).

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

void InitPiMutex(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// Until thread `tid` sleeps in the kernel.
void AwaitSleeping(pid_t tid) {
  for (int i = 0; i < 10000; ++i) {
    std::optional<ThreadStat> stat = ReadThreadStat(tid);
    if (!stat || stat->state == 'S' || stat->state == 'D') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Each step of the initialisation cycles, so that every thread is where the
// test says before the next one moves.
std::atomic<int> init_step{0};

void AwaitStep(int step) {
  while (init_step < step) std::this_thread::yield();
}

int InitialiseB();

// Function-local statics whose initialisers each need the other's.
__attribute__((noinline)) int StaticA() {
  static int a = [] {
    init_step = 1;
    AwaitStep(2);
    return InitialiseB() + 1;
  }();
  return a;
}

__attribute__((noinline)) int StaticB() {
  static int b = [] {
    init_step = 2;
    AwaitStep(3);
    return StaticA() + 1;
  }();
  return b;
}

int InitialiseB() {
  init_step = 3;
  return StaticB();
}

std::mutex static_mutex;
std::atomic<bool> static_mutex_held{false};

// A static whose initialiser waits for `static_mutex`.
__attribute__((noinline)) int StaticC() {
  static int c = [] {
    while (!static_mutex_held) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(static_mutex);
    return 3;
  }();
  return c;
}

std::mutex once_mutex;
std::atomic<bool> once_mutex_held{false};
std::once_flag once_flag;

__attribute__((noinline)) void CallOnce() {
  std::call_once(once_flag, [] {
    while (!once_mutex_held) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(once_mutex);
  });
}

pthread_once_t sleeping_once = PTHREAD_ONCE_INIT;

class StuckCyclesHost {
 public:
  explicit StuckCyclesHost(int out) : out_(out) {}

  [[noreturn]] void Run() {
    PiMutexesInOppositeOrders();
    PiMutexLockedTwiceByItsHolder();
    StaticsWaitingForEachOther();
    StaticWaitingForAMutexItsHolderWants();
    CallOnceWaitingForAMutexItsHolderWants();
    OnceWhoseInitialiserSleeps();

    auto service = DiagnosticsService::Start({});
    if (!service.ok()) _exit(3);
    for (pid_t tid : tids_) AwaitSleeping(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report("ready", 0);
    SleepForever();
  }

 private:
  template <typename Body>
  pid_t Start(const std::string& role, Body body) {
    std::atomic<pid_t> tid{0};
    std::thread([&tid, role, body]() mutable {
      prctl(PR_SET_NAME, role.c_str());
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

  // pi-a holds `first` and waits in the kernel for `second`, held by pi-b;
  // then pi-b asks for `first`, which the kernel refuses.
  void PiMutexesInOppositeOrders() {
    static pthread_mutex_t first, second;
    InitPiMutex(first);
    InitPiMutex(second);
    static std::atomic<int> step{0};
    static std::atomic<pid_t> a_tid{0};
    const pid_t a = Start("pi-a", [] {
      pthread_mutex_lock(&first);
      step = 1;
      while (step != 2) std::this_thread::yield();
      pthread_mutex_lock(&second);
    });
    a_tid = a;
    Start("pi-b", [] {
      pthread_mutex_lock(&second);
      while (step != 1) std::this_thread::yield();
      step = 2;
      AwaitSleeping(a_tid);
      // What a careless reader could take for a lock held by pi-a: a copy
      // of `first` as it is now, and pi-a's id, beside the lock's frames.
      alignas(8) unsigned char decoys[3 * sizeof(pthread_mutex_t)];
      for (size_t i = 0; i < 3; ++i) {
        memcpy(decoys + i * sizeof(pthread_mutex_t), &first, sizeof(pthread_mutex_t));
      }
      const pid_t ids[4] = {a_tid, a_tid, a_tid, a_tid};
      asm volatile("" : : "r"(decoys), "r"(ids) : "memory");
      pthread_mutex_lock(&first);
      asm volatile("" : : "r"(decoys), "r"(ids) : "memory");
    });
    Report("pi-refused", static_cast<int64_t>(reinterpret_cast<uintptr_t>(&first)));
    Report("pi-waited", static_cast<int64_t>(reinterpret_cast<uintptr_t>(&second)));
  }

  // A normal PI mutex locked again by its holder: the kernel refuses it
  // with EDEADLK too, but no other thread is part of it.
  void PiMutexLockedTwiceByItsHolder() {
    static pthread_mutex_t mutex;
    InitPiMutex(mutex);
    Start("pi-self", [] {
      pthread_mutex_lock(&mutex);
      pthread_mutex_lock(&mutex);
    });
  }

  void StaticsWaitingForEachOther() {
    Start("static-a", [] { StaticA(); });
    AwaitStep(1);
    Start("static-b", [] { StaticB(); });
    AwaitStep(3);
  }

  void StaticWaitingForAMutexItsHolderWants() {
    Start("static-c", [] { StaticC(); });
    Start("static-c-user", [] {
      std::lock_guard<std::mutex> lock(static_mutex);
      static_mutex_held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      StaticC();
    });
    Report("static-mutex", Address(&static_mutex));
  }

  void CallOnceWaitingForAMutexItsHolderWants() {
    Start("once-runner", [] { CallOnce(); });
    Start("once-user", [] {
      std::lock_guard<std::mutex> lock(once_mutex);
      once_mutex_held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      CallOnce();
    });
    Report("once-mutex", Address(&once_mutex));
  }

  void OnceWhoseInitialiserSleeps() {
    static std::atomic<bool> running{false};
    Start("once-sleeper", [] {
      pthread_once(&sleeping_once, [] {
        running = true;
        SleepForever();
      });
    });
    while (!running) std::this_thread::yield();
    for (int i = 0; i < 2; ++i) {
      Start("once-waiter", [] { pthread_once(&sleeping_once, [] {}); });
    }
    Report("sleeping-once", Address(&sleeping_once));
  }

  template <typename T>
  static int64_t Address(T* object) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(object));
  }

  int out_;
  std::vector<pid_t> tids_;
};

}  // namespace
}  // namespace qvrpc

int main() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qvrpc::StuckCyclesHost(STDOUT_FILENO).Run();
}
