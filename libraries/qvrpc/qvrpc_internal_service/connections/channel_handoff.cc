#include "qvrpc/qvrpc_internal_service/connections/channel_handoff.h"

#include <pthread.h>
#include <unistd.h>

#include <new>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"

namespace qvrpc {

ChannelHandoff::ChannelHandoff(HandOver hand_over, int threads)
    : hand_over_(std::move(hand_over)), thread_count_(Threads(threads)), owner_pid_(getpid()) {}

ChannelHandoff::~ChannelHandoff() { Stop(); }

absl::Status ChannelHandoff::Start() {
  std::unique_lock<std::mutex> lock(mu_);
  if (running_) return absl::OkStatus();
  running_ = true;
  for (int i = 0; i < thread_count_; ++i) {
    // std::thread reports pthread_create's failure as std::system_error.
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& error) {
      lock.unlock();
      Stop();
      return absl::ResourceExhaustedError(
          absl::StrCat("cannot start the hand-off threads: ", error.code().message()));
    }
  }
  return absl::OkStatus();
}

void ChannelHandoff::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) {
    close(fd);
    return;
  }
  waiting_.push_back(fd);
  waiting_changed_.notify_one();
}

void ChannelHandoff::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // The threads are the parent's: neither joined nor destroyed (a
    // joinable std::thread ends the process when destroyed). No lock either:
    // a thread of the parent may have held it at the fork.
    [[maybe_unused]] auto* parents = new std::vector<std::thread>(std::move(threads_));
    threads_.clear();
    waiting_.clear();
    running_ = false;
    // The parent's threads were waiting on it: destroyed as it is, it would
    // wait for them for good.
    new (&waiting_changed_) std::condition_variable;
    return;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    for (int fd : waiting_) close(fd);
    waiting_.clear();
    threads = std::move(threads_);
    threads_.clear();
    waiting_changed_.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
}

void ChannelHandoff::Work() {
  pthread_setname_np(pthread_self(), "qvrpc-handoff");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    waiting_changed_.wait(lock, [this] { return !running_ || !waiting_.empty(); });
    if (!running_) return;
    int fd = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    hand_over_(fd);
    lock.lock();
  }
}

}  // namespace qvrpc
