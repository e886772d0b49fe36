// The arena a refusal's nghttp2 session lives in: blocks carved in order,
// taken back from the end, and a session that wants more than the arena
// refused rather than given the host's memory.

#include "qvrpc/qvrpc_internal_service/connections/session_arena.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "gtest/gtest.h"

namespace qvrpc {
namespace {

TEST(SessionArenaTest, BlocksAreAlignedAndFreedFromTheEnd) {
  auto arena = std::make_unique<SessionArena>();
  nghttp2_mem* mem = arena->mem();
  void* first = mem->malloc(10, mem->mem_user_data);
  void* second = mem->calloc(3, 7, mem->mem_user_data);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 16, 0u);
  EXPECT_EQ(std::memcmp(second, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21), 0);
  // The first block, freed while the second is in use, is taken back with it.
  mem->free(first, mem->mem_user_data);
  mem->free(second, mem->mem_user_data);
  EXPECT_EQ(mem->malloc(10, mem->mem_user_data), first);
}

TEST(SessionArenaTest, TheLastBlockGrowsInPlaceAndAnEarlierOneMovesWithItsBytes) {
  auto arena = std::make_unique<SessionArena>();
  nghttp2_mem* mem = arena->mem();
  char* earlier = static_cast<char*>(mem->malloc(8, mem->mem_user_data));
  std::memcpy(earlier, "abcdefg", 8);
  void* last = mem->malloc(16, mem->mem_user_data);
  EXPECT_EQ(mem->realloc(last, 4096, mem->mem_user_data), last);
  char* moved = static_cast<char*>(mem->realloc(earlier, 64, mem->mem_user_data));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, earlier);
  EXPECT_STREQ(moved, "abcdefg");
}

TEST(SessionArenaTest, MoreThanTheArenaHoldsIsRefusedUntilReset) {
  auto arena = std::make_unique<SessionArena>();
  nghttp2_mem* mem = arena->mem();
  EXPECT_EQ(mem->malloc(SessionArena::kBytes, mem->mem_user_data), nullptr);
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);
  void* half = mem->malloc(SessionArena::kBytes / 2, mem->mem_user_data);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(mem->malloc(SessionArena::kBytes / 2, mem->mem_user_data), nullptr);
  EXPECT_GE(arena->peak_bytes(), SessionArena::kBytes / 2);
  arena->Reset();
  EXPECT_EQ(mem->malloc(SessionArena::kBytes / 2, mem->mem_user_data), half);
}

}  // namespace
}  // namespace qvrpc
