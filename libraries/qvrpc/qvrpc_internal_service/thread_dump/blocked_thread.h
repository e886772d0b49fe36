#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_BLOCKED_THREAD_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_BLOCKED_THREAD_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/captured_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/stack_unwinder.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/syscall_names.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

namespace qvrpc {

/// What /proc/self/task/TID/syscall says: the thread is on a CPU, or
/// stopped in system call `number` (-1: stopped outside one, in a page
/// fault say) with its six arguments, its user stack pointer and program
/// counter.
struct SyscallEntry {
  bool running = false;
  long number = -1;
  std::array<uint64_t, 6> args{};
  uint64_t sp = 0;
  uint64_t pc = 0;
};

std::optional<SyscallEntry> ParseSyscallEntry(absl::string_view text);

struct BlockedThreadRead {
  enum class Outcome {
    kRead,          // `stack` holds the stack.
    kRunning,       // On a CPU: its stack cannot be read this way.
    kEnded,         // The thread ended.
    kKeptMoving,    // It ran while each attempt read its stack.
    kNotPermitted,  // `syscall` is not readable: the process is not dumpable.
    kFailed,        // `error` says why.
  };
  Outcome outcome = Outcome::kFailed;
  /// The thread's `stat`, read with the rest (for kRead, while it stayed
  /// put: a state 'R' then means it was woken and has not run yet); empty if
  /// the thread ended first.
  std::optional<ThreadStat> stat;
  SyscallEntry entry;
  UnwoundStack stack;
  /// The memory the call's arguments point to (WaitMemoryRanges), read while
  /// the thread stayed put.
  CapturedMemory wait_memory;
  /// `schedstat` as it stood all through the read.
  SchedStat schedstat;
  int attempts = 0;
  /// The system call and stack were an earlier read's (see EarlierRead).
  bool taken_again = false;
  std::string error;
};

/// What an earlier read of a thread found. A thread that has not been on a
/// CPU since (its `schedstat` and start time as they were, and not woken)
/// has the same registers, so the same system call and stack: those are
/// taken again, and only what its call's arguments point to is read anew.
struct EarlierRead {
  uint64_t start_ticks = 0;
  SchedStat schedstat;
  SyscallEntry entry;
  absl::Span<const StackFrame> frames;
  bool complete = false;
  int64_t frames_left_out = 0;
};

/// Reads the stack of a thread stopped in the kernel without signalling it:
/// SP and PC from `syscall`, the stack from this process's memory, unwound
/// with DWARF call-frame information, the memory its call's arguments point
/// to, and `schedstat` read before and after to check that the thread
/// stayed put; a few attempts, then kKeptMoving.
/// `task_directory`, if not -1, is /proc/self/task held open by the caller.
/// `earlier`, if given, is what a read of the same thread found before.
BlockedThreadRead ReadBlockedThread(pid_t tid, Symbolizer& symbolizer, OwnMemory& memory,
                                    int task_directory = -1,
                                    const EarlierRead* earlier = nullptr);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_BLOCKED_THREAD_H_
