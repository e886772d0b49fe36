#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_QUIET_PERIOD_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_QUIET_PERIOD_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qvrpc {

/// Calls `on_quiet` once a quiet period has passed since the last `Touch`,
/// on a thread of its own that exists only while a call is pending: with
/// nothing pending, nothing of it runs or waits. `on_quiet` must not call
/// Touch. Meant to live as long as the process (a thread may still be
/// waiting when it would be destroyed); a forked child, which has none of
/// the parent's threads, needs a new one.
class QuietPeriod {
 public:
  explicit QuietPeriod(std::function<void()> on_quiet) : on_quiet_(std::move(on_quiet)) {}
  QuietPeriod(const QuietPeriod&) = delete;
  QuietPeriod& operator=(const QuietPeriod&) = delete;

  /// Starts the quiet period again: `on_quiet` runs `quiet` from now, unless
  /// Touch is called again before.
  void Touch(std::chrono::milliseconds quiet);

 private:
  void WaitAndCall();

  const std::function<void()> on_quiet_;
  std::mutex mu_;
  std::condition_variable touched_;
  std::chrono::steady_clock::time_point deadline_;
  bool waiting_ = false;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_QUIET_PERIOD_H_
