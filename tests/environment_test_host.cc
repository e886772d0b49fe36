// A host process for the environment listing's tests. It serves the
// diagnostics service on localhost:1338 with the listing options its arguments
// give, prints "ready" when it serves, and stops when its standard input closes.
//
//   environment_test_host [--names-only | --refused] [--show NAME]... [--hide NAME]...
//                         [--pattern RE2]... [--churn]
//
// --churn starts a thread that adds and removes variables in a tight loop
// until the host stops; the host then prints how many it added.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace {

// Variables that are never in the environment when they are added, so that
// each setenv grows the array of variables (glibc reallocates it every time)
// and each unsetenv removes one.
void ChurnEnvironment(const std::atomic<bool>& stop, std::atomic<long>& added) {
  constexpr int kNames = 64;
  constexpr int kKept = 16;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("QV_CHURN_" + std::to_string(i));
  for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    setenv(names[i % kNames].c_str(), "churned", 1);
    if (i >= kKept) unsetenv(names[(i - kKept) % kNames].c_str());
    added.store(i + 1, std::memory_order_relaxed);
  }
}

void WaitForEndOfInput() {
  char c;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &c, 1);
  } while (n > 0 || (n < 0 && errno == EINTR));
}

}  // namespace

int main(int argc, char** argv) {
  using Listing = qvrpc::DiagnosticsServiceOptions::EnvironmentListing;
  qvrpc::DiagnosticsServiceOptions options;
  bool churn = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--names-only") {
      options.environment_listing = Listing::kNamesOnly;
    } else if (argument == "--refused") {
      options.environment_listing = Listing::kRefused;
    } else if (argument == "--show" && i + 1 < argc) {
      options.environment_names_shown.push_back(argv[++i]);
    } else if (argument == "--hide" && i + 1 < argc) {
      options.environment_names_hidden.push_back(argv[++i]);
    } else if (argument == "--pattern" && i + 1 < argc) {
      options.secret_value_patterns.push_back(argv[++i]);
    } else if (argument == "--churn") {
      churn = true;
    } else {
      std::cerr << "environment_test_host: unknown argument " << argument << "\n";
      return 2;
    }
  }

  auto service = qvrpc::DiagnosticsService::Start(std::move(options));
  if (!service.ok()) {
    std::cerr << "environment_test_host: " << service.status() << "\n";
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> added{0};
  std::thread churner;
  if (churn) churner = std::thread(ChurnEnvironment, std::cref(stop), std::ref(added));
  std::cout << "ready" << std::endl;

  WaitForEndOfInput();
  stop = true;
  if (churner.joinable()) churner.join();
  (*service)->Stop();
  if (churn) std::cout << "added " << added.load() << std::endl;
  return 0;
}
