#include "qvrpc/qvrpc_internal_service/stack_unwinder.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace qvrpc {
namespace {

constexpr size_t kMaxFrames = 64;
// How far above a frame's SP a saved frame pointer or return address is
// looked for, and how many candidates are tried.
constexpr uint64_t kScanBytes = 16 * 1024;
constexpr size_t kMaxCandidates = 8;
// A saved frame pointer points up the same stack, not far.
constexpr uint64_t kMaxFrameBytes = 1 << 20;

struct Pass {
  const MachineRegisters* registers;
  OwnMemory* memory;
  std::vector<StackFrame> frames;
};

bool ReadWord(uint64_t address, uint64_t* value, void* context) {
  return static_cast<Pass*>(context)->memory->ReadWord(address, value);
}

bool SetRegisters(Dwfl_Thread* thread, void* context) {
  const MachineRegisters& registers = *static_cast<Pass*>(context)->registers;
  for (int number = 0; number < MachineRegisters::kProgramCounter; ++number) {
    if (!registers.Has(number)) continue;
    Dwarf_Word value = registers.value[number];
    if (!dwfl_thread_state_registers(thread, number, 1, &value)) return false;
  }
  dwfl_thread_state_register_pc(thread, registers.value[MachineRegisters::kProgramCounter]);
  return true;
}

int RecordFrame(Dwfl_Frame* state, void* context) {
  auto& frames = static_cast<Pass*>(context)->frames;
  StackFrame frame;
  Dwarf_Addr pc = 0;
  if (!dwfl_frame_pc(state, &pc, &frame.is_activation)) return DWARF_CB_ABORT;
  frame.pc = pc;
  Dwarf_Word sp = 0;
  if (dwfl_frame_reg(state, MachineRegisters::kStackPointer, &sp) == 0) frame.sp = sp;
  frames.push_back(frame);
  return frames.size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

std::vector<StackFrame> UnwindOnce(Symbolizer& symbolizer, pid_t tid,
                                   const MachineRegisters& registers, OwnMemory& memory) {
  Pass pass{&registers, &memory, {}};
  symbolizer.SetUnwindCallbacks(ReadWord, SetRegisters, &pass);
  // libdwfl reports the end of some stacks as an error: what counts is the
  // frames it gave, and whether the last one is the outermost.
  dwfl_getthread_frames(symbolizer.dwfl(), tid, RecordFrame, &pass);
  symbolizer.SetUnwindCallbacks(nullptr, nullptr, nullptr);
  return std::move(pass.frames);
}

enum class ReturnAddressRule { kNoUnwindInfo, kUndefined, kDefined };

ReturnAddressRule RuleAt(Dwfl* dwfl, const StackFrame& frame) {
  const uint64_t address = frame.is_activation ? frame.pc : frame.pc - 1;
  Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
  if (module == nullptr) return ReturnAddressRule::kNoUnwindInfo;
  for (bool eh_frame : {true, false}) {
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi =
        eh_frame ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
    Dwarf_Frame* cfi_frame = nullptr;
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, address - bias, &cfi_frame) != 0) continue;
    Dwarf_Op ops_memory[3];
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    bool undefined = dwarf_frame_register(cfi_frame, MachineRegisters::kProgramCounter, ops_memory,
                                          &ops, &count) == 0 &&
                     count == 0 && ops == ops_memory;
    free(cfi_frame);
    return undefined ? ReturnAddressRule::kUndefined : ReturnAddressRule::kDefined;
  }
  return ReturnAddressRule::kNoUnwindInfo;
}

// An address just after a call instruction in a loaded module, or the
// signal trampoline's `mov $15, %rax; syscall`.
bool LooksLikeReturnAddress(Dwfl* dwfl, OwnMemory& memory, uint64_t address) {
  if (address < 8 || dwfl_addrmodule(dwfl, address) == nullptr) return false;
  unsigned char before[8];
  if (!memory.Read(address - 8, before, sizeof before)) return false;
  if (before[3] == 0xe8) return true;  // call rel32
  // call r/m64: 0xff with ModRM reg 2, two to seven bytes long.
  for (int length : {2, 3, 4, 6, 7}) {
    if (before[8 - length] == 0xff && (before[9 - length] >> 3 & 7) == 2) return true;
  }
  static constexpr unsigned char kRestoreRt[] = {0x48, 0xc7, 0xc0, 0x0f, 0, 0, 0, 0x0f, 0x05};
  unsigned char at[sizeof kRestoreRt];
  return memory.Read(address, at, sizeof at) && memcmp(at, kRestoreRt, sizeof at) == 0;
}

