#include "qvrpc/qvrpc_internal_service/thread_dump/quiet_period.h"

#include <pthread.h>

#include <thread>

namespace qvrpc {

void QuietPeriod::Touch(std::chrono::milliseconds quiet) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = std::chrono::steady_clock::now() + quiet;
  if (waiting_) {
    touched_.notify_all();
    return;
  }
  waiting_ = true;
  std::thread([this] { WaitAndCall(); }).detach();
}

void QuietPeriod::WaitAndCall() {
  pthread_setname_np(pthread_self(), "qvrpc-quiet");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const auto deadline = deadline_;
    if (touched_.wait_until(lock, deadline) == std::cv_status::no_timeout ||
        deadline_ != deadline) {
      continue;
    }
    lock.unlock();
    on_quiet_();
    lock.lock();
    // Touched while `on_quiet` ran: wait again.
    if (deadline_ == deadline) break;
  }
  waiting_ = false;
}

}  // namespace qvrpc
