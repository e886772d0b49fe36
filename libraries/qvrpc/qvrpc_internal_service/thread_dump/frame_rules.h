#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FRAME_RULES_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FRAME_RULES_H_

#include <elfutils/libdw.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/machine_registers.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"

namespace qvrpc {

/// Where one register of the caller is, as call-frame information says.
struct RegisterRule {
  enum class Kind : uint8_t {
    /// Lost, or (libdw cannot tell the two apart) not mentioned: a
    /// callee-saved register then keeps its value, any other is unknown, and
    /// the return address column has no caller.
    kUndefined,
    kSameValue,
    kInRegister,  // The callee's register `reg`.
    /// `ops`: a DWARF expression giving an address to read, or a value when
    /// it ends in DW_OP_stack_value (libdw writes every rule this way).
    kExpression,
  };
  Kind kind = Kind::kUndefined;
  int reg = 0;
  std::vector<Dwarf_Op> ops;
};

/// The call-frame information of one code address, taken out of libdw's
/// frame state so that it can be kept and evaluated many times.
struct FrameRules {
  bool found = false;  // False: no CFI covers the address.
  /// The implicit frame of a signal handler's return: its caller's PC is the
  /// interrupted instruction, not a return address.
  bool signal_frame = false;
  bool from_eh_frame = false;  // Found in .eh_frame (not .debug_frame).
  std::vector<Dwarf_Op> cfa;   // Yields the CFA; empty when the CFI cannot say.
  std::array<RegisterRule, MachineRegisters::kCount> registers;
};

/// The rules at runtime address `address` in `cfi`, whose addresses are file
/// addresses (`address - bias`). Not found if `cfi` is null or has none there.
FrameRules CompileFrameRules(Dwarf_CFI* cfi, uint64_t bias, uint64_t address);

struct ExpressionValue {
  enum class Outcome { kValue, kNeedsRegister, kUnreadable, kInvalid };
  Outcome outcome = Outcome::kInvalid;
  uint64_t value = 0;
  int missing_register = -1;  // kNeedsRegister
  uint64_t address = 0;       // kUnreadable
};

/// Evaluates a CFI expression as libdw gives it: DW_OP_call_frame_cfa pushes
/// `cfa` and makes the result an address to read, unless DW_OP_stack_value
/// follows. Registers come from `registers` (16 is the frame's PC); memory
/// through `memory`. Bounded in steps, so a loop in the expression ends.
ExpressionValue EvaluateExpression(const std::vector<Dwarf_Op>& ops,
                                   const MachineRegisters& registers, std::optional<uint64_t> cfa,
                                   OwnMemory& memory);

struct FrameStep {
  enum class Outcome {
    kCaller,         // `caller` holds the caller's registers, its PC among them.
    kOutermost,      // The CFI says this frame has no caller.
    kNeedsRegister,  // The CFA or return address needs `missing_register`.
    kUnreadable,     // The return address could not be read at `address`.
    kInvalid,        // The rules cannot be evaluated.
  };
  Outcome outcome = Outcome::kInvalid;
  MachineRegisters caller;
  int missing_register = -1;
  uint64_t address = 0;
};

/// One step up the stack: the caller's registers from the callee's
/// `registers` under `rules`. `cfa`, when given, replaces the CFA rule (a
/// frame whose CFA the stack search chose). A caller register whose rule
/// cannot be evaluated is left unknown; only the CFA and the return address
/// make the step fail.
FrameStep StepFrame(const FrameRules& rules, const MachineRegisters& registers, OwnMemory& memory,
                    std::optional<uint64_t> cfa = std::nullopt);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_FRAME_RULES_H_
