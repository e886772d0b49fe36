#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_USER_NAMESPACE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_USER_NAMESPACE_H_

#include <sys/types.h>

#include <optional>

#include "absl/strings/string_view.h"

namespace qvrpc {

/// Whether `uid_map` (the text of /proc/self/uid_map) maps every uid to
/// itself, as in the initial user namespace.
bool MapsEveryUidToItself(absl::string_view uid_map);

/// The uid under which the kernel shows this process an owner that its user
/// namespace does not map (/proc/sys/kernel/overflowuid, 65534 by default),
/// if this process runs in a namespace where such owners exist; there that
/// uid may stand for any user outside. Empty in the initial namespace, where
/// it is a user like any other. Where /proc cannot be read, the namespace is
/// taken to be one that leaves users out.
std::optional<uid_t> UnmappedOwnerUid();

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_USER_NAMESPACE_H_
