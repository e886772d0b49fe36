/*
 * Copies memory of this process, or of the one `pid_` names, by asking the kernel, so an unmapped
 * address makes a read return false rather than fault. Read prefers the copied stack, then pages
 * cached until Reset; ReadStable has a page cache of its own, which Reset leaves alone. Cache
 * misses and ReadUncached end in ReadLive.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/own_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvrpc {

OwnMemory::~OwnMemory() {
  if (mem_fd_ >= 0) close(mem_fd_);
}

void OwnMemory::Reset() {
  pages_.clear();
  stack_base_ = 0;
  stack_.clear();
}

void OwnMemory::SetCopiedStack(uint64_t base, std::string bytes) {
  stack_base_ = base;
  stack_ = std::move(bytes);
}

bool OwnMemory::Read(uint64_t address, void* out, size_t size) {
  // Refuses a range that wraps: 16 bytes at 2^64 - 8 would sum to 8 and pass the bounds check
  // below.
  if (address + size < address) return false;
  // A range only partly inside the copy is read wholly from the pages.
  if (address >= stack_base_ && address + size <= stack_base_ + stack_.size()) {
    memcpy(out, stack_.data() + (address - stack_base_), size);
    return true;
  }
  return ReadPages(pages_, address, out, size);
}

bool OwnMemory::ReadStable(uint64_t address, void* out, size_t size) {
  if (address + size < address) return false;
  return ReadPages(stable_pages_, address, out, size);
}

bool OwnMemory::ReadUncached(uint64_t address, void* out, size_t size) {
  if (address + size < address) return false;
  return size == 0 || ReadLive(address, out, size);
}

bool OwnMemory::ReadPages(PageCache& pages, uint64_t address, void* out, size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    // With 4096-byte pages, 16 bytes at 0x1ff8 take 8 from page 0x1000 and 8 from 0x2000. If the
    // second page fails, `out` is already half written.
    uint64_t page_address = address & ~(kPageSize - 1);
    const std::string* page = Page(pages, page_address);
    if (page == nullptr) return false;
    size_t offset = address - page_address;
    size_t chunk = std::min<size_t>(size, kPageSize - offset);
    memcpy(bytes, page->data() + offset, chunk);
    bytes += chunk;
    address += chunk;
    size -= chunk;
  }
  return true;
}

const std::string* OwnMemory::Page(PageCache& pages, uint64_t page_address) {
  auto [it, inserted] = pages.try_emplace(page_address);
  if (inserted) {
    it->second.resize(kPageSize);
    // An empty string records the failure, so the page is not tried again while its entry stays
    // cached.
    if (!ReadLive(page_address, it->second.data(), kPageSize)) it->second.clear();
  }
  return it->second.empty() ? nullptr : &it->second;
}

bool OwnMemory::ReadLive(uint64_t address, void* out, size_t size) {
  if (!use_mem_file_) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    ssize_t n = process_vm_readv(pid_ != 0 ? pid_ : getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(size)) return true;
    // A seccomp profile may refuse the call; /proc/self/mem reads the same memory.
    if (n >= 0 || (errno != EPERM && errno != ENOSYS)) return false;
    // Stays set, so later reads skip the refused call.
    use_mem_file_ = true;
  }
  if (mem_fd_ < 0) {
    char path[32] = "/proc/self/mem";
    if (pid_ != 0) snprintf(path, sizeof path, "/proc/%d/mem", pid_);
    mem_fd_ = open(path, O_RDONLY | O_CLOEXEC);
  }
  return mem_fd_ >= 0 &&
         pread(mem_fd_, out, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

}  // namespace qvrpc
