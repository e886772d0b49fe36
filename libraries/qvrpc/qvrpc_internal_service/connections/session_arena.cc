/*
 * Serves nghttp2's allocator callbacks out of one fixed byte array, as a stack of blocks that may
 * be freed in any order. Each block follows a header that records its size and where the previous
 * header lies, so the used part ends with the last block and shrinks from there. The static
 * callbacks get the arena back through the user-data pointer and forward to the member functions,
 * which take no lock: one thread at a time may use an arena.
 */
#include "qvrpc/qvrpc_internal_service/connections/session_arena.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qvrpc {

struct SessionArena::Header {
  size_t size;      // Of the block after the header.
  size_t previous;  // The offset of the previous block's header, or SIZE_MAX.
  bool freed;
};

namespace {

constexpr size_t kAlignment = 16;
constexpr size_t kHeaderBytes = 32;

constexpr size_t Aligned(size_t size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }

}  // namespace

SessionArena::SessionArena()
    : mem_{.mem_user_data = this,
           .malloc = &Malloc,
           .free = &FreeBlock,
           .calloc = &Calloc,
           .realloc = &Realloc} {
  static_assert(sizeof(Header) <= kHeaderBytes);
  // Charged to the host now, not when a refused caller comes.
  std::memset(bytes_, 0, sizeof bytes_);
}

void SessionArena::Reset() {
  used_ = 0;
  last_ = SIZE_MAX;
}

void* SessionArena::Allocate(size_t size) {
  size_t needed = kHeaderBytes + Aligned(size);
  // The size is tested by itself because rounding can wrap: SIZE_MAX rounds to 0, and `needed`
  // would then be only 32.
  if (size > kBytes || needed > kBytes - used_) return nullptr;
  auto* header =
      new (bytes_ + used_) Header{.size = Aligned(size), .previous = last_, .freed = false};
  last_ = used_;
  used_ += needed;
  peak_ = std::max(peak_, used_);
  return reinterpret_cast<unsigned char*>(header) + kHeaderBytes;
}

void SessionArena::Free(void* block) {
  if (block == nullptr) return;
  auto* header = reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeaderBytes);
  header->freed = true;
  // With blocks A, B and C in order, freeing B only marks it; freeing C then drops both, and the
  // used part ends after A.
  while (last_ != SIZE_MAX) {
    auto* last = reinterpret_cast<Header*>(bytes_ + last_);
    if (!last->freed) break;
    used_ = last_;
    last_ = last->previous;
  }
}

void* SessionArena::Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  auto* header = reinterpret_cast<Header*>(static_cast<unsigned char*>(block) - kHeaderBytes);
  size_t offset = reinterpret_cast<unsigned char*>(header) - bytes_;
  if (offset == last_ && kHeaderBytes + Aligned(size) <= kBytes - offset) {
    header->size = Aligned(size);
    used_ = offset + kHeaderBytes + header->size;
    peak_ = std::max(peak_, used_);
    return block;
  }
  // A block that is not the last has to move; if there is no room it stays valid, as realloc
  // requires.
  void* moved = Allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(header->size, size));
  Free(block);
  return moved;
}

void* SessionArena::Malloc(size_t size, void* self) {
  return static_cast<SessionArena*>(self)->Allocate(size);
}

void SessionArena::FreeBlock(void* block, void* self) {
  static_cast<SessionArena*>(self)->Free(block);
}

void* SessionArena::Calloc(size_t count, size_t size, void* self) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = static_cast<SessionArena*>(self)->Allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* SessionArena::Realloc(void* block, size_t size, void* self) {
  return static_cast<SessionArena*>(self)->Reallocate(block, size);
}

}  // namespace qvrpc
