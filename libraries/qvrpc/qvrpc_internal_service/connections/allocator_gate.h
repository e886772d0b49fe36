#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_ALLOCATOR_GATE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_ALLOCATOR_GATE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/status/status.h"

namespace qvrpc {

/// Hands admitted connections on to gRPC, which allocates, from a thread of
/// its own ("qvrpc-alloc"), each just after that thread has allocated and
/// freed a block with malloc and with operator new: the accept thread never
/// waits for the host's allocator. Where the allocator is stuck (a thread
/// holds its lock), this thread waits inside it, and the connections it has
/// not taken can be taken back to be answered without gRPC.
class AllocatorGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Handoff = std::function<void(int fd)>;

  /// Room for `capacity` connections at once, reserved here.
  AllocatorGate(Handoff serve, int capacity);
  ~AllocatorGate();

  AllocatorGate(const AllocatorGate&) = delete;
  AllocatorGate& operator=(const AllocatorGate&) = delete;

  absl::Status Start();

  /// Queues `fd` for gRPC; false (and `fd` still the caller's) if the queue
  /// is full. Allocates nothing.
  bool Pass(int fd);

  /// How long the gate's thread has been waiting for the allocator, if it
  /// has waited there for `limit` or more with connections queued, and has
  /// not run at all for the last part of it (a lock that is only contended
  /// wakes its waiters now and then; one that is held does not); then moves
  /// those connections to `fds` (room for `capacity`) and sets `count`.
  /// Allocates nothing. Accept thread only.
  std::optional<Clock::duration> TakeBackIfStuck(Clock::time_point now, Clock::duration limit,
                                                 int* fds, size_t& count);

  /// When TakeBackIfStuck might next find the thread stuck, if anything is
  /// queued: never sooner than a few milliseconds after `now`.
  std::optional<Clock::time_point> NextCheck(Clock::time_point now, Clock::duration limit) const;

  /// Ends the thread (once the allocator lets it) and closes what is queued.
  /// In a child forked from the process that started it, touches nothing.
  void Stop();

 private:
  void Run();
  // The thread's context switches so far, if it is blocked now (not
  // running or waiting for CPU).
  std::optional<long> SwitchesIfBlocked() const;

  const Handoff serve_;
  const pid_t owner_pid_;
  int wake_fd_ = -1;
  std::unique_ptr<std::thread> thread_;
  std::atomic<pid_t> tid_{0};
  // Since when the thread has been allocating or handing over: 0 if it is not.
  std::atomic<int64_t> inside_since_{0};
  // What TakeBackIfStuck last saw of the thread: the inside_since_ it was
  // for, its context switches, and since when they have not changed.
  int64_t observed_since_ = 0;
  long observed_switches_ = -1;
  Clock::time_point observed_at_;
  mutable std::mutex mu_;
  std::vector<int> queued_;          // A ring with room for capacity; guarded by mu_.
  size_t first_ = 0;                 // Guarded by mu_.
  size_t count_ = 0;                 // Guarded by mu_.
  Clock::time_point oldest_queued_;  // Guarded by mu_.
  bool stopping_ = false;            // Guarded by mu_.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_ALLOCATOR_GATE_H_
