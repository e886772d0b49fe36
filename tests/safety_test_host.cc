// A host that does what real hosts do to the diagnostics service: forks
// without exec while it runs, or serves from inside a user namespace or a
// seccomp profile. Prints what it found; exits 0 if all held.
//
//   safety_test_host SCENARIO CLI_PATH
//   safety_test_host serve [--admit UID] [--seccomp] [--spinner] [--release-after MS]
//
// child-stops     a child calls Stop() on its copy of the service and exits
// child-exits     a child exits with the service in a static
// child-outlives  a child outlives the parent's service; the port is free for a new one
// dump-fork       children forked while another thread dumps, each dumping once
// child-starts    a child tries to start a service of its own
// worker-starts   a worker forked before any service runs starts one and serves
// serve           serves on localhost:1338, prints "ready", stops when standard
//                 input closes; --seccomp refuses netlink sockets and perf events
//                 first, as a container's profile does; --spinner runs a thread
//                 that spins in user code; --release-after sets the symbol
//                 session's idle release. Each line "counters" on standard
//                 input is answered with one line: "builds N releases N".

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"

extern char** environ;

namespace {

std::unique_ptr<qvrpc::DiagnosticsService> g_service;
const char* g_cli = nullptr;

bool Fail(const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  return false;
}

std::unique_ptr<qvrpc::DiagnosticsService> StartOn(const std::string& address) {
  qvrpc::DiagnosticsServiceOptions options;
  options.listen_address = address;
  auto service = qvrpc::DiagnosticsService::Start(std::move(options));
  if (!service.ok()) {
    std::printf("Start(%s): %s\n", address.c_str(), service.status().ToString().c_str());
    return nullptr;
  }
  return std::move(*service);
}

// The exit status of `pid`, or -1 (after killing it) if it has not ended
// within the time given.
int WaitFor(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Whether the real client gets the logging configuration on port 1338.
bool ClientIsServed() {
  const char* argv[] = {g_cli, "get_logging_config", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, g_cli, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 && WaitFor(pid) == 0;
}

bool ChildStops() {
  g_service = StartOn("localhost:1338");
  if (g_service == nullptr) return false;
  pid_t child = fork();
  if (child == 0) {
    g_service->Stop();
    g_service.reset();
    _exit(0);
  }
  int status = WaitFor(child);
  if (status != 0) return Fail("the child's Stop ended with " + std::to_string(status));
  if (!ClientIsServed()) return Fail("the parent no longer serves after the child's Stop");
  return true;
}

bool ChildExits() {
  g_service = StartOn("localhost:1338");
  if (g_service == nullptr) return false;
  pid_t child = fork();
  if (child == 0) std::exit(0);  // Destroys g_service in the child.
  int status = WaitFor(child);
  if (status != 0) return Fail("the child's exit ended with " + std::to_string(status));
  if (!ClientIsServed()) return Fail("the parent no longer serves after the child's exit");
  return true;
}

bool ChildOutlives() {
  g_service = StartOn("localhost:1338");
  if (g_service == nullptr) return false;
  pid_t child = fork();
  if (child == 0) {
    sleep(60);
    _exit(0);
  }
  g_service->Stop();
  g_service.reset();
  // A new host must be able to take the port while the child lives on.
  g_service = StartOn("localhost:1338");
  bool ok = g_service != nullptr && ClientIsServed();
  bool child_alive = kill(child, 0) == 0;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (!child_alive) return Fail("the child did not live on");
  if (!ok) return Fail("port 1338 is not free for a new service while the child lives");
  return true;
}

bool DumpFork() {
  g_service = StartOn("localhost:1338");
  if (g_service == nullptr) return false;
  std::atomic<bool> stop{false};
  std::thread dumper([&] {
    while (!stop) qvrpc::CaptureThreadDump({});
  });
  constexpr int kChildren = 40;
  int served = 0;
  for (int i = 0; i < kChildren; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    pid_t child = fork();
    if (child == 0) {
      std::string dump = qvrpc::CaptureThreadDump({});
      std::string header = "Threads of process " + std::to_string(getpid()) + ": 1 (";
      _exit(dump.rfind(header, 0) == 0 && dump.find("Sampled 0 of 0 threads") != dump.npos ? 0 : 3);
    }
    int status = WaitFor(child);
    if (status == 0) {
      ++served;
    } else {
      std::printf("child %d ended with %d\n", i, status);
    }
  }
  stop = true;
  dumper.join();
  std::printf("%d of %d children dumped their own thread\n", served, kChildren);
  if (served != kChildren) return Fail("a child could not dump");
  if (!ClientIsServed()) return Fail("the parent no longer serves");
  return true;
}

// gRPC cannot serve again in a child of a process where it serves: Start
// says so at once instead of serving nothing.
bool ChildOfServiceCannotStart() {
  g_service = StartOn("localhost:1338");
  if (g_service == nullptr) return false;
  pid_t child = fork();
  if (child == 0) {
    g_service.reset();
    qvrpc::DiagnosticsServiceOptions options;
    options.listen_address = "127.0.0.1:0";
    auto own = qvrpc::DiagnosticsService::Start(std::move(options));
    if (own.ok()) _exit(4);
    std::printf("child's Start: %s\n", own.status().ToString().c_str());
    _exit(absl::IsFailedPrecondition(own.status()) ? 0 : 5);
  }
  int status = WaitFor(child);
  if (status != 0) return Fail("the child's Start ended with " + std::to_string(status));
  if (!ClientIsServed()) return Fail("the parent no longer serves");
  return true;
}

// A pre-fork server: the parent forks its workers before any service runs,
// and a worker serves.
bool WorkerStarts() {
  pid_t child = fork();
  if (child == 0) {
    auto own = StartOn("localhost:1338");
    if (own == nullptr) _exit(4);
    sleep(60);
    _exit(0);
  }
  // The worker serves the real client until it is stopped.
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    served = ClientIsServed();
  }
  kill(child, SIGTERM);
  int status = WaitFor(child);
  if (!served) return Fail("the worker's service does not serve");
  if (status != 128 + SIGTERM) return Fail("the worker ended with " + std::to_string(status));
  return true;
}

}  // namespace

// Refuses what a container runtime's default profile refuses of what the
// service uses: netlink sockets (socket diagnostics) and perf_event_open.
bool RefuseNetlinkAndPerfEvents() {
  constexpr unsigned kErrno = SECCOMP_RET_ERRNO | EPERM;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_perf_event_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kErrno),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kErrno),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

