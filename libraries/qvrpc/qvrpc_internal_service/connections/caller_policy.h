#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CALLER_POLICY_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CALLER_POLICY_H_

#include <sys/types.h>

#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "qvrpc/qvrpc_internal_service/connections/fixed_status.h"

namespace qvrpc {

/// Who may call the service.
struct CallerPolicy {
  /// The host's effective uid; admitted, as is root.
  uid_t host_uid = 0;
  /// Further admitted uids.
  std::vector<uid_t> admitted_uids;
  /// Admits every caller, whose uid then need not be known.
  bool admit_any_user = false;
  /// The uid the kernel shows for a caller outside this process's user
  /// namespace, where there is one (the overflow uid): it may stand for any
  /// user, so it is never admitted, not even as the host's own uid or a
  /// listed one.
  std::optional<uid_t> unmapped_uid;
};

/// OK if a caller with this uid may call; otherwise PermissionDenied saying
/// which uid was refused and which are admitted. A uid that could not be
/// found (`caller_uid` holds why) is refused unless any user is admitted.
absl::Status CheckCaller(const absl::StatusOr<uid_t>& caller_uid, const CallerPolicy& policy);

/// The same without allocating, for the accept thread: `lookup` is OK and
/// `caller_uid` the uid found, or `lookup` says why none was.
FixedStatus CheckCaller(const FixedStatus& lookup, uid_t caller_uid, const CallerPolicy& policy);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_CALLER_POLICY_H_
