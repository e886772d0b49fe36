#include "qvrpc/qvrpc_internal_service/connections/descriptor_headroom.h"

#include <dirent.h>
#include <sys/resource.h>

#include "absl/strings/str_cat.h"

namespace qvrpc {

absl::Status CheckDescriptorHeadroom(int needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return absl::OkStatus();
  }
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return absl::OkStatus();
  // The directory's own descriptor is among those listed, and so are "." and "..".
  long open_descriptors = -3;
  while (readdir(directory) != nullptr) ++open_descriptors;
  closedir(directory);
  const long free_descriptors = static_cast<long>(limit.rlim_cur) - open_descriptors;
  if (free_descriptors >= needed) return absl::OkStatus();
  return absl::ResourceExhaustedError(
      absl::StrCat("the process has ", open_descriptors, " of its ", limit.rlim_cur,
                   " descriptors open (RLIMIT_NOFILE); the diagnostics service needs at least ",
                   needed, " free to start"));
}

}  // namespace qvrpc
