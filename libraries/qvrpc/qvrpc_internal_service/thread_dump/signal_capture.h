#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SIGNAL_CAPTURE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SIGNAL_CAPTURE_H_

// The fallback for a running thread where perf events are not available: a
// signal whose handler copies the interrupted registers and up to 64 KiB of
// stack into one static slot, and nothing else.
//
// The handler may call only async-signal-safe functions: clock_gettime,
// getpid, syscall(SYS_gettid), syscall(SYS_process_vm_readv), pread on a
// descriptor opened beforehand, memcpy, and lock-free atomics on the slot.
// It allocates nothing, takes no lock and restores errno.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "absl/status/status.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/perf_sampler.h"

namespace qvrpc {

/// Installs the handler of `signal` (SA_RESTART) and opens /proc/self/mem.
/// Fails, with nothing changed, if the signal already has a handler other
/// than this one, or this one is on another signal. Each success counts as
/// one user of the handler until ReleaseSignalCapture.
absl::Status InstallSignalCapture(int signal);

/// Ends one user's hold; the last one puts back the signal's disposition as
/// it was before (discarding a signal still pending) and closes what
/// InstallSignalCapture opened. A handler the host has since replaced is
/// left as the host set it.
void ReleaseSignalCapture();

/// In a child after fork: forgets a capture that was in progress in the
/// parent and reopens /proc/self/mem on the child's own memory. Calls only
/// async-signal-safe functions.
void ReopenSignalCaptureAfterFork();

/// The signal the handler is installed on, 0 if none.
int SignalCaptureSignal();

/// Sampling signals sent by this process, ever.
int64_t SignalsSent();

struct SignalCapture {
  enum class Outcome {
    kCaptured,         // `state` holds the thread's registers and stack.
    kEnded,            // The thread ended before it could be signalled.
    kNoAnswer,         // The handler did not run within the timeout.
    kHandlerStuck,     // The handler started but did not finish in time.
    kHandlerReplaced,  // The signal no longer runs the handler: nothing was sent.
  };
  Outcome outcome = Outcome::kNoAnswer;
  RegistersAndStack state;
  int64_t pause_ns = 0;  // Time the thread spent in the handler.
};

/// Signals thread `tid` and waits up to `timeout` for its handler. One
/// capture at a time (the dump serialises them); a late or repeated signal
/// never writes into a later capture.
SignalCapture CaptureWithSignal(pid_t tid, std::chrono::milliseconds timeout);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_SIGNAL_CAPTURE_H_
