#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MAPPED_ALLOCATOR_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MAPPED_ALLOCATOR_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <vector>

namespace qvrpc {

/// Memory straight from mmap, for the session's few large arrays: given
/// back to the system when freed, and never through the host's allocator,
/// whose thresholds a large malloc and free would move. Meant for arrays
/// sized once (reserve), since each allocation is a mapping of its own.
template <typename T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}

  T* allocate(size_t count) {
    if (count == 0) count = 1;
    void* memory =
        mmap(nullptr, Bytes(count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* pointer, size_t count) { munmap(pointer, Bytes(count == 0 ? 1 : count)); }

  template <typename U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }

 private:
  static size_t Bytes(size_t count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (count * sizeof(T) + page - 1) / page * page;
  }
};

/// An array a dump keeps one element in for each thread. At a few thousand
/// threads it is megabytes: from the host's allocator, its free would raise
/// glibc's mmap threshold to its size (and the trim threshold to twice
/// that), so that each arena the dumps ran on kept megabytes of free top
/// for good, and the host's own large blocks came from the heap after.
template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_MAPPED_ALLOCATOR_H_
