/*
 * Runs a single detached thread that waits for a deadline or for handed work, and releases the
 * mutex while it runs either callback. Touch moves the deadline and wakes the thread; Run blocks
 * its caller until the thread has finished the work. Work waiting at the deadline goes before the
 * quiet callback.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/quiet_period.h"

#include <pthread.h>

#include <cstring>

namespace qvrpc {

absl::Status QuietPeriod::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  return StartLocked();
}

bool QuietPeriod::Touch(std::chrono::milliseconds quiet) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!StartLocked().ok()) return false;
  deadline_ = std::chrono::steady_clock::now() + quiet;
  pending_ = true;
  touched_.notify_all();
  return true;
}

bool QuietPeriod::Run(absl::FunctionRef<void()> work) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_) return false;
  // One piece of work at a time: a caller after another waits its turn.
  work_done_.wait(lock, [this] { return work_ == nullptr; });
  // Points at this call's own parameter, which stays valid because Run returns only after the work
  // is done.
  work_ = &work;
  const uint64_t handed = ++works_handed_;
  touched_.notify_all();
  // Waits on a count, not on `work_` being null: the next caller may have set it again before this
  // one wakes. The third hand-over waits for works_done_ to reach 3.
  work_done_.wait(lock, [&] { return works_done_ >= handed; });
  return true;
}

void QuietPeriod::RunWorkLocked(std::unique_lock<std::mutex>& lock) {
  absl::FunctionRef<void()>* work = work_;
  // Unlocked so that the work can call Touch, which takes the same mutex.
  lock.unlock();
  (*work)();
  lock.lock();
  work_ = nullptr;
  ++works_done_;
  work_done_.notify_all();
}

absl::Status QuietPeriod::StartLocked() {
  if (started_) return absl::OkStatus();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* self) -> void* {
        static_cast<QuietPeriod*>(self)->WaitAndCall();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return absl::ResourceExhaustedError(strerror(error));
  }
  // Set only on success, so a later Start or Touch tries again.
  started_ = true;
  return absl::OkStatus();
}

void QuietPeriod::WaitAndCall() {
  pthread_setname_np(pthread_self(), "qvrpc-quiet");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    touched_.wait(lock, [this] { return pending_ || work_ != nullptr; });
    if (work_ != nullptr) {
      RunWorkLocked(lock);
      continue;
    }
    const auto deadline = deadline_;
    // Touched again, or handed work, meanwhile: see to it, then wait for
    // the deadline as it is then.
    if (touched_.wait_until(lock, deadline,
                            [&] { return deadline_ != deadline || work_ != nullptr; })) {
      continue;
    }
    // Cleared before unlocking: a Touch from another thread during the callback sets it again and
    // is not lost.
    pending_ = false;
    lock.unlock();
    on_quiet_();
    lock.lock();
  }
}

}  // namespace qvrpc
