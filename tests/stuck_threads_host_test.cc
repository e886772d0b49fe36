// The stuck host (stuck_threads_host.cc) dumped through the real service
// and client: each dump names every holder correctly, reports exactly the
// cycles that exist, groups the pool, and names the connection's ports, the
// child's pid and how long the sleeper has slept. Also: holders named while
// a mutex changes hands under load, and a thread resuming its sleep through
// restart_syscall.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

namespace qvrpc::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Must equal kPool in stuck_threads_host.cc: ThePoolIsOneStackAndTheDumpIsShort asserts that the
// host reported exactly this many "pool" threads.
constexpr int kPool = 200;

// The kernel's thread id, the number the dump prints, rather than a pthread_t or std::thread::id.
pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// CLOCK_MONOTONIC is one clock for the whole machine, so a value read here can be subtracted from
// the "slept-since" value that the host process read.
int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Names the calling thread. The kernel keeps at most 15 bytes of the name and cuts the rest.
void Name(const char* name) { prctl(PR_SET_NAME, name); }

// The entry of the dump (a thread, or a group sharing a stack) that holds
// the header of thread `tid`.
std::string EntryOf(const std::string& dump, int64_t tid) {
  // The space after the id stops thread 12 from matching the header of thread 123, and the leading
  // newline ties the match to the start of a line.
  size_t header = dump.find(absl::StrCat("\nThread ", tid, " "));
  if (header == std::string::npos) return "";
  // Entries are separated by blank lines. Searching backwards from the header also takes in what
  // stands above it in the same entry: for a pool thread, the "200 threads with the same stack:"
  // line and its fellows' headers. In "A\n\nThread 12 x\n\nB" the header is found at 2, the blank
  // line before it at 1 and the one after it at 14, so the entry is the 11 characters from 3,
  // "Thread 12 x".
  size_t start = dump.rfind("\n\n", header);
  size_t end = dump.find("\n\n", header + 1);
  start = start == std::string::npos ? 0 : start + 2;
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first line of `dump` starting with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& dump, const std::string& prefix) {
  // Collects the matching lines in dump order, without their newlines; no match gives an empty
  // vector.
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(dump, '\n')) {
    if (absl::StartsWith(line, prefix)) lines.emplace_back(line);
  }
  return lines;
}

// The result is also pasted unescaped into regular expressions, so `name` must hold no regex
// metacharacters. The role names passed here are letters and hyphens.
std::string Holder(int64_t tid, const std::string& name) {
  return absl::StrCat("held by thread ", tid, " \"", name, "\"");
}

