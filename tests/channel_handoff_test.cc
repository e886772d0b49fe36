// Hand-overs of admitted connections off the accept thread, with a hand-over
// that blocks as gRPC's does while a caller's first bytes keep coming. Each
// "connection" is the write end of a pipe, so that its close can be seen.

#include "qvrpc/qvrpc_internal_service/connections/channel_handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc {
namespace {

using ::testing::UnorderedElementsAre;

// A limit for waits that normally end much sooner; it is spent in full only when the awaited event
// does not come.
constexpr auto kPatience = std::chrono::seconds(10);

// Reads the name of each thread of this process from /proc. Linux keeps at most 15 characters of a
// thread name, and "qvrpc-handoff" with its 13 fits whole.
int ThreadsNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    std::string comm;
    // A thread that ends after readdir has listed it leaves comm empty, so it is not counted.
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm);
    if (comm == name) ++count;
  }
  closedir(tasks);
  return count;
}

// Threads name themselves once they run, and leave /proc once they have ended.
bool AwaitThreadsNamed(const std::string& name, int count) {
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (ThreadsNamed(name) != count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ThreadsNamed(name) == count;
}

// The test keeps the read end; the write end belongs to whoever it is handed to, who must close
// it.
struct Connection {
  int read_end = -1;
  int fd = -1;  // What is handed over.
  bool Closed() const {
    pollfd polled{.fd = read_end, .events = POLLIN, .revents = 0};
    // The read end of a pipe reports POLLHUP once the last write end is closed. The timeout of 0
    // makes this a glance, not a wait.
    return poll(&polled, 1, 0) == 1 && (polled.revents & POLLHUP) != 0;
  }
};

// Hand-overs that block until released, as gRPC does while it parses.
class BlockingHandOver {
 public:
  // Holds the calling thread until Release names this fd. Waiting gives up the mutex, so other
  // hand-overs can enter meanwhile.
  void operator()(int fd) {
    std::unique_lock<std::mutex> lock(mu_);
    in_progress_.insert(fd);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.count(fd) != 0; });
    in_progress_.erase(fd);
    handed_.push_back(fd);
    // Closed while the lock is held, so a test woken by AwaitHanded already finds the connection
    // closed.
    close(fd);
    changed_.notify_all();
  }
  void Release(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept for good, so a release may come before its hand-over begins. A reused fd number would
    // pass straight through, which is why the tests open their connections before releasing any.
    released_.insert(fd);
    changed_.notify_all();
  }
  // Waits until exactly these hand-overs are in progress.
  bool AwaitInProgress(const std::set<int>& fds) {
    std::unique_lock<std::mutex> lock(mu_);
    // The sets must be equal: one hand-over too many fails the wait just as a missing one does.
    return changed_.wait_for(lock, kPatience, [&] { return in_progress_ == fds; });
  }
  bool AwaitHanded(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return handed_.size() == count; });
  }
  std::vector<int> handed() {
    std::lock_guard<std::mutex> lock(mu_);
    return handed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<int> in_progress_;
  std::set<int> released_;
  std::vector<int> handed_;
};

class ChannelHandoffTest : public ::testing::Test {
 protected:
  Connection Open() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read_ends_.push_back(ends[0]);
    return {ends[0], ends[1]};
  }
  void TearDown() override {
    for (int fd : read_ends_) close(fd);
  }

  // Belongs to the fixture and so outlives the ChannelHandoff in the test body, whose threads call
  // it.
  BlockingHandOver hand_over_;
  std::vector<int> read_ends_;
};

TEST_F(ChannelHandoffTest, TheThreadsExistFromStartAndAHandOverThatKeepsItsThreadHoldsUpNoOther) {
  ChannelHandoff handoff([this](int fd) { hand_over_(fd); }, 16);
  EXPECT_EQ(ThreadsNamed("qvrpc-handoff"), 0);
  ASSERT_TRUE(handoff.Start().ok());
  ASSERT_TRUE(AwaitThreadsNamed("qvrpc-handoff", ChannelHandoff::kMaxThreads));
  Connection slow = Open(), quick = Open();
  handoff.Add(slow.fd);
  // The slow one must hold its thread before the quick one is added; only then does the quick
  // one's progress prove that a second thread took it.
  ASSERT_TRUE(hand_over_.AwaitInProgress({slow.fd}));
  handoff.Add(quick.fd);
  ASSERT_TRUE(hand_over_.AwaitInProgress({slow.fd, quick.fd}));
  hand_over_.Release(quick.fd);
  ASSERT_TRUE(hand_over_.AwaitHanded(1));
  EXPECT_THAT(hand_over_.handed(), UnorderedElementsAre(quick.fd));
  hand_over_.Release(slow.fd);
  ASSERT_TRUE(hand_over_.AwaitHanded(2));

  // The same threads, none started for a hand-over; they end with Stop.
  EXPECT_EQ(ThreadsNamed("qvrpc-handoff"), ChannelHandoff::kMaxThreads);
  handoff.Stop();
  EXPECT_TRUE(AwaitThreadsNamed("qvrpc-handoff", 0));
}

TEST_F(ChannelHandoffTest, NoMoreThanTheThreadLimitRunAndTheRestWaitTheirTurn) {
  ChannelHandoff handoff([this](int fd) { hand_over_(fd); }, 2);
  ASSERT_TRUE(handoff.Start().ok());
  std::vector<Connection> connections;
  for (int i = 0; i < 5; ++i) {
    connections.push_back(Open());
    handoff.Add(connections.back().fd);
  }
  // The first two added are the two in progress, so connections are taken in the order of Add, and
  // the other three wait.
  ASSERT_TRUE(hand_over_.AwaitInProgress({connections[0].fd, connections[1].fd}));
  EXPECT_EQ(ThreadsNamed("qvrpc-handoff"), 2);
  // Three of these have not begun yet; their release is remembered and they pass through as
  // threads come free.
  for (const Connection& connection : connections) hand_over_.Release(connection.fd);
  ASSERT_TRUE(hand_over_.AwaitHanded(5));
  for (const Connection& connection : connections) EXPECT_TRUE(connection.Closed());
}

TEST_F(ChannelHandoffTest,
       StopClosesWhatWaitsLetsAHandOverInProgressFinishAndClosesEarlierAndLaterOnes) {
  ChannelHandoff handoff([this](int fd) { hand_over_(fd); }, 1);
  // Not yet started: nothing would hand it over.
  Connection early = Open();
  handoff.Add(early.fd);
  EXPECT_TRUE(early.Closed());
  ASSERT_TRUE(handoff.Start().ok());
  Connection in_progress = Open(), waiting = Open(), later = Open();
  handoff.Add(in_progress.fd);
  handoff.Add(waiting.fd);
  // Without this wait Stop could come first and close the connection as one still waiting.
  ASSERT_TRUE(hand_over_.AwaitInProgress({in_progress.fd}));
  // Stop may wait for the hand-over in progress, which ends only at the Release below, so calling
  // it on this thread could hang the test.
  std::thread stopper([&] { handoff.Stop(); });
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!waiting.Closed() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The only thread is still held at this point, so it was Stop that closed the connection, not a
  // hand-over.
  EXPECT_TRUE(waiting.Closed());
  hand_over_.Release(in_progress.fd);
  stopper.join();
  EXPECT_THAT(hand_over_.handed(), UnorderedElementsAre(in_progress.fd));
  handoff.Add(later.fd);
  EXPECT_TRUE(later.Closed());
  // Still one: the later connection was closed without being handed over.
  EXPECT_EQ(hand_over_.handed().size(), 1u);
}

}  // namespace
}  // namespace qvrpc
