// A host stuck on files, pipes, connections and children: flock, POSIX and
// open-file-description locks held in the way (by this process through
// another descriptor, and by a child process), a FIFO opened with no
// writer, writes to a full pipe, a full TCP connection and a full UNIX
// socket pair whose other ends nobody reads, a connect to a full backlog,
// select and poll with and without timeouts, a child stopped by SIGSTOP,
// vfork parents whose child is stopped or asleep, readers queued behind a
// waiting writer on a rwlock that prefers writers, and a thread whose name
// holds a tab. It serves the diagnostics service on localhost:1338, keeps
// its files in /tmp/qvrpc-file-waits-PID, prints what it made as "role
// value" lines and then "ready 0", and stays stuck until it is killed (or
// its parent ends).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Builds threads that each block on a known obstacle, and prints the ids and descriptors needed to
// check a dump of them. Run calls the setup methods in turn; each puts its obstacle in place and
// hands Start a body that blocks on it. Start records the thread's id in tids_, and once the
// service is up Run waits for these threads to sleep before it prints the ready line. The threads
// are detached and their bodies capture nothing, so what they share with their method is static.
// Descriptors that keep an obstacle in place must stay open.
constexpr int kQueuedReaders = 3;
constexpr char kTabName[] = "tab\there";

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// _exit skips destructors and exit handlers, which could disturb threads that still run. The code
// tells which kind of setup step failed.
[[noreturn]] void Fail(int code) { _exit(code); }

