#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_H_

#include <chrono>
#include <string>

#include "absl/status/status.h"

namespace qvrpc {

struct ThreadDumpOptions {
  /// The signal sent to each thread to sample its stack; its handler is
  /// installed by InstallThreadSampler.
  int signal = 0;
  /// How long one thread may take to answer before it is listed without its
  /// stack.
  std::chrono::milliseconds answer_timeout{100};
};

/// Installs the handler of `signal`, which records the stack of the thread it
/// interrupts, and prepares the unwinder so that the handler allocates
/// nothing. Fails if the signal already has a handler other than this one.
absl::Status InstallThreadSampler(int signal);

/// A plain-text dump of every thread of this process: id, name, state, user
/// and system CPU time, and the symbolised stack sampled at that moment. One
/// dump runs at a time. A thread that does not answer in time (it blocks the
/// signal, or is stopped) is listed with the reason instead of a stack; the
/// dump never waits longer than the timeout for any one thread.
std::string CaptureThreadDump(const ThreadDumpOptions& options);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_H_
