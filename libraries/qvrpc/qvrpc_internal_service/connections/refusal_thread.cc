/*
 * Carries the HTTP/2 exchanges with refused callers on one background thread, at most capacity_ at
 * once. Refuse queues a descriptor and its status under mu_ and wakes the thread through an
 * eventfd; Run polls that eventfd along with the open connections, and TakeArrivals turns queued
 * entries into exchanges. The slots and their arenas belong to the thread while it runs, so they
 * need no lock: Start allocates them before it begins, and Stop empties the slots after joining
 * it.
 */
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

RefusalThread::RefusalThread(RefusalLimits limits, int capacity)
    : limits_(limits), capacity_(std::max(1, capacity)), owner_pid_(getpid()) {}

RefusalThread::~RefusalThread() { Stop(); }

absl::Status RefusalThread::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  RefusalExchange::Prepare();
  exchanges_ = std::make_unique<std::optional<RefusalExchange>[]>(capacity_);
  arenas_ = std::make_unique<SessionArena[]>(capacity_);
  arrived_.resize(capacity_);
  taken_.resize(capacity_);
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

void RefusalThread::Refuse(int fd, const FixedStatus& refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  // The descriptor is owned here from the call on: with no thread or a full queue it is closed
  // unanswered.
  if (stopping_ || thread_ == nullptr || arrived_count_ == arrived_.size()) {
    close(fd);
    return;
  }
  Arrival& arrival = arrived_[arrived_count_++];
  arrival.fd = fd;
  arrival.refusal = refusal;
  // Still under mu_, so Stop cannot close wake_fd_ before the write.
  Wake();
}

void RefusalThread::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // No lock either: a thread of the parent may have held it at the fork.
    [[maybe_unused]] std::thread* parents = thread_.release();
    wake_fd_ = -1;
    arrived_count_ = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (thread_ != nullptr) Wake();
  }
  // Joined without mu_, which Run takes to read stopping_; holding it here would deadlock.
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
  for (size_t i = 0; i < arrived_count_; ++i) close(arrived_[i].fd);
  arrived_count_ = 0;
  if (exchanges_ != nullptr) {
    for (size_t i = 0; i < capacity_; ++i) exchanges_[i].reset();
  }
}

void RefusalThread::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

void RefusalThread::TakeArrivals() {
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count = arrived_count_;
    for (size_t i = 0; i < count; ++i) {
      taken_[i].fd = arrived_[i].fd;
      taken_[i].refusal = arrived_[i].refusal;
    }
    arrived_count_ = 0;
  }
  size_t slot = 0;
  // One pass over the slots serves the whole batch: with slots 0 and 2 of 4 busy, three arrivals
  // get slot 1, slot 3 and a close.
  for (size_t i = 0; i < count; ++i) {
    while (slot < capacity_ && exchanges_[slot].has_value()) ++slot;
    if (slot == capacity_) {
      close(taken_[i].fd);
      continue;
    }
    exchanges_[slot].emplace(taken_[i].fd, taken_[i].refusal, limits_, &arenas_[slot]);
  }
}

void RefusalThread::Run() {
  pthread_setname_np(pthread_self(), "qvrpc-refuse");
  RunBehindTheHost();
  std::vector<pollfd> polled(1 + capacity_);
  std::vector<size_t> slots(capacity_);
  while (true) {
    auto now = std::chrono::steady_clock::now();
    auto wake_at = now + std::chrono::hours(1);
    polled[0] = {wake_fd_, POLLIN, 0};
    size_t count = 0;
    for (size_t slot = 0; slot < capacity_; ++slot) {
      std::optional<RefusalExchange>& exchange = exchanges_[slot];
      if (!exchange.has_value()) continue;
      if (now >= exchange->deadline() && exchange->Expire() != RefusalOutcome::kInProgress) {
        exchange.reset();
        continue;
      }
      polled[1 + count] = {exchange->fd(), exchange->events(), 0};
      slots[count++] = slot;
      wake_at = std::min(wake_at, exchange->deadline());
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once, over and over, until the
    // deadline.
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
    if (poll(polled.data(), 1 + count, std::max<int>(0, timeout.count())) < 0) {
      // The thread sampler's signal interrupts poll; a lack of memory passes.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      std::optional<RefusalExchange>& exchange = exchanges_[slots[i]];
      if (polled[1 + i].revents != 0) exchange->Continue(polled[1 + i].revents);
      if (exchange->fd() < 0) exchange.reset();
    }
    if (polled[0].revents == 0) continue;
    uint64_t wakes;
    // Reading zeroes the counter, and must come before TakeArrivals: an arrival queued after the
    // read makes the eventfd readable again, where the reverse order could swallow its wake.
    [[maybe_unused]] ssize_t read_back = read(wake_fd_, &wakes, sizeof wakes);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    TakeArrivals();
  }
}

}  // namespace qvrpc
