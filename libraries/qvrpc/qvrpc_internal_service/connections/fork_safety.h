#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_FORK_SAFETY_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_FORK_SAFETY_H_

// What a child forked without exec must not keep of the service: the
// listening sockets (it would hold the port after the parent has gone, with
// callers hanging in its backlog), the callers' connections, and the
// descriptors that wake the service's threads (a write there would act on
// the parent's service). The child handler closes each descriptor recorded
// here, if it is still the same file, before fork returns in the child.

#include <sys/types.h>

namespace qvrpc {

/// Records `fd`, which the service owns, to be closed in a forked child.
/// Recording more than a fixed number (far above the connection budgets)
/// leaves the extra ones open in a child.
void CloseInForkedChild(int fd);

/// Takes `fd` off the record; call before closing it.
void KeepInForkedChild(int fd);

/// Whether this process is not the one that `owner` (a getpid() taken at
/// start) names: a child forked from it, where the service's threads do not
/// exist and its descriptors have been closed.
bool IsForkedChildOf(pid_t owner);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_FORK_SAFETY_H_
