#include "qvrpc/qvrpc_internal_service/stack_unwinder.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>

namespace qvrpc {
namespace {

constexpr size_t kMaxFrames = 64;
// How far above a frame's SP a saved frame pointer or return address is
// looked for, and how many candidates are tried.
constexpr uint64_t kScanBytes = 2048;
constexpr int kMaxCandidates = 8;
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
  const StackFrame& last = first.frames.back();
  const ReturnAddressRule rule = RuleAt(dwfl, last);
  int candidates = 0;
  for (uint64_t slot = last.sp; slot < last.sp + kScanBytes && candidates < kMaxCandidates;
       slot += 8) {
    uint64_t saved = 0, return_address = 0;
    if (!memory.ReadWord(slot, &saved) || !memory.ReadWord(slot + 8, &return_address)) break;
    if (rule == ReturnAddressRule::kNoUnwindInfo) {
      // No rule for this frame (glibc's clone just after its system call):
      // its caller is the first return address above SP.
      if (!LooksLikeReturnAddress(dwfl, memory, saved)) continue;
      ++candidates;
      MachineRegisters caller;
      caller.Set(MachineRegisters::kStackPointer, slot + 8);
      caller.Set(MachineRegisters::kProgramCounter, saved);
      if (registers.Has(MachineRegisters::kFramePointer)) {
        caller.Set(MachineRegisters::kFramePointer,
                   registers.value[MachineRegisters::kFramePointer]);
      }
      std::vector<StackFrame> rest = UnwindOnce(symbolizer, tid, caller, memory);
      if (rest.empty()) continue;
      rest.front().is_activation = false;
      std::vector<StackFrame> frames = first.frames;
      frames.insert(frames.end(), rest.begin(), rest.end());
      if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
      UnwoundStack joined = Finish(dwfl, std::move(frames), true);
      if (joined.complete) return joined;
      continue;
    }
    if (registers.Has(MachineRegisters::kFramePointer)) break;
    // A frame whose rule needs the frame pointer, where only SP and PC are
    // known: a saved frame pointer sits above SP, followed by its return
    // address. Unwind again from the start with that slot as the frame pointer.
    if ((saved != 0 && (saved <= slot || saved - slot > kMaxFrameBytes)) ||
        !LooksLikeReturnAddress(dwfl, memory, return_address)) {
      continue;
    }
    ++candidates;
    MachineRegisters guess = registers;
    guess.Set(MachineRegisters::kFramePointer, slot);
    UnwoundStack retry = Finish(dwfl, UnwindOnce(symbolizer, tid, guess, memory), true);
    if (retry.complete) return retry;
  }
  return first;
}

}  // namespace qvrpc
