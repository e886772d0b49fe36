#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DESCRIPTOR_SCAN_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DESCRIPTOR_SCAN_H_

// Looks through all of this process's open descriptors, for the few waits
// that need it: the other end of a pipe or connection a thread writes to,
// and the descriptors a file lock is held through. Nothing here changes a
// descriptor: fstat, F_GETFL, getsockname, getpeername, fdinfo, and one
// socket-diagnostics lookup for a UNIX socket's peer.

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "qvrpc/qvrpc_internal_service/thread_dump/file_locks.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/wait_target.h"

namespace qvrpc {

/// A process with more descriptors than this is not looked through: the
/// answer would take too long to be worth it (about 0.3 us each).
inline constexpr size_t kMaxScannedDescriptors = 65536;

/// This process's open descriptors, ascending; nullopt where they cannot be
/// listed or are more than kMaxScannedDescriptors.
std::optional<std::vector<int>> OpenDescriptors();

/// The descriptors among `open` on the other end of `fd`, described as
/// `info`: for a pipe, those that can read it (opened for reading), other
/// than `fd`; for a UNIX socket, those of its peer (the kernel's socket
/// diagnostics name its inode); for a TCP connection, those whose local and
/// remote addresses are `fd`'s remote and local. Nullopt for another kind,
/// or where the peer cannot be told.
std::optional<std::vector<int>> OtherEndsOf(int fd, const DescriptorInfo& info,
                                            const std::vector<int>& open);

/// The locks on `files` held through the descriptors among `open`, each
/// with its descriptor, from their fdinfo.
std::vector<std::pair<int, FileLockEntry>> HeldFileLocksOn(const std::set<FileId>& files,
                                                           const std::vector<int>& open);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_THREAD_DUMP_DESCRIPTOR_SCAN_H_
