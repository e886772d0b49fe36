// A small host: three named worker threads and the diagnostics service on
// localhost:1338, until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

int main() {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto service = qvrpc::DiagnosticsService::Start(qvrpc::DiagnosticsServiceOptions());
  if (!service.ok()) {
    std::fprintf(stderr, "example_host: %s\n", std::string(service.status().message()).c_str());
    return 1;
  }
  std::fprintf(stderr, "example_host: diagnostics service on port %d\n", (*service)->port());

  std::atomic<bool> stopping{false};
  std::vector<std::thread> workers;
  for (int i = 1; i <= 3; ++i) {
    workers.emplace_back([i, &stopping] {
      pthread_setname_np(pthread_self(), ("worker-" + std::to_string(i)).c_str());
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  }

  int signal = 0;
  sigwait(&stop, &signal);
  stopping = true;
  for (std::thread& worker : workers) worker.join();
  (*service)->Stop();
  return 0;
}
