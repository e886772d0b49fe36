#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_HOST_MEMORY_RESERVE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_HOST_MEMORY_RESERVE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qvrpc {

/// Memory the service takes and touches when it starts, so that the host is
/// charged for it from the start (by its memory cgroup and RLIMIT_AS alike),
/// and lends to each dump: a dump then fits in room the host never had,
/// however near its limit the host has come since. Taken back once the dump
/// has given its own memory back, and only while the host has room for it,
/// so that taking it can never push the host over its limit. Thread-safe.
class MemoryReserve {
 public:
  /// Room kept free for the host whenever the reserve is taken back.
  static constexpr uint64_t kHostMargin = uint64_t{4} << 20;

  explicit MemoryReserve(size_t bytes) : bytes_(bytes) {}
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  /// Maps and touches the reserve if `headroom` (nullopt: no limit) leaves
  /// kHostMargin beside it; whether it is held.
  bool Take(std::optional<uint64_t> headroom);
  /// Unmaps it, so that its room is the host's to use; the bytes given.
  size_t Lend();

  size_t bytes() const { return bytes_; }
  bool held() const;

 private:
  const size_t bytes_;
  mutable std::mutex mu_;
  void* mapping_ = nullptr;  // Guarded by mu_.
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_HOST_MEMORY_RESERVE_H_
