#include "qvrpc/qvrpc_internal_service/connections/allocator_gate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvrpc/qvrpc_internal_service/connections/background_priority.h"
#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"

namespace qvrpc {
namespace {

// Larger than glibc's per-thread cache serves (1,032 bytes), below its mmap
// threshold: an allocation that takes the arena's lock, as most of gRPC's do.
constexpr size_t kProbeBytes = 4096;
// How often the accept thread looks again at a gate that is slow but not
// blocked (its thread waits for CPU).
constexpr std::chrono::milliseconds kRecheck{10};
// How long a thread inside the allocator must not have run at all to be
// taken as stuck there.
constexpr std::chrono::milliseconds kStill{150};

int64_t Ticks(AllocatorGate::Clock::time_point time) { return time.time_since_epoch().count(); }

// One allocation and free each way gRPC allocates; kept by the compiler,
// which may otherwise drop an allocation that is never used.
void TouchAllocator() {
  void* block = std::malloc(kProbeBytes);
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
  void* object = ::operator new(kProbeBytes);
  asm volatile("" : : "r"(object) : "memory");
  ::operator delete(object);
}

}  // namespace

AllocatorGate::AllocatorGate(Handoff serve, int capacity)
    : serve_(std::move(serve)), owner_pid_(getpid()), queued_(std::max(1, capacity), -1) {}

AllocatorGate::~AllocatorGate() { Stop(); }

absl::Status AllocatorGate::Start() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return absl::ErrnoToStatus(errno, "eventfd");
  CloseInForkedChild(wake_fd_);
  thread_ = std::make_unique<std::thread>([this] { Run(); });
  return absl::OkStatus();
}

bool AllocatorGate::Pass(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || count_ == queued_.size()) return false;
    if (count_ == 0) oldest_queued_ = Clock::now();
    queued_[(first_ + count_++) % queued_.size()] = fd;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
  return true;
}

std::optional<AllocatorGate::Clock::duration> AllocatorGate::TakeBackIfStuck(Clock::time_point now,
                                                                             Clock::duration limit,
                                                                             int* fds,
                                                                             size_t& count) {
  count = 0;
  int64_t since = inside_since_.load();
  if (since == 0) return std::nullopt;
  Clock::duration inside = now - Clock::time_point(Clock::duration(since));
  if (inside < limit) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == 0) return std::nullopt;
  }
  // A thread that is only waiting for CPU on a busy host is not stuck, nor
  // is one that has run since it was last looked at.
  std::optional<long> switches = SwitchesIfBlocked();
  if (!switches || since != observed_since_ || *switches != observed_switches_) {
    observed_since_ = since;
    observed_switches_ = switches.value_or(-1);
    observed_at_ = now;
    return std::nullopt;
  }
  if (now - observed_at_ < kStill) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  for (; count_ > 0; --count_) {
    fds[count++] = queued_[first_];
    first_ = (first_ + 1) % queued_.size();
  }
  return inside;
}

std::optional<AllocatorGate::Clock::time_point> AllocatorGate::NextCheck(
    Clock::time_point now, Clock::duration limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ == 0) return std::nullopt;
  int64_t since = inside_since_.load();
  Clock::time_point from = since != 0 ? Clock::time_point(Clock::duration(since)) : oldest_queued_;
  return std::max(from + limit, now + kRecheck);
}

std::optional<long> AllocatorGate::SwitchesIfBlocked() const {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid_.load()));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Without a descriptor to spare, a thread inside the allocator this long
  // is taken to be stuck there.
  if (fd < 0) return 0;
  char status[4096];
  ssize_t length = read(fd, status, sizeof status - 1);
  close(fd);
  if (length <= 0) return 0;
  status[length] = '\0';
  const char* state = strstr(status, "\nState:\t");
  if (state == nullptr || state[8] == 'R') return std::nullopt;
  long switches = 0;
  for (const char* field : {"\nvoluntary_ctxt_switches:\t", "\nnonvoluntary_ctxt_switches:\t"}) {
    const char* at = strstr(status, field);
    if (at != nullptr) switches += strtol(at + strlen(field), nullptr, 10);
  }
  return switches;
}

void AllocatorGate::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    [[maybe_unused]] std::thread* parents = thread_.release();
    wake_fd_ = -1;
    count_ = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (thread_ != nullptr) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
    thread_->join();
    thread_.reset();
  }
  if (wake_fd_ >= 0) {
    KeepInForkedChild(wake_fd_);
    close(wake_fd_);
  }
  wake_fd_ = -1;
  std::lock_guard<std::mutex> lock(mu_);
  for (; count_ > 0; --count_) {
    close(queued_[first_]);
    first_ = (first_ + 1) % queued_.size();
  }
}

void AllocatorGate::Run() {
  pthread_setname_np(pthread_self(), "qvrpc-alloc");
  tid_.store(gettid());
  RunBehindTheHost();
  while (true) {
    uint64_t wakes;
    if (read(wake_fd_, &wakes, sizeof wakes) < 0 && errno == EINTR) continue;
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        if (count_ == 0) break;
      }
      inside_since_.store(Ticks(Clock::now()));
      TouchAllocator();
      int fd = -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (count_ > 0) {
          fd = queued_[first_];
          first_ = (first_ + 1) % queued_.size();
          --count_;
          if (count_ > 0) oldest_queued_ = Clock::now();
        }
      }
      if (fd >= 0) serve_(fd);
      inside_since_.store(0);
    }
  }
}

}  // namespace qvrpc
