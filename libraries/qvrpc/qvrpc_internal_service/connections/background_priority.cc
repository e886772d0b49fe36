#include "qvrpc/qvrpc_internal_service/connections/background_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qvrpc {

void RunBehindTheHost() {
  // On Linux a nice value belongs to a thread, named by its tid.
  const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  int current = getpriority(PRIO_PROCESS, thread);
  if (errno == 0 && current >= kBackgroundNice) return;
  setpriority(PRIO_PROCESS, thread, kBackgroundNice);
}

}  // namespace qvrpc
