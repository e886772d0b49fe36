#include "qvrpc/qvrpc_internal_service/host/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qvrpc/qvrpc_internal_service/host/process_limits.h"

namespace qvrpc {

DescriptorReserve::~DescriptorReserve() { CloseAll(); }

bool DescriptorReserve::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  owner_pid_ = getpid();
  if (fd_directory_ < 0) {
    fd_directory_ = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  bool all = fd_directory_ >= 0;
  for (int& fd : placeholders_) {
    if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    all = all && fd >= 0;
  }
  return all;
}

int DescriptorReserve::Lend(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  int lent = 0;
  for (int& fd : placeholders_) {
    if (lent == count) break;
    if (fd < 0) continue;
    close(fd);
    fd = -1;
    ++lent;
  }
  return lent;
}

void DescriptorReserve::LendToDump() {
  Lend(kPlaceholders);
  std::lock_guard<std::mutex> lock(mu_);
  ++dumps_;
}

void DescriptorReserve::GiveBack() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dumps_ > 0) --dumps_;
  }
  Refill();
}

int DescriptorReserve::Refill() {
  std::lock_guard<std::mutex> lock(mu_);
  int held = 0;
  bool room = owner_pid_ == getpid() && dumps_ == 0;
  for (int& fd : placeholders_) {
    if (fd < 0 && room) {
      fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      room = fd >= 0;
    }
    if (fd >= 0) ++held;
  }
  return held;
}

int DescriptorReserve::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  int held = 0;
  for (int fd : placeholders_) held += fd >= 0 ? 1 : 0;
  return held;
}

std::optional<long> DescriptorReserve::CountOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  // In a forked child the directory is the parent's.
  if (owner_pid_ != getpid()) return std::nullopt;
  return CountOpenDescriptors(fd_directory_);
}

std::optional<long> DescriptorReserve::Free() const {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  std::optional<long> open_now = CountOpen();
  if (!open_now) return std::nullopt;
  return static_cast<long>(limit.rlim_cur) - *open_now;
}

void DescriptorReserve::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int& fd : placeholders_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // A forked child's copy of the directory was closed as fork returned,
  // and its number may be another's by now.
  if (fd_directory_ >= 0 && owner_pid_ == getpid()) close(fd_directory_);
  fd_directory_ = -1;
}

DescriptorLoan::DescriptorLoan(DescriptorReserve* reserve, long needed) : reserve_(reserve) {
  if (reserve_ == nullptr) return;
  open_before_ = reserve_->CountOpen();
  std::optional<long> free = reserve_->Free();
  if (free && *free < needed) {
    reserve_->LendToDump();
    lent_ = true;
  }
}

DescriptorLoan::~DescriptorLoan() {
  if (lent_) reserve_->GiveBack();
}

}  // namespace qvrpc