// The stuck host (stuck_threads_host.cc) runs as a process of its own for
// the whole suite.
class StuckThreadsHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    host_ = fork();
    ASSERT_GE(host_, 0);
    if (host_ == 0) {
      close(out[0]);
      // The host reports its "role value" lines on its standard output, which becomes the pipe
      // here.
      dup2(out[1], STDOUT_FILENO);
      execl(QVRPC_STUCK_HOST_PATH, "stuck_threads_host", nullptr);
      // Reached only if exec fails. The pipe then closes with nothing written, and the parent's
      // check for "ready" fails instead of waiting.
      _exit(127);
    }
    // With this copy of the write end open, read would never see end of file if the host ended
    // before it was ready.
    close(out[1]);
    // A multimap because roles repeat: "pool" comes 200 times and "convoy-waiter" 5 times, each
    // with its own thread id.
    facts_ = new std::multimap<std::string, int64_t>;
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The whole text is searched after each read, since a line may be split between two reads.
    // "ready 0" is the host's last line, written once its service runs and its threads have had
    // time to settle, so the facts before it are complete.
    while (text.find("ready 0\n") == std::string::npos &&
           (n = read(out[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, n);
    }
    // The host writes nothing after "ready", so closing the read end cannot raise SIGPIPE in it.
    close(out[0]);
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
      int64_t value = 0;
      if (fields.size() == 2 && absl::SimpleAtoi(fields[1], &value)) {
        facts_->emplace(std::string(fields[0]), value);
      }
    }
    ASSERT_EQ(facts_->count("ready"), 1u) << text;
  }

  static void TearDownTestSuite() {
    // The guard matters: kill with 0 would signal this process's own group, and with -1, the
    // result of a failed fork, every process it may signal.
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    delete facts_;
  }

  // For a role reported once. A missing role fails the test but does not stop it, and gives -1,
  // which is no thread's id.
  static int64_t Fact(const std::string& role) {
    auto it = facts_->find(role);
    EXPECT_NE(it, facts_->end()) << role;
    return it == facts_->end() ? -1 : it->second;
  }

  // Equal keys keep their insertion order, so the values come in the order the host reported them.
  // An unknown role gives an empty vector.
  static std::vector<int64_t> Facts(const std::string& role) {
    std::vector<int64_t> values;
    auto [begin, end] = facts_->equal_range(role);
    for (auto it = begin; it != end; ++it) values.push_back(it->second);
    return values;
  }

  // Takes a new dump at each call through the command-line client, which delivers it on standard
  // error.
  static std::string Dump() {
    ProcessResult result = RunCli({"get_threads"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_error;
  }

  static pid_t host_;
  static std::multimap<std::string, int64_t>* facts_;
};

pid_t StuckThreadsHostTest::host_ = 0;
std::multimap<std::string, int64_t>* StuckThreadsHostTest::facts_ = nullptr;

TEST_F(StuckThreadsHostTest, ExactlyTheTwoDeadlocksThatExistAreFound) {
  const std::string dump = Dump();
  std::vector<std::string> deadlocks = LinesStartingWith(dump, "Deadlock: ");
  // The convoy and the abandoned mutex also have waiters, but their chains end at a sleeping or
  // ended holder, so neither may add a third line.
  ASSERT_EQ(deadlocks.size(), 2u) << dump;
  const int64_t a = Fact("dl2-a");
  const int64_t b = Fact("dl2-b");
  // The line starts at the lower id, and which of the two threads got it is left open. With a =
  // 101 and b = 102 the pattern reads 101, held by 102, held by 101.
  const std::string two = absl::StrCat("^Deadlock: thread ", std::min(a, b), " \"dl2-[ab]\" waits ",
                                       "for mutex 0x[0-9a-f]+ held by thread ", std::max(a, b),
                                       " \"dl2-[ab]\", which waits for mutex 0x[0-9a-f]+ held by "
                                       "thread ",
                                       std::min(a, b), " \"dl2-[ab]\"$");
  const int64_t t0 = Fact("dl3-0");
  const int64_t t1 = Fact("dl3-1");
  const int64_t t2 = Fact("dl3-2");
  // dl3-i waits for the lock dl3-(i+1) holds; the line starts at the lowest id.
  const std::string three = absl::StrCat(
      "^Deadlock: thread ", t0, " \"dl3-0\" waits for mutex 0x[0-9a-f]+ held by thread ", t1,
      " \"dl3-1\", which waits for mutex 0x[0-9a-f]+ held by thread ", t2,
      " \"dl3-2\", which waits for mutex 0x[0-9a-f]+ held by thread ", t0, " \"dl3-0\"$");
  int matched_two = 0;
  int matched_three = 0;
  // regex_search adds 0 or 1, so a count of 1 means that exactly one of the two lines has that
  // shape.
  for (const std::string& line : deadlocks) {
    matched_two += std::regex_search(line, std::regex(two));
    matched_three += std::regex_search(line, std::regex(three));
  }
  EXPECT_EQ(matched_two, 1) << dump;
  // The threads were made in order, so dl3-0 has the lowest id.
  ASSERT_LT(t0, t1);
  ASSERT_LT(t0, t2);
  EXPECT_EQ(matched_three, 1) << dump;
  // The dl2-a thread got its first mutex before the barrier and is blocked on the second, so it
  // holds one mutex, and dl2-b alone wants it.
  EXPECT_THAT(EntryOf(dump, a),
              ContainsRegex("\n    holds mutex 0x[0-9a-f]+ wanted by 1 thread\n"));
}

TEST_F(StuckThreadsHostTest, EveryHolderIsNamedCorrectly) {
  const std::string dump = Dump();
  const int64_t convoy_owner = Fact("convoy-owner");
  for (int64_t waiter : Facts("convoy-waiter")) {
    EXPECT_THAT(EntryOf(dump, waiter), HasSubstr(Holder(convoy_owner, "convoy-owner"))) << dump;
  }
  // The 5 is the host's kConvoy, and the hour is the sleep its convoy-owner asks for while it
  // holds the mutex.
  EXPECT_THAT(dump, ContainsRegex(absl::StrCat("\nConvoy: 5 threads wait for mutex 0x[0-9a-f]+ ",
                                               Holder(convoy_owner, "convoy-owner"),
                                               ", which asked to sleep for 1h00m00s\n")));
  EXPECT_THAT(EntryOf(dump, convoy_owner),
              ContainsRegex("\n    asked to sleep for 1h00m00s\n    holds mutex 0x[0-9a-f]+ "
                            "wanted by 5 threads\n"));

  const int64_t recursive_owner = Fact("rec-owner");
  // The host's rec-owner takes the mutex through two nested guards, hence "locked 2 times". The
  // parentheses are escaped because they are literal text here.
  EXPECT_THAT(
      EntryOf(dump, Fact("rec-waiter")),
      ContainsRegex(absl::StrCat("\n    waits for recursive mutex 0x[0-9a-f]+ ",
                                 Holder(recursive_owner, "rec-owner"), " \\(locked 2 times\\)\n")));
  // The owner is itself blocked, reading a pipe nobody writes to, so its entry has a wait line
  // followed directly by the line for what it holds.
  EXPECT_THAT(EntryOf(dump, recursive_owner),
              ContainsRegex("\n    waits to read descriptor [0-9]+ \\(pipe:\\[[0-9]+\\]\\)\n    "
                            "holds recursive mutex 0x[0-9a-f]+ \\(locked 2 times\\) wanted by 1 "
                            "thread\n"));

  const int64_t writer = Fact("rw-writer");
  for (int64_t reader : Facts("rw-reader")) {
    EXPECT_THAT(EntryOf(dump, reader),
                ContainsRegex(absl::StrCat("\n    waits to read-lock rwlock 0x[0-9a-f]+ ",
                                           Holder(writer, "rw-writer"), "\n")));
  }
  // The writer sits in pause(), which shows as waiting for a signal. The 3 is the host's kReaders.
  EXPECT_THAT(EntryOf(dump, writer),
              ContainsRegex("\n    waits for a signal\n    holds rwlock 0x[0-9a-f]+ for writing, "
                            "wanted by 3 threads\n"));

  // The host joins this thread before it starts orphan-waiter. The mutex still records the id of a
  // thread that is gone, so the dump gives the id and "has ended" where a name would stand.
  const int64_t ended = Fact("ended-holder");
  EXPECT_THAT(EntryOf(dump, Fact("orphan-waiter")),
              ContainsRegex(absl::StrCat("\n    waits for mutex 0x[0-9a-f]+ held by thread ", ended,
                                         ", which has ended\n")));
  EXPECT_THAT(dump,
              ContainsRegex(absl::StrCat("\nAbandoned: mutex 0x[0-9a-f]+ held by thread ", ended,
                                         ", which has ended; 1 thread waits for it\n")));

  EXPECT_THAT(EntryOf(dump, Fact("pi-waiter")),
              ContainsRegex(absl::StrCat("\n    waits for PI mutex 0x[0-9a-f]+ ",
                                         Holder(Fact("pi-owner"), "pi-owner"), "\n")));
}

TEST_F(StuckThreadsHostTest, ThePoolIsOneStackAndTheDumpIsShort) {
  const std::string dump = Dump();
  std::vector<int64_t> pool = Facts("pool");
  ASSERT_EQ(pool.size(), static_cast<size_t>(kPool));
  // Any member's id leads to the same entry, since the group shares one; the loop below checks
  // that all 200 headers are in it.
  const std::string entry = EntryOf(dump, pool[0]);
  EXPECT_THAT(entry, HasSubstr(absl::StrCat(kPool, " threads with the same stack:\n")));
  for (int64_t tid : pool) {
    EXPECT_THAT(entry, HasSubstr(absl::StrCat("\nThread ", tid, " \"pool\" sleeping")));
  }
  EXPECT_THAT(entry, ContainsRegex("\n    \\(blocked in futex; read without a signal\\)\n    "
                                   "waits on condition variable 0x[0-9a-f]+ \\(mutex "
                                   "0x[0-9a-f]+\\)\n    #0 "));
  // One header line per thread, one stack per group: far fewer lines than a
  // stack per thread would take (at least six a thread, 1,200 for the pool).
  // The rest is the host's other threads, the service's own among them.
  EXPECT_LT(LineCount(dump), static_cast<size_t>(2 * kPool + 600));
  EXPECT_THAT(dump,
              ContainsRegex(" Thread dump:\nThreads of process [0-9]+: [0-9]+ \\([0-9]+ "
                            "threads to sample and the one writing this dump\\)\nBy state: "));
  EXPECT_THAT(dump, ContainsRegex("\nSampled [0-9]+ of [0-9]+ threads in [0-9.]+ ms; longest "
                                  "pause [0-9.]+ us\n$"));
}

TEST_F(StuckThreadsHostTest, TheSocketsPortsTheChildsPidAndTheSleepersWait) {
  // Readings before and after the dump bracket the moment it was taken, which this process cannot
  // know exactly.
  const int64_t before = MonotonicNs();
  const std::string dump = Dump();
  const int64_t after = MonotonicNs();
  // The host binds to port 0, so the kernel picks the ports and the expected line has to be built
  // from reported facts.
  EXPECT_THAT(EntryOf(dump, Fact("socket-reader")),
              HasSubstr(absl::StrCat("\n    waits to read descriptor ", Fact("socket-fd"),
                                     " (TCP 127.0.0.1:", Fact("socket-local-port"),
                                     " -> 127.0.0.1:", Fact("socket-remote-port"), ")\n")));
  EXPECT_THAT(EntryOf(dump, Fact("child-waiter")),
              HasSubstr(absl::StrCat("\n    waits for child ", Fact("child"), " (sleep 1000)\n")));

  const std::string sleeper = EntryOf(dump, Fact("long-sleeper"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(sleeper, match, std::regex(", waiting ([0-9.]+)(ms|s)\n")))
      << sleeper;
  // Brings both units to seconds: "1500ms" gives 1.5 and "2.5s" gives 2.5.
  const double waited_s = std::stod(match[1]) / (match[2] == "ms" ? 1000 : 1);
  const double since_start_lo = (before - Fact("slept-since")) / 1e9;
  const double since_start_hi = (after - Fact("slept-since")) / 1e9;
  // A second of slack on each side. If the sleep began at 10 s and the dump ran between 13 s and
  // 13.2 s, a wait from 2 s to 4.2 s passes.
  EXPECT_GE(waited_s, since_start_lo - 1) << sleeper;
  EXPECT_LE(waited_s, since_start_hi + 1) << sleeper;
  EXPECT_THAT(sleeper, HasSubstr("\n    asked to sleep for 1h00m00s\n"));
}

TEST_F(StuckThreadsHostTest, ANameCannotForgeALine) {
  const std::string dump = Dump();
  // In the dump the quote in the name appears as backslash and quote, and the newline as backslash
  // and n; the literal here doubles the backslashes.
  EXPECT_THAT(
      EntryOf(dump, Fact("forging")),
      HasSubstr(absl::StrCat("Thread ", Fact("forging"), " \"q\\\"x\\nThread 9\" sleeping")));
  // A raw newline in the name would leave a line starting with Thread 9 and a quote, with no space
  // and opening quote after the number, and that line would fail this pattern.
  for (const std::string& line : LinesStartingWith(dump, "Thread ")) {
    EXPECT_THAT(line, ContainsRegex("^Thread [0-9]+ \".*\" [a-z /]+, cpu user")) << line;
  }
}

// Threads that lock one mutex in turn, a generation at a time; the dumps
// taken while one generation runs may name only its threads as the holder,
// never one of an earlier generation (alive, but no longer locking).
TEST(LockHolderStressTest, AMutexChangingHandsNeverNamesAThreadThatDidNotHoldIt) {
  constexpr int kGenerations = 12;
  constexpr int kLockers = 4;
  constexpr int kDumpsPerGeneration = 8;
  std::mutex contended;
  std::mutex park_mu;
  std::condition_variable park;
  // Threads of finished generations stay parked until the end of the test. Being alive, they keep
  // their ids, so a later locker cannot be given one of them and hide a wrong name.
  std::vector<std::thread> threads;
  std::atomic<int> generation{0};
  std::atomic<int> parked{0};
  // Not atomic: it is read and written only under park_mu.
  bool stop = false;
  const std::string address = absl::StrFormat("0x%x", reinterpret_cast<uintptr_t>(&contended));
  // Tied to the address of `contended`, so waits on the other mutexes of this process are not
  // counted.
  const std::regex named(absl::StrCat("waits for mutex ", address, " held by thread ([0-9]+) "));
  int holders_named = 0;
  for (int g = 0; g < kGenerations; ++g) {
    std::set<pid_t> lockers;
    std::mutex lockers_mu;
    std::atomic<int> started{0};
    for (int i = 0; i < kLockers; ++i) {
      threads.emplace_back([&, g] {
        {
          std::lock_guard<std::mutex> lock(lockers_mu);
          lockers.insert(ThisThread());
        }
        // The last use of lockers, lockers_mu and started by this thread. They belong to one pass
        // of the outer loop, which cannot end before started reaches kLockers, so the references
        // stay valid although the thread outlives the pass.
        ++started;
        timespec hold{0, 20'000};
        // A thread that passed this check just before the generation changed still locks once
        // more. That is why the next generation's dumps wait for the parked count and not for the
        // change alone.
        while (generation == g) {
          std::lock_guard<std::mutex> lock(contended);
          // Sleeping 20 microseconds with the mutex held makes the other lockers queue, which
          // gives the dumps waiters to report.
          nanosleep(&hold, nullptr);
        }
        std::unique_lock<std::mutex> lock(park_mu);
        ++parked;
        park.wait(lock, [&] { return stop; });
      });
    }
    // The earlier generations hold nothing any more: they are parked.
    while (started < kLockers || parked < g * kLockers) std::this_thread::yield();
    // The wait above needs g * kLockers parked threads: none for the first generation, 12 when g
    // is 3.
    for (int d = 0; d < kDumpsPerGeneration; ++d) {
      const std::string dump = CaptureThreadDump({});
      for (std::sregex_iterator it(dump.begin(), dump.end(), named), end; it != end; ++it) {
        const pid_t holder = std::stoi((*it)[1]);
        ++holders_named;
        std::lock_guard<std::mutex> lock(lockers_mu);
        EXPECT_EQ(lockers.count(holder), 1u) << "generation " << g << " named " << holder;
      }
    }
    // Ends the locking loops of this generation, whose threads then go on to park.
    ++generation;
  }
  {
    // Set under park_mu so that no thread can test the predicate, miss the notification and then
    // wait for ever. A thread that parks later finds stop already true and does not wait.
    std::lock_guard<std::mutex> lock(park_mu);
    stop = true;
  }
  park.notify_all();
  for (std::thread& thread : threads) thread.join();
  // Otherwise nothing was tested.
  EXPECT_GT(holders_named, 0);
}

// A stop and a continue turn a sleep into restart_syscall; the dump names
// the call it resumes.
TEST(RestartedSleepTest, NamesTheCallItResumes) {
  // `out` carries a start byte and then the dump from child to parent; `go` tells the child when
  // to take the dump.
  int out[2];
  int go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // With its own copy of the write end closed, the child's read of `go` returns if the parent
    // ends without writing.
    close(go[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::thread([] {
      Name("restarted");
      std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    (void)!write(out[1], "s", 1);
    char byte;
    (void)!read(go[0], &byte, 1);  // Until the parent has stopped and continued this process.
    // The child dumps itself, directly and not through the service, while its main thread is the
    // one that captures.
    std::string dump = CaptureThreadDump({});
    (void)!write(out[1], dump.data(), dump.size());
    // Ends the hour-long sleeper along with the process and skips the exit handlers copied from
    // the test runner. It also closes the pipe, which ends the parent's read loop.
    _exit(0);
  }
  close(out[1]);
  close(go[0]);
  char byte;
  ASSERT_EQ(read(out[0], &byte, 1), 1);
  // The start byte says only that the thread was created; this pause gives it time to name itself
  // and enter the sleep that the stop is to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child, SIGSTOP);
  int status = 0;
  // WUNTRACED makes this return when the child has stopped, not only when it has ended, so SIGCONT
  // follows a stop that has taken effect.
  waitpid(child, &status, WUNTRACED);
  kill(child, SIGCONT);
  // Sent after SIGCONT, so the child takes its dump only when the sleep has been through the stop
  // and continue.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::string dump;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) dump.append(buffer, n);
  close(out[0]);
  // Comes after the pipe is read to its end: a child with more to write than the pipe holds would
  // block in write, and the two processes would wait for each other.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  size_t header = dump.find("\"restarted\"");
  ASSERT_NE(header, std::string::npos) << dump;
  // The text is cut at the quoted name so that ^ anchors there, and [^\n]* keeps the match on the
  // header line, so the restart_syscall line must come directly below it.
  EXPECT_THAT(dump.substr(header),
              ContainsRegex("^\"restarted\" sleeping[^\n]*\n    \\(blocked in restart_syscall, "
                            "resuming clock_nanosleep; read without a signal\\)\n"))
      << dump;
}

}  // namespace
}  // namespace qvrpc::testing
