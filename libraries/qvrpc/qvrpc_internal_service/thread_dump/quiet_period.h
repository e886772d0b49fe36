#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_QUIET_PERIOD_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_QUIET_PERIOD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"

namespace qvrpc {

/// Calls `on_quiet` once a quiet period has passed since the last `Touch`,
/// on a thread of its own ("qvrpc-quiet") that Start starts and that then
/// waits for as long as the process lives, so that a Touch near the
/// process's thread limit needs no new thread. The work the quiet period
/// follows can run on that thread too (Run), so that all of it and its
/// clean-up share one thread, and with it one arena of the allocator's.
/// `on_quiet` must not call Touch or Run. Never destroyed once started (its
/// thread would be left waiting on it); a forked child, which has none of
/// the parent's threads, needs a new one.
class QuietPeriod {
 public:
  explicit QuietPeriod(std::function<void()> on_quiet) : on_quiet_(std::move(on_quiet)) {}
  QuietPeriod(const QuietPeriod&) = delete;
  QuietPeriod& operator=(const QuietPeriod&) = delete;

  /// Starts the thread unless it runs. ResourceExhausted, saying why, if it
  /// cannot be started.
  absl::Status Start();

  /// Starts the quiet period again: `on_quiet` runs `quiet` from now, unless
  /// Touch is called again before. Starts the thread if Start has not; false,
  /// with nothing pending, if it cannot: the caller then does at once what
  /// `on_quiet` would have done.
  bool Touch(std::chrono::milliseconds quiet);

  /// Runs `work` on the thread, after whatever runs there now, and returns
  /// once it has run. False, with `work` not run, if the thread has not
  /// been started: Run never starts it, so that a forked child, or a
  /// process at its thread limit, runs its work where it is. `work` may
  /// call Touch.
  bool Run(absl::FunctionRef<void()> work);

 private:
  absl::Status StartLocked();  // With mu_ held.
  void WaitAndCall();
  void RunWorkLocked(std::unique_lock<std::mutex>& lock);  // With mu_ held.

  const std::function<void()> on_quiet_;
  std::mutex mu_;
  std::condition_variable touched_;
  std::chrono::steady_clock::time_point deadline_;  // Guarded by mu_.
  bool pending_ = false;                            // Guarded by mu_.
  bool started_ = false;                            // Guarded by mu_.
  // The work Run hands over, until the thread has run it.
  absl::FunctionRef<void()>* work_ = nullptr;  // Guarded by mu_.
  uint64_t works_handed_ = 0;                  // Guarded by mu_.
  uint64_t works_done_ = 0;                    // Guarded by mu_.
  std::condition_variable work_done_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_QUIET_PERIOD_H_
