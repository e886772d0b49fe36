// A host that forks without exec while its diagnostics service runs, in one
// of the ways real hosts do, and checks what the parent and the child are
// left with. Prints what it found and exits 0 if all held.
//
//   fork_test_host SCENARIO CLI_PATH
//
// child-stops     a child calls Stop() on its copy of the service and exits
// child-exits     a child exits with the service in a static
// child-outlives  a child outlives the parent's service; the port is free for a new one
// dump-fork       children forked while another thread dumps, each dumping once
// child-starts    a child tries to start a service of its own
// worker-starts   a worker forked before any service runs starts one and serves

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump.h"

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
      std::string header = "Threads of process " + std::to_string(getpid()) + ": 1\n";
      _exit(dump.rfind(header, 0) == 0 && dump.find("Sampled 0 of 0 threads") != dump.npos ? 0 : 3);
    }
    if (WaitFor(child) == 0) ++served;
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

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fork_test_host SCENARIO CLI_PATH\n");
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
