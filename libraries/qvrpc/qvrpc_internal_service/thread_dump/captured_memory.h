#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_CAPTURED_MEMORY_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_CAPTURED_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"

namespace qvrpc {

/// A few ranges of this process's memory as they were read at one moment (a
/// lock, a timeout, a descriptor set), kept as data so that what they mean
/// can be worked out later, and on hand-made bytes in tests.
class CapturedMemory {
 public:
  /// Keeps `bytes` as the content at `address`; bytes already captured keep
  /// the value first read. A range that continues another is joined to it.
  void Add(uint64_t address, std::string bytes);

  /// Copies [address, address + size) if it was captured, in full.
  bool Read(uint64_t address, void* out, size_t size) const;

  template <typename T>
  std::optional<T> Get(uint64_t address) const {
    T value;
    if (!Read(address, &value, sizeof value)) return std::nullopt;
    return value;
  }

  /// How many bytes from `address` on were captured, without a gap.
  size_t ContiguousFrom(uint64_t address) const;

  /// Whether any byte of [address, address + size) was captured.
  bool Overlaps(uint64_t address, size_t size) const;

  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    uint64_t address;
    std::string bytes;
  };
  void AddUncovered(uint64_t address, std::string bytes);

  std::vector<Range> ranges_;  // By address, none overlapping.
};

/// Reads [address, address + size) through `memory` into `captured`, a page
/// at a time: a page that cannot be read is left out, the rest is kept.
void CaptureRange(OwnMemory& memory, uint64_t address, size_t size, CapturedMemory& captured);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_CAPTURED_MEMORY_H_
