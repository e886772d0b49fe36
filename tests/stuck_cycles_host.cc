// A host stuck in cycles that pass through more than plain mutexes, for the
// tests: two PI mutexes locked in opposite orders (the kernel refuses the
// second locker with EDEADLK and glibc parks it for ever, with a copy of a
// locked mutex and thread ids left on its stack), and a PI mutex locked
// twice by its own holder. It serves the diagnostics service on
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

class StuckCyclesHost {
 public:
  explicit StuckCyclesHost(int out) : out_(out) {}

  [[noreturn]] void Run() {
    PiMutexesInOppositeOrders();
    PiMutexLockedTwiceByItsHolder();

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

  int out_;
  std::vector<pid_t> tids_;
};

}  // namespace
}  // namespace qvrpc

int main() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qvrpc::StuckCyclesHost(STDOUT_FILENO).Run();
}
