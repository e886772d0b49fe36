#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_CALL_INSTRUCTION_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_CALL_INSTRUCTION_H_

#include <cstdint>
#include <optional>

namespace qvrpc {

/// The bytes before a return address, as far as a call there can be told
/// from them: x86-64 code cannot be decoded backwards, so every call form
/// that would end exactly at the return address is considered.
struct CallBefore {
  /// `call rel32` would end there, calling this address.
  std::optional<uint64_t> direct_target;
  /// A `call r/m64` (register, memory, RIP-relative) would end there.
  bool indirect = false;
};

inline constexpr int kLongestCall = 7;

/// `before` holds the kLongestCall bytes that end at `return_address`.
CallBefore DecodeCallBefore(const uint8_t (&before)[kLongestCall], uint64_t return_address);

/// The target of a `jmp rel32` (e9) or conditional `jcc rel32` (0f 80 to
/// 0f 8f) that would start at `address`, whose bytes from there on are
/// `bytes` (`available` of them); nullopt if none would.
std::optional<uint64_t> DirectJumpTarget(const uint8_t* bytes, uint64_t available,
                                         uint64_t address);

/// Bytes a retpoline thunk is told by.
inline constexpr int kRetpolineBytes = 16;

/// Whether the code at `bytes` (`available` of them) is a retpoline thunk:
/// `call 1f; 2: pause; lfence; jmp 2b; 1: ...` as GCC and clang write
/// `__x86_indirect_thunk_<reg>` and `__x86_return_thunk` (also inlined at a
/// call site by -mindirect-branch=thunk-inline), or `lfence; jmp *%reg`. A
/// call to one goes wherever the register said.
bool IsRetpolineThunk(const uint8_t* bytes, uint64_t available);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_CALL_INSTRUCTION_H_
