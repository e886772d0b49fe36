#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_STACK_UNWINDER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_STACK_UNWINDER_H_

#include <sys/types.h>
#include <sys/ucontext.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qvrpc/qvrpc_internal_service/own_memory.h"
#include "qvrpc/qvrpc_internal_service/symbolizer.h"

namespace qvrpc {

/// x86-64 registers by DWARF number: 0 to 15 the general registers, 16 the
/// return address column, which holds the program counter.
struct MachineRegisters {
  static constexpr int kCount = 17;
  static constexpr int kFramePointer = 6;
  static constexpr int kStackPointer = 7;
  static constexpr int kProgramCounter = 16;

  void Set(int number, uint64_t content) {
    value[number] = content;
    known |= 1u << number;
  }
  bool Has(int number) const { return (known >> number & 1) != 0; }

  std::array<uint64_t, kCount> value{};
  uint32_t known = 0;
};

/// The registers saved in a signal handler's or getcontext's context.
MachineRegisters RegistersFromContext(const mcontext_t& context);

struct StackFrame {
  uint64_t pc = 0;
  /// libdwfl's: true for the interrupted instruction itself, false for a
  /// return address (whose call is one byte back).
  bool is_activation = false;
  uint64_t sp = 0;
};

struct UnwoundStack {
  std::vector<StackFrame> frames;
  /// The outermost frame is one whose unwind information says it has no
  /// caller (`_start`, the thread's start in `clone`).
  bool complete = false;
  /// The frame pointer was guessed from the stack, or a frame without unwind
  /// information was skipped by its return address.
  bool recovered = false;
};

/// Unwinds with DWARF call-frame information from `registers`, reading the
/// stack through `memory`. A stack that stops short only because a register
/// was unknown (the frame pointer, where only SP and PC are) is unwound again
/// from a frame pointer found on the stack; a frame without unwind
/// information is passed by the first return address above its SP.
UnwoundStack UnwindStack(Symbolizer& symbolizer, pid_t tid, const MachineRegisters& registers,
                         OwnMemory& memory);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_STACK_UNWINDER_H_
