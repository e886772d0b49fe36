#include "qvrpc/qvrpc_internal_service/connections/caller_policy.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace qvrpc {
namespace {

// "uid 0", "uid 0 and 1000", "uid 0, 1000 and 1001".
std::string AdmittedUids(const CallerPolicy& policy) {
  std::vector<uid_t> uids = policy.admitted_uids;
  uids.push_back(0);
  uids.push_back(policy.host_uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  uid_t last = uids.back();
  uids.pop_back();
  if (uids.empty()) return absl::StrCat("uid ", last);
  return absl::StrCat("uid ", absl::StrJoin(uids, ", "), " and ", last);
}

}  // namespace

absl::Status CheckCaller(const absl::StatusOr<uid_t>& caller_uid, const CallerPolicy& policy) {
  if (policy.admit_any_user) return absl::OkStatus();
  if (!caller_uid.ok()) {
    return absl::PermissionDeniedError(
        absl::StrCat("the caller's uid cannot be determined (", caller_uid.status().message(),
                     "): the service admits ", AdmittedUids(policy)));
  }
  uid_t uid = *caller_uid;
  if (policy.unmapped_uid && uid == *policy.unmapped_uid) {
    return absl::PermissionDeniedError(
        absl::StrCat("a caller outside this user namespace (shown as the overflow uid ", uid,
                     ") cannot be identified: the service admits ", AdmittedUids(policy)));
  }
  if (uid == 0 || uid == policy.host_uid ||
      std::find(policy.admitted_uids.begin(), policy.admitted_uids.end(), uid) !=
          policy.admitted_uids.end()) {
    return absl::OkStatus();
  }
  return absl::PermissionDeniedError(absl::StrCat(
      "caller uid ", uid, " is not allowed: the service admits ", AdmittedUids(policy)));
}

}  // namespace qvrpc
