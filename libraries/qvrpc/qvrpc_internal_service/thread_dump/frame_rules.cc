/*
 * Steps from one stack frame to its caller using DWARF call frame information. CompileFrameRules
 * asks libdw for the rules at one address and copies them into a FrameRules that does not depend
 * on libdw's frame. StepFrame applies those rules to a set of registers, first getting the CFA and
 * then each register of the caller, while EvaluateExpression runs the DWARF expressions on a small
 * stack machine. A register or memory word that is lacking is passed up as an outcome that names
 * it, so the failure says which value was needed.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/frame_rules.h"

#include <dwarf.h>

#include <cstdlib>

namespace qvrpc {
namespace {

// No CFI expression needs more; a longer run is a loop.
constexpr int kMaxExpressionSteps = 1000;
constexpr size_t kMaxExpressionStack = 64;

// The operations libdw hands out live in its frame or in a caller's buffer, so they are copied
// before either goes away.
std::vector<Dwarf_Op> CopyOps(const Dwarf_Op* ops, size_t count) {
  return ops != nullptr ? std::vector<Dwarf_Op>(ops, ops + count) : std::vector<Dwarf_Op>();
}

}  // namespace

FrameRules CompileFrameRules(Dwarf_CFI* cfi, uint64_t bias, uint64_t address) {
  FrameRules rules;
  Dwarf_Frame* frame = nullptr;
  // The CFI's addresses do not include the load bias, so it is taken off first: address 0x401234
  // with bias 0x400000 is looked up as 0x1234.
  if (cfi == nullptr || dwarf_cfi_addrframe(cfi, address - bias, &frame) != 0) return rules;
  bool signal_frame = false;
  const int return_address = dwarf_frame_info(frame, nullptr, nullptr, &signal_frame);
  Dwarf_Op* ops = nullptr;
  size_t count = 0;
  // StepFrame takes the return address from the program counter's rule, so CFI that keeps it in
  // another column cannot be used. The frame is the caller's to free, on this path as well.
  if (return_address != MachineRegisters::kProgramCounter ||
      dwarf_frame_cfa(frame, &ops, &count) != 0) {
    free(frame);
    return rules;
  }
  rules.found = true;
  rules.signal_frame = signal_frame;
  rules.cfa = CopyOps(ops, count);
  for (int number = 0; number < MachineRegisters::kCount; ++number) {
    Dwarf_Op ops_memory[3];
    RegisterRule& rule = rules.registers[number];
    if (dwarf_frame_register(frame, number, ops_memory, &ops, &count) != 0) continue;
    if (count == 0) {
      // With no operations, libdw tells the two cases apart by the pointer alone: null for a
      // register that keeps its value, non-null for one whose value is lost.
      rule.kind = ops == nullptr ? RegisterRule::Kind::kSameValue : RegisterRule::Kind::kUndefined;
    } else if (count == 1 && ops[0].atom == DW_OP_regx) {
      // A lone DW_OP_regx names the register holding the value, so there is nothing to compute or
      // to read from memory.
      rule.kind = RegisterRule::Kind::kInRegister;
      rule.reg = static_cast<int>(ops[0].number);
    } else {
      rule.kind = RegisterRule::Kind::kExpression;
      rule.ops = CopyOps(ops, count);
    }
  }
  free(frame);
  return rules;
}

// Runs the operations in order, with branches moving the index. What is on top of the stack at the
// end is the result, or the address of the result where is_location is set. The CFA is nullopt
// while the CFA itself is being computed.
ExpressionValue EvaluateExpression(const std::vector<Dwarf_Op>& ops,
                                   const MachineRegisters& registers, std::optional<uint64_t> cfa,
                                   OwnMemory& memory) {
  using Outcome = ExpressionValue::Outcome;
  ExpressionValue result;
  if (ops.empty()) return result;
  uint64_t stack[kMaxExpressionStack];
  size_t depth = 0;
  bool is_location = false;
  auto needs = [&](int reg) {
    result.outcome = Outcome::kNeedsRegister;
    result.missing_register = reg;
    return result;
  };
  auto unreadable = [&](uint64_t address) {
    result.outcome = Outcome::kUnreadable;
    result.address = address;
    return result;
  };
  auto invalid = [&] {
    result.outcome = Outcome::kInvalid;
    return result;
  };
  size_t index = 0;
  for (int steps = 0; index < ops.size(); ++steps) {
    // A backward branch can keep the index inside the expression without end, so steps are counted
    // separately from it.
    if (steps >= kMaxExpressionSteps) return invalid();
    const Dwarf_Op& op = ops[index++];
    const uint8_t atom = op.atom;
    // Operands on the stack, checked once for every operation that pops.
    auto pop = [&](uint64_t* value) {
      if (depth == 0) return false;
      *value = stack[--depth];
      return true;
    };
    auto push = [&](uint64_t value) {
      if (depth == kMaxExpressionStack) return false;
      stack[depth++] = value;
      return true;
    };
    uint64_t a = 0, b = 0, c = 0;
    if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
      if (!push(atom - DW_OP_lit0)) return invalid();
      continue;
    }
    if ((atom >= DW_OP_breg0 && atom <= DW_OP_breg31) || atom == DW_OP_bregx) {
      const int reg = atom == DW_OP_bregx ? static_cast<int>(op.number) : atom - DW_OP_breg0;
      const uint64_t offset = atom == DW_OP_bregx ? op.number2 : op.number;
      if (reg < 0 || reg >= MachineRegisters::kCount) return invalid();
      if (!registers.Has(reg)) return needs(reg);
      // A negative offset works by unsigned wraparound: 0x1000 plus -8 gives 0xff8.
      if (!push(registers.value[reg] + offset)) return invalid();
      continue;
    }
    switch (atom) {
      case DW_OP_addr:
      case DW_OP_const1u:
      case DW_OP_const1s:
      case DW_OP_const2u:
      case DW_OP_const2s:
      case DW_OP_const4u:
      case DW_OP_const4s:
      case DW_OP_const8u:
      case DW_OP_const8s:
      case DW_OP_constu:
      case DW_OP_consts:
        if (!push(op.number)) return invalid();
        break;
      case DW_OP_dup:
        if (depth == 0 || !push(stack[depth - 1])) return invalid();
        break;
      case DW_OP_drop:
        if (!pop(&a)) return invalid();
        break;
      case DW_OP_over:
        if (depth < 2 || !push(stack[depth - 2])) return invalid();
        break;
      case DW_OP_pick:
        // Counted from the top, so 0 picks the top entry, as DW_OP_dup does.
        if (op.number >= depth || !push(stack[depth - 1 - op.number])) return invalid();
        break;
      case DW_OP_swap:
        if (!pop(&a) || !pop(&b) || !push(a) || !push(b)) return invalid();
        break;
      case DW_OP_rot:
        // The top entry goes to third place: 1, 2, 3 from bottom to top gives a = 3, b = 2, c = 1,
        // and the pushes leave 3, 1, 2.
        if (!pop(&a) || !pop(&b) || !pop(&c) || !push(a) || !push(c) || !push(b)) {
          return invalid();
        }
        break;
      case DW_OP_deref:
      case DW_OP_deref_size: {
        const size_t size = atom == DW_OP_deref ? 8 : static_cast<size_t>(op.number);
        if (size == 0 || size > 8 || !pop(&a)) return invalid();
        // Zeroed first, because a short read fills only the low bytes on a little-endian machine:
        // bytes 34 12 with size 2 give 0x1234.
        uint64_t value = 0;
        if (!memory.Read(a, &value, size)) return unreadable(a);
        if (!push(value)) return invalid();
        break;
      }
      case DW_OP_abs:
        if (!pop(&a) || !push(static_cast<int64_t>(a) < 0 ? -a : a)) return invalid();
        break;
      case DW_OP_neg:
        if (!pop(&a) || !push(-a)) return invalid();
        break;
      case DW_OP_not:
        if (!pop(&a) || !push(~a)) return invalid();
        break;
      case DW_OP_plus_uconst:
        if (!pop(&a) || !push(a + op.number)) return invalid();
        break;
      case DW_OP_and:
      case DW_OP_or:
      case DW_OP_xor:
      case DW_OP_plus:
      case DW_OP_minus:
      case DW_OP_mul:
      case DW_OP_div:
      case DW_OP_mod:
      case DW_OP_shl:
      case DW_OP_shr:
      case DW_OP_shra:
      case DW_OP_eq:
      case DW_OP_ge:
      case DW_OP_gt:
      case DW_OP_le:
      case DW_OP_lt:
      case DW_OP_ne: {
        // The top entry is the right operand, so pushing 10 and then 3 gives 7 for DW_OP_minus.
        if (!pop(&b) || !pop(&a)) return invalid();
        // Division, the arithmetic shift and the comparisons work on the signed values, while
        // modulo and the logical shift use the unsigned ones. A word of all one bits is thus -1
        // and less than 1 when compared.
        const int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
        uint64_t value = 0;
        switch (atom) {
          case DW_OP_and:
            value = a & b;
            break;
          case DW_OP_or:
            value = a | b;
            break;
          case DW_OP_xor:
            value = a ^ b;
            break;
          case DW_OP_plus:
            value = a + b;
            break;
          case DW_OP_minus:
            value = a - b;
            break;
          case DW_OP_mul:
            value = a * b;
            break;
          case DW_OP_div:
            // Both cases are undefined in C++ and trap on x86-64: the quotient of INT64_MIN and -1
            // does not fit in 64 bits.
            if (b == 0 || (sa == INT64_MIN && sb == -1)) return invalid();
            value = static_cast<uint64_t>(sa / sb);
            break;
          case DW_OP_mod:
            if (b == 0) return invalid();
            value = a % b;
            break;
          case DW_OP_shl:
            // Shifting by 64 or more is undefined in C++, so the result is spelled out: 0 here,
            // and copies of the sign bit for DW_OP_shra.
            value = b < 64 ? a << b : 0;
            break;
          case DW_OP_shr:
            value = b < 64 ? a >> b : 0;
            break;
          case DW_OP_shra:
            value = static_cast<uint64_t>(b < 64 ? sa >> b : (sa < 0 ? -1 : 0));
            break;
          case DW_OP_eq:
            value = sa == sb;
            break;
          case DW_OP_ge:
            value = sa >= sb;
            break;
          case DW_OP_gt:
            value = sa > sb;
            break;
          case DW_OP_le:
            value = sa <= sb;
            break;
          case DW_OP_lt:
            value = sa < sb;
            break;
          case DW_OP_ne:
            value = sa != sb;
            break;
        }
        if (!push(value)) return invalid();
        break;
      }
      case DW_OP_bra:
        if (!pop(&a)) return invalid();
        // Not taken: this leaves the switch, and the loop goes on with the next operation.
        if (a == 0) break;
        [[fallthrough]];
      case DW_OP_skip: {
        // libdw keeps each operation's offset in the expression; the target
        // is counted from the end of this three-byte operation.
        const Dwarf_Word target = op.offset + 3 + static_cast<int16_t>(op.number);
        size_t next = 0;
        while (next < ops.size() && ops[next].offset != target) ++next;
        // The target must be the start of an operation; one inside an operation or at the end of
        // the expression is refused.
        if (next == ops.size()) return invalid();
        index = next;
        break;
      }
      case DW_OP_nop:
        break;
      case DW_OP_call_frame_cfa:
        // An expression for the CFA cannot refer to the CFA, and is refused here because StepFrame
        // passes nullopt for it.
        if (!cfa || !push(*cfa)) return invalid();
        // libdw opens the rule of a register saved relative to the CFA with this operation, so the
        // result is where the value is stored. CFA 0x7000 with offset -8 gives 0x6ff8, and the
        // word there is the register's value. A later DW_OP_stack_value makes the result the value
        // itself.
        is_location = true;
        break;
      case DW_OP_stack_value:
        is_location = false;
        break;
      default:
        return invalid();
    }
  }
  uint64_t value = 0;
  if (depth == 0) return invalid();
  value = stack[depth - 1];
  if (is_location && !memory.ReadWord(value, &value)) return unreadable(value);
  result.outcome = Outcome::kValue;
  result.value = value;
  return result;
}

namespace {

// The step that the CFA or return address, not evaluated, leaves.
FrameStep FailedStep(const ExpressionValue& value) {
  FrameStep step;
  switch (value.outcome) {
    case ExpressionValue::Outcome::kNeedsRegister:
      step.outcome = FrameStep::Outcome::kNeedsRegister;
      step.missing_register = value.missing_register;
      break;
    case ExpressionValue::Outcome::kUnreadable:
      step.outcome = FrameStep::Outcome::kUnreadable;
      step.address = value.address;
      break;
    // These name no register or address to report, so the step keeps its default outcome.
    case ExpressionValue::Outcome::kValue:
    case ExpressionValue::Outcome::kInvalid:
      break;
  }
  return step;
}

}  // namespace

FrameStep StepFrame(const FrameRules& rules, const MachineRegisters& registers, OwnMemory& memory,
                    std::optional<uint64_t> cfa) {
  using Outcome = FrameStep::Outcome;
  FrameStep step;
  if (!rules.found) return step;
  // A CFA that the caller already knows is used as given, and the rule for it is not evaluated.
  if (!cfa) {
    ExpressionValue value = EvaluateExpression(rules.cfa, registers, std::nullopt, memory);
    if (value.outcome != ExpressionValue::Outcome::kValue) return FailedStep(value);
    cfa = value.value;
  }

  const RegisterRule& return_rule = rules.registers[MachineRegisters::kProgramCounter];
  // An undefined return address is how CFI marks a frame that has no caller. It is checked before
  // the loop, which would treat it like any other lost register.
  if (return_rule.kind == RegisterRule::Kind::kUndefined) {
    step.outcome = Outcome::kOutermost;
    return step;
  }
  MachineRegisters& caller = step.caller;
  for (int number = 0; number < MachineRegisters::kCount; ++number) {
    const RegisterRule& rule = rules.registers[number];
    const bool callee_saved = (kCalleeSavedRegisters >> number & 1) != 0;
    switch (rule.kind) {
      case RegisterRule::Kind::kUndefined:
      case RegisterRule::Kind::kSameValue:
        // libdw's default rules for x86-64 name rax, not rbx, as kept: the
        // ABI decides which registers survive a call.
        if (callee_saved && registers.Has(number)) caller.Set(number, registers.value[number]);
        break;
      case RegisterRule::Kind::kInRegister:
        // The source is read from this frame's registers, not from the caller's being built, so
        // the order of the loop does not matter.
        if (rule.reg >= 0 && rule.reg < MachineRegisters::kCount && registers.Has(rule.reg)) {
          caller.Set(number, registers.value[rule.reg]);
        }
        break;
      case RegisterRule::Kind::kExpression: {
        ExpressionValue value = EvaluateExpression(rule.ops, registers, cfa, memory);
        if (value.outcome == ExpressionValue::Outcome::kValue) {
          // Another register that cannot be evaluated is just left unset in the caller, and
          // matters only if a later frame needs it. Without the return address there is no caller
          // to step to.
          caller.Set(number, value.value);
        } else if (number == MachineRegisters::kProgramCounter) {
          return FailedStep(value);
        }
        break;
      }
    }
  }
  // Reached when the return address has a rule that gives no value, such as one naming a register
  // that is not known.
  if (!caller.Has(MachineRegisters::kProgramCounter)) return step;
  // The caller's SP is the CFA, unless the CFI says otherwise (a signal frame
  // restores the interrupted SP).
  if (rules.registers[MachineRegisters::kStackPointer].kind != RegisterRule::Kind::kExpression &&
      rules.registers[MachineRegisters::kStackPointer].kind != RegisterRule::Kind::kInRegister) {
    // Done after the loop, so that it replaces any stack pointer carried over from this frame.
    caller.Set(MachineRegisters::kStackPointer, *cfa);
  }
  step.outcome = Outcome::kCaller;
  return step;
}

}  // namespace qvrpc
