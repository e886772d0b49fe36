/*
 * Turns raw words of captured memory into answers about what a blocked thread waits for and who
 * holds it. A frame's function name first gives the kind of wait through WaitFunctionOf. The futex
 * word the thread sleeps on, in some cases with the value it expects there or its stack, then
 * leads back to the address of the enclosing object. The decoders read that object at the header's
 * offsets and return nullopt when a word cannot be read or holds a value glibc would not leave
 * there. No state is kept between calls, so a result is as current as the captured memory it came
 * from.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/glibc_locks.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"

namespace qvrpc::glibc {

// The public headers expose the same structures: the layouts above must be
// theirs. (What the fields mean is checked against real locks by the test.)
static_assert(sizeof(pthread_mutex_t) == kMutexSize);
static_assert(offsetof(pthread_mutex_t, __data.__lock) == kMutexLock);
static_assert(offsetof(pthread_mutex_t, __data.__count) == kMutexCount);
static_assert(offsetof(pthread_mutex_t, __data.__owner) == kMutexOwner);
static_assert(offsetof(pthread_mutex_t, __data.__kind) == kMutexKind);
static_assert(sizeof(pthread_rwlock_t) == kRwlockSize);
static_assert(offsetof(pthread_rwlock_t, __data.__readers) == kRwlockReaders);
static_assert(offsetof(pthread_rwlock_t, __data.__wrphase_futex) == kRwlockWritePhaseFutex);
static_assert(offsetof(pthread_rwlock_t, __data.__writers_futex) == kRwlockWritersFutex);
// The padding offsets are pinned as well because DecodeRwlock requires those words to be zero; if
// a field moved there, real rwlocks would be turned down.
static_assert(offsetof(pthread_rwlock_t, __data.__pad3) == kRwlockPad3);
static_assert(offsetof(pthread_rwlock_t, __data.__cur_writer) == kRwlockCurrentWriter);
static_assert(offsetof(pthread_rwlock_t, __data.__shared) == kRwlockShared);
static_assert(offsetof(pthread_rwlock_t, __data.__pad2) == kRwlockPad2);
static_assert(offsetof(pthread_rwlock_t, __data.__flags) == kRwlockFlags);
static_assert(sizeof(pthread_cond_t) == kCondSize);
static_assert(offsetof(pthread_cond_t, __data.__wrefs) == kCondWaiterRefs);
// FindCondvarWait subtracts this offset from a futex address to get back to the condition
// variable, so a wrong value would make it miss the record.
static_assert(offsetof(pthread_cond_t, __data.__g_signals) == kCondSignals);
static_assert(sizeof(sem_t) == kSemaphoreSize);
static_assert(sizeof(pthread_barrier_t) == kBarrierSize);

namespace {

// The bits DecodeMutex accepts in a kind, together 0x3f3. A word with bit 2, bit 3 or a bit above
// 9 set, such as 4 or 1024, is taken as proof that the memory is not a mutex.
constexpr int kKnownKindBits = kMutexTypeMask | kMutexRobust | kMutexPriorityInherit |
                               kMutexPriorityProtect | kMutexProcessShared | kMutexElision |
                               kMutexNoElision;

// Prefixes are written without leading underscores, since WaitFunctionOf strips those from the
// name before it compares.
struct NamedWait {
  absl::string_view prefix;
  WaitFunction wait;
};

// Function names with their leading underscores taken off; a prefix also
// stands for glibc's internal variants ("pthread_mutex_lock_full",
// "pthread_cond_wait_common", "pthread_rwlock_rdlock_full64").
constexpr std::array<NamedWait, 13> kWaitFunctions = {{
    {"lll_lock_wait", WaitFunction::kMutex},
    {"lll_clocklock_wait", WaitFunction::kMutex},
    {"pthread_mutex_", WaitFunction::kMutex},
    {"pthread_cond_", WaitFunction::kCondition},
    {"pthread_rwlock_", WaitFunction::kNone},  // Read or write: see below.
    {"sem_wait", WaitFunction::kSemaphore},
    {"sem_timedwait", WaitFunction::kSemaphore},
    {"sem_clockwait", WaitFunction::kSemaphore},
    {"new_sem_wait", WaitFunction::kSemaphore},
    {"pthread_barrier_wait", WaitFunction::kBarrier},
    {"pthread_join", WaitFunction::kJoin},
    {"pthread_clockjoin", WaitFunction::kJoin},
    {"pthread_timedjoin", WaitFunction::kJoin},
}};

// Reads one field and clears `*ok` if it was not captured. It never sets `*ok` back to true, so a
// caller can chain several reads and test the flag once at the end; until then a zero may stand
// for a failed read.
template <typename T>
T Field(const CapturedMemory& memory, uint64_t address, bool* ok) {
  std::optional<T> value = memory.Get<T>(address);
  if (!value) *ok = false;
  return value.value_or(T{});
}

}  // namespace

WaitFunction WaitFunctionOf(absl::string_view function) {
  while (!function.empty() && function.front() == '_') function.remove_prefix(1);
  // glibc's internal aliases: "__GI___lll_lock_wait".
  if (absl::ConsumePrefix(&function, "GI_")) {
    while (!function.empty() && function.front() == '_') function.remove_prefix(1);
  }
  for (const NamedWait& named : kWaitFunctions) {
    if (!absl::StartsWith(function, named.prefix)) continue;
    // This row's own kind is only a placeholder, as the prefix does not tell readers from writers.
    // The rest of the name decides: "pthread_rwlock_rdlock_full64" is a read wait, while
    // "pthread_rwlock_unlock" contains neither word and gives kNone.
    if (named.prefix == "pthread_rwlock_") {
      if (absl::StrContains(function, "rdlock")) return WaitFunction::kRwlockRead;
      if (absl::StrContains(function, "wrlock")) return WaitFunction::kRwlockWrite;
      return WaitFunction::kNone;
    }
    // Unlocking shares the "pthread_mutex_" prefix, but a thread inside it is not waiting to get
    // the mutex.
    if (named.wait == WaitFunction::kMutex && absl::StartsWith(function, "pthread_mutex_unlock")) {
      return WaitFunction::kNone;
    }
    return named.wait;
  }
  return WaitFunction::kNone;
}

std::optional<MutexState> DecodeMutex(const CapturedMemory& memory, uint64_t address) {
  bool ok = true;
  MutexState mutex;
  mutex.lock = Field<uint32_t>(memory, address + kMutexLock, &ok);
  mutex.count = Field<uint32_t>(memory, address + kMutexCount, &ok);
  mutex.owner_field = Field<int>(memory, address + kMutexOwner, &ok);
  mutex.kind = Field<int>(memory, address + kMutexKind, &ok);
  // The two markers for a dead owner, 0x7fffffff and 0x7ffffffe, are positive as int, so they pass
  // the owner test and reach MutexOwner.
  if (!ok || mutex.kind < 0 || (mutex.kind & ~kKnownKindBits) != 0 || mutex.owner_field < 0) {
    return std::nullopt;
  }
  // Priority inheritance and priority protection exclude each other.
  if ((mutex.kind & kMutexPriorityInherit) && (mutex.kind & kMutexPriorityProtect)) {
    return std::nullopt;
  }
  return mutex;
}

pid_t MutexOwner(const MutexState& mutex) {
  if (mutex.kind & (kMutexRobust | kMutexPriorityInherit)) {
    // The mask drops the waiters and owner-died flags: a lock word of 0x800004d2 is thread 1234
    // with others waiting.
    const pid_t in_lock = static_cast<pid_t>(mutex.lock & kFutexTidMask);
    if (in_lock != 0) return in_lock;
    // Unlocked, or marked by the kernel after its owner died.
    return mutex.owner_field == kMutexInconsistent || mutex.owner_field == kMutexNotRecoverable
               ? mutex.owner_field
               : 0;
  }
  return mutex.owner_field;
}

bool MutexLocked(const MutexState& mutex) {
  if (mutex.kind & (kMutexRobust | kMutexPriorityInherit)) {
    // Flags alone do not count as locked: 0x40000000 says that the owner died, and its thread id
    // part is 0.
    return (mutex.lock & kFutexTidMask) != 0;
  }
  // A priority-protection mutex keeps its ceiling in the upper bits.
  return (mutex.kind & kMutexPriorityProtect) ? (mutex.lock & 0x7ffff) != 0 : mutex.lock != 0;
}

// Builds the name in a fixed order: protocol flags, type, sharing. A kind of 161 (128 + 32 + 1)
// gives "PI recursive process-shared mutex".
std::string MutexKindName(int kind) {
  std::string name;
  if (kind & kMutexRobust) name += "robust ";
  if (kind & kMutexPriorityInherit) name += "PI ";
  if (kind & kMutexPriorityProtect) name += "priority-protected ";
  switch (kind & kMutexTypeMask) {
    case 1:
      name += "recursive ";
      break;
    case 2:
      name += "error-checking ";
      break;
    case 3:
      name += "adaptive ";
      break;
    default:
      break;
  }
  // Robust mutexes carry the shared bit whether or not they are shared, so for them it says
  // nothing: 144 (128 + 16) is just "robust mutex".
  if ((kind & kMutexProcessShared) && !(kind & kMutexRobust)) name += "process-shared ";
  return name + "mutex";
}

std::optional<RwlockState> DecodeRwlock(const CapturedMemory& memory, uint64_t address) {
  bool ok = true;
  RwlockState rwlock;
  rwlock.readers_word = Field<uint32_t>(memory, address + kRwlockReaders, &ok);
  rwlock.writer = Field<int>(memory, address + kRwlockCurrentWriter, &ok);
  rwlock.flags = Field<uint32_t>(memory, address + kRwlockFlags, &ok);
  const uint64_t pads = Field<uint64_t>(memory, address + kRwlockPad3, &ok);
  const uint32_t shared = Field<uint32_t>(memory, address + kRwlockShared, &ok);
  // The elision byte and the padding after it, then the second padding word.
  const uint64_t elision_and_padding = Field<uint64_t>(memory, address + kRwlockShared + 4, &ok);
  const uint64_t pad2 = Field<uint64_t>(memory, address + kRwlockPad2, &ok);
  // An all-zero object passes, as it must: that is what PTHREAD_RWLOCK_INITIALIZER produces.
  if (!ok || pads != 0 || pad2 != 0 || elision_and_padding != 0 || shared > 1 || rwlock.flags > 2 ||
      rwlock.writer < 0) {
    return std::nullopt;
  }
  rwlock.process_shared = shared != 0;
  return rwlock;
}

// Works by arithmetic alone and reads no memory, so the address is only what the wait implies;
// DecodeRwlock can test what lies there. A writer expecting 3 at 0x100c gives the rwlock at
// 0x1000, as does one expecting 2 at 0x1008.
std::optional<uint64_t> RwlockOfFutex(uint64_t futex_word, uint32_t expected, bool writer) {
  if (writer) {
    // Behind another writer: the writers' futex, expecting it locked; behind
    // readers: the write-phase futex, expecting it still in a read phase.
    if (expected == (1 | kRwlockFutexUsed)) return futex_word - kRwlockWritersFutex;
    if (expected == kRwlockFutexUsed) return futex_word - kRwlockWritePhaseFutex;
    return std::nullopt;
  }
  // Behind a writer: the write-phase futex, expecting the write phase; or
  // the readers word itself, with the flag that readers wait.
  if (expected == (1 | kRwlockFutexUsed)) return futex_word - kRwlockWritePhaseFutex;
  // Here the expected value is a whole readers word, so only the flag is tested: 12 is one reader
  // (1 << 3) plus the waiting flag (4). The value 3 handled above lacks that flag, so the two
  // cases cannot be confused.
  if (expected & kRwlockReadersWaiting) return futex_word - kRwlockReaders;
  return std::nullopt;
}

std::optional<CondvarWait> FindCondvarWait(const CapturedMemory& memory, uint64_t sp,
                                           uint64_t futex_word) {
  // A smaller futex address would wrap below zero in the subtractions that follow. The records are
  // looked for at 8-byte steps from SP, which needs SP itself to be aligned.
  if (futex_word < kCondSignals + 4 || (sp & 7) != 0) return std::nullopt;
  // The stack above SP, as far as it was captured.
  constexpr size_t kWords = kCondRecordSearchBytes / 8;
  // Four words beyond the search range, so that a record starting at the last searched word can
  // still be read in full.
  std::array<uint64_t, kWords + 4> words;
  const size_t count = std::min(words.size(), memory.ContiguousFrom(sp) / 8);
  if (count == 0 || !memory.Read(sp, words.data(), count * 8)) return std::nullopt;
  std::optional<CondvarWait> found;
  for (size_t i = 0; i + 3 < count && i < kWords; ++i) {
    const uint64_t cond = words[i + kCondRecordCond / 8];
    // The futex is one of two adjacent 4-byte signal words, so the condition variable starts
    // either 40 or 44 bytes before it.
    if (cond != futex_word - kCondSignals && cond != futex_word - kCondSignals - 4) continue;
    // With the condition variable at 0x1000 and the futex at 0x102c, this is (0x102c - 40 -
    // 0x1000) / 4 = 1, so the sequence number has to be odd.
    const uint64_t group = (futex_word - kCondSignals - cond) / 4;
    const uint64_t sequence = words[i + kCondRecordSequence / 8];
    const uint64_t mutex = words[i + kCondRecordMutex / 8];
    // The flag fills only the low half of this word; the upper four bytes are not part of it and
    // must not affect the test.
    const auto private_flag = static_cast<uint32_t>(words[i + kCondRecordPrivate / 8]);
    if ((sequence & 1) != group || mutex == 0 || (mutex & 7) != 0 ||
        (private_flag != 0 && private_flag != 128)) {
      continue;
    }
    // The cleanup buffer beside it points at the record.
    const uint64_t record = sp + 8 * i;
    if (std::find(words.begin(), words.begin() + count, record) == words.begin() + count) continue;
    if (found) return std::nullopt;  // Two records: no answer is better than a guess.
    found = CondvarWait{cond, mutex};
  }
  return found;
}

std::optional<SemaphoreState> DecodeSemaphore(const CapturedMemory& memory, uint64_t address) {
  bool ok = true;
  SemaphoreState semaphore;
  semaphore.value = Field<uint32_t>(memory, address + kSemaphoreValue, &ok);
  semaphore.waiters = Field<uint32_t>(memory, address + kSemaphoreWaiters, &ok);
  const uint32_t private_flag = Field<uint32_t>(memory, address + kSemaphorePrivate, &ok);
  // The private word is the only plausibility test here; value and waiters are taken as they are.
  if (!ok || (private_flag != 0 && private_flag != kFutexSharedFlag)) return std::nullopt;
  semaphore.process_shared = private_flag == kFutexSharedFlag;
  return semaphore;
}

std::optional<BarrierState> BarrierOfFutex(const CapturedMemory& memory, uint64_t futex_word,
                                           uint32_t expected) {
  if (futex_word < kBarrierCurrentRound) return std::nullopt;
  const uint64_t address = futex_word - kBarrierCurrentRound;
  bool ok = true;
  const uint32_t in = Field<uint32_t>(memory, address + kBarrierIn, &ok);
  const uint32_t round = Field<uint32_t>(memory, address + kBarrierCurrentRound, &ok);
  const uint32_t count = Field<uint32_t>(memory, address + kBarrierCount, &ok);
  const uint32_t shared = Field<uint32_t>(memory, address + kBarrierShared, &ok);
  // The zero test has to come before the modulo. With a count of 4, round 8 and `in` 10, two
  // threads have arrived; an `in` of 12 means the round is full and is turned down, as is a round
  // that has moved past the expected one.
  if (!ok || count == 0 || (shared != 0 && shared != kFutexSharedFlag) || round != expected ||
      round % count != 0 || in < round || in - round >= count) {
    return std::nullopt;
  }
  return BarrierState{address, in - round, count, shared == kFutexSharedFlag};
}

std::optional<pid_t> JoinedThreadOfFutex(const CapturedMemory& memory, uint64_t futex_word) {
  if (futex_word < kThreadTid) return std::nullopt;
  const uint64_t descriptor = futex_word - kThreadTid;
  bool ok = true;
  const uint64_t self = Field<uint64_t>(memory, descriptor + kThreadSelf, &ok);
  const uint64_t self_again = Field<uint64_t>(memory, descriptor + kThreadSelfAgain, &ok);
  const int tid = Field<int>(memory, futex_word, &ok);
  // Both self pointers must match the address computed from the tid word: a word at 0x72d0 needs a
  // descriptor at 0x7000 that points to 0x7000 twice. A tid of 0 means the thread has already
  // ended.
  if (!ok || self != descriptor || self_again != descriptor || tid <= 0) return std::nullopt;
  return tid;
}

}  // namespace qvrpc::glibc
