/*
 * Decides, from a fixed table of per-uid records, whether a refused connection still gets its
 * answer. Answer finds or claims the uid's record and counts within one-second windows, while
 * Penalised only reads, so asking about an unknown uid takes no place. Nothing here locks, so
 * calls must not overlap across threads.
 */
#include "qvrpc/qvrpc_internal_service/connections/refusal_penalty.h"

namespace qvrpc {
namespace {

constexpr std::chrono::seconds kWindow{1};

}  // namespace

bool RefusalPenalty::Penalised(uid_t uid, Clock::time_point now) const {
  const Record* record = Find(uid);
  return record != nullptr && now < record->penalised_until;
}

bool RefusalPenalty::Answer(uid_t uid, Clock::time_point now) {
  Record& record = FindOrReplace(uid, now);
  record.last_seen = now;
  if (now < record.penalised_until) return false;
  if (now - record.window_start >= kWindow) {
    record.window_start = now;
    record.answered = 0;
  }
  if (record.answered < limits_.answered_per_second || limits_.penalty.count() <= 0) {
    ++record.answered;
    return true;
  }
  // With the default limits the ninth refusal in one window lands here, gets false and starts 5 s
  // of penalty.
  record.penalised_until = now + limits_.penalty;
  // The next window starts when the penalty ends.
  record.window_start = record.penalised_until;
  record.answered = 0;
  return false;
}

const RefusalPenalty::Record* RefusalPenalty::Find(uid_t uid) const {
  for (const Record& record : records_) {
    if (record.used && record.uid == uid) return &record;
  }
  return nullptr;
}

RefusalPenalty::Record& RefusalPenalty::FindOrReplace(uid_t uid, Clock::time_point now) {
  // The place of a uid not penalised goes first, then that of the one seen
  // longest ago.
  auto later_to_go = [now](const Record& a, const Record& b) {
    bool a_penalised = now < a.penalised_until, b_penalised = now < b.penalised_until;
    if (a_penalised != b_penalised) return a_penalised;
    return a.last_seen > b.last_seen;
  };
  Record* victim = nullptr;
  for (Record& record : records_) {
    if (record.used && record.uid == uid) return record;
    // Places fill in order and are never freed, so no record of this uid can lie past the first
    // unused one.
    if (!record.used) {
      victim = &record;
      break;
    }
    if (victim == nullptr || later_to_go(*victim, record)) victim = &record;
  }
  *victim = Record{};
  victim->uid = uid;
  victim->used = true;
  return *victim;
}

}  // namespace qvrpc
