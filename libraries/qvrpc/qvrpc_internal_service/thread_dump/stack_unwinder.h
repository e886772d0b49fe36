#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_STACK_UNWINDER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_STACK_UNWINDER_H_

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/machine_registers.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/symbolizer.h"

namespace qvrpc {

/// The registers saved in a signal handler's or getcontext's context.
MachineRegisters RegistersFromContext(const mcontext_t& context);

struct StackFrame {
  /// The interrupted instruction (the innermost frame, or one a signal
  /// interrupted), otherwise the return address.
  uint64_t pc = 0;
  /// True for the interrupted instruction itself, false for a return
  /// address (whose call is one byte back).
  bool is_activation = false;
  uint64_t sp = 0;
  /// The frame's place was found by searching the stack for a return address
  /// that proved itself, not by unwind information from known registers.
  bool found_by_search = false;
};

/// Frames kept per stack; more are counted in `frames_left_out`.
inline constexpr size_t kMaxStackFrames = 256;

struct UnwoundStack {
  std::vector<StackFrame> frames;  // Innermost first.
  /// The outermost frame is the thread's first: its unwind information says
  /// it has no caller (glibc's clone/clone3 for a thread, _start for the
  /// main thread).
  bool complete = false;
  /// Frames beyond the first kMaxStackFrames, unwound but not kept.
  int64_t frames_left_out = 0;
  /// Why the stack ends before the thread's first frame, when it does.
  std::string end_reason;
};

/// Unwinds with DWARF call-frame information from `registers`, reading the
/// stack through `memory`. Where a frame's caller cannot be found that way
/// (its rules need a register that is not known, as RBP is not for a thread
/// blocked in the kernel, or it has no rules: a PLT stub, JIT code, code
/// built without unwind tables), the stack above it is searched for the
/// caller: a candidate is taken only if every return address from it to the
/// thread's first frame follows a call whose target, where the call names
/// one, is the function just unwound (or its PLT entry, or a function that
/// jumps to it). Such a caller is marked `found_by_search`; where no
/// candidate proves itself, the stack ends there and `end_reason` says why.
UnwoundStack UnwindStack(Symbolizer& symbolizer, const MachineRegisters& registers,
                         OwnMemory& memory);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_STACK_UNWINDER_H_
