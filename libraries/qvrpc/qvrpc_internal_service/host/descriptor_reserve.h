#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_HOST_DESCRIPTOR_RESERVE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_HOST_DESCRIPTOR_RESERVE_H_

#include <sys/types.h>

#include <mutex>
#include <optional>

namespace qvrpc {

/// Descriptors the service holds so that it can still serve when the host
/// has used up its own: placeholders (/dev/null), closed to make room for
/// an accept or a dump when the process is at its open-file limit, and
/// opened again afterwards, as soon as the process has room. Also keeps
/// /proc/self/fd open, so that counting descriptors needs none.
/// Thread-safe; allocates nothing after Open.
class DescriptorReserve {
 public:
  /// Enough for one connection, its caller lookup, and a dump (the task
  /// directory, three files of one thread, the process's memory, one
  /// module's file and the maps) with some to spare.
  static constexpr int kPlaceholders = 12;

  DescriptorReserve() = default;
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  /// Opens the placeholders and /proc/self/fd; false if any could not be
  /// opened (the reserve then holds what it got).
  bool Open();

  /// Closes up to `count` placeholders, so that as many descriptors can be
  /// opened; how many were closed.
  int Lend(int count);
  /// Opens placeholders again up to the full reserve, while the process has
  /// room and no dump has them; how many the reserve now holds.
  int Refill();
  /// Lends every placeholder to a dump until GiveBack: meanwhile Refill
  /// takes none back.
  void LendToDump();
  void GiveBack();
  int held() const;

  /// Descriptors open in the process, without opening one; nullopt if the
  /// count could not be taken.
  std::optional<long> CountOpen() const;
  /// Descriptors the process may still open under its soft RLIMIT_NOFILE
  /// (the reserve's placeholders counted as in use); nullopt where
  /// unlimited or not known.
  std::optional<long> Free() const;
  /// The /proc/self/fd descriptor, or -1.
  int fd_directory() const { return fd_directory_; }

  /// Closes every placeholder, and the directory unless this is a child
  /// forked since Open (where the owner had it closed as fork returned).
  void CloseAll();

 private:
  mutable std::mutex mu_;
  int placeholders_[kPlaceholders] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int fd_directory_ = -1;
  pid_t owner_pid_ = 0;
  int dumps_ = 0;  // Dumps holding what was lent; guarded by mu_.
};

/// A call's loan of the reserve: where the process has fewer than `needed`
/// descriptors free as the call starts, every placeholder is lent to it
/// until it ends. A null reserve lends nothing.
class DescriptorLoan {
 public:
  DescriptorLoan(DescriptorReserve* reserve, long needed);
  ~DescriptorLoan();
  DescriptorLoan(const DescriptorLoan&) = delete;
  DescriptorLoan& operator=(const DescriptorLoan&) = delete;

  /// Descriptors open in the process as the call started, before the loan;
  /// nullopt if not counted.
  std::optional<long> open_before() const { return open_before_; }

 private:
  DescriptorReserve* reserve_;
  std::optional<long> open_before_;
  bool lent_ = false;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_HOST_DESCRIPTOR_RESERVE_H_
