#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_THREAD_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_THREAD_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/connections/fixed_status.h"
#include "qvrpc/qvrpc_internal_service/connections/refusal_exchange.h"
#include "qvrpc/qvrpc_internal_service/connections/session_arena.h"

namespace qvrpc {

/// Runs the refusal exchanges of refused callers' connections, all on one
/// thread of its own ("qvrpc-refuse"), apart from the accept thread and from
/// gRPC. It holds at most `capacity` at once, each in memory reserved at
/// Start (an exchange and a SessionArena, some 70 KiB): taking, running and
/// ending an exchange allocates nothing, so that refused callers are
/// answered while the host's allocator is stuck.
class RefusalThread {
 public:
  explicit RefusalThread(RefusalLimits limits, int capacity = 4);
  ~RefusalThread();

  RefusalThread(const RefusalThread&) = delete;
  RefusalThread& operator=(const RefusalThread&) = delete;

  absl::Status Start();

  /// Takes `fd`, the non-blocking connection of a caller refused with
  /// `refusal`, and closes it once its exchange is over; closes it at once
  /// if `capacity` exchanges are in progress.
  void Refuse(int fd, const FixedStatus& refusal);
  void Refuse(int fd, const absl::Status& refusal) { Refuse(fd, FixedStatus::From(refusal)); }

  /// Ends the thread and closes the connections it holds. In a child forked
  /// from the process that started it, touches nothing: the thread is not
  /// there, and the fork closed the child's copies of the descriptors.
  void Stop();

 private:
  struct Arrival {
    int fd = -1;
    FixedStatus refusal;
  };

  void Run();
  void Wake();  // With mu_ held.
  // Starts the arrived exchanges in free slots; the rest are closed.
  void TakeArrivals();  // Refusal thread only.

  const RefusalLimits limits_;
  const size_t capacity_;
  const pid_t owner_pid_;
  std::mutex mu_;
  int wake_fd_ = -1;                     // Set under mu_.
  std::unique_ptr<std::thread> thread_;  // Set under mu_.
  std::vector<Arrival> arrived_;         // Room for capacity_; guarded by mu_.
  size_t arrived_count_ = 0;             // Guarded by mu_.
  bool stopping_ = false;                // Guarded by mu_.
  // Refusal thread only, reserved at Start.
  std::unique_ptr<std::optional<RefusalExchange>[]> exchanges_;
  std::unique_ptr<SessionArena[]> arenas_;
  std::vector<Arrival> taken_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_THREAD_H_
