// A host stuck the ways production processes get stuck, for the tests and
// the thread-dump benchmark: deadlocks of two and three threads, a convoy
// behind a sleeping holder, a recursive mutex held twice by a thread blocked
// in read, a write-locked rwlock with readers queued, a mutex whose holder
// ended, a PI mutex, a pool of identical threads, a read on a loopback TCP
// connection, a wait for a child, a long sleep, and a thread whose name tries
// to forge a line. It serves the diagnostics service on localhost:1338,
// prints what it made as "role value" lines and then "ready 0", and stays
// stuck until it is killed (or its parent ends).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {
namespace {

constexpr int kPool = 200;
constexpr int kConvoy = 5;
constexpr int kReaders = 3;
// A name that tries to end its header line and forge another.
constexpr char kForgingName[] = "q\"x\nThread 9";

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void Name(const char* name) { prctl(PR_SET_NAME, name); }

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// Builds every kind of stuck thread, starts the service, reports what it
// made on `out`, and stays stuck.
class StuckHost {
 public:
  StuckHost(int out, DiagnosticsServiceOptions options) : options_(std::move(options)), out_(out) {}

  [[noreturn]] void Run() {
    TwoThreadDeadlock();
    ThreeThreadDeadlock();
    ConvoyBehindASleeper();
    RecursiveMutexHeldTwiceByAReader();
    WriteLockedRwlockWithReaders();
    MutexWhoseHolderEnded();
    PriorityInheritanceMutex();
    Pool();
    ReadOnALoopbackConnection();
    WaitForAChild();
    LongSleep();
    Start(
        "forging", [] { SleepForever(); }, kForgingName);

    auto service = DiagnosticsService::Start(options_);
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
  // A thread named `name` (`role` when none is given) running `body`.
  template <typename Body>
  void Start(const std::string& role, Body body, const char* name = nullptr) {
    std::atomic<pid_t> tid{0};
    std::string thread_name = name != nullptr ? name : role;
    std::thread([&tid, thread_name, body]() mutable {
      Name(thread_name.c_str());
      tid = ThisThread();
      body();
    }).detach();
    while (tid == 0) std::this_thread::yield();
    tids_.push_back(tid);
    Report(role, tid);
  }

  void Report(const std::string& role, int64_t value) {
    std::string line = absl::StrCat(role, " ", value, "\n");
    (void)!write(out_, line.data(), line.size());
  }

  void TwoThreadDeadlock() {
    static std::mutex a, b;
    static std::barrier both(2);
    Start("dl2-a", [] {
      std::lock_guard<std::mutex> first(a);
      both.arrive_and_wait();
      std::lock_guard<std::mutex> second(b);
    });
    Start("dl2-b", [] {
      std::lock_guard<std::mutex> first(b);
      both.arrive_and_wait();
      std::lock_guard<std::mutex> second(a);
    });
  }

  void ThreeThreadDeadlock() {
    static std::mutex locks[3];
    static std::barrier all(3);
    for (int i = 0; i < 3; ++i) {
      Start(absl::StrCat("dl3-", i), [i] {
        std::lock_guard<std::mutex> first(locks[i]);
        all.arrive_and_wait();
        std::lock_guard<std::mutex> second(locks[(i + 1) % 3]);
      });
    }
  }

  void ConvoyBehindASleeper() {
    static std::mutex mutex;
    static std::atomic<bool> held{false};
    Start("convoy-owner", [] {
      std::lock_guard<std::mutex> lock(mutex);
      held = true;
      std::this_thread::sleep_for(std::chrono::hours(1));
    });
    while (!held) std::this_thread::yield();
    for (int i = 0; i < kConvoy; ++i) {
      Start("convoy-waiter", [] { std::lock_guard<std::mutex> lock(mutex); });
    }
  }

  void RecursiveMutexHeldTwiceByAReader() {
    static std::recursive_mutex mutex;
    static int never[2];
    if (pipe(never) != 0) _exit(4);
    static std::atomic<bool> held{false};
    Start("rec-owner", [] {
      std::lock_guard<std::recursive_mutex> outer(mutex);
      std::lock_guard<std::recursive_mutex> inner(mutex);
      held = true;
      char byte;
      (void)!read(never[0], &byte, 1);
    });
    while (!held) std::this_thread::yield();
    Start("rec-waiter", [] { std::lock_guard<std::recursive_mutex> lock(mutex); });
  }

  void WriteLockedRwlockWithReaders() {
    static std::shared_mutex rwlock;
    static std::atomic<bool> held{false};
    Start("rw-writer", [] {
      std::unique_lock<std::shared_mutex> lock(rwlock);
      held = true;
      SleepForever();
    });
    while (!held) std::this_thread::yield();
    for (int i = 0; i < kReaders; ++i) {
      Start("rw-reader", [] { std::shared_lock<std::shared_mutex> lock(rwlock); });
    }
  }

  void MutexWhoseHolderEnded() {
    static std::mutex mutex;
    pid_t holder = 0;
    std::thread([&holder] {
      holder = ThisThread();
      mutex.lock();  // Never unlocked: the thread ends holding it.
    }).join();
    Report("ended-holder", holder);
    Start("orphan-waiter", [] { std::lock_guard<std::mutex> lock(mutex); });
  }

  void PriorityInheritanceMutex() {
    static pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex, &attributes);
    static std::atomic<bool> held{false};
    Start("pi-owner", [] {
      pthread_mutex_lock(&mutex);
      held = true;
      SleepForever();
    });
    while (!held) std::this_thread::yield();
    Start("pi-waiter", [] { pthread_mutex_lock(&mutex); });
  }

  void Pool() {
    static std::mutex mutex;
    static std::condition_variable work;
    for (int i = 0; i < kPool; ++i) {
      Start("pool", [] {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [] { return false; });
      });
    }
  }

  void ReadOnALoopbackConnection() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      _exit(5);
    }
    static int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(6);
    int accepted = accept(listener, nullptr, nullptr);
    sockaddr_in local{};
    length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    Report("socket-local-port", ntohs(local.sin_port));
    Report("socket-remote-port", ntohs(address.sin_port));
    Report("socket-fd", client);
    (void)accepted;  // Kept open, silent: the reader waits for ever.
    Start("socket-reader", [] {
      char byte;
      (void)!recv(client, &byte, 1, 0);
    });
  }

  void WaitForAChild() {
    static std::atomic<pid_t> child{0};
    Start("child-waiter", [] {
      pid_t pid = fork();
      if (pid == 0) {
        // Ends with the thread that made it, so with the host.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sleep", "sleep", "1000", nullptr);
        _exit(127);
      }
      child = pid;
      int status;
      waitpid(pid, &status, 0);
    });
    while (child == 0) std::this_thread::yield();
    Report("child", child);
  }

  void LongSleep() {
    static std::atomic<int64_t> started{0};
    Start("long-sleeper", [] {
      started = MonotonicNs();
      std::this_thread::sleep_for(std::chrono::hours(1));
    });
    while (started == 0) std::this_thread::yield();
    Report("slept-since", started);
  }

  const DiagnosticsServiceOptions options_;
  int out_;
  std::vector<pid_t> tids_;
};

}  // namespace
}  // namespace qvrpc

// An argument, if given, is the symbol session's release time in ms (the
// benchmark's cold dumps).
int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qvrpc::DiagnosticsServiceOptions options;
  if (argc > 1) options.symbol_session_idle_release = std::chrono::milliseconds(std::atoi(argv[1]));
  qvrpc::StuckHost(STDOUT_FILENO, options).Run();
}
