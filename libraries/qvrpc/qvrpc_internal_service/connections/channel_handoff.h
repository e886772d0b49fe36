#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CHANNEL_HANDOFF_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CHANNEL_HANDOFF_H_

#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"

namespace qvrpc {

/// Hands admitted connections to gRPC off the accept thread, on a fixed set
/// of threads ("qvrpc-handoff") that Start starts and Stop ends: no thread is
/// started for a connection, so a host at its thread limit still has its
/// callers handed over. gRPC reads and parses a connection's first bytes on
/// the thread that gives it the connection, for as long as they keep coming,
/// so a hand-over holds its thread while its caller sends without a pause.
/// An honest client's first bytes come in one or two writes and take
/// microseconds; only a caller that keeps sending holds a thread for longer.
/// Each thread costs the host a task (under its pids limit) and a stack, so
/// there are few: kMaxThreads keep up to kMaxThreads - 1 callers that send
/// without pause from holding up the others, and bound what such callers
/// take of the CPUs on this path. Connections beyond the free threads wait
/// their turn.
class ChannelHandoff {
 public:
  using HandOver = std::function<void(int fd)>;

  /// Hand-off threads at most, whatever `threads` is asked.
  static constexpr int kMaxThreads = 4;

  /// The threads that asking for `threads` gives: 1 to kMaxThreads.
  static int Threads(int threads) { return std::clamp(threads, 1, kMaxThreads); }

  ChannelHandoff(HandOver hand_over, int threads);
  ~ChannelHandoff();

  ChannelHandoff(const ChannelHandoff&) = delete;
  ChannelHandoff& operator=(const ChannelHandoff&) = delete;

  /// Starts the threads. If one cannot be started, ends those that were and
  /// returns ResourceExhausted with pthread_create's reason.
  absl::Status Start();

  /// Takes `fd` to hand over; never waits for a hand-over. Closes it if the
  /// threads are not running.
  void Add(int fd);

  /// Closes the connections not yet handed over and waits for the hand-overs
  /// in progress; the threads end. Later connections are closed at once. In
  /// a child forked from the process that made it, touches nothing: the
  /// threads are not there, and the fork closed the child's copies of the
  /// connections.
  void Stop();

 private:
  void Work();

  const HandOver hand_over_;
  const int thread_count_;
  const pid_t owner_pid_;
  std::mutex mu_;
  std::condition_variable waiting_changed_;
  std::deque<int> waiting_;           // Guarded by mu_.
  std::vector<std::thread> threads_;  // Guarded by mu_.
  bool running_ = false;              // Guarded by mu_.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CHANNEL_HANDOFF_H_
