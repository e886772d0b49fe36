#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_OWN_MEMORY_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_OWN_MEMORY_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace qvrpc {

/// Reads this process's own memory so that a bad address is an error, never
/// a fault: `process_vm_readv` on the own pid, or `pread` on /proc/self/mem
/// where that is refused. Pages are cached until `Reset`; a copied stack, when
/// set, answers first for the addresses it covers. Code that cannot change
/// (a file's) is read through `ReadStable`, whose pages outlive `Reset`.
/// Given a pid, it reads that process's memory the same way instead, for a
/// dump made from outside it (which needs ptrace access to it).
class OwnMemory {
 public:
  /// `pid` 0: this process.
  explicit OwnMemory(pid_t pid = 0) : pid_(pid) {}
  ~OwnMemory();
  OwnMemory(const OwnMemory&) = delete;
  OwnMemory& operator=(const OwnMemory&) = delete;

  /// Forgets cached pages and the copied stack: the next reads see memory as
  /// it is then.
  void Reset();
  /// Serves reads in [base, base + bytes.size()) from `bytes`.
  void SetCopiedStack(uint64_t base, std::string bytes);

  bool Read(uint64_t address, void* out, size_t size);
  bool ReadWord(uint64_t address, uint64_t* value) { return Read(address, value, sizeof *value); }
  bool ReadStable(uint64_t address, void* out, size_t size);
  /// Reads memory as it is now, past the caches and without adding to
  /// them: for bytes copied once into memory of the caller's.
  bool ReadUncached(uint64_t address, void* out, size_t size);

 private:
  using PageCache = std::unordered_map<uint64_t, std::string>;  // Empty string: unreadable.
  static constexpr uint64_t kPageSize = 4096;
  bool ReadPages(PageCache& pages, uint64_t address, void* out, size_t size);
  const std::string* Page(PageCache& pages, uint64_t page_address);
  bool ReadLive(uint64_t address, void* out, size_t size);

  pid_t pid_;
  PageCache pages_;
  PageCache stable_pages_;
  uint64_t stack_base_ = 0;
  std::string stack_;
  int mem_fd_ = -1;
  bool use_mem_file_ = false;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_OWN_MEMORY_H_
