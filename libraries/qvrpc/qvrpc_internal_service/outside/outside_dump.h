#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_OUTSIDE_OUTSIDE_DUMP_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_OUTSIDE_OUTSIDE_DUMP_H_

#include <sys/types.h>

#include <string>

#include "absl/status/statusor.h"

namespace qvrpc {

/// A thread dump of process `pid` made from outside it, for a host that
/// cannot make its own (its allocator stuck): its threads from
/// /proc/PID/task, each blocked thread's SP and PC from its `syscall` file,
/// its stack read with process_vm_readv and unwound and symbolised against
/// /proc/PID/maps. Nothing is sent to the process and no thread of it is
/// stopped: a thread on a CPU is listed with its state and no stack. The
/// text is the in-process dump's, headed by a line saying where it was made.
///
/// Needs ptrace access to the process (root, the same user where Yama
/// allows it, or a tracer the process named with PR_SET_PTRACER).
/// InvalidArgument for a pid that is no process, PermissionDenied where
/// that access is refused.
absl::StatusOr<std::string> DumpThreadsFromOutside(pid_t pid);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_OUTSIDE_OUTSIDE_DUMP_H_
