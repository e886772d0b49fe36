// The quiet period's thread: the release it calls after the last touch, and
// the work handed to it, which runs there one piece at a time.

#include "qvrpc/qvrpc_internal_service/thread_dump/quiet_period.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace qvrpc::testing {
namespace {

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Leaked, as in use: a started quiet period is never destroyed.
QuietPeriod* NewQuietPeriod(std::atomic<int>& quiet_calls, std::atomic<pid_t>& quiet_tid) {
  return new QuietPeriod([&] {
    quiet_tid = Tid();
    ++quiet_calls;
  });
}

TEST(QuietPeriodTest, WorkRunsOnlyOnceTheThreadIsStartedAndThenAlwaysThere) {
  std::atomic<int> quiet_calls{0};
  std::atomic<pid_t> quiet_tid{0};
  QuietPeriod* quiet = NewQuietPeriod(quiet_calls, quiet_tid);
  int runs = 0;
  EXPECT_FALSE(quiet->Run([&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(quiet->Start().ok());
  std::set<pid_t> ran_on;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(quiet->Run([&] { ran_on.insert(Tid()); }));
  }
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_NE(*ran_on.begin(), Tid());

  // Work that touches the period, as a dump does: the release follows on
  // the same thread.
  EXPECT_TRUE(quiet->Run([&] { quiet->Touch(std::chrono::milliseconds(20)); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (quiet_calls == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(quiet_calls, 1);
  EXPECT_EQ(quiet_tid, *ran_on.begin());
}

TEST(QuietPeriodTest, CallersAtOnceEachHaveTheirOwnWorkRunOnceAndNeverTwoAtATime) {
  std::atomic<int> quiet_calls{0};
  std::atomic<pid_t> quiet_tid{0};
  QuietPeriod* quiet = NewQuietPeriod(quiet_calls, quiet_tid);
  ASSERT_TRUE(quiet->Start().ok());
  constexpr int kCallers = 8;
  constexpr int kRunsEach = 50;
  std::vector<int> runs(kCallers, 0);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int i = 0; i < kRunsEach; ++i) {
        const bool ran = quiet->Run([&] {
          if (running.fetch_add(1) != 0) overlapped = true;
          ++runs[caller];
          // A touch while others wait moves the release on, never into them.
          quiet->Touch(std::chrono::milliseconds(1));
          running.fetch_sub(1);
        });
        EXPECT_TRUE(ran);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_FALSE(overlapped);
  for (int caller = 0; caller < kCallers; ++caller) EXPECT_EQ(runs[caller], kRunsEach) << caller;
}

}  // namespace
}  // namespace qvrpc::testing
