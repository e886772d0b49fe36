#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace qvrpc {

class DescriptorReserve;

struct ThreadDumpOptions {
  /// The signal that samples a running thread where perf events are not
  /// available; its handler is installed by InstallThreadSampler.
  int signal = 0;
  /// How long one thread may take to answer that signal before it is listed
  /// without its stack.
  std::chrono::milliseconds answer_timeout{100};
  /// Whether running threads are sampled through perf events.
  bool use_perf_events = true;
  /// Whether the signal may sample a running thread that perf events cannot.
  bool signal_fallback = false;
  /// How long a running thread may take to give its perf sample (longer if
  /// it is waiting for a CPU).
  std::chrono::milliseconds perf_wait{20};
  /// How long the session that makes later dumps fast (the modules' files,
  /// unwind rules and names read so far) is kept after a dump; a dump within
  /// that time keeps it longer. Zero releases it at the end of every dump.
  std::chrono::milliseconds session_idle_release{30000};
  /// Placeholder descriptors lent to a dump when the process is at or near
  /// its open-file limit; may be null.
  DescriptorReserve* descriptors = nullptr;
};

/// Installs the fallback handler of `signal`, which copies the registers and
/// stack of the thread it interrupts. Fails if the signal already has a
/// handler other than this one.
absl::Status InstallThreadSampler(int signal);

/// Undoes one successful InstallThreadSampler; the last restores the
/// signal's disposition as it was.
void ReleaseThreadSampler();

/// Starts the thread that releases the session of later dumps once they
/// have stopped for a while (see `session_idle_release`), so that no dump
/// needs to start one; it then waits for as long as the process lives. A
/// dump without it (not prepared, or in a forked child) starts it, or where
/// it cannot, releases the session at its end. ResourceExhausted if the
/// thread cannot be started.
absl::Status PrepareThreadDumps();

/// A plain-text dump of every thread of this process: id, name, state, user
/// and system CPU time, how its stack was read, and the stack with source
/// lines and inlined functions. A thread blocked in the kernel is read from
/// /proc and this process's memory without a signal; a running one through
/// perf events, or the signal where those are not available. A thread that
/// cannot be read is listed with the reason. A blocked thread's entry also
/// says what it waits for (a lock and its holder, a descriptor, a child, a
/// sleep), how long it has been off a CPU, and what it holds that others
/// want; a summary first names deadlocks, convoys and locks whose holder
/// ended; threads with identical stacks share one entry. The text keeps
/// within what the client takes in one answer, and says what it left out to
/// (FormatDump). One dump runs at a time.
///
/// Near the process's memory limit (its cgroup's, or RLIMIT_AS) the dump
/// takes no more than the room left, with the memory reserved by
/// ReserveThreadDumpMemory lent to it: it leaves out what does not fit
/// (line tables, names, then stacks; its text is cut to the room left) and
/// says so in its first line. It fails, with ResourceExhausted, only where
/// the threads cannot be listed or not even a dump without stacks fits.
absl::StatusOr<std::string> DumpThreads(const ThreadDumpOptions& options);

/// DumpThreads, or its error's message.
std::string CaptureThreadDump(const ThreadDumpOptions& options);

/// Maps and touches `bytes` for dumps to use, where the process has room for
/// them (see DumpThreads); each call asks for one more holder, and the
/// largest size asked for is kept. ReleaseThreadDumpMemory undoes one call;
/// the last gives the memory back.
void ReserveThreadDumpMemory(size_t bytes);
void ReleaseThreadDumpMemory();

/// What dumps have cost so far, for tests.
struct ThreadDumpCounters {
  /// Distinct program counters symbolised since the module list last changed.
  int64_t symbol_lookups = 0;
  /// Times the elfutils session was built (first dump, module change, fork).
  int64_t session_builds = 0;
  /// Sampling signals sent, ever.
  int64_t signals_sent = 0;
  /// Times the session was released after a quiet period.
  int64_t session_releases = 0;
  /// Module files (and images read from memory) that sessions read, ever.
  int64_t module_files_read = 0;
  /// What is kept of the modules across releases, in bytes as counted.
  int64_t kept_symbol_bytes = 0;
  /// Blocked threads whose system call and stack were taken from the dump
  /// before, as they had not run since, ever.
  int64_t stacks_taken_again = 0;
};
ThreadDumpCounters GetThreadDumpCounters();

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_H_
