// Proving who runs an initialisation, on hand-made code and stack bytes:
// where a static's guarded code ends, and the cleanup record a once's
// initialiser leaves in its frame.

#include "qvrpc/qvrpc_internal_service/thread_dump/initialisers.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace qvrpc {
namespace {

constexpr uint64_t kAcquireReturn = 0x401000;
constexpr uint64_t kRelease = 0x400500;
constexpr uint64_t kOther = 0x400600;

// `call rel32` or `jmp rel32` (`opcode`) at `offset` of `code` to `target`.
void Branch(std::vector<uint8_t>& code, size_t offset, uint8_t opcode, uint64_t target) {
  code[offset] = opcode;
  const auto relative = static_cast<int32_t>(target - (kAcquireReturn + offset + 5));
  memcpy(code.data() + offset + 1, &relative, sizeof relative);
}

TEST(GuardedCodeTest, EndsAtTheFirstCallOrTailJumpToTheGuardsReleaseOrAbort) {
  auto ends_guard = [](uint64_t target) { return target == kRelease; };
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::pair<uint8_t, uint64_t>>> branches;
    std::optional<uint64_t> end;
  };
  const Case cases[] = {
      {"a call to something else, then the release",
       {{4, {0xe8, kOther}}, {20, {0xe8, kRelease}}},
       kAcquireReturn + 25},
      {"the release as a tail jump", {{9, {0xe9, kRelease}}}, kAcquireReturn + 14},
      {"the first of two releases",
       {{30, {0xe8, kRelease}}, {60, {0xe8, kRelease}}},
       kAcquireReturn + 35},
      {"no release", {{4, {0xe8, kOther}}, {12, {0xe9, kOther}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> code(128, 0x90);
    for (const auto& [offset, branch] : c.branches)
      Branch(code, offset, branch.first, branch.second);
    std::optional<GuardedCode> found = FindGuardedCode(code, kAcquireReturn, ends_guard);
    ASSERT_EQ(found.has_value(), c.end.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->begin, kAcquireReturn) << c.name;
    EXPECT_EQ(found->end, *c.end) << c.name;
  }
  // A release call cut off at the end of what was read is not taken.
  std::vector<uint8_t> cut(8, 0x90);
  Branch(cut, 3, 0xe8, kRelease);
  cut.resize(7);
  EXPECT_FALSE(FindGuardedCode(cut, kAcquireReturn, ends_guard));
}

TEST(OnceCleanupTest, TheRecordIsARoutineBesideTheOnceCodeThenTheOnce) {
  constexpr uint64_t kStack = 0x7ffd0000;
  constexpr uint64_t kOnce = 0x601028;
  constexpr uint64_t kOnceCode = 0x7f0000089f57;
  auto frame = [](uint64_t routine, uint64_t argument) {
    std::string bytes(64, '\0');
    memcpy(bytes.data() + 16, &routine, 8);
    memcpy(bytes.data() + 24, &argument, 8);
    CapturedMemory stack;
    stack.Add(kStack, bytes);
    return stack;
  };
  EXPECT_TRUE(
      HoldsOnceCleanup(frame(kOnceCode + 0x180, kOnce), kStack, kStack + 64, kOnce, kOnceCode));
  // Another once's record, a record whose routine is elsewhere, and one
  // outside the frame's bytes prove nothing.
  EXPECT_FALSE(
      HoldsOnceCleanup(frame(kOnceCode + 0x180, kOnce + 4), kStack, kStack + 64, kOnce, kOnceCode));
  EXPECT_FALSE(
      HoldsOnceCleanup(frame(0x550000001000, kOnce), kStack, kStack + 64, kOnce, kOnceCode));
  EXPECT_FALSE(
      HoldsOnceCleanup(frame(kOnceCode + 0x180, kOnce), kStack, kStack + 24, kOnce, kOnceCode));
}

TEST(InitialisationKindTest, TheGuardAndGlibcsOnce) {
  EXPECT_EQ(InitialisationKindOf("__cxa_guard_acquire"), InitialisationKind::kStatic);
  EXPECT_EQ(InitialisationKindOf("__pthread_once_slow"), InitialisationKind::kOnce);
  EXPECT_EQ(InitialisationKindOf("__cxa_guard_release"), InitialisationKind::kNone);
  EXPECT_EQ(InitialisationKindOf("pthread_once"), InitialisationKind::kNone);
}

}  // namespace
}  // namespace qvrpc
