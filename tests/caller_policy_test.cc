#include "qvrpc/qvrpc_internal_service/connections/caller_policy.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/connections/user_namespace.h"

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

// The same policy in a user namespace whose overflow uid is 65534.
CallerPolicy Outside(CallerPolicy policy) {
  policy.unmapped_uid = 65534;
  return policy;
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
      {"outside the user namespace", Outside(Policy(1000)), 65534,
       "a caller outside this user namespace (shown as the overflow uid 65534) cannot be "
       "identified: the service admits uid 0 and 1000"},
      {"outside the user namespace, host runs as the overflow uid", Outside(Policy(65534)), 65534,
       "a caller outside this user namespace (shown as the overflow uid 65534) cannot be "
       "identified: the service admits uid 0 and 65534"},
      {"outside the user namespace, overflow uid listed", Outside(Policy(1000, {65534})), 65534,
       "a caller outside this user namespace (shown as the overflow uid 65534) cannot be "
       "identified: the service admits uid 0, 1000 and 65534"},
      {"outside the user namespace, any user", Outside(Policy(1000, {}, true)), 65534, ""},
      {"inside the user namespace", Outside(Policy(1000)), 1000, ""},
      {"initial namespace: 65534 is a user", Policy(65534), 65534, ""},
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

TEST(UserNamespaceTest, OnlyTheInitialNamespaceMapsEveryUidToItself) {
  EXPECT_TRUE(MapsEveryUidToItself("         0          0 4294967295\n"));
  EXPECT_FALSE(MapsEveryUidToItself("     65534          0          1\n"));
  EXPECT_FALSE(MapsEveryUidToItself("         0     100000      65536\n"));
  EXPECT_FALSE(MapsEveryUidToItself("         0          0 4294967295\n     1 1 1\n"));
  EXPECT_FALSE(MapsEveryUidToItself(""));
}

}  // namespace
}  // namespace qvrpc