__attribute__((noinline)) void SpinInUserCode(const std::atomic<bool>& stop) {
  volatile uint64_t sum = 0;
  while (!stop.load(std::memory_order_relaxed)) sum = sum + 1;
}

int Serve(int argc, char** argv) {
  qvrpc::DiagnosticsServiceOptions options;
  bool spinner = false;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--admit" && i + 1 < argc) {
      options.admitted_uids.push_back(static_cast<uid_t>(std::atoi(argv[++i])));
    } else if (argument == "--seccomp") {
      if (!RefuseNetlinkAndPerfEvents()) {
        Fail("cannot install the seccomp filter");
        return 1;
      }
    } else if (argument == "--spinner") {
      spinner = true;
    } else if (argument == "--release-after" && i + 1 < argc) {
      options.symbol_session_idle_release = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "safety_test_host: unknown argument %s\n", argument.c_str());
      return 2;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> named{false};
  std::thread spinning;
  if (spinner) {
    spinning = std::thread([&stop, &named] {
      pthread_setname_np(pthread_self(), "spinner");
      named = true;
      SpinInUserCode(stop);
    });
    while (!named) std::this_thread::yield();
  }
  auto service = qvrpc::DiagnosticsService::Start(std::move(options));
  if (!service.ok()) {
    std::printf("Start: %s\n", service.status().ToString().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  char byte;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (byte != '\n') {
      line += byte;
      continue;
    }
    if (line == "counters") {
      qvrpc::ThreadDumpCounters counters = qvrpc::GetThreadDumpCounters();
      std::printf("builds %lld releases %lld\n", static_cast<long long>(counters.session_builds),
                  static_cast<long long>(counters.session_releases));
      std::fflush(stdout);
    }
    line.clear();
  }
  (*service)->Stop();
  stop = true;
  if (spinning.joinable()) spinning.join();
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "serve") return Serve(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: safety_test_host SCENARIO CLI_PATH\n");
    return 2;
  }
  g_cli = argv[2];
  std::string scenario = argv[1];
  bool ok = scenario == "child-stops"      ? ChildStops()
            : scenario == "child-exits"    ? ChildExits()
            : scenario == "child-outlives" ? ChildOutlives()
            : scenario == "dump-fork"      ? DumpFork()
            : scenario == "child-starts"   ? ChildOfServiceCannotStart()
            : scenario == "worker-starts"  ? WorkerStarts()
                                           : Fail("no scenario " + scenario);
  std::fflush(stdout);
  if (g_service != nullptr && !ClientIsServed()) ok = Fail("the service does not serve at the end");
  g_service.reset();
  return ok ? 0 : 1;
}
