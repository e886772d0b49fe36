#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CONNECTION_ACCEPTOR_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CONNECTION_ACCEPTOR_H_

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/connections/allocator_gate.h"
#include "qvrpc/qvrpc_internal_service/connections/caller_policy.h"
#include "qvrpc/qvrpc_internal_service/connections/fixed_status.h"
#include "qvrpc/qvrpc_internal_service/connections/listening_sockets.h"
#include "qvrpc/qvrpc_internal_service/connections/refusal_penalty.h"
#include "qvrpc/qvrpc_internal_service/connections/socket_owner.h"

namespace qvrpc {

class DescriptorReserve;

/// What callers may take of the host's descriptors.
struct ConnectionBudgets {
  /// Connections of admitted callers held at once.
  int max_connections = 16;
  /// Connections of refused callers, all together, held at once.
  int max_refused_connections = 4;
  /// Time a new connection has to send the HTTP/2 connection preface.
  std::chrono::milliseconds handshake_timeout{3000};
  /// How often one refused user is answered before its connections are
  /// reset at accept for a while.
  RefusalPenaltyLimits refusal_penalty;
  /// Placeholders closed to accept a connection when the process has no
  /// descriptor left, and taken back as soon as it has one; may be null.
  DescriptorReserve* descriptors = nullptr;
  /// How long an admitted caller waits for the host's allocator (blocked
  /// inside it, a thread holding its lock) before it is answered Unavailable
  /// without gRPC, which cannot serve it then.
  std::chrono::milliseconds allocator_wait{200};
};

/// Accepts the service's connections on its own thread, at the lowest
/// scheduling priority. Each caller's uid is found at accept (the callers of
/// one round of accepts in one lookup) and checked against the policy there;
/// a connection over its class's budget, of a caller already gone, or of a
/// refused user that has been refused too often of late is reset at once. A
/// refused caller's connection goes with its refusal to `serve_refused` at
/// once. An admitted caller's goes to
/// `serve_admitted` once it has sent the HTTP/2 preface, or is closed at the
/// handshake limit. Both own the connection from then on and must not read it
/// on this thread; nothing past the preface is read here.
///
/// Nothing on this thread allocates once started, so that callers are
/// answered while the host's allocator is stuck: `serve_admitted` runs on an
/// AllocatorGate's thread once that thread's allocation has returned, and an
/// admitted caller that waits there longer than `allocator_wait` goes to
/// `serve_refused` with Unavailable saying why.
class ConnectionAcceptor {
 public:
  using Handoff = std::function<void(int fd)>;
  using RefusalHandoff = std::function<void(int fd, const FixedStatus& refusal)>;

  ConnectionAcceptor(ListeningSockets sockets, CallerPolicy policy, ConnectionBudgets budgets);
  ~ConnectionAcceptor();

  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  absl::Status Start(Handoff serve_admitted, RefusalHandoff serve_refused);

  /// Stops accepting, closes the listening sockets and the connections not
  /// yet handed over. In a child forked from the process that started it,
  /// touches nothing: the fork left the child neither the thread nor the
  /// descriptors.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    bool admitted = false;
    std::chrono::steady_clock::time_point handshake_deadline;
    // Identify the socket once handed over, to notice when it has been closed.
    dev_t device = 0;
    ino_t inode = 0;
  };
  enum class Preface { kComplete, kIncomplete, kBroken };

  void Run();
  // Hands over the waiting connections that have sent the preface and closes
  // those that are broken or out of time; `events` holds what poll said of each.
  void SettleWaiting(const pollfd* events);
  void SettleWaitingNow();
  // Accepts what waits on `sockets_.fds[index]`, up to one round.
  void AcceptFrom(size_t index);
  enum class Admitted {
    kKept,        // Handed over, or waiting for its preface.
    kCallerGone,  // Closed: its caller had closed its end.
    kClosed,      // Closed: penalised, or over its class's budget.
  };
  Admitted Admit(int fd, const PeerOwnerAnswer& owner, std::chrono::steady_clock::time_point now);
  void HandOver(Connection connection, const FixedStatus& verdict);
  // Answers the admitted callers that wait for a stuck allocator.
  void AnswerIfAllocatorStuck(std::chrono::steady_clock::time_point now);
  void ForgetClosed();
  int Held(bool admitted) const;
  static Preface PrefaceOf(int fd, short events);

  ListeningSockets sockets_;
  // Each listener's own address, the local end of what it accepts; a
  // wildcard where that must be asked of each connection.
  std::vector<sockaddr_storage> local_addresses_;
  const CallerPolicy policy_;
  const ConnectionBudgets budgets_;
  Handoff serve_admitted_;
  RefusalHandoff serve_refused_;
  int wake_fd_ = -1;
  const pid_t owner_pid_;
  std::unique_ptr<std::thread> thread_;
  std::unique_ptr<PeerOwnerLookup> owners_;                    // Accept thread only.
  RefusalPenalty penalty_;                                     // Accept thread only.
  std::chrono::steady_clock::time_point accept_paused_until_;  // Accept thread only.
  std::vector<Connection> waiting_;                            // Accept thread only.
  std::vector<pollfd> polled_;                                 // Accept thread only.
  std::vector<pollfd> settle_polled_;                          // Accept thread only.
  std::vector<int> taken_back_;                                // Accept thread only.
  std::unique_ptr<AllocatorGate> gate_;
  mutable std::mutex mu_;
  std::vector<Connection> handed_over_;  // Guarded by mu_; room reserved at Start.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CONNECTION_ACCEPTOR_H_
