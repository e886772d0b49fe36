#include "qvrpc/qvrpc_internal_service/connections/caller_policy.h"

#include <algorithm>
#include <limits>

#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

// The admitted uids in order, each once: root, the host's, the listed ones.
// Found by repeated scans rather than a sorted copy, which would allocate.
class AdmittedUids {
 public:
  explicit AdmittedUids(const CallerPolicy& policy) : policy_(policy) {}

  // The smallest admitted uid above `after`, or none.
  bool Next(int64_t after, uid_t& next) const {
    int64_t best = std::numeric_limits<int64_t>::max();
    auto consider = [&](uid_t uid) {
      if (uid > after && uid < best) best = uid;
    };
    consider(0);
    consider(policy_.host_uid);
    for (uid_t uid : policy_.admitted_uids) consider(uid);
    if (best == std::numeric_limits<int64_t>::max()) return false;
    next = static_cast<uid_t>(best);
    return true;
  }

  // "uid 0", "uid 0 and 1000", "uid 0, 1000 and 1001".
  void AppendTo(FixedStatus& status) const {
    status.Append("uid ");
    uid_t uid = 0;
    bool first = true;
    for (int64_t after = -1; Next(after, uid); after = uid) {
      uid_t following;
      if (!first) status.Append(Next(uid, following) ? ", " : " and ");
      status.Append(absl::AlphaNum(uid).Piece());
      first = false;
    }
  }

 private:
  const CallerPolicy& policy_;
};

FixedStatus Refused(const CallerPolicy& policy, FixedStatus refusal) {
  refusal.Append(": the service admits ");
  AdmittedUids(policy).AppendTo(refusal);
  return refusal;
}

}  // namespace

FixedStatus CheckCaller(const FixedStatus& lookup, uid_t uid, const CallerPolicy& policy) {
  if (policy.admit_any_user) return FixedStatus();
  if (!lookup.ok()) {
    return Refused(policy,
                   FixedStatus(absl::StatusCode::kPermissionDenied,
                               "the caller's uid cannot be determined (", lookup.message(), ")"));
  }
  if (policy.unmapped_uid && uid == *policy.unmapped_uid) {
    return Refused(policy, FixedStatus(absl::StatusCode::kPermissionDenied,
                                       "a caller outside this user namespace (shown as the "
                                       "overflow uid ",
                                       uid, ") cannot be identified"));
  }
  if (uid == 0 || uid == policy.host_uid ||
      std::find(policy.admitted_uids.begin(), policy.admitted_uids.end(), uid) !=
          policy.admitted_uids.end()) {
    return FixedStatus();
  }
  return Refused(policy, FixedStatus(absl::StatusCode::kPermissionDenied, "caller uid ", uid,
                                     " is not allowed"));
}

absl::Status CheckCaller(const absl::StatusOr<uid_t>& caller_uid, const CallerPolicy& policy) {
  FixedStatus lookup = caller_uid.ok() ? FixedStatus() : FixedStatus::From(caller_uid.status());
  return CheckCaller(lookup, caller_uid.ok() ? *caller_uid : 0, policy).ToStatus();
}

}  // namespace qvrpc
