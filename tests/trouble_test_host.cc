// A host put in trouble on command: the diagnostics service on
// localhost:1338, idle worker threads, and, on its standard input, "fill K"
// (open descriptors until K are free under its soft limit), "release" (close
// them), "ping" and "quit"; each answered with one line on standard output.
// "--cgroup DIR" moves it into a control group before anything else, so
// that all of its memory is charged there; "--nofile N" lowers its soft
// open-file limit; "--threads N" sets the number of workers.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace {

std::mutex g_mu;
std::condition_variable g_done;
bool g_stop = false;

__attribute__((noinline)) void IdleWorker() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_done.wait(lock, [] { return g_stop; });
}

long FreeDescriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  long open = 0;
  for (long fd = 0; fd < static_cast<long>(limit.rlim_cur); ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) >= 0) ++open;
  }
  return static_cast<long>(limit.rlim_cur) - open;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--cgroup") {
      std::ofstream procs(std::string(argv[i + 1]) + "/cgroup.procs");
      procs << getpid() << std::endl;
      if (!procs) {
        std::printf("cannot join %s\n", argv[i + 1]);
        return 1;
      }
    } else if (flag == "--nofile") {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::strtoul(argv[i + 1], nullptr, 10);
      setrlimit(RLIMIT_NOFILE, &limit);
    } else if (flag == "--threads") {
      threads = std::atoi(argv[i + 1]);
    }
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([] {
      pthread_setname_np(pthread_self(), "idle-worker");
      IdleWorker();
    });
  }
  auto service = qvrpc::DiagnosticsService::Start({});
  if (!service.ok()) {
    std::printf("Start: %s\n", service.status().ToString().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<int> filler;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command.rfind("fill ", 0) == 0) {
      const long wanted = std::atol(command.c_str() + 5);
      while (FreeDescriptors() > wanted) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        filler.push_back(fd);
      }
      std::printf("free %ld\n", FreeDescriptors());
    } else if (command == "release") {
      for (int fd : filler) close(fd);
      filler.clear();
      std::printf("released\n");
    } else if (command == "ping") {
      std::printf("pong\n");
    } else if (command == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  (*service)->Stop();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
  }
  g_done.notify_all();
  for (std::thread& worker : workers) worker.join();
  return 0;
}
