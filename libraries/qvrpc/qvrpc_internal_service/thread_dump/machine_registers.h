#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MACHINE_REGISTERS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MACHINE_REGISTERS_H_

#include <array>
#include <cstdint>

namespace qvrpc {

/// x86-64 registers by DWARF number: 0 to 15 the general registers, 16 the
/// return address column, which holds the program counter. A register is
/// either known or not; a thread blocked in the kernel gives only SP and PC.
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

/// The registers a function must keep for its caller (the System V x86-64
/// ABI's callee-saved registers): rbx, rbp, r12 to r15.
inline constexpr uint32_t kCalleeSavedRegisters =
    1u << 3 | 1u << 6 | 1u << 12 | 1u << 13 | 1u << 14 | 1u << 15;

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MACHINE_REGISTERS_H_
