/*
 * Weighs the descriptors listed in /proc/self/fd against the soft RLIMIT_NOFILE. The result is a
 * snapshot and reserves nothing, so other threads can still use up the headroom afterwards.
 */
#include "qvrpc/qvrpc_internal_service/connections/descriptor_headroom.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/host/process_limits.h"

namespace qvrpc {

absl::Status CheckDescriptorHeadroom(int needed) {
  rlimit limit{};
  // An unlimited soft limit must leave here, since RLIM_INFINITY cast to long below would not act
  // as a large number.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return absl::OkStatus();
  }
  const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return absl::OkStatus();
  std::optional<long> listed = CountOpenDescriptors(directory);
  close(directory);
  if (!listed) return absl::OkStatus();
  // The directory's own descriptor is among those listed.
  const long open_descriptors = *listed - 1;
  // With a limit of 1024 and 1001 entries listed, 1000 are open and 24 free: `needed` 24 passes,
  // 25 is refused.
  const long free_descriptors = static_cast<long>(limit.rlim_cur) - open_descriptors;
  if (free_descriptors >= needed) return absl::OkStatus();
  return absl::ResourceExhaustedError(
      absl::StrCat("the process has ", open_descriptors, " of its ", limit.rlim_cur,
                   " descriptors open (RLIMIT_NOFILE); the diagnostics service needs at least ",
                   needed, " free to start"));
}

}  // namespace qvrpc
