// qvrpc_demo_host: a small long-running process with named worker threads
// that handle simulated HTTP requests, logging each one at debug level while
// HTTP request logging is on. It serves the diagnostics service on
// localhost:1338 through the library, and stops on SIGINT or SIGTERM, or
// after the number of seconds given as its only argument.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace {

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

std::atomic<int> g_http_request_logging_level{v1alpha1::LOG_LEVEL_WARN};
std::atomic<bool> g_stopping{false};
std::mutex g_log_mu;

void Log(const char* level, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "%s %s %s\n", stamp, level, message.c_str());
}

__attribute__((noinline)) void HandleRequest(int worker, std::mt19937& random) {
  static const char* kPaths[] = {"/items", "/items/42", "/orders", "/health"};
  const char* path = kPaths[random() % 4];
  int millis = 5 + static_cast<int>(random() % 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  if (g_http_request_logging_level.load() <= v1alpha1::LOG_LEVEL_DEBUG) {
    Log("DEBUG", "http-worker-" + std::to_string(worker) + ": GET " + path + " 200 " +
                     std::to_string(millis) + "ms");
  }
}

__attribute__((noinline)) void ServeHttpRequests(int worker) {
  pthread_setname_np(pthread_self(), ("http-worker-" + std::to_string(worker)).c_str());
  std::mt19937 random(worker);
  while (!g_stopping.load()) {
    HandleRequest(worker, random);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
  }
}

__attribute__((noinline)) void CollectMetrics() {
  pthread_setname_np(pthread_self(), "metrics");
  while (!g_stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;

  // Stop signals are taken by sigwait below; the threads started from here
  // on inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qvrpc::DiagnosticsServiceOptions options;
  options.apply_http_request_logging_level = [](v1alpha1::LogLevel level) {
    g_http_request_logging_level.store(level);
    Log("INFO", std::string("http request logging level set to ") + v1alpha1::LogLevel_Name(level));
    return level;
  };
  auto service = qvrpc::DiagnosticsService::Start(std::move(options));
  if (!service.ok()) {
    Log("ERROR", std::string(service.status().message()));
    return 1;
  }
  Log("INFO", "diagnostics service on localhost:" + std::to_string((*service)->port()));

  std::vector<std::thread> threads;
  for (int worker = 1; worker <= 3; ++worker) threads.emplace_back(ServeHttpRequests, worker);
  threads.emplace_back(CollectMetrics);

  // A signal (the sampling fallback, where perf events are not available)
  // may end this wait early: wait again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (seconds > 0 && left.count() <= 0) break;
    timespec limit{left.count() / 1000, left.count() % 1000 * 1'000'000};
    int received = seconds > 0 ? sigtimedwait(&stop_signals, nullptr, &limit)
                               : sigwaitinfo(&stop_signals, nullptr);
    if (received > 0 || (received < 0 && errno == EAGAIN)) break;
  }
  Log("INFO", "stopping");
  g_stopping.store(true);
  for (std::thread& thread : threads) thread.join();
  (*service)->Stop();
  return 0;
}
