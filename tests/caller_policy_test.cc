#include "qvrpc/qvrpc_internal_service/caller_policy.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace qvrpc {
namespace {

struct PolicyCase {
  const char* name;
  CallerPolicy policy;
  absl::StatusOr<uid_t> caller;
  // Empty: admitted.
  std::string refusal;
};

CallerPolicy Policy(uid_t host_uid, std::vector<uid_t> admitted_uids = {},
                    bool admit_any_user = false) {
  return {.host_uid = host_uid,
          .admitted_uids = std::move(admitted_uids),
          .admit_any_user = admit_any_user};
}

TEST(CallerPolicyTest, AdmitsTheHostsUserRootAndListedUidsOnly) {
  const absl::Status gone = absl::NotFoundError("the caller is gone");
  const PolicyCase kCases[] = {
      {"host's own uid", Policy(1000), 1000, ""},
      {"root", Policy(1000), 0, ""},
      {"another user", Policy(1000), 65534,
       "caller uid 65534 is not allowed: the service admits uid 0 and 1000"},
      {"another user, host is root", Policy(0), 65534,
       "caller uid 65534 is not allowed: the service admits uid 0"},
      {"listed uid", Policy(1000, {65534}), 65534, ""},
      {"unlisted uid, list shown sorted once", Policy(1000, {65534, 1001, 1001, 0}), 1002,
       "caller uid 1002 is not allowed: the service admits uid 0, 1000, 1001 and 65534"},
      {"any user", Policy(1000, {}, true), 65534, ""},
      {"unknown uid", Policy(1000), gone,
       "the caller's uid cannot be determined (the caller is gone): the service admits uid 0 "
       "and 1000"},
      {"unknown uid with extra uids", Policy(0, {65534}), gone,
       "the caller's uid cannot be determined (the caller is gone): the service admits uid 0 "
       "and 65534"},
      {"unknown uid, any user", Policy(1000, {}, true), gone, ""},
  };
  for (const PolicyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::Status verdict = CheckCaller(c.caller, c.policy);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict.ok()) << verdict;
    } else {
      EXPECT_EQ(verdict.code(), absl::StatusCode::kPermissionDenied);
      EXPECT_EQ(verdict.message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace qvrpc
