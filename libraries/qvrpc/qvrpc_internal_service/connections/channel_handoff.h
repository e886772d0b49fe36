#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CHANNEL_HANDOFF_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CHANNEL_HANDOFF_H_

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvrpc {

/// Hands admitted connections to gRPC off the accept thread. gRPC reads and
/// parses a connection's first bytes on the thread that gives it the
/// connection, for as long as they keep coming, so each hand-over runs on a
/// thread of its own ("qvrpc-handoff"), started for it and ended once no
/// connection waits: one caller's first bytes hold up no other caller. At
/// most `max_threads` run at once; further connections wait their turn.
class ChannelHandoff {
 public:
  using HandOver = std::function<void(int fd)>;

  ChannelHandoff(HandOver hand_over, int max_threads);
  ~ChannelHandoff();

  ChannelHandoff(const ChannelHandoff&) = delete;
  ChannelHandoff& operator=(const ChannelHandoff&) = delete;

  /// Takes `fd` to hand over; never waits for a hand-over.
  void Add(int fd);

  /// Closes the connections not yet handed over and waits for the hand-overs
  /// in progress. Later connections are closed at once. In a child forked
  /// from the process that made it, touches nothing: the threads are not
  /// there, and the fork closed the child's copies of the connections.
  void Stop();

 private:
  void Work();
  void JoinFinished();  // With mu_ held.

  const HandOver hand_over_;
  const int max_threads_;
  const pid_t owner_pid_;
  std::mutex mu_;
  std::deque<int> waiting_;                // Guarded by mu_.
  std::vector<std::thread> threads_;       // Guarded by mu_.
  std::vector<std::thread::id> finished_;  // Ended, not yet joined; guarded by mu_.
  int running_ = 0;                        // Threads not yet ended; guarded by mu_.
  int busy_ = 0;                           // Threads handing over; guarded by mu_.
  bool stopping_ = false;                  // Guarded by mu_.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CHANNEL_HANDOFF_H_
