// Dumps one after another: a thread that has not run since the dump before
// is not read again, and one that has shows where it is now.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"

namespace qvrpc::testing {
namespace {

// The frame lines ("    #3  0x... f at file:line") of the entry that holds
// thread `tid`'s header.
std::vector<std::string> FramesOf(const std::string& dump, pid_t tid) {
  size_t header = dump.find(absl::StrCat("\nThread ", tid, " "));
  if (header == std::string::npos) return {};
  const size_t start = dump.rfind("\n\n", header);
  const size_t end = dump.find("\n\n", header + 1);
  const std::string entry = dump.substr(start == std::string::npos ? 0 : start,
                                        end == std::string::npos ? std::string::npos : end - start);
  std::vector<std::string> frames;
  for (absl::string_view line : absl::StrSplit(entry, '\n')) {
    if (absl::StartsWith(line, "    #")) frames.emplace_back(line);
  }
  return frames;
}

// The number of the system call `tid` is blocked in, -1 if it runs.
long SyscallOf(pid_t tid) {
  std::ifstream file(absl::StrCat("/proc/self/task/", tid, "/syscall"));
  long number = -1;
  file >> number;
  return file ? number : -1;
}

TEST(EarlierReadTest, ThreadsThatDidNotRunAreTakenAgainAndOneThatRanIsReadWhereItIsNow) {
  constexpr int kIdle = 16;
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::vector<std::thread> idle;
  std::vector<pid_t> idle_tids(kIdle, 0);
  std::atomic<int> started{0};
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back([&, i] {
      idle_tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      wake.wait(lock, [&] { return stop; });
    });
  }
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  std::atomic<pid_t> mover_tid{0};
  std::thread mover([&] {
    mover_tid = static_cast<pid_t>(syscall(SYS_gettid));
    char byte;
    ASSERT_EQ(read(first[0], &byte, 1), 1);
    pollfd wait{second[0], POLLIN, 0};
    poll(&wait, 1, -1);
  });
  auto blocked_in = [](pid_t tid, long number) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SyscallOf(tid) != number && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return SyscallOf(tid) == number;
  };
  while (started < kIdle || mover_tid == 0) std::this_thread::yield();
  for (pid_t tid : idle_tids) ASSERT_TRUE(blocked_in(tid, SYS_futex));
  ASSERT_TRUE(blocked_in(mover_tid, SYS_read));

  const std::string before = CaptureThreadDump({});
  const int64_t taken_before = GetThreadDumpCounters().stacks_taken_again;
  ASSERT_EQ(write(first[1], "x", 1), 1);
  ASSERT_TRUE(blocked_in(mover_tid, SYS_poll));
  const std::string after = CaptureThreadDump({});

  EXPECT_GE(GetThreadDumpCounters().stacks_taken_again - taken_before, kIdle);
  for (pid_t tid : idle_tids) {
    const std::vector<std::string> frames = FramesOf(after, tid);
    ASSERT_FALSE(frames.empty()) << after;
    EXPECT_EQ(frames, FramesOf(before, tid));
  }
  const std::string mover_before = absl::StrJoin(FramesOf(before, mover_tid), "\n");
  const std::string mover_after = absl::StrJoin(FramesOf(after, mover_tid), "\n");
  EXPECT_TRUE(absl::StrContains(mover_before, "read")) << mover_before;
  EXPECT_TRUE(absl::StrContains(mover_after, "poll")) << mover_after;
  EXPECT_FALSE(absl::StrContains(mover_after, " read")) << mover_after;

  ASSERT_EQ(write(second[1], "x", 1), 1);
  mover.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  wake.notify_all();
  for (std::thread& thread : idle) thread.join();
  for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

}  // namespace
}  // namespace qvrpc::testing
