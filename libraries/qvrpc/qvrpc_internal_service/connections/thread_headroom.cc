/*
 * Measures how many more threads the process may start and words the failures when it cannot.
 * TightestThreadLimit reads the limits afresh on each call and nothing is kept between calls.
 * CheckThreadHeadroom consults it before threads are started, and SayWhenAtThreadLimit consults it
 * again after a failure. A passed check is a snapshot and reserves nothing.
 */
#include "qvrpc/qvrpc_internal_service/connections/thread_headroom.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/host/process_limits.h"

namespace qvrpc {

std::optional<std::string> PidsCgroupDirectory(absl::string_view cgroup,
                                               absl::string_view mountinfo) {
  std::optional<CgroupLocation> location = LocateCgroup(cgroup, mountinfo, "pids");
  if (!location) return std::nullopt;
  return location->directory;
}

std::optional<ThreadLimit> TightestThreadLimit() {
  std::optional<ThreadLimit> tightest;
  if (std::optional<PidsLimit> pids = ReadPidsLimit()) {
    tightest = ThreadLimit{.name = "pids.max", .limit = pids->limit, .in_use = pids->in_use};
  }
  rlimit nproc{};
  // RLIM_INFINITY must be ruled out before the cast below: as an int64_t it would be negative, and
  // free() would then report 0.
  if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    ThreadLimit user{.name = "RLIMIT_NPROC",
                     .limit = static_cast<int64_t>(nproc.rlim_cur),
                     .in_use = ReadThreadCount().value_or(0)};
    // Room left decides, not the size of the limit: pids.max 40 with 30 in use leaves 10,
    // RLIMIT_NPROC 100 with 95 in use leaves 5, so the latter wins. On a tie pids.max stays.
    if (!tightest || user.free() < tightest->free()) tightest = std::move(user);
  }
  return tightest;
}

absl::Status CheckThreadHeadroom(int needed, absl::string_view purpose) {
  std::optional<ThreadLimit> limit = TightestThreadLimit();
  if (!limit || limit->free() >= needed) return absl::OkStatus();
  return absl::ResourceExhaustedError(
      absl::StrCat("the process is ", limit->free() == 0 ? "at" : "near", " its thread limit (",
                   limit->name, " ", limit->limit, ", ", limit->in_use, " in use): ", purpose,
                   " needs ", needed, " threads"));
}

absl::Status SayWhenAtThreadLimit(const absl::Status& failure) {
  // What is free may have changed since the failure; a few left is as good as none.
  constexpr int64_t kAtLimit = 2;
  std::optional<ThreadLimit> limit = TightestThreadLimit();
  if (!limit || limit->free() > kAtLimit) return failure;
  // Only the message of `failure` survives; its status code gives way to ResourceExhausted.
  return absl::ResourceExhaustedError(absl::StrCat("the process is at its thread limit (",
                                                   limit->name, " ", limit->limit, ", ",
                                                   limit->in_use, " in use): ", failure.message()));
}

absl::Status ThreadStartError(int error, absl::string_view what) {
  // The EAGAIN hint stays in the message even where no limit can be read to name the one that was
  // hit.
  return SayWhenAtThreadLimit(absl::ResourceExhaustedError(
      absl::StrCat("cannot start ", what, ": ", strerror(error),
                   error == EAGAIN ? " (the process or its user is at a thread limit: pids.max, "
                                     "RLIMIT_NPROC or kernel.threads-max)"
                                   : "")));
}

}  // namespace qvrpc
