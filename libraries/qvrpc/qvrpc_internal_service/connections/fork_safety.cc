#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qvrpc {
namespace {

// Lock-free, so that the child handler can read it whatever another thread
// of the parent was doing at the fork. A slot holds fd + 1 (0 is free); the
// device and inode tell the file from a later one with the same number.
struct Recorded {
  std::atomic<int> fd_plus_one{0};
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};
constexpr int kSlots = 1024;
Recorded g_recorded[kSlots];

void CloseRecordedInChild() {
  for (Recorded& slot : g_recorded) {
    int fd = slot.fd_plus_one.exchange(0) - 1;
    if (fd < 0) continue;
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_dev == slot.device.load() &&
        status.st_ino == slot.inode.load()) {
      close(fd);
    }
  }
}

}  // namespace

void CloseInForkedChild(int fd) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &CloseRecordedInChild); });
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return;
  for (Recorded& slot : g_recorded) {
    int expected = 0;
    // The slot is claimed with a placeholder until its file is written.
    if (!slot.fd_plus_one.compare_exchange_strong(expected, -1)) continue;
    slot.device.store(status.st_dev);
    slot.inode.store(status.st_ino);
    slot.fd_plus_one.store(fd + 1);
    return;
  }
}

void KeepInForkedChild(int fd) {
  for (Recorded& slot : g_recorded) {
    int expected = fd + 1;
    if (slot.fd_plus_one.compare_exchange_strong(expected, 0)) return;
  }
}

bool IsForkedChildOf(pid_t owner) { return getpid() != owner; }

}  // namespace qvrpc
