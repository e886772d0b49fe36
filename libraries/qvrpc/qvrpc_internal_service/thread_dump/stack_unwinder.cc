#include "qvrpc/qvrpc_internal_service/thread_dump/stack_unwinder.h"

#include <dwarf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/call_instruction.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/frame_rules.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/module_map.h"

namespace qvrpc {
namespace {

// How far above a frame's SP its caller's return address is looked for.
constexpr uint64_t kSearchBytes = 32 * 1024;
// Candidates whose chain is followed to the end, per search.
constexpr int kMaxProofsPerSearch = 16;
// Searches within the proof of another search (each takes some of the
// dumping thread's stack).
constexpr int kMaxSearchDepth = 8;
// Frames unwound at most (a deep recursion is counted, not followed forever).
constexpr int64_t kMaxFrames = 65536;
// Unwind steps per stack, searches and proofs included.
constexpr int64_t kStepBudget = 200000;
// Code without call-frame information continues the function a call
// entered for at most this far (a stub, glibc's clone after its system call).
constexpr uint64_t kNoRulesReach = 4096;
// How much of a function is scanned for a jump into another.
constexpr uint64_t kMaxBodyBytes = 64 * 1024;
constexpr int kMaxTailTargets = 8;
// Switches between stacks that the CFI describes, followed per stack.
constexpr int kMaxStackSwitches = 4096;
// libgcc's split-stack segment header (struct stack_segment): the segment's
// size after the header, and the stack pointer __morestack was called with.
constexpr uint64_t kSegmentSizeOffset = 0x10;
constexpr uint64_t kSegmentOldStackOffset = 0x18;
constexpr uint64_t kSegmentHeaderBytes = 0x38;
constexpr uint64_t kMorestackOldStackFromRbp = 24;
constexpr uint64_t kPageBytes = 4096;
// How far below a frame in __morestack its segment's header is looked for.
constexpr uint64_t kMaxSegmentScanBytes = 4 << 20;
// A function this short that jumps through a pointer is a dispatcher.
constexpr uint64_t kMaxDispatcherBytes = 64;

// How well a return address shows that its call led to a callee.
enum class Link {
  kNone,
  // A call through a register or memory, or to a dispatcher that jumps
  // through a pointer: nothing says where it went.
  kWeak,
  // A call whose target is the callee's code, its PLT entry, or a function
  // that jumps there; a signal frame's interrupted instruction.
  kStrong,
};

// glibc's __restore_rt: `mov $15, %rax; syscall`. A signal handler returns here.
constexpr uint8_t kSigreturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0, 0, 0, 0x0f, 0x05};

const char* RegisterName(int number) {
  static constexpr const char* kNames[MachineRegisters::kCount] = {
      "rax", "rdx", "rcx", "rbx", "rsi", "rdi", "rbp", "rsp", "r8",
      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
  return number >= 0 && number < MachineRegisters::kCount ? kNames[number] : "a register";
}

struct Frame {
  MachineRegisters registers;
  bool activation = false;
  bool found_by_search = false;

  uint64_t pc() const { return registers.value[MachineRegisters::kProgramCounter]; }
  uint64_t sp() const { return registers.value[MachineRegisters::kStackPointer]; }
  // Where the frame's code is: a return address belongs to the call before it.
  uint64_t code_address() const { return activation ? pc() : pc() - 1; }
};

class Unwinder {
 public:
  Unwinder(ModuleMap& modules, OwnMemory& memory) : modules_(modules), memory_(memory) {}

  UnwoundStack Unwind(const MachineRegisters& registers) {
    UnwoundStack stack;
    if (!registers.Has(MachineRegisters::kProgramCounter) ||
        !registers.Has(MachineRegisters::kStackPointer)) {
      stack.end_reason = "the thread's registers are not known";
      return stack;
    }
    Frame first{.registers = registers, .activation = true};
    // Code mapped since the maps were read (a JIT's) is in no module yet.
    if (modules_.Find(first.code_address()) == nullptr) Reread();
    Append(first);
    stack.complete = Walk(first, /*proving=*/false, 0) == Outcome::kComplete;
    if (!stack.complete && unproven_switch_) {
      // A switch of stacks is believed only if its chain reaches the
      // thread's first frame: otherwise the stack ends before it.
      Restore(unproven_switch_->mark);
      reason_ = absl::StrCat(unproven_switch_->what, " at 0x", absl::Hex(unproven_switch_->sp),
                             ", from where the stack does not reach the thread's first frame (",
                             reason_, ")");
    }
    stack.frames = std::move(kept_);
    stack.frames_left_out = total_ - static_cast<int64_t>(stack.frames.size());
    if (!stack.complete) stack.end_reason = std::move(reason_);
    return stack;
  }

 private:
  enum class Outcome { kComplete, kFailed };
  struct Mark {
    size_t kept;
    int64_t total;
  };

  void Append(const Frame& frame) {
    if (kept_.size() < kMaxStackFrames) {
      kept_.push_back({.pc = frame.pc(),
                       .is_activation = frame.activation,
                       .sp = frame.sp(),
                       .found_by_search = frame.found_by_search});
    }
    ++total_;
  }
  Mark Save() const { return {kept_.size(), total_}; }
  void Restore(const Mark& mark) {
    kept_.resize(mark.kept);
    total_ = mark.total;
  }

  // What the callee at `at` is: its module, and the code range and symbol
  // around it. A search asks this of one callee for each of many slots.
  struct CalleeCode {
    uint64_t at = 0;
    Module* module = nullptr;
    std::optional<Module::CodeRange> code;
    std::optional<ModuleSymbol> symbol;
  };
  const CalleeCode& CodeOf(uint64_t at) {
    if (callee_code_.module == nullptr || callee_code_.at != at) {
      callee_code_ = CalleeCode();
      callee_code_.at = at;
      callee_code_.module = modules_.Find(at);
      if (callee_code_.module != nullptr) {
        callee_code_.code = callee_code_.module->CodeRangeAt(at);
        callee_code_.symbol = callee_code_.module->SymbolAt(at);
      }
    }
    return callee_code_;
  }

  void Reread() {
    modules_.RereadOnce();
    callee_code_ = {};
  }

  const FrameRules& RulesFor(const Frame& frame) {
    static const FrameRules kNone;
    Module* module = modules_.Find(frame.code_address());
    return module != nullptr ? module->RulesAt(frame.code_address()) : kNone;
  }

  bool ReadCode(uint64_t address, void* out, size_t size) {
    Module* module = modules_.Find(address);
    return module != nullptr && module->stable_code() ? memory_.ReadStable(address, out, size)
                                                      : memory_.Read(address, out, size);
  }

  bool IsSigreturn(uint64_t address) {
    uint8_t bytes[sizeof kSigreturn];
    return ReadCode(address, bytes, sizeof bytes) && memcmp(bytes, kSigreturn, sizeof bytes) == 0;
  }

  // A caller frame at `registers`, found from a callee whose rules are `rules`.
  Frame CallerFrame(const MachineRegisters& registers, const FrameRules& rules) {
    Frame caller{.registers = registers, .activation = rules.signal_frame};
    // A handler returns into the trampoline's first instruction; no call is before it.
    if (!caller.activation && IsSigreturn(caller.pc())) caller.activation = true;
    return caller;
  }

  // Follows the stack from `frame` (already appended) to the thread's first
  // frame. Proving, every step must link (see Links); otherwise the steps are
  // taken as the unwind information gives them, and a failure ends the stack
  // with `reason_` set.
  Outcome Walk(Frame frame, bool proving, int depth) {
    for (;;) {
      if (++steps_ > kStepBudget) {
        return Fail(proving,
                    absl::StrCat("unwinding took more than its budget of ", kStepBudget, " steps"));
      }
      if (total_ >= kMaxFrames) {
        return Fail(proving, absl::StrCat("the stack goes on beyond ", kMaxFrames, " frames"));
      }
      const FrameRules& rules = RulesFor(frame);
      FrameStep step = StepFrame(rules, frame.registers, memory_);
      if (rules.found) {
        switch (step.outcome) {
          case FrameStep::Outcome::kOutermost:
            return Outcome::kComplete;
          case FrameStep::Outcome::kCaller: {
            Frame caller = CallerFrame(step.caller, rules);
            // Every caller's frame is above its callee's, but across a signal
            // delivered on an alternate stack, or a switch of stacks that the
            // callee's CFI itself describes. A callee whose return address is
            // in a register (__vfork pops it before its system call) may
            // leave the caller's stack pointer where its own is.
            const bool in_register = rules.registers[MachineRegisters::kProgramCounter].kind ==
                                     RegisterRule::Kind::kInRegister;
            const bool switched = !rules.signal_frame && (in_register ? caller.sp() < frame.sp()
                                                                      : caller.sp() <= frame.sp());
            if (switched && !SwitchesStack(rules, caller)) {
              return Fail(proving, "the caller's stack pointer is not above its callee's");
            }
            const Mark before_caller = Save();
            bool executable = proving || modules_.Executable(caller.pc());
            if (!executable && modules_.Find(caller.code_address()) == nullptr) {
              Reread();
              executable = modules_.Executable(caller.pc());
            }
            if (proving ? Links(frame, rules, caller) == Link::kNone : !executable) {
              return Fail(proving, absl::StrCat("the return address 0x", absl::Hex(caller.pc()),
                                                " is in no executable memory"));
            }
            Append(caller);
            if (switched) {
              Switched(before_caller, caller, proving,
                       "the last frame's CFI moves to another stack");
            }
            frame = caller;
            continue;
          }
          case FrameStep::Outcome::kUnreadable:
            return Fail(proving,
                        absl::StrCat("the stack cannot be read at 0x", absl::Hex(step.address)));
          case FrameStep::Outcome::kInvalid:
            return Fail(proving,
                        "the last frame's unwind information cannot be evaluated (an operation "
                        "this unwinder does not know)");
          case FrameStep::Outcome::kNeedsRegister:
            if (step.missing_register == MachineRegisters::kFramePointer && IsMorestack(frame)) {
              std::optional<Frame> caller = SplitStackCaller(frame, rules);
              if (!caller) {
                return Fail(proving,
                            "the last frame is libgcc's __morestack, whose split stack's "
                            "previous segment cannot be found from the segment's header");
              }
              const Mark before_caller = Save();
              Append(*caller);
              Switched(before_caller, *caller, proving,
                       "__morestack's frame leads to the split stack's previous segment");
              frame = *caller;
              continue;
            }
            break;
        }
      }
      if (depth >= kMaxSearchDepth) {
        return Fail(proving, "the stack search went deeper than it may");
      }
      std::string why;
      if (Search(frame, rules, rules.found ? step.missing_register : -1, depth + 1, &why)) {
        return Outcome::kComplete;
      }
      return Fail(proving, std::move(why));
    }
  }

  // Whether the step to `caller` moves to another stack as the CFI says:
  // its CFA rule is not the callee's SP plus an offset (an expression that
  // loads the old SP, as fiber and coroutine libraries write, or another
  // register), and the caller's SP lies in writable memory.
  bool SwitchesStack(const FrameRules& rules, const Frame& caller) {
    const bool from_sp = rules.cfa.size() == 1 &&
                         ((rules.cfa[0].atom == DW_OP_bregx &&
                           rules.cfa[0].number == MachineRegisters::kStackPointer) ||
                          rules.cfa[0].atom == DW_OP_breg0 + MachineRegisters::kStackPointer);
    if (from_sp || rules.cfa.empty() || switches_ >= kMaxStackSwitches) return false;
    if (modules_.WritableMappingAt(caller.sp())) return true;
    Reread();  // A stack mapped since the maps were read.
    return modules_.WritableMappingAt(caller.sp()).has_value();
  }

  // Notes a switch to `caller`'s stack (appended after `mark`): the first
  // one of the stack's own walk, to be taken back if the walk fails.
  void Switched(const Mark& mark, const Frame& caller, bool proving, const char* what) {
    ++switches_;
    if (!proving && !unproven_switch_) unproven_switch_ = Switch{mark, caller.sp(), what};
  }

  // Whether `frame` is in libgcc's __morestack, by its name or (stripped)
  // its first instructions: push %rbp; mov %rsp, %rbp; add $BACKOFF, %r10.
  bool IsMorestack(const Frame& frame) {
    const CalleeCode& code = CodeOf(frame.code_address());
    if (code.symbol && code.symbol->name != nullptr &&
        strcmp(code.symbol->name, "__morestack") == 0) {
      return true;
    }
    static constexpr uint8_t kStart[] = {0x55, 0x48, 0x89, 0xe5, 0x49, 0x81, 0xc2};
    uint8_t bytes[sizeof kStart];
    return code.code && ReadCode(code.code->start, bytes, sizeof bytes) &&
           memcmp(bytes, kStart, sizeof bytes) == 0;
  }

  // The caller of a frame in __morestack, which ran its caller's function
  // on a new segment of a split stack: libgcc's header at the segment's
  // start keeps the old stack pointer __morestack passed it
  // (`lea 24(%rbp), %rsi`), which gives back the RBP its CFI needs. The
  // header is looked for page by page below the frame (segments are mapped
  // next to each other, so the mapping's start says nothing); a candidate
  // is proven by the return address above its RBP, which must follow a
  // call to __morestack (the prologue that asked for more stack).
  std::optional<Frame> SplitStackCaller(const Frame& frame, const FrameRules& rules) {
    const CalleeCode& code = CodeOf(frame.code_address());
    if (!code.code || frame.sp() < kSegmentHeaderBytes) return std::nullopt;
    uint64_t header = (frame.sp() - kSegmentHeaderBytes) & ~(kPageBytes - 1);
    for (uint64_t scanned = 0; scanned < kMaxSegmentScanBytes && header >= kPageBytes;
         scanned += kPageBytes, header -= kPageBytes) {
      if (++steps_ > kStepBudget) return std::nullopt;
      uint64_t size = 0, old_stack = 0;
      // Memory that cannot be read is below the segment's mapping.
      if (!memory_.ReadWord(header + kSegmentSizeOffset, &size) ||
          !memory_.ReadWord(header + kSegmentOldStackOffset, &old_stack)) {
        return std::nullopt;
      }
      const uint64_t top = header + kSegmentHeaderBytes + size;
      if (size == 0 || size > kMaxSegmentScanBytes || top < frame.sp() || top % kPageBytes != 0 ||
          old_stack < kMorestackOldStackFromRbp) {
        continue;
      }
      const uint64_t rbp = old_stack - kMorestackOldStackFromRbp;
      uint64_t prologue = 0;
      uint8_t before[kLongestCall];
      if (!memory_.ReadWord(rbp + 8, &prologue) || !modules_.Executable(prologue) ||
          !ReadCode(prologue - kLongestCall, before, sizeof before) ||
          DecodeCallBefore(before, prologue).direct_target != code.code->start) {
        continue;
      }
      MachineRegisters registers = frame.registers;
      registers.Set(MachineRegisters::kFramePointer, rbp);
      FrameStep step = StepFrame(rules, registers, memory_);
      if (step.outcome != FrameStep::Outcome::kCaller) continue;
      Frame caller = CallerFrame(step.caller, rules);
      if (modules_.Executable(caller.pc())) return caller;
    }
    return std::nullopt;
  }

  Outcome Fail(bool proving, std::string why) {
    if (!proving) reason_ = std::move(why);
    return Outcome::kFailed;
  }

  // The caller of `callee` from the stack above it: first the unknown
  // register its rules need, set to each stack slot in turn (a frame
  // pointer is an address on the stack), then each slot holding a return
  // address, as the CFA. A candidate that links is followed to the end:
  // those whose call names the callee at once, nearest first; those whose
  // call does not say where it went only after all of those failed (an old
  // return address whose call named another function is refused, and one
  // after a call through a pointer must not win over a true caller further
  // up).
  bool Search(const Frame& callee, const FrameRules& rules, int missing_register, int depth,
              std::string* why) {
    const Mark mark = Save();
    int proofs = 0;
    std::set<uint64_t> linked;  // The slots of return addresses that link.
    std::vector<Frame> weak;
    auto prove = [&](Frame caller) {
      const std::array<uint64_t, 3> key = {
          caller.pc(), caller.sp(),
          caller.registers.Has(MachineRegisters::kFramePointer)
              ? caller.registers.value[MachineRegisters::kFramePointer]
              : ~uint64_t{0}};
      if (failed_.count(key) != 0 || proofs >= kMaxProofsPerSearch) return false;
      ++proofs;
      caller.found_by_search = true;
      Append(caller);
      if (Walk(caller, /*proving=*/true, depth) == Outcome::kComplete) return true;
      Restore(mark);
      failed_.insert(key);
      return false;
    };
    auto consider = [&](const Frame& caller) {
      if (caller.sp() <= callee.sp()) return false;
      const Link link = Links(callee, rules, caller);
      if (link == Link::kNone) return false;
      linked.insert(caller.sp());
      if (link == Link::kWeak) {
        weak.push_back(caller);
        return false;
      }
      return prove(caller);
    };

    const uint64_t sp = callee.sp();
    const uint64_t limit = sp + kSearchBytes;
    if (rules.found && missing_register >= 0 &&
        missing_register != MachineRegisters::kStackPointer &&
        missing_register != MachineRegisters::kProgramCounter) {
      const RegisterRule& return_rule = rules.registers[MachineRegisters::kProgramCounter];
      for (uint64_t slot = sp; slot < limit && proofs < kMaxProofsPerSearch; slot += 8) {
        if (++steps_ > kStepBudget) break;
        MachineRegisters guess = callee.registers;
        guess.Set(missing_register, slot);
        ExpressionValue cfa = EvaluateExpression(rules.cfa, guess, std::nullopt, memory_);
        if (cfa.outcome != ExpressionValue::Outcome::kValue || cfa.value <= sp ||
            cfa.value > limit + 16 || cfa.value % 8 != 0) {
          continue;
        }
        // Most slots give a return address in no code: only those that do
        // are worth a whole step.
        if (return_rule.kind == RegisterRule::Kind::kExpression) {
          ExpressionValue return_address =
              EvaluateExpression(return_rule.ops, guess, cfa.value, memory_);
          if (return_address.outcome != ExpressionValue::Outcome::kValue ||
              !modules_.Executable(return_address.value)) {
            continue;
          }
        }
        FrameStep step = StepFrame(rules, guess, memory_, cfa.value);
        if (step.outcome == FrameStep::Outcome::kCaller &&
            consider(CallerFrame(step.caller, rules))) {
          return true;
        }
      }
    }
    const bool plt_stub = [&] {
      Module* module = modules_.Find(callee.code_address());
      return module != nullptr && module->PltEntryAt(callee.code_address()).has_value();
    }();
    for (uint64_t slot = sp; slot < limit && proofs < kMaxProofsPerSearch; slot += 8) {
      if (++steps_ > kStepBudget) break;
      uint64_t word = 0;
      if (!memory_.ReadWord(slot, &word)) break;
      if (!modules_.Executable(word)) continue;
      MachineRegisters registers;
      if (rules.found) {
        FrameStep step = StepFrame(rules, callee.registers, memory_, slot + 8);
        if (step.outcome != FrameStep::Outcome::kCaller || step.caller.value[16] != word) continue;
        registers = step.caller;
      } else {
        registers.Set(MachineRegisters::kStackPointer, slot + 8);
        registers.Set(MachineRegisters::kProgramCounter, word);
        // Code that pushed nothing (a stub, a leaf) kept the callee-saved
        // registers as the ABI asks; code that did may have saved and changed them.
        if (slot == sp || plt_stub) {
          for (int number = 0; number < MachineRegisters::kCount; ++number) {
            if ((kCalleeSavedRegisters >> number & 1) != 0 && callee.registers.Has(number)) {
              registers.Set(number, callee.registers.value[number]);
            }
          }
        }
      }
      if (consider(CallerFrame(registers, rules))) return true;
    }
    for (const Frame& caller : weak) {
      if (prove(caller)) return true;
    }

    const std::string what =
        rules.found ? absl::StrCat("the last frame's unwind information needs ",
                                   RegisterName(missing_register), ", which is not known here")
                    : std::string("the last frame has no unwind information");
    if (steps_ > kStepBudget) {
      *why = absl::StrCat(what, ", and the search of the stack above it ran out of its budget");
    } else if (linked.empty()) {
      *why = absl::StrCat(what, ", and no return address within ", kSearchBytes / 1024,
                          " KiB above it follows a call that leads to it");
    } else {
      *why = absl::StrCat(what, ", and none of the ", linked.size(),
                          " return addresses above it that follow a call leading to it reaches "
                          "the thread's first frame");
    }
    return false;
  }

  // Whether `caller` can be the frame that called `callee`: its PC is
  // executable and follows a call instruction whose target, where it names
  // one, leads to the callee (a signal frame's caller was interrupted, not
  // a caller).
  Link Links(const Frame& callee, const FrameRules& callee_rules, const Frame& caller) {
    if (!modules_.Executable(caller.pc())) return Link::kNone;
    if (callee_rules.signal_frame || caller.activation) return Link::kStrong;
    uint8_t before[kLongestCall];
    if (!ReadCode(caller.pc() - kLongestCall, before, sizeof before)) return Link::kNone;
    const CallBefore call = DecodeCallBefore(before, caller.pc());
    if (call.direct_target && RanByMorestack(callee, caller, *call.direct_target)) {
      return Link::kStrong;
    }
    if (call.indirect && RunsByMorestack(callee, caller)) return Link::kStrong;
    const Link direct =
        call.direct_target ? TargetLeadsTo(*call.direct_target, callee, callee_rules) : Link::kNone;
    // A call through a retpoline thunk is a call through a register.
    const bool indirect = call.indirect || (direct != Link::kStrong && call.direct_target &&
                                            IsThunk(*call.direct_target));
    return indirect ? std::max(direct, Link::kWeak) : direct;
  }

  // Whether `callee`, a frame in __morestack, ran the rest of `function`
  // (which `caller` called) on a new segment: __morestack's CFI skips the
  // function's prologue, whose return address after its call to
  // __morestack lies 16 bytes below the caller's SP.
  bool RanByMorestack(const Frame& callee, const Frame& caller, uint64_t function) {
    if (caller.sp() < 16 || !IsMorestack(callee)) return false;
    const CalleeCode morestack = CodeOf(callee.code_address());
    uint64_t prologue = 0;
    uint8_t before[kLongestCall];
    if (!morestack.code || !memory_.ReadWord(caller.sp() - 16, &prologue) ||
        !ReadCode(prologue - kLongestCall, before, sizeof before) ||
        DecodeCallBefore(before, prologue).direct_target != morestack.code->start) {
      return false;
    }
    const CalleeCode& code = CodeOf(function);
    return code.code && code.code->start == function && prologue > function &&
           prologue <= code.code->end;
  }

  // Whether `caller`, a frame in __morestack with its RBP known, called
  // `callee` (through a register) as the rest of the function whose
  // prologue asked for more stack: the prologue's return address, above
  // __morestack's RBP, lies in the callee's function.
  bool RunsByMorestack(const Frame& callee, const Frame& caller) {
    if (!caller.registers.Has(MachineRegisters::kFramePointer) || !IsMorestack(caller)) {
      return false;
    }
    const CalleeCode morestack = CodeOf(caller.code_address());
    uint64_t prologue = 0;
    uint8_t before[kLongestCall];
    if (!morestack.code ||
        !memory_.ReadWord(caller.registers.value[MachineRegisters::kFramePointer] + 8, &prologue) ||
        !ReadCode(prologue - kLongestCall, before, sizeof before) ||
        DecodeCallBefore(before, prologue).direct_target != morestack.code->start) {
      return false;
    }
    const CalleeCode& code = CodeOf(callee.code_address());
    return code.code && prologue > code.code->start && prologue <= code.code->end;
  }

  bool IsThunk(uint64_t address) {
    auto known = thunks_.find(address);
    if (known != thunks_.end()) return known->second;
    uint8_t bytes[kRetpolineBytes];
    const bool thunk = modules_.Executable(address) && ReadCode(address, bytes, sizeof bytes) &&
                       IsRetpolineThunk(bytes, sizeof bytes);
    thunks_.emplace(address, thunk);
    return thunk;
  }

  // Whether a call to `target` can have led to `callee`: `target` is where
  // the callee's code begins, its PLT entry, or a function that jumps into
  // it (a tail call, a function's hot part entering its cold part).
  Link TargetLeadsTo(uint64_t target, const Frame& callee, const FrameRules& rules) {
    const uint64_t at = callee.code_address();
    const CalleeCode callee_code = CodeOf(at);
    Module* module = callee_code.module;
    if (module == nullptr) return Link::kNone;
    const std::optional<Module::CodeRange>& code = callee_code.code;
    const std::optional<ModuleSymbol>& symbol = callee_code.symbol;
    if ((code && target == code->start) || (symbol && target == symbol->start)) {
      return Link::kStrong;
    }
    const bool target_in_module = modules_.Find(target) == module;
    // Code without call-frame information (a stub, glibc's clone after its
    // system call, JIT code) may simply continue from where the call entered.
    if (!rules.found && target <= at && at - target < kNoRulesReach && target_in_module &&
        (!symbol || symbol->start <= target)) {
      return Link::kStrong;
    }
    if (std::optional<PltEntry> entry =
            target_in_module ? module->PltEntryAt(target) : std::nullopt;
        entry && at >= entry->start && at < entry->start + entry->size) {
      return Link::kStrong;  // The callee is the stub itself.
    }
    // A jump into the callee lands between the start of its code and the
    // callee's own address.
    return JumpsInto(target, code ? code->start : at, at + 1, 3);
  }

  // Whether the function at `function` (or the one its PLT entry resolves
  // to) jumps into [low, high), directly or through up to `depth` - 1 more
  // functions it jumps to (kStrong), or may: a short function that jumps
  // through a register or memory, a dispatch through a function pointer or
  // vtable as `grpc_completion_queue_next` is (kWeak).
  Link JumpsInto(uint64_t function, uint64_t low, uint64_t high, int depth) {
    if (function >= low && function < high) return Link::kStrong;
    // Old return addresses ask about the same few functions again and again.
    const std::array<uint64_t, 4> key = {function, low, high, static_cast<uint64_t>(depth)};
    auto known = jumps_.find(key);
    if (known != jumps_.end()) return known->second;
    const Link link = ScanForJumpInto(function, low, high, depth);
    jumps_.emplace(key, link);
    return link;
  }

  Link ScanForJumpInto(uint64_t function, uint64_t low, uint64_t high, int depth) {
    Module* module = modules_.Find(function);
    if (module == nullptr || !module->range().Executable(function) || depth <= 0) {
      return Link::kNone;
    }
    if (std::optional<PltEntry> entry = module->PltEntryAt(function)) {
      // A slot not bound yet leads back into the PLT, and no call went
      // through it; every step counts against the depth, so that no chain of
      // slots can recurse without end.
      uint64_t resolved = 0;
      if (entry->got_slot == 0 || !memory_.ReadWord(entry->got_slot, &resolved)) return Link::kNone;
      Module* target = modules_.Find(resolved);
      if (target == nullptr || target->PltEntryAt(resolved)) return Link::kNone;
      return JumpsInto(resolved, low, high, depth - 1);
    }
    const std::optional<Module::CodeRange> code = module->CodeRangeAt(function);
    if (!code || code->start != function) return Link::kNone;
    const uint64_t end = std::min(code->end, function + kMaxBodyBytes);
    std::vector<uint8_t> body(end - function);
    if (!ReadCode(function, body.data(), body.size())) return Link::kNone;
    Link found = Link::kNone;
    std::vector<uint64_t> elsewhere;
    for (size_t at = 0; at < body.size(); ++at) {
      const uint64_t address = function + at;
      if (std::optional<uint64_t> target = DirectJumpTarget(&body[at], body.size() - at, address)) {
        if (*target >= low && *target < high) return Link::kStrong;
        // A short function that jumps through a thunk dispatches as `jmp *reg` does.
        if (body[at] == 0xe9 && body.size() <= kMaxDispatcherBytes && IsThunk(*target)) {
          found = Link::kWeak;
        }
        if (body[at] == 0xe9 && (*target < function || *target >= end) &&
            elsewhere.size() < kMaxTailTargets &&
            std::find(elsewhere.begin(), elsewhere.end(), *target) == elsewhere.end()) {
          elsewhere.push_back(*target);
        }
      }
      if (at + 1 < body.size() && body[at] == 0xff) {
        const int reg = body[at + 1] >> 3 & 7;
        if (reg == 4 && (body[at + 1] & 0xc7) == 0x05 && at + 6 <= body.size()) {
          // `jmp *disp32(%rip)`: a tail call through the GOT.
          int32_t displacement;
          memcpy(&displacement, &body[at + 2], sizeof displacement);
          uint64_t resolved = 0;
          if (memory_.ReadWord(address + 6 + static_cast<int64_t>(displacement), &resolved) &&
              resolved >= low && resolved < high) {
            return Link::kStrong;
          }
        } else if (reg == 4 && body.size() <= kMaxDispatcherBytes) {
          found = Link::kWeak;  // jmp *reg or jmp *mem.
        }
      }
    }
    for (uint64_t target : elsewhere) {
      found = std::max(found, JumpsInto(target, low, high, depth - 1));
      if (found == Link::kStrong) break;
    }
    return found;
  }

  ModuleMap& modules_;
  OwnMemory& memory_;
  std::vector<StackFrame> kept_;
  int64_t total_ = 0;
  int64_t steps_ = 0;
  int switches_ = 0;  // Stack switches followed.
  // The first switch of stacks in the stack's own walk (not a proof's).
  struct Switch {
    Mark mark;
    uint64_t sp;
    const char* what;
  };
  std::optional<Switch> unproven_switch_;
  std::string reason_;
  // Caller states (PC, SP, RBP) whose chains were followed and failed.
  std::set<std::array<uint64_t, 3>> failed_;
  CalleeCode callee_code_;
  std::map<std::array<uint64_t, 4>, Link> jumps_;  // JumpsInto's answers.
  std::map<uint64_t, bool> thunks_;                // IsThunk's answers.
};

}  // namespace

MachineRegisters RegistersFromContext(const mcontext_t& context) {
  static constexpr int kGregForDwarf[MachineRegisters::kCount] = {
      REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
      REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  MachineRegisters registers;
  for (int number = 0; number < MachineRegisters::kCount; ++number) {
    registers.Set(number, static_cast<uint64_t>(context.gregs[kGregForDwarf[number]]));
  }
  return registers;
}

UnwoundStack UnwindStack(Symbolizer& symbolizer, const MachineRegisters& registers,
                         OwnMemory& memory) {
  ModuleMap* modules = symbolizer.modules();
  if (modules == nullptr) {
    UnwoundStack stack;
    stack.end_reason = "this process's modules are not known";
    return stack;
  }
  return Unwinder(*modules, memory).Unwind(registers);
}

}  // namespace qvrpc
