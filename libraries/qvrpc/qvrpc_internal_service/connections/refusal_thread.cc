#include "qvrpc/qvrpc_internal_service/connections/refusal_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "qvrpc/qvrpc_internal_service/connections/background_priority.h"
#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"
#include "qvrpc/qvrpc_internal_service/connections/thread_headroom.h"

namespace qvrpc {

RefusalThread::RefusalThread(RefusalLimits limits) : limits_(limits), owner_pid_(getpid()) {}

RefusalThread::~RefusalThread() { Stop(); }

absl::Status RefusalThread::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return absl::ErrnoToStatus(errno, "eventfd");
  // A child's write there would wake this thread in the parent.
  CloseInForkedChild(wake_fd_);
  // std::thread reports pthread_create's failure as std::system_error.
  try {
    thread_ = std::make_unique<std::thread>([this] { Run(); });
  } catch (const std::system_error& error) {
    return ThreadStartError(error.code().value(), "the refusal thread");
  }
  return absl::OkStatus();
}

void RefusalThread::Refuse(int fd, absl::Status refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || thread_ == nullptr) {
    close(fd);
    return;
  }
  arrived_.emplace_back(fd, std::move(refusal));
  Wake();
}

void RefusalThread::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // No lock either: a thread of the parent may have held it at the fork.
    [[maybe_unused]] std::thread* parents = thread_.release();
    wake_fd_ = -1;
    arrived_.clear();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (thread_ != nullptr) Wake();
  }
  if (thread_ != nullptr) {
    thread_->join();
    thread_.reset();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (wake_fd_ >= 0) {
    KeepInForkedChild(wake_fd_);
    close(wake_fd_);
  }
  wake_fd_ = -1;
  for (auto& [fd, refusal] : arrived_) close(fd);
  arrived_.clear();
}

void RefusalThread::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

void RefusalThread::Run() {
  pthread_setname_np(pthread_self(), "qvrpc-refuse");
  RunBehindTheHost();
  std::vector<std::unique_ptr<RefusalExchange>> exchanges;
  std::vector<pollfd> polled;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(exchanges, [now](const std::unique_ptr<RefusalExchange>& exchange) {
      return now >= exchange->deadline() && exchange->Expire() != RefusalOutcome::kInProgress;
    });
    auto wake_at = now + std::chrono::hours(1);
    polled.assign(1, {wake_fd_, POLLIN, 0});
    for (const auto& exchange : exchanges) {
      polled.push_back({exchange->fd(), exchange->events(), 0});
      wake_at = std::min(wake_at, exchange->deadline());
    }
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
    if (poll(polled.data(), polled.size(), std::max<int>(0, timeout.count())) < 0) {
      // The thread sampler's signal interrupts poll; a lack of memory passes.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (size_t i = 0; i < exchanges.size(); ++i) {
      if (polled[1 + i].revents != 0) exchanges[i]->Continue(polled[1 + i].revents);
    }
    std::erase_if(exchanges, [](const std::unique_ptr<RefusalExchange>& exchange) {
      return exchange->fd() < 0;
    });
    if (polled[0].revents == 0) continue;
    uint64_t count;
    [[maybe_unused]] ssize_t read_back = read(wake_fd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    for (auto& [fd, refusal] : arrived_) {
      exchanges.push_back(std::make_unique<RefusalExchange>(fd, refusal, limits_));
    }
    arrived_.clear();
  }
}

}  // namespace qvrpc
