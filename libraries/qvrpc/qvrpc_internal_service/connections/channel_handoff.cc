#include "qvrpc/qvrpc_internal_service/connections/channel_handoff.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"

namespace qvrpc {

ChannelHandoff::ChannelHandoff(HandOver hand_over, int max_threads)
    : hand_over_(std::move(hand_over)),
      max_threads_(std::max(1, max_threads)),
      owner_pid_(getpid()) {}

ChannelHandoff::~ChannelHandoff() { Stop(); }

void ChannelHandoff::Add(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    close(fd);
    return;
  }
  JoinFinished();
  waiting_.push_back(fd);
  // Threads that are not handing over take what waits before they end.
  int free = running_ - busy_;
  if (static_cast<int>(waiting_.size()) <= free || running_ >= max_threads_) return;
  try {
    threads_.emplace_back([this] { Work(); });
    ++running_;
  } catch (const std::system_error&) {
    // Out of threads: a running hand-over takes the connection later, else
    // it is closed, as at accept when out of descriptors.
    if (running_ == 0) {
      waiting_.pop_back();
      close(fd);
    }
  }
}

void ChannelHandoff::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // The threads are the parent's: neither joined nor destroyed (a
    // joinable std::thread ends the process when destroyed). No lock either:
    // a thread of the parent may have held it at the fork.
    [[maybe_unused]] auto* parents = new std::vector<std::thread>(std::move(threads_));
    threads_.clear();
    waiting_.clear();
    return;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : waiting_) close(fd);
    waiting_.clear();
    threads = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  for (std::thread& thread : threads) thread.join();
}

void ChannelHandoff::Work() {
  pthread_setname_np(pthread_self(), "qvrpc-handoff");
  std::unique_lock<std::mutex> lock(mu_);
  while (!waiting_.empty()) {
    int fd = waiting_.front();
    waiting_.pop_front();
    ++busy_;
    lock.unlock();
    hand_over_(fd);
    lock.lock();
    --busy_;
  }
  --running_;
  finished_.push_back(std::this_thread::get_id());
}

void ChannelHandoff::JoinFinished() {
  for (std::thread::id id : finished_) {
    auto thread = std::find_if(threads_.begin(), threads_.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
    if (thread == threads_.end()) continue;
    thread->join();
    threads_.erase(thread);
  }
  finished_.clear();
}

}  // namespace qvrpc
