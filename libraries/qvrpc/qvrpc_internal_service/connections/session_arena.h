#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_SESSION_ARENA_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_SESSION_ARENA_H_

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace qvrpc {

/// The memory of one nghttp2 session, reserved (and touched) by its owner
/// so that a refusal exchange never waits for the host's allocator. Blocks
/// are carved in order; a freed block is taken back once no later block is
/// in use, which is how a session frees what it holds. A session that asks
/// for more than the arena holds gets NGHTTP2_ERR_NOMEM, which ends its
/// exchange: the arena is also the memory budget of one refused caller.
class SessionArena {
 public:
  /// One refusal takes some 29 KiB of nghttp2 (its 16 KiB frame buffer
  /// most of it); a caller within RefusalLimits no more than twice that.
  static constexpr size_t kBytes = 64 * 1024;

  SessionArena();

  SessionArena(const SessionArena&) = delete;
  SessionArena& operator=(const SessionArena&) = delete;

  /// For nghttp2_session_server_new3; valid as long as the arena.
  nghttp2_mem* mem() { return &mem_; }

  /// Forgets every block: call once the session has been deleted.
  void Reset();

  /// The most bytes held at once, headers included, since construction.
  size_t peak_bytes() const { return peak_; }

 private:
  struct Header;

  void* Allocate(size_t size);
  void Free(void* block);
  void* Reallocate(void* block, size_t size);

  static void* Malloc(size_t size, void* self);
  static void FreeBlock(void* block, void* self);
  static void* Calloc(size_t count, size_t size, void* self);
  static void* Realloc(void* block, size_t size, void* self);

  alignas(16) unsigned char bytes_[kBytes];
  size_t used_ = 0;
  size_t last_ = SIZE_MAX;  // The offset of the last block's header, if any.
  size_t peak_ = 0;
  nghttp2_mem mem_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_SESSION_ARENA_H_
