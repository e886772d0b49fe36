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
  /// Room left to the host when the reserve is first taken, and when it is
  /// taken back after a dump (which gave it back what it had before).
  static constexpr uint64_t kMarginAtStart = uint64_t{16} << 20;
  static constexpr uint64_t kMarginAfterDump = uint64_t{1} << 20;

  explicit MemoryReserve(size_t bytes) : bytes_(bytes) {}
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  /// Maps and touches the reserve if `headroom` (nullopt: no limit) leaves
  /// `margin` beside it; whether it is held.
  bool Take(std::optional<uint64_t> headroom, uint64_t margin);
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
