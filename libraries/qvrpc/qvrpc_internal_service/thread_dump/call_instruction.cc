#include "qvrpc/qvrpc_internal_service/thread_dump/call_instruction.h"

#include <cstring>

namespace qvrpc {
namespace {

int32_t Rel32(const uint8_t* bytes) {
  int32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

// The length of `ff /2` from its ModRM byte on: ModRM, SIB, displacement.
int IndirectCallLength(const uint8_t* modrm, int available) {
  if (available < 1 || (modrm[0] >> 3 & 7) != 2) return -1;
  const int mod = modrm[0] >> 6, rm = modrm[0] & 7;
  if (mod == 3) return 1;
  int length = 1;
  int base = rm;
  if (rm == 4) {
    if (available < 2) return -1;
    ++length;
    base = modrm[1] & 7;
  }
  if (mod == 0) {
    if (rm == 5 || (rm == 4 && base == 5)) length += 4;
  } else {
    length += mod == 1 ? 1 : 4;
  }
  return length;
}

}  // namespace

CallBefore DecodeCallBefore(const uint8_t (&before)[kLongestCall], uint64_t return_address) {
  CallBefore call;
  if (before[kLongestCall - 5] == 0xe8) {
    call.direct_target = return_address + static_cast<int64_t>(Rel32(&before[kLongestCall - 4]));
  }
  for (int length = 2; length <= kLongestCall && !call.indirect; ++length) {
    const int at = kLongestCall - length;
    int opcode = at;
    // A REX prefix names the extra registers (call *%r11 is 41 ff d3).
    if ((before[opcode] & 0xf0) == 0x40 && length > 2) ++opcode;
    if (before[opcode] != 0xff) continue;
    const int rest = kLongestCall - opcode - 1;
    call.indirect = IndirectCallLength(&before[opcode + 1], rest) == rest;
  }
  return call;
}

std::optional<uint64_t> DirectJumpTarget(const uint8_t* bytes, uint64_t available,
                                         uint64_t address) {
  if (available >= 5 && bytes[0] == 0xe9)
    return address + 5 + static_cast<int64_t>(Rel32(bytes + 1));
  if (available >= 6 && bytes[0] == 0x0f && (bytes[1] & 0xf0) == 0x80) {
    return address + 6 + static_cast<int64_t>(Rel32(bytes + 2));
  }
  return std::nullopt;
}

bool IsRetpolineThunk(const uint8_t* bytes, uint64_t available) {
  static constexpr uint8_t kPause[] = {0xf3, 0x90};
  static constexpr uint8_t kLfence[] = {0x0f, 0xae, 0xe8};
  auto at = [&](uint64_t offset, const uint8_t* pattern, uint64_t size) {
    return offset + size <= available && memcmp(bytes + offset, pattern, size) == 0;
  };
  // The call lands a few bytes on, past the speculation trap it returns into.
  if (available >= 5 && bytes[0] == 0xe8) {
    const int32_t skip = Rel32(bytes + 1);
    if (skip > 0 && skip <= 16 &&
        (at(5, kPause, sizeof kPause) || at(5, kLfence, sizeof kLfence))) {
      return true;
    }
  }
  if (!at(0, kLfence, sizeof kLfence)) return false;
  uint64_t jump = sizeof kLfence;
  if (jump < available && (bytes[jump] == 0x41)) ++jump;  // r8 to r15
  return jump + 2 <= available && bytes[jump] == 0xff && (bytes[jump + 1] & 0xf8) == 0xe0;
}

}  // namespace qvrpc
