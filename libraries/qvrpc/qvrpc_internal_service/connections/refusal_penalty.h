#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_PENALTY_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_PENALTY_H_

#include <sys/types.h>

#include <array>
#include <chrono>

namespace qvrpc {

/// How often a refused user is answered.
struct RefusalPenaltyLimits {
  /// Refusals of one uid answered within a second; past them it is penalised.
  int answered_per_second = 8;
  /// How long a penalised uid's connections are reset at accept. Zero: never.
  std::chrono::milliseconds penalty{5000};
};

/// Which refused callers still get their answer. Each uid's first refusals
/// in a second are answered with its exact PermissionDenied, an HTTP/2
/// exchange of some 40 us; past them, its connections are reset at accept for
/// the penalty time, which costs the host a few microseconds each. Only uids
/// that were refused are ever recorded, so a penalised uid is one that the
/// policy refuses. Fixed size, no allocation: used on the accept thread.
class RefusalPenalty {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusalPenalty(RefusalPenaltyLimits limits) : limits_(limits) {}

  /// Whether connections of `uid` are reset at accept now.
  bool Penalised(uid_t uid, Clock::time_point now) const;

  /// Counts a refused connection of `uid`: true if it is to be answered,
  /// false if this refusal is one too many and starts the penalty.
  bool Answer(uid_t uid, Clock::time_point now);

 private:
  // Distinct refused uids followed at once; one not penalised, seen longest
  // ago, gives its place to a new one. Local users are few, and a user namespace shows
  // every uid it does not map as one overflow uid.
  static constexpr size_t kUids = 32;

  struct Record {
    uid_t uid = 0;
    bool used = false;
    Clock::time_point window_start;
    int answered = 0;
    Clock::time_point penalised_until;
    Clock::time_point last_seen;
  };

  const Record* Find(uid_t uid) const;
  Record& FindOrReplace(uid_t uid, Clock::time_point now);

  const RefusalPenaltyLimits limits_;
  std::array<Record, kUids> records_{};
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_PENALTY_H_
