#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_DESCRIPTOR_HEADROOM_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_DESCRIPTOR_HEADROOM_H_

#include "absl/status/status.h"

namespace qvrpc {

/// OK if the process can open at least `needed` more descriptors under its
/// soft RLIMIT_NOFILE (counting those open in /proc/self/fd); otherwise
/// ResourceExhausted saying how many are free. Where /proc cannot be read,
/// OK: the limit cannot be checked, and starting is not refused on a guess.
absl::Status CheckDescriptorHeadroom(int needed);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_DESCRIPTOR_HEADROOM_H_
