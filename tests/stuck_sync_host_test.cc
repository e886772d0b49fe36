// The stuck host of synchronisation objects (stuck_sync_host.cc) dumped
// through the real service and client: each barrier, latch, semaphore and
// atomic wait says what it counts, each join names the joined thread, the
// join that deadlocks is the one Deadlock line, and an id copied onto a
// stack is no join. Also: joins and a barrier that turn over while dumps
// are taken name only threads that were joined, and only counts that were.

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"
#include "stuck_host_process.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::vector<std::string> LinesStartingWith(const std::string& dump, const std::string& prefix) {
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(dump, '\n')) {
    if (absl::StartsWith(line, prefix)) lines.emplace_back(line);
  }
  return lines;
}

std::string Address(int64_t decimal) { return absl::StrFormat("0x%x", decimal); }

// The stuck host runs as a process of its own for the whole suite.
class StuckSyncHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new StuckHostProcess;
    ASSERT_TRUE(host_->Start(QVRPC_STUCK_SYNC_HOST_PATH));
    dump_ = new std::string(Dump());
  }

  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    delete dump_;
  }

  static int64_t Fact(const std::string& role) { return host_->Fact(role); }
  static std::vector<int64_t> Facts(const std::string& role) { return host_->Facts(role); }

  static std::string Dump() {
    ProcessResult result = RunCli({"get_threads"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_error;
  }

  // The wait line of each thread of `role`.
  static void ExpectWaitLine(const std::string& role, const std::string& line) {
    const std::vector<int64_t> tids = Facts(role);
    ASSERT_FALSE(tids.empty()) << role;
    for (int64_t tid : tids) {
      EXPECT_THAT(DumpEntryOf(*dump_, tid), HasSubstr(absl::StrCat("\n    ", line, "\n")))
          << role << "\n"
          << *dump_;
    }
  }

  static StuckHostProcess* host_;
  // One dump for the suite: the host stays as it is.
  static std::string* dump_;
};

StuckHostProcess* StuckSyncHostTest::host_ = nullptr;
std::string* StuckSyncHostTest::dump_ = nullptr;

TEST_F(StuckSyncHostTest, EachObjectSaysWhatItCounts) {
  ExpectWaitLine("pbarrier-waiter",
                 absl::StrCat("waits at barrier ", Address(Fact("pthread-barrier")),
                              ": 2 of 3 threads arrived, 1 missing"));
  ExpectWaitLine("latch-waiter", absl::StrCat("waits on std::latch ", Address(Fact("latch")),
                                              ": 2 still to count down"));
  ExpectWaitLine("sem-waiter", absl::StrCat("waits on semaphore ", Address(Fact("glibc-semaphore")),
                                            " (value 0, 2 waiters)"));
  ExpectWaitLine("csem-waiter", absl::StrCat("waits on std::counting_semaphore ",
                                             Address(Fact("std-semaphore")), " (value 0)"));
  ExpectWaitLine("atomic-int",
                 absl::StrCat("waits for atomic ", Address(Fact("atomic-int-address")),
                              " to change from 7 (7 when read)"));
}

// std::barrier and std::atomic<bool> wait on a word libstdc++ shares: the
// kind is said, and no object is named from the word.
TEST_F(StuckSyncHostTest, WaitsOnLibstdcxxsSharedWordSayWhatTheyAre) {
  for (const auto& [role, line] : std::vector<std::pair<std::string, std::string>>{
           {"sbarrier-waiter", "waits at a std::barrier, on libstdc++'s shared futex word 0x"},
           {"atomic-bool", "waits in an atomic wait, on libstdc++'s shared futex word 0x"}}) {
    for (int64_t tid : Facts(role)) {
      EXPECT_THAT(DumpEntryOf(*dump_, tid), HasSubstr(absl::StrCat("\n    ", line))) << *dump_;
    }
  }
}

TEST_F(StuckSyncHostTest, EachJoinNamesTheJoinedThreadAndTheJoinDeadlockIsFound) {
  ExpectWaitLine("pjoiner", absl::StrCat("waits to join thread ", Fact("pjoined"), " \"pjoined\""));
  ExpectWaitLine("sjoiner", absl::StrCat("waits to join thread ", Fact("sjoined"), " \"sjoined\""));
  const int64_t joiner = Fact("join-dl-joiner");
  const int64_t locker = Fact("join-dl-locker");
  ExpectWaitLine("join-dl-joiner",
                 absl::StrCat("waits to join thread ", locker, " \"join-dl-locker\""));
  const std::vector<std::string> deadlocks = LinesStartingWith(*dump_, "Deadlock: ");
  ASSERT_EQ(deadlocks.size(), 1u) << *dump_;
  EXPECT_TRUE(std::regex_match(
      deadlocks[0],
      std::regex(absl::StrCat("Deadlock: thread ", joiner,
                              " \"join-dl-joiner\" waits to join thread ", locker,
                              " \"join-dl-locker\", which waits for mutex 0x[0-9a-f]+ held by "
                              "thread ",
                              joiner, " \"join-dl-joiner\""))))
      << deadlocks[0];
}

// Another thread's id on a thread's own stack, slept on: only a futex.
TEST_F(StuckSyncHostTest, AnIdCopiedOntoAStackIsNoJoin) {
  const std::string entry = DumpEntryOf(*dump_, Fact("id-copy-sleeper"));
  EXPECT_THAT(entry, HasSubstr("\n    waits on futex 0x")) << entry;
  EXPECT_THAT(entry, Not(HasSubstr("join"))) << entry;
  EXPECT_THAT(entry, Not(HasSubstr(absl::StrCat("thread ", Fact("id-owner"))))) << entry;
}

// A joiner that joins one short-lived thread after another, and three
// threads that meet at one barrier again and again, while dumps are taken:
// every join named is of a thread that was joined, every barrier count one
// a round can have.
TEST(SyncStressTest, JoinsAndABarrierTurningOverNameOnlyWhatWas) {
  constexpr int kDumps = 40;
  constexpr int kBarrierThreads = 3;
  std::mutex joined_mu;
  std::set<pid_t> joined;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> joiner_tid{0};
  std::thread joiner([&] {
    joiner_tid = ThisThread();
    while (!stop) {
      std::atomic<bool> started{false};
      std::thread short_lived([&] {
        {
          std::lock_guard<std::mutex> lock(joined_mu);
          joined.insert(ThisThread());
        }
        started = true;
        timespec nap{0, 200'000};
        nanosleep(&nap, nullptr);
      });
      while (!started) std::this_thread::yield();
      short_lived.join();
    }
  });
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, kBarrierThreads);
  std::atomic<bool> barrier_stop{false};
  std::atomic<bool> leave{false};
  std::vector<std::thread> meeting;
  for (int i = 0; i < kBarrierThreads; ++i) {
    meeting.emplace_back([&, i] {
      timespec nap{0, 100'000L * (i + 1)};
      // All leave in the same round: one decides, between two meetings.
      for (;;) {
        nanosleep(&nap, nullptr);
        if (pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD)
          leave = barrier_stop.load();
        pthread_barrier_wait(&barrier);
        if (leave) break;
      }
    });
  }
  while (joiner_tid == 0) std::this_thread::yield();
  const std::regex join_line("waits to join thread ([0-9]+)");
  const std::regex barrier_line(absl::StrCat(
      "waits at barrier ", absl::StrFormat("0x%x", reinterpret_cast<uintptr_t>(&barrier)),
      ": ([0-9]+) of ([0-9]+) threads arrived, ([0-9]+) missing"));
  int joins_named = 0;
  int barriers_named = 0;
  // The joiner is mostly starting threads (slowly, under AddressSanitizer),
  // and in a join only while one naps: dumps go on past kDumps until each
  // kind of wait has been named, for as long as the deadline allows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int d = 0; d < kDumps || ((joins_named == 0 || barriers_named == 0) &&
                                 std::chrono::steady_clock::now() < deadline);
       ++d) {
    const std::string dump = CaptureThreadDump({});
    for (std::sregex_iterator it(dump.begin(), dump.end(), join_line), end; it != end; ++it) {
      ++joins_named;
      std::lock_guard<std::mutex> lock(joined_mu);
      EXPECT_EQ(joined.count(std::stoi((*it)[1])), 1u) << (*it)[0];
    }
    for (std::sregex_iterator it(dump.begin(), dump.end(), barrier_line), end; it != end; ++it) {
      ++barriers_named;
      const int arrived = std::stoi((*it)[1]);
      EXPECT_GE(arrived, 1) << (*it)[0];
      EXPECT_LT(arrived, kBarrierThreads) << (*it)[0];
      EXPECT_EQ(std::stoi((*it)[2]), kBarrierThreads) << (*it)[0];
      EXPECT_EQ(arrived + std::stoi((*it)[3]), kBarrierThreads) << (*it)[0];
    }
  }
  stop = true;
  joiner.join();
  barrier_stop = true;
  for (std::thread& thread : meeting) thread.join();
  pthread_barrier_destroy(&barrier);
  // Otherwise nothing was tested.
  EXPECT_GT(joins_named, 0);
  EXPECT_GT(barriers_named, 0);
}

}  // namespace
}  // namespace qvrpc::testing
