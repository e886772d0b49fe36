#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_CAPTURE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_CAPTURE_H_

// A thread dump as data: what the kernel and this process's memory said,
// before anything is made of it. The analysis and the format work on this
// alone, so tests build one by hand.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/blocked_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/captured_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/file_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/mapped_allocator.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/stack_unwinder.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/wait_target.h"

namespace qvrpc {

struct ThreadCapture {
  /// Id, name, and `stat` as read with the stack (state and CPU times).
  ThreadInfo thread;
  /// How the stack was read, or why there is none; empty where it was read
  /// blocked in the kernel (`syscall` says in what).
  std::string note;
  std::optional<UnwoundStack> stack;
  /// Set where the thread was read blocked in the kernel: its system call,
  /// the memory its arguments point to, and its `schedstat` all through.
  std::optional<SyscallEntry> syscall;
  int attempts = 0;
  /// Woken while it was read: runnable, not yet back on a CPU, so still
  /// where the stack shows it.
  bool woken = false;
  CapturedMemory wait_memory;
  std::optional<SchedStat> schedstat;
  /// For clock_nanosleep with an absolute time: that clock's time when read.
  std::optional<int64_t> clock_now_ns;
  /// When it last ran on a CPU (scheduler clock, ns), where the kernel says,
  /// and when it was read (CLOCK_MONOTONIC, ns).
  std::optional<int64_t> last_ran_ns;
  std::optional<int64_t> read_at_ns;
  /// Running when read (sampled through perf events or the signal, or not
  /// at all), or the dumping thread: not waiting.
  bool running = false;
  int64_t pause_ns = 0;
};

/// A frame's place in the symbol table: its program counter, and whether it
/// is the interrupted instruction itself rather than a return address.
using FrameKey = std::pair<uint64_t, bool>;
struct FrameKeyHash {
  size_t operator()(const FrameKey& key) const {
    return std::hash<uint64_t>()(key.first * 2 + key.second);
  }
};

/// A static's guarded initialisation in the code: from the return of its
/// `__cxa_guard_acquire` call to the return of the first call after it that
/// is given the same guard (its release, or its abort). A thread with a
/// frame returning into (begin, end] is inside that static's initialiser.
struct GuardedCode {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct DumpCapture {
  pid_t pid = 0;
  /// The thread writing the dump.
  pid_t self = 0;
  /// By ascending id; the dumping thread among them.
  MappedVector<ThreadCapture> threads;
  /// The dumping thread's own last run, read after all others: "now" in the
  /// scheduler's clock, and CLOCK_MONOTONIC at that moment. Each thread's
  /// wait is taken at the moment it was read, not at the end of the dump.
  std::optional<int64_t> now_ns;
  int64_t now_monotonic_ns = 0;
  /// The scheduler keeps a clock per CPU, and they drift apart: each leaves
  /// out the time its CPU spent on interrupts or lost to the hypervisor. So
  /// a thread's last run is set against its own CPU's clock: for each CPU a
  /// waiting thread last ran on, that clock less CLOCK_MONOTONIC, as the
  /// dumping thread found it there. A CPU missing here (one it may not run
  /// on) falls back to `now_ns`.
  std::map<int, int64_t> cpu_clock_offsets_ns;
  /// What each distinct frame of the threads' stacks names.
  std::unordered_map<FrameKey, std::vector<SymbolLine>, FrameKeyHash> symbols;
  /// The descriptors the threads wait on, as looked up after they were read.
  std::map<int, DescriptorInfo> descriptors;
  /// Children by the thread that started them, and their command lines.
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> command_lines;
  /// Lock owners that are not among `threads`.
  std::map<pid_t, TaskLookup> other_tasks;
  /// The children's states, where a thread waits for one.
  std::map<pid_t, ChildState> child_states;
  /// Where threads wait for file locks: the locks on those files
  /// (/proc/locks), and those held through this process's descriptors, by
  /// descriptor (fdinfo). The holders' command lines are in `command_lines`.
  std::vector<FileLockEntry> file_locks;
  std::vector<std::pair<int, FileLockEntry>> held_file_locks;
  /// For a descriptor a thread waits to write, a pipe or a TCP connection:
  /// this process's descriptors on its other end, where all were looked at.
  std::map<int, std::vector<int>> other_ends;
  /// The paths threads wait to open that were FIFOs when looked at.
  std::set<std::string> fifo_paths;
  long ticks_per_second = 100;
  /// By the index of a thread waiting for a static's initialisation: the
  /// code its initialiser runs in.
  std::map<size_t, GuardedCode> guarded_code;
  /// By guard: the static it guards, "static F()::x", from its symbol.
  std::map<uint64_t, std::string> static_names;
  /// By once word: the threads running its initialiser, as their
  /// __pthread_once_slow frames show.
  std::map<uint64_t, std::vector<size_t>> once_runners;
};

/// What `frame` names in `capture`, null where it was not looked up.
inline const std::vector<SymbolLine>* SymbolsOf(const DumpCapture& capture,
                                                const StackFrame& frame) {
  auto it = capture.symbols.find({frame.pc, frame.is_activation});
  return it == capture.symbols.end() ? nullptr : &it->second;
}

/// How many frames from the innermost are looked at to tell what a blocked
/// thread waits in.
inline constexpr size_t kWaitFrames = 8;

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_THREAD_DUMP_CAPTURE_H_