// Until the thread (or process) `tid` sleeps in the kernel, 10 s at most.
void UntilAsleep(pid_t tid, const char* state = "SD") {
  for (int i = 0; i < 10000; ++i) {
    std::optional<ThreadStat> stat = ReadThreadStat(tid);
    // If the first read gives nothing, the stat file directly under /proc is tried, which also
    // covers other processes such as the children made below.
    if (!stat) {
      char path[64];
      snprintf(path, sizeof path, "/proc/%d/stat", tid);
      std::optional<std::string> text = ReadProcFile(path);
      stat = text ? ParseThreadStat(*text) : std::nullopt;
    }
    // S and D are the kernel's two sleep states, and T is stopped. If the state never comes, the
    // loop runs out and the caller goes on without an error.
    if (stat && strchr(state, stat->state) != nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class FileWaitsHost {
 public:
  explicit FileWaitsHost(int out) : out_(out) {}

  [[noreturn]] void Run() {
    directory_ = absl::StrCat("/tmp/qvrpc-file-waits-", getpid());
    // A directory that already exists is an error too, so the lock files and the FIFO start out
    // new.
    if (mkdir(directory_.c_str(), 0700) != 0) Fail(3);
    Report("pid", getpid());
    FlockHeldThroughAnotherDescriptor();
    PosixLockHeldByAChild();
    OfdLockHeldThroughAnotherDescriptor();
    FifoWithNoWriter();
    FullPipeNobodyReads();
    FullConnectionNobodyReads();
    FullSocketPairNobodyReads();
    ConnectToAFullBacklog();
    SelectAndPoll();
    StoppedChild();
    VforkParents();
    ReadersBehindAWaitingWriter();
    Start(
        "tab-name", [] { SleepForever(); }, kTabName);

    // Started after the children are forked, so that none of them inherits the service's
    // descriptors.
    auto service = DiagnosticsService::Start({});
    if (!service.ok()) Fail(4);
    for (pid_t tid : tids_) UntilAsleep(tid);
    // A thread seen asleep once may still be on the way to its last wait, so it gets a little
    // longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report("ready", 0);
    SleepForever();
  }

 private:
  template <typename Body>
  pid_t Start(const std::string& role, Body body, const char* name = nullptr) {
    // The thread writes to this local by reference. That holds because Start does not return
    // before the value is set, and the thread does not touch it afterwards.
    std::atomic<pid_t> tid{0};
    std::string thread_name = name != nullptr ? name : role;
    std::thread([&tid, thread_name, body]() mutable {
      // The kernel keeps 15 bytes of a name, so stopped-child-waiter shows as stopped-child-w,
      // while Report prints the whole role. The name is set before the id, so it is in place when
      // Start returns.
      prctl(PR_SET_NAME, thread_name.c_str());
      tid = ThisThread();
      body();
    }).detach();
    while (tid == 0) std::this_thread::yield();
    tids_.push_back(tid);
    Report(role, tid);
    return tid;
  }

  void Report(const std::string& role, int64_t value) {
    // Written at once and not through a buffer, so a forked child holds no copy of unsent output.
    std::string line = absl::StrCat(role, " ", value, "\n");
    (void)!write(out_, line.data(), line.size());
  }

  // Each call makes a new open file description. flock and OFD locks belong to that and not to the
  // process, so two calls for one file give descriptors that can block each other.
  int OpenFile(const std::string& name) {
    int fd = open((directory_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) Fail(5);
    return fd;
  }

  void FlockHeldThroughAnotherDescriptor() {
    const int held = OpenFile("flocked");
    static int waiting = OpenFile("flocked");
    if (flock(held, LOCK_EX) != 0) Fail(6);
    Report("flock-held-fd", held);
    Report("flock-fd", waiting);
    Start("flock-waiter", [] { flock(waiting, LOCK_EX); });
  }

  static struct flock Range(short type, off_t start, off_t length) {
    // Zeroed because OFD locks require l_pid to be 0. The last byte is start + length - 1, so 0
    // and 100 cover bytes 0 to 99.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
  }

  void PosixLockHeldByAChild() {
    static int fd = OpenFile("posix");
    int ready[2];
    if (pipe(ready) != 0) Fail(7);
    // Locks of one process never conflict with each other for POSIX locks, so another process has
    // to hold this one.
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      struct flock lock = Range(F_WRLCK, 0, 100);
      if (fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
      (void)!write(ready[1], "r", 1);
      SleepForever();
    }
    char byte;
    // The byte is sent after the child has the lock, so the waiter started below is sure to find
    // it taken.
    if (read(ready[0], &byte, 1) != 1) Fail(8);
    close(ready[0]);
    close(ready[1]);
    Report("posix-holder", child);
    Report("posix-fd", fd);
    Start("posix-waiter", [] {
      struct flock lock = Range(F_RDLCK, 0, 100);
      fcntl(fd, F_SETLKW, &lock);
    });
  }

  void OfdLockHeldThroughAnotherDescriptor() {
    const int held = OpenFile("ofd");
    static int waiting = OpenFile("ofd");
    struct flock lock = Range(F_WRLCK, 10, 20);
    if (fcntl(held, F_OFD_SETLK, &lock) != 0) Fail(9);
    Report("ofd-held-fd", held);
    Report("ofd-fd", waiting);
    Start("ofd-waiter", [] {
      // Bytes 15 to 16 lie inside the held bytes 10 to 29, so the request conflicts with that
      // lock.
      struct flock request = Range(F_WRLCK, 15, 2);
      fcntl(waiting, F_OFD_SETLKW, &request);
    });
  }

  void FifoWithNoWriter() {
    static std::string path = directory_ + "/fifo";
    if (mkfifo(path.c_str(), 0600) != 0) Fail(10);
    Start("fifo-opener", [] { open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  }

  void FullPipeNobodyReads() {
    static int ends[2];
    // Nonblocking while it is filled, so that the loop ends with an error on a full pipe instead
    // of hanging the setup. The flag is cleared afterwards, or the writer thread would fail at
    // once and not wait.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) Fail(11);
    char chunk[4096] = {};
    while (write(ends[1], chunk, sizeof chunk) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    Report("pipe-read-fd", ends[0]);
    Report("pipe-write-fd", ends[1]);
    Start("pipe-writer", [] {
      char byte = 0;
      (void)!write(ends[1], &byte, 1);
    });
  }

  void FullSocketPairNobodyReads() {
    static int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) Fail(17);
    Report("unix-write-fd", ends[0]);
    Report("unix-peer-fd", ends[1]);
    Start("unix-writer", [] {
      // 16 MiB is meant to exceed what the socket buffers take, so send copies a part and then
      // sleeps. Being static keeps it off the thread's stack.
      static char buffer[16 << 20];
      (void)!send(ends[0], buffer, sizeof buffer, 0);
    });
  }

  // Binds to port 0, so the kernel picks a free port, and getsockname writes the chosen one back
  // into address for the caller to connect to.
  static int Listener(int backlog, sockaddr_in& address) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail(12);
    }
    return listener;
  }

  void FullConnectionNobodyReads() {
    sockaddr_in address;
    const int listener = Listener(1, address);
    static int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept afterwards.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail(13);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) Fail(14);
    close(listener);
    Report("tcp-write-fd", client);
    Report("tcp-peer-fd", accepted);
    Start("tcp-writer", [] {
      static char buffer[64 << 20];
      (void)!send(client, buffer, sizeof buffer, 0);
    });
  }

  void ConnectToAFullBacklog() {
    static sockaddr_in address;
    const int listener = Listener(0, address);
    // With a backlog of 0 the accept queue takes one connection; later SYNs
    // are dropped, and a connect waits for an answer that does not come.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This connection is never accepted and so keeps the only place in the queue. Closing it or
    // the listener would change what the connector meets.
    if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail(16);
    (void)listener;
    static int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Report("connect-port", ntohs(address.sin_port));
    Report("connect-fd", fd);
    Start("connector", [] { connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address); });
  }

  void SelectAndPoll() {
    // Both ends stay open and nothing is written. Closing the write end would wake the waiting
    // threads with a hangup.
    static int never[2];
    if (pipe2(never, O_CLOEXEC) != 0) Fail(15);
    Start("selector", [] {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(never[0], &readable);
      // 3600 s and 500,000 microseconds make 3600.5 s; the extra half second lets a dump taken
      // soon after still show a full hour.
      timeval timeout{3600, 500'000};
      select(never[0] + 1, &readable, nullptr, nullptr, &timeout);
    });
    Start("poller", [] {
      pollfd entry{never[0], POLLIN, 0};
      poll(&entry, 1, 90'000);
    });
    Start("ppoller", [] {
      pollfd entry{never[0], POLLIN, 0};
      ppoll(&entry, 1, nullptr, nullptr);
    });
  }

  void StoppedChild() {
    static std::atomic<pid_t> child{0};
    Start("stopped-child-waiter", [] {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sleep", "sleep", "1000", nullptr);
        _exit(127);
      }
      child = pid;
      int status;
      // Without WUNTRACED a stopped child does not end this wait, so the thread stays here after
      // the SIGSTOP.
      waitpid(pid, &status, 0);
    });
    while (child == 0) std::this_thread::yield();
    // A stop sent right after the fork could catch the child before it has become sleep.
    UntilAsleep(child);
    kill(child, SIGSTOP);
    UntilAsleep(child, "T");
    Report("stopped-child", child);
  }

  void VforkParents() {
    static std::atomic<pid_t> stopped{0};
    static std::atomic<pid_t> asleep{0};
    Start("vfork-stopped", [] {
      // The parent thread is suspended until its child starts a program or exits, and neither
      // child gets that far. As memory is shared, the ids the children store are seen by the host,
      // which would not be so after fork.
      if (vfork() == 0) {
        // Only system calls here: the child runs on its parent's memory.
        syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        const auto self = static_cast<pid_t>(syscall(SYS_getpid));
        stopped = self;
        syscall(SYS_kill, self, SIGSTOP);
        syscall(SYS_exit, 0);
      }
    });
    Start("vfork-asleep", [] {
      if (vfork() == 0) {
        syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        asleep = static_cast<pid_t>(syscall(SYS_getpid));
        for (;;) syscall(SYS_pause);
      }
    });
    while (stopped == 0 || asleep == 0) std::this_thread::yield();
    UntilAsleep(stopped, "T");
    UntilAsleep(asleep);
    Report("vfork-stopped-child", stopped);
    Report("vfork-asleep-child", asleep);
  }

  void ReadersBehindAWaitingWriter() {
    static pthread_rwlock_t rwlock;
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // With glibc's default kind, new readers would join the reader that holds the lock even while
    // a writer waits, and none would queue.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rwlock, &attributes);
    static std::atomic<bool> held{false};
    Start("rwq-holder", [] {
      pthread_rwlock_rdlock(&rwlock);
      held = true;
      SleepForever();
    });
    while (!held) std::this_thread::yield();
    // The writer must be waiting before the readers come, or they would get the lock beside the
    // holder.
    UntilAsleep(Start("rwq-writer", [] { pthread_rwlock_wrlock(&rwlock); }));
    for (int i = 0; i < kQueuedReaders; ++i) {
      Start("rwq-reader", [] { pthread_rwlock_rdlock(&rwlock); });
    }
  }

  int out_;
  std::string directory_;
  std::vector<pid_t> tids_;
};

}  // namespace
}  // namespace qvrpc

int main() {
  // A fork does not pass this setting on, which is why each child sets it again for itself.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  qvrpc::FileWaitsHost(STDOUT_FILENO).Run();
}