UnwoundStack Finish(Dwfl* dwfl, std::vector<StackFrame> frames, bool recovered) {
  UnwoundStack stack{.frames = std::move(frames), .recovered = recovered};
  stack.complete =
      !stack.frames.empty() && RuleAt(dwfl, stack.frames.back()) == ReturnAddressRule::kUndefined;
  return stack;
}

// No rule for the last frame (glibc's clone just after its system call): its
// caller is taken to be the first return address above its SP.
std::optional<UnwoundStack> SkipFrameWithoutUnwindInfo(Symbolizer& symbolizer, pid_t tid,
                                                       const MachineRegisters& registers,
                                                       OwnMemory& memory,
                                                       const std::vector<StackFrame>& inner) {
  Dwfl* dwfl = symbolizer.dwfl();
  const uint64_t sp = inner.back().sp;
  size_t candidates = 0;
  for (uint64_t slot = sp; slot < sp + kScanBytes && candidates < kMaxCandidates; slot += 8) {
    uint64_t word = 0;
    if (!memory.ReadWord(slot, &word)) break;
    if (!LooksLikeReturnAddress(dwfl, memory, word)) continue;
    ++candidates;
    MachineRegisters caller;
    caller.Set(MachineRegisters::kStackPointer, slot + 8);
    caller.Set(MachineRegisters::kProgramCounter, word);
    if (registers.Has(MachineRegisters::kFramePointer)) {
      caller.Set(MachineRegisters::kFramePointer, registers.value[MachineRegisters::kFramePointer]);
    }
    std::vector<StackFrame> outer = UnwindOnce(symbolizer, tid, caller, memory);
    if (outer.empty()) continue;
    outer.front().is_activation = false;
    std::vector<StackFrame> frames = inner;
    frames.insert(frames.end(), outer.begin(), outer.end());
    if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
    UnwoundStack joined = Finish(dwfl, std::move(frames), true);
    if (joined.complete) return joined;
  }
  return std::nullopt;
}

// Only SP and PC were known, and a frame's rule needs the frame pointer: its
// frame record (saved frame pointer, then return address) sits above its SP.
// Unwinds again from the start with a slot that looks like one as the frame
// pointer; a record whose saved frame pointer leads to another record is
// tried first, one at the stack's outermost frame (saved 0) next.
std::optional<UnwoundStack> GuessFramePointer(Symbolizer& symbolizer, pid_t tid,
                                              const MachineRegisters& registers, OwnMemory& memory,
                                              uint64_t sp) {
  Dwfl* dwfl = symbolizer.dwfl();
  std::vector<uint64_t> chained, outermost;
  for (uint64_t slot = sp; slot < sp + kScanBytes && chained.size() < kMaxCandidates; slot += 8) {
    uint64_t saved = 0, return_address = 0, next_return_address = 0;
    if (!memory.ReadWord(slot, &saved) || !memory.ReadWord(slot + 8, &return_address)) break;
    if (!LooksLikeReturnAddress(dwfl, memory, return_address)) continue;
    if (saved == 0) {
      outermost.push_back(slot);
    } else if (saved > slot && saved - slot < kMaxFrameBytes &&
               memory.ReadWord(saved + 8, &next_return_address) &&
               LooksLikeReturnAddress(dwfl, memory, next_return_address)) {
      chained.push_back(slot);
    }
  }
  if (outermost.size() > kMaxCandidates) outermost.resize(kMaxCandidates);
  for (const std::vector<uint64_t>* slots : {&chained, &outermost}) {
    for (uint64_t slot : *slots) {
      MachineRegisters guess = registers;
      guess.Set(MachineRegisters::kFramePointer, slot);
      UnwoundStack retry = Finish(dwfl, UnwindOnce(symbolizer, tid, guess, memory), true);
      if (retry.complete) return retry;
    }
  }
  return std::nullopt;
}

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

UnwoundStack UnwindStack(Symbolizer& symbolizer, pid_t tid, const MachineRegisters& registers,
                         OwnMemory& memory) {
  Dwfl* dwfl = symbolizer.dwfl();
  UnwoundStack first = Finish(dwfl, UnwindOnce(symbolizer, tid, registers, memory), false);
  if (first.complete || first.frames.empty() || first.frames.back().sp == 0) return first;
  std::optional<UnwoundStack> recovered;
  if (RuleAt(dwfl, first.frames.back()) == ReturnAddressRule::kNoUnwindInfo) {
    recovered = SkipFrameWithoutUnwindInfo(symbolizer, tid, registers, memory, first.frames);
  } else if (!registers.Has(MachineRegisters::kFramePointer)) {
    recovered = GuessFramePointer(symbolizer, tid, registers, memory, first.frames.back().sp);
  }
  return recovered ? *std::move(recovered) : first;
}

}  // namespace qvrpc
