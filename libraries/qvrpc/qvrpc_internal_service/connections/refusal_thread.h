#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_THREAD_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_THREAD_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/connections/refusal_exchange.h"

namespace qvrpc {

/// Runs the refusal exchanges of refused callers' connections, all on one
/// thread of its own ("qvrpc-refuse"), apart from the accept thread and from
/// gRPC. How many it holds at once is up to whoever hands them over.
class RefusalThread {
 public:
  explicit RefusalThread(RefusalLimits limits);
  ~RefusalThread();

  RefusalThread(const RefusalThread&) = delete;
  RefusalThread& operator=(const RefusalThread&) = delete;

  absl::Status Start();

  /// Takes `fd`, the non-blocking connection of a caller refused with
  /// `refusal`, and closes it once its exchange is over.
  void Refuse(int fd, absl::Status refusal);

  /// Ends the thread and closes the connections it holds. In a child forked
  /// from the process that started it, touches nothing: the thread is not
  /// there, and the fork closed the child's copies of the descriptors.
  void Stop();

 private:
  void Run();
  void Wake();  // With mu_ held.

  const RefusalLimits limits_;
  const pid_t owner_pid_;
  std::mutex mu_;
  int wake_fd_ = -1;                                   // Set under mu_.
  std::unique_ptr<std::thread> thread_;                // Set under mu_.
  std::vector<std::pair<int, absl::Status>> arrived_;  // Guarded by mu_.
  bool stopping_ = false;                              // Guarded by mu_.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_THREAD_H_
