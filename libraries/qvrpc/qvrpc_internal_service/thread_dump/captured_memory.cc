/*
 * Stores pieces of memory as sorted, separate ranges and answers whether an address is held and
 * what its bytes were. CaptureRange feeds it page by page; Add splits new bytes around what is
 * already stored, and AddUncovered puts each remaining piece in place. Neighbours that touch are
 * merged at once, so a lookup needs only the last range that starts at or below the address.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/captured_memory.h"

#include <algorithm>

namespace qvrpc {
namespace {

constexpr uint64_t kPageSize = 4096;

}  // namespace

void CapturedMemory::Add(uint64_t address, std::string bytes) {
  const uint64_t end = address + bytes.size();
  if (end < address) return;
  uint64_t at = address;
  // With [100, 110) stored, adding 20 bytes at 95 stores [95, 100), steps over the 10 bytes
  // already there, then stores [110, 115).
  while (at < end) {
    if (const size_t covered = ContiguousFrom(at); covered > 0) {
      at += std::min<uint64_t>(covered, end - at);
      continue;
    }
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                  [](uint64_t a, const Range& r) { return a < r.address; });
    const uint64_t stop = after != ranges_.end() ? std::min(end, after->address) : end;
    if (at == address && stop == end) {
      AddUncovered(at, std::move(bytes));
      return;
    }
    AddUncovered(at, bytes.substr(at - address, stop - at));
    at = stop;
  }
}

void CapturedMemory::AddUncovered(uint64_t address, std::string bytes) {
  if (bytes.empty()) return;
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](uint64_t a, const Range& r) { return a < r.address; });
  // A piece that exactly fills a gap joins both neighbours into one range; without this a Read
  // across the seam would fail, since it looks in one range only.
  if (after != ranges_.begin()) {
    Range& before = *(after - 1);
    if (before.address + before.bytes.size() == address) {
      before.bytes += bytes;
      if (after != ranges_.end() && before.address + before.bytes.size() == after->address) {
        before.bytes += after->bytes;
        ranges_.erase(after);
      }
      return;
    }
  }
  if (after != ranges_.end() && address + bytes.size() == after->address) {
    after->address = address;
    after->bytes.insert(0, bytes);
    return;
  }
  ranges_.insert(after, Range{address, std::move(bytes)});
}

bool CapturedMemory::Read(uint64_t address, void* out, size_t size) const {
  // An end past the top of the address space wraps below the start and is refused.
  if (address + size < address) return false;
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](uint64_t a, const Range& r) { return a < r.address; });
  if (after == ranges_.begin()) return false;
  const Range& range = *(after - 1);
  if (address + size > range.address + range.bytes.size()) return false;
  memcpy(out, range.bytes.data() + (address - range.address), size);
  return true;
}

size_t CapturedMemory::ContiguousFrom(uint64_t address) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](uint64_t a, const Range& r) { return a < r.address; });
  if (after == ranges_.begin()) return 0;
  const Range& range = *(after - 1);
  const uint64_t end = range.address + range.bytes.size();
  return address < end ? static_cast<size_t>(end - address) : 0;
}

bool CapturedMemory::Overlaps(uint64_t address, size_t size) const {
  if (ContiguousFrom(address) > 0) return true;
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                [](uint64_t a, const Range& r) { return a < r.address; });
  // The subtraction cannot wrap: upper_bound gives a range that starts above the address.
  return after != ranges_.end() && after->address - address < size;
}

void CaptureRange(OwnMemory& memory, uint64_t address, size_t size, CapturedMemory& captured) {
  const uint64_t end = address + size;
  if (end < address) return;
  while (address < end) {
    const uint64_t page_end = (address & ~(kPageSize - 1)) + kPageSize;
    // From 4000, a size of 200 is read as 96 bytes up to 4096 and then 104, so a failed read costs
    // one page's share only.
    const size_t chunk = static_cast<size_t>(std::min(end, page_end) - address);
    std::string bytes(chunk, '\0');
    if (memory.Read(address, bytes.data(), chunk)) captured.Add(address, std::move(bytes));
    if (page_end == 0) break;
    address += chunk;
  }
}

}  // namespace qvrpc
