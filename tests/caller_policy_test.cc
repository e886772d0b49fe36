/*
 * Checks three parts of how connections are admitted: the verdict on a caller's uid, the
 * throttling of refused users, and the recognition of a user namespace that maps uids one to one.
 * CheckCaller gets a uid, or the error met in finding it, and a policy; the tables give the exact
 * refusal expected. RefusalPenalty keeps counts and penalties between calls, so its tests drive
 * one object through a series of connections. Time is passed in as a parameter, so seconds of
 * penalty are covered without sleeping. Penalised is asked first, and Answer only decides for a
 * user who is not under a penalty.
 */
#include "qvrpc/qvrpc_internal_service/connections/caller_policy.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/connections/refusal_penalty.h"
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

// Leaves unmapped_uid at its default, so 65534 counts as an ordinary user here: with host uid
// 65534 it is admitted as the host's own.
CallerPolicy Policy(uid_t host_uid, std::vector<uid_t> admitted_uids = {},
                    bool admit_any_user = false) {
  return {.host_uid = host_uid,
          .admitted_uids = std::move(admitted_uids),
          .admit_any_user = admit_any_user};
}

// The same policy in a user namespace whose overflow uid is 65534.
CallerPolicy Outside(CallerPolicy policy) {
  // Once this is set, a caller shown as 65534 could be anyone outside the namespace, so a match
  // with the host uid or the list must not admit it. Only admit_any_user does.
  policy.unmapped_uid = 65534;
  return policy;
}

TEST(CallerPolicyTest, AdmitsTheHostsUserRootAndListedUidsOnly) {
  // The message of this status comes back in parentheses inside the refusal, so the two texts must
  // agree.
  const absl::Status gone = absl::NotFoundError("the caller is gone");
  // The uids in a refusal are root, the host and the list merged, sorted and without repeats: host
  // 1000 with {65534, 1001, 1001, 0} reads "0, 1000, 1001 and 65534", and host 0 alone reads "0".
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
      // The whole text is compared, so a new wording in CheckCaller has to be made here as well.
      EXPECT_EQ(verdict.message(), c.refusal);
    }
  }
}

// A refused user's connections, each at a time in ms from the start, and
// whether each is answered ('a') or reset ('r'), with 3 answered a second
// and a penalty of 2 s.
struct PenaltyCase {
  const char* name;
  std::vector<std::pair<uid_t, int>> connections;
  // One letter for each connection, in the same order.
  std::string outcomes;
};

TEST(RefusalPenaltyTest, AnswersAFewASecondThenResetsForThePenalty) {
  constexpr uid_t kA = 65534, kB = 1001;
  // In the second row the fourth connection, at 3 ms, exceeds the 3 and starts a penalty that runs
  // to 2003 ms, so those at 500 and 1999 are reset. The third row shows that 2003 itself is
  // already outside the penalty and that the count starts anew: three are answered and the one at
  // 2006 is reset.
  const PenaltyCase kCases[] = {
      {"a few in a second are all answered", {{kA, 0}, {kA, 10}, {kA, 20}}, "aaa"},
      {"the one too many starts the penalty",
       {{kA, 0}, {kA, 1}, {kA, 2}, {kA, 3}, {kA, 500}, {kA, 1999}},
       "aaarrr"},
      {"answered again once the penalty is over",
       {{kA, 0}, {kA, 1}, {kA, 2}, {kA, 3}, {kA, 2003}, {kA, 2004}, {kA, 2005}, {kA, 2006}},
       "aaaraaar"},
      {"a new second, a new count",
       {{kA, 0}, {kA, 1}, {kA, 2}, {kA, 1000}, {kA, 1001}, {kA, 1002}, {kA, 1003}},
       "aaaaaar"},
      {"each user is counted apart",
       {{kA, 0}, {kA, 1}, {kA, 2}, {kA, 3}, {kB, 4}, {kB, 5}, {kA, 6}, {kB, 7}},
       "aaaraara"},
  };
  for (const PenaltyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, since counts and penalties would carry over.
    RefusalPenalty penalty({.answered_per_second = 3, .penalty = std::chrono::seconds(2)});
    // The clock is read once and the offsets are added to it, so the boundaries are exact however
    // slowly the test runs.
    const auto start = RefusalPenalty::Clock::now();
    std::string outcomes;
    for (auto [uid, ms] : c.connections) {
      auto now = start + std::chrono::milliseconds(ms);
      bool penalised = penalty.Penalised(uid, now);
      // Answer counts the connection and starts the penalty at the one too many, so it must not be
      // called for a user already under a penalty.
      bool answered = !penalised && penalty.Answer(uid, now);
      outcomes += answered ? 'a' : 'r';
    }
    EXPECT_EQ(outcomes, c.outcomes);
  }
}

TEST(RefusalPenaltyTest, NoPenaltyAnswersEveryone) {
  // A penalty of zero switches the limit off: with 1 answered a second, the second call at the
  // same instant would otherwise be refused.
  RefusalPenalty penalty({.answered_per_second = 1, .penalty = std::chrono::milliseconds(0)});
  const auto now = RefusalPenalty::Clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(penalty.Penalised(65534, now));
    ASSERT_TRUE(penalty.Answer(65534, now));
  }
}

// More refused users than it follows: the one seen longest ago gives its
// place, and the penalty of one seen since stays.
TEST(RefusalPenaltyTest, ManyUsersDoNotLiftARecentPenalty) {
  RefusalPenalty penalty({.answered_per_second = 1, .penalty = std::chrono::seconds(10)});
  const auto now = RefusalPenalty::Clock::now();
  penalty.Answer(65534, now);
  // The first call uses up the one answer of this second, and this one starts the 10 s penalty.
  penalty.Answer(65534, now);
  ASSERT_TRUE(penalty.Penalised(65534, now));
  for (uid_t uid = 2000; uid < 2100; ++uid) {
    penalty.Answer(uid, now + std::chrono::milliseconds(1));
    // Seeing 65534 again after each new uid keeps it from being the one seen longest ago, so the
    // 100 others push out one another instead.
    penalty.Answer(65534, now + std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(penalty.Penalised(65534, now + std::chrono::milliseconds(2)));
}

// Each line of a uid map gives the first uid inside, the first uid outside and the length of the
// range. The full range must map from 0 to 0 on a single line: a range shifted to 100000 fails,
// and so does a second line after a full one.
TEST(UserNamespaceTest, OnlyTheInitialNamespaceMapsEveryUidToItself) {
  EXPECT_TRUE(MapsEveryUidToItself("         0          0 4294967295\n"));
  EXPECT_FALSE(MapsEveryUidToItself("     65534          0          1\n"));
  EXPECT_FALSE(MapsEveryUidToItself("         0     100000      65536\n"));
  EXPECT_FALSE(MapsEveryUidToItself("         0          0 4294967295\n     1 1 1\n"));
  EXPECT_FALSE(MapsEveryUidToItself(""));
}

}  // namespace
}  // namespace qvrpc
