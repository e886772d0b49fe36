// A host for the thread-dump benchmark: N threads, all but two waiting on
// condition variables as a thread pool's idle workers do, two running, and
// the diagnostics service on localhost:1338. Runs until SIGTERM, then prints
// how many sampling signals the dumps sent, what the symbol session keeps
// across its release and how many module files it read. Usage: bench_thread_dump_host
// [threads] [symbol session release ms]; the second, short, makes every
// dump after a pause a cold one.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"

namespace {

constexpr int kRunning = 2;

std::mutex g_mu;
std::condition_variable g_work;
std::atomic<bool> g_stop{false};

__attribute__((noinline)) void IdleWorker() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_work.wait(lock, [] { return g_stop.load(); });
}

__attribute__((noinline)) void BusyWorker() {
  volatile unsigned long counter = 0;
  while (!g_stop) {
    for (int i = 0; i < 1'000'000; ++i) counter = counter + 1;
    std::this_thread::yield();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1000;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qvrpc::DiagnosticsServiceOptions options;
  if (argc > 2) options.symbol_session_idle_release = std::chrono::milliseconds(std::atoi(argv[2]));
  auto service = qvrpc::DiagnosticsService::Start(options);
  if (!service.ok()) {
    fprintf(stderr, "%s\n", std::string(service.status().message()).c_str());
    return 1;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back(i < kRunning ? BusyWorker : IdleWorker);
    pthread_setname_np(workers.back().native_handle(), i < kRunning ? "busy" : "pool");
  }
  printf("ready\n");
  fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
  }
  g_work.notify_all();
  for (std::thread& worker : workers) worker.join();
  const qvrpc::ThreadDumpCounters counters = qvrpc::GetThreadDumpCounters();
  printf("signals sent %lld\nkept symbol bytes %lld\nmodule files read %lld\n",
         static_cast<long long>(counters.signals_sent),
         static_cast<long long>(counters.kept_symbol_bytes),
         static_cast<long long>(counters.module_files_read));
  (*service)->Stop();
  return 0;
}
