#include "qvrpc/qvrpc_internal_service/host/memory_reserve.h"

#include <sys/mman.h>
#include <unistd.h>

namespace qvrpc {

MemoryReserve::~MemoryReserve() { Lend(); }

bool MemoryReserve::Take(std::optional<uint64_t> headroom, uint64_t margin) {
  std::lock_guard<std::mutex> lock(mu_);
  if (mapping_ != nullptr) return true;
  if (bytes_ == 0 || (headroom && *headroom < bytes_ + margin)) return false;
  void* mapping = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // Written, not only mapped: the cgroup charges a page when it is first
  // written.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* bytes = static_cast<volatile char*>(mapping);
  for (size_t at = 0; at < bytes_; at += page) bytes[at] = 1;
  mapping_ = mapping;
  return true;
}

size_t MemoryReserve::Lend() {
  std::lock_guard<std::mutex> lock(mu_);
  if (mapping_ == nullptr) return 0;
  munmap(mapping_, bytes_);
  mapping_ = nullptr;
  return bytes_;
}

bool MemoryReserve::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mapping_ != nullptr;
}

}  // namespace qvrpc
