// A host stuck the ways production processes get stuck, dumped through the
// real service and client: deadlocks of two and three threads, a convoy
// behind a sleeping holder, a recursive mutex held twice by a thread blocked
// in read, a write-locked rwlock with readers queued, a mutex whose holder
// ended, a PI mutex, a pool of identical threads, a read on a loopback TCP
// connection, a wait for a child, a long sleep. Also: holders named while a
// mutex changes hands under load, and a thread resuming its sleep through
// restart_syscall.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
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
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump.h"
#include "qvrpc/qvrpc_internal_service/thread_list.h"

namespace qvrpc::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPool = 200;
constexpr int kConvoy = 5;
constexpr int kReaders = 3;
// A name that tries to end its header line and forge another.
constexpr char kForgingName[] = "q\"x\nThread 9";

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void Name(const char* name) { prctl(PR_SET_NAME, name); }

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// The stuck host, in a child process of the test: it builds every kind of
// stuck thread, starts the service, reports what it made ("role value"
// lines, then "ready") on `out`, and stays stuck until it is killed.
class StuckHost {
 public:
  explicit StuckHost(int out) : out_(out) {}

  [[noreturn]] void Run() {
    TwoThreadDeadlock();
    ThreeThreadDeadlock();
    ConvoyBehindASleeper();
    RecursiveMutexHeldTwiceByAReader();
    WriteLockedRwlockWithReaders();
    MutexWhoseHolderEnded();
    PriorityInheritanceMutex();
    Pool();
    ReadOnALoopbackConnection();
    WaitForAChild();
    LongSleep();
    Start(
        "forging", [] { SleepForever(); }, kForgingName);

    auto service = DiagnosticsService::Start({});
    if (!service.ok()) _exit(3);
    // Every thread made is in its wait before the dumps begin.
    for (pid_t tid : tids_) {
      for (int i = 0; i < 10000; ++i) {
        std::optional<ThreadStat> stat = ReadThreadStat(tid);
        if (!stat || stat->state == 'S' || stat->state == 'D') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report("ready", 0);
    SleepForever();
  }

 private:
  // A thread named `name` (`role` when none is given) running `body`.
  template <typename Body>
  void Start(const std::string& role, Body body, const char* name = nullptr) {
    std::atomic<pid_t> tid{0};
    std::string thread_name = name != nullptr ? name : role;
    std::thread([&tid, thread_name, body]() mutable {
      Name(thread_name.c_str());
      tid = ThisThread();
      body();
    }).detach();
    while (tid == 0) std::this_thread::yield();
    tids_.push_back(tid);
    Report(role, tid);
  }

  void Report(const std::string& role, int64_t value) {
    std::string line = absl::StrCat(role, " ", value, "\n");
    (void)!write(out_, line.data(), line.size());
  }

  void TwoThreadDeadlock() {
    static std::mutex a, b;
    static std::barrier both(2);
    Start("dl2-a", [] {
      std::lock_guard<std::mutex> first(a);
      both.arrive_and_wait();
      std::lock_guard<std::mutex> second(b);
    });
    Start("dl2-b", [] {
      std::lock_guard<std::mutex> first(b);
      both.arrive_and_wait();
      std::lock_guard<std::mutex> second(a);
    });
  }

  void ThreeThreadDeadlock() {
    static std::mutex locks[3];
    static std::barrier all(3);
    for (int i = 0; i < 3; ++i) {
      Start(absl::StrCat("dl3-", i), [i] {
        std::lock_guard<std::mutex> first(locks[i]);
        all.arrive_and_wait();
        std::lock_guard<std::mutex> second(locks[(i + 1) % 3]);
      });
    }
  }

  void ConvoyBehindASleeper() {
    static std::mutex mutex;
    static std::atomic<bool> held{false};
    Start("convoy-owner", [] {
      std::lock_guard<std::mutex> lock(mutex);
      held = true;
      std::this_thread::sleep_for(std::chrono::hours(1));
    });
    while (!held) std::this_thread::yield();
    for (int i = 0; i < kConvoy; ++i) {
      Start("convoy-waiter", [] { std::lock_guard<std::mutex> lock(mutex); });
    }
  }

  void RecursiveMutexHeldTwiceByAReader() {
    static std::recursive_mutex mutex;
    static int never[2];
    if (pipe(never) != 0) _exit(4);
    static std::atomic<bool> held{false};
    Start("rec-owner", [] {
      std::lock_guard<std::recursive_mutex> outer(mutex);
      std::lock_guard<std::recursive_mutex> inner(mutex);
      held = true;
      char byte;
      (void)!read(never[0], &byte, 1);
    });
    while (!held) std::this_thread::yield();
    Start("rec-waiter", [] { std::lock_guard<std::recursive_mutex> lock(mutex); });
  }

  void WriteLockedRwlockWithReaders() {
    static std::shared_mutex rwlock;
    static std::atomic<bool> held{false};
    Start("rw-writer", [] {
      std::unique_lock<std::shared_mutex> lock(rwlock);
      held = true;
      SleepForever();
    });
    while (!held) std::this_thread::yield();
    for (int i = 0; i < kReaders; ++i) {
      Start("rw-reader", [] { std::shared_lock<std::shared_mutex> lock(rwlock); });
    }
  }

  void MutexWhoseHolderEnded() {
    static std::mutex mutex;
    pid_t holder = 0;
    std::thread([&holder] {
      holder = ThisThread();
      mutex.lock();  // Never unlocked: the thread ends holding it.
    }).join();
    Report("ended-holder", holder);
    Start("orphan-waiter", [] { std::lock_guard<std::mutex> lock(mutex); });
  }

  void PriorityInheritanceMutex() {
    static pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex, &attributes);
    static std::atomic<bool> held{false};
    Start("pi-owner", [] {
      pthread_mutex_lock(&mutex);
      held = true;
      SleepForever();
    });
    while (!held) std::this_thread::yield();
    Start("pi-waiter", [] { pthread_mutex_lock(&mutex); });
  }

  void Pool() {
    static std::mutex mutex;
    static std::condition_variable work;
    for (int i = 0; i < kPool; ++i) {
      Start("pool", [] {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [] { return false; });
      });
    }
  }

  void ReadOnALoopbackConnection() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      _exit(5);
    }
    static int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(6);
    int accepted = accept(listener, nullptr, nullptr);
    sockaddr_in local{};
    length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    Report("socket-local-port", ntohs(local.sin_port));
    Report("socket-remote-port", ntohs(address.sin_port));
    Report("socket-fd", client);
    (void)accepted;  // Kept open, silent: the reader waits for ever.
    Start("socket-reader", [] {
      char byte;
      (void)!recv(client, &byte, 1, 0);
    });
  }

  void WaitForAChild() {
    static std::atomic<pid_t> child{0};
    Start("child-waiter", [] {
      pid_t pid = fork();
      if (pid == 0) {
        // Ends with the thread that made it, so with the host.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sleep", "sleep", "1000", nullptr);
        _exit(127);
      }
      child = pid;
      int status;
      waitpid(pid, &status, 0);
    });
    while (child == 0) std::this_thread::yield();
    Report("child", child);
  }

  void LongSleep() {
    static std::atomic<int64_t> started{0};
    Start("long-sleeper", [] {
      started = MonotonicNs();
      std::this_thread::sleep_for(std::chrono::hours(1));
    });
    while (started == 0) std::this_thread::yield();
    Report("slept-since", started);
  }

  int out_;
  std::vector<pid_t> tids_;
};

// The entry of the dump (a thread, or a group sharing a stack) that holds
// the header of thread `tid`.
std::string EntryOf(const std::string& dump, int64_t tid) {
  size_t header = dump.find(absl::StrCat("\nThread ", tid, " "));
  if (header == std::string::npos) return "";
  size_t start = dump.rfind("\n\n", header);
  size_t end = dump.find("\n\n", header + 1);
  start = start == std::string::npos ? 0 : start + 2;
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first line of `dump` starting with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& dump, const std::string& prefix) {
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(dump, '\n')) {
    if (absl::StartsWith(line, prefix)) lines.emplace_back(line);
  }
  return lines;
}

std::string Holder(int64_t tid, const std::string& name) {
  return absl::StrCat("held by thread ", tid, " \"", name, "\"");
}

class StuckThreadsHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    host_ = fork();
    ASSERT_GE(host_, 0);
    if (host_ == 0) {
      close(out[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      StuckHost(out[1]).Run();
    }
    close(out[1]);
    facts_ = new std::multimap<std::string, int64_t>;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.find("ready 0\n") == std::string::npos &&
           (n = read(out[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, n);
    }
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
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    delete facts_;
  }

  static int64_t Fact(const std::string& role) {
    auto it = facts_->find(role);
    EXPECT_NE(it, facts_->end()) << role;
    return it == facts_->end() ? -1 : it->second;
  }

  static std::vector<int64_t> Facts(const std::string& role) {
    std::vector<int64_t> values;
    auto [begin, end] = facts_->equal_range(role);
    for (auto it = begin; it != end; ++it) values.push_back(it->second);
    return values;
  }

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
  ASSERT_EQ(deadlocks.size(), 2u) << dump;
  const int64_t a = Fact("dl2-a");
  const int64_t b = Fact("dl2-b");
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
  for (const std::string& line : deadlocks) {
    matched_two += std::regex_search(line, std::regex(two));
    matched_three += std::regex_search(line, std::regex(three));
  }
  EXPECT_EQ(matched_two, 1) << dump;
  // The threads were made in order, so dl3-0 has the lowest id.
  ASSERT_LT(t0, t1);
  ASSERT_LT(t0, t2);
  EXPECT_EQ(matched_three, 1) << dump;
  EXPECT_THAT(EntryOf(dump, a),
              ContainsRegex("\n    holds mutex 0x[0-9a-f]+ wanted by 1 thread\n"));
}

TEST_F(StuckThreadsHostTest, EveryHolderIsNamedCorrectly) {
  const std::string dump = Dump();
  const int64_t convoy_owner = Fact("convoy-owner");
  for (int64_t waiter : Facts("convoy-waiter")) {
    EXPECT_THAT(EntryOf(dump, waiter), HasSubstr(Holder(convoy_owner, "convoy-owner"))) << dump;
  }
  EXPECT_THAT(dump, ContainsRegex(absl::StrCat("\nConvoy: 5 threads wait for mutex 0x[0-9a-f]+ ",
                                               Holder(convoy_owner, "convoy-owner"),
                                               ", which asked to sleep for 1h00m00s\n")));
  EXPECT_THAT(EntryOf(dump, convoy_owner),
              ContainsRegex("\n    asked to sleep for 1h00m00s\n    holds mutex 0x[0-9a-f]+ "
                            "wanted by 5 threads\n"));

  const int64_t recursive_owner = Fact("rec-owner");
  EXPECT_THAT(
      EntryOf(dump, Fact("rec-waiter")),
      ContainsRegex(absl::StrCat("\n    waits for recursive mutex 0x[0-9a-f]+ ",
                                 Holder(recursive_owner, "rec-owner"), " \\(locked 2 times\\)\n")));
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
  EXPECT_THAT(EntryOf(dump, writer),
              ContainsRegex("\n    waits for a signal\n    holds rwlock 0x[0-9a-f]+ for writing, "
                            "wanted by 3 threads\n"));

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
  const std::string entry = EntryOf(dump, pool[0]);
  EXPECT_THAT(entry, HasSubstr(absl::StrCat(kPool, " threads with the same stack:\n")));
  for (int64_t tid : pool) {
    EXPECT_THAT(entry, HasSubstr(absl::StrCat("\nThread ", tid, " \"pool\" sleeping")));
  }
  EXPECT_THAT(entry, ContainsRegex("\n    \\(blocked in futex; read without a signal\\)\n    "
                                   "waits on condition variable 0x[0-9a-f]+ \\(mutex "
                                   "0x[0-9a-f]+\\)\n    #0 "));
  // One header line per thread, one stack per group: far fewer lines than a
  // stack per thread would take.
  EXPECT_LT(LineCount(dump), static_cast<size_t>(2 * kPool + 400));
  EXPECT_THAT(dump,
              ContainsRegex(" Thread dump:\nThreads of process [0-9]+: [0-9]+ \\([0-9]+ "
                            "threads to sample and the one writing this dump\\)\nBy state: "));
  EXPECT_THAT(dump, ContainsRegex("\nSampled [0-9]+ of [0-9]+ threads in [0-9.]+ ms; longest "
                                  "pause [0-9.]+ us\n$"));
}

TEST_F(StuckThreadsHostTest, TheSocketsPortsTheChildsPidAndTheSleepersWait) {
  const int64_t before = MonotonicNs();
  const std::string dump = Dump();
  const int64_t after = MonotonicNs();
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
  const double waited_s = std::stod(match[1]) / (match[2] == "ms" ? 1000 : 1);
  const double since_start_lo = (before - Fact("slept-since")) / 1e9;
  const double since_start_hi = (after - Fact("slept-since")) / 1e9;
  EXPECT_GE(waited_s, since_start_lo - 1) << sleeper;
  EXPECT_LE(waited_s, since_start_hi + 1) << sleeper;
  EXPECT_THAT(sleeper, HasSubstr("\n    asked to sleep for 1h00m00s\n"));
}

TEST_F(StuckThreadsHostTest, ANameCannotForgeALine) {
  const std::string dump = Dump();
  EXPECT_THAT(
      EntryOf(dump, Fact("forging")),
      HasSubstr(absl::StrCat("Thread ", Fact("forging"), " \"q\\\"x\\nThread 9\" sleeping")));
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
  std::vector<std::thread> threads;
  std::atomic<int> generation{0};
  std::atomic<int> parked{0};
  bool stop = false;
  const std::string address = absl::StrFormat("0x%x", reinterpret_cast<uintptr_t>(&contended));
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
        ++started;
        timespec hold{0, 20'000};
        while (generation == g) {
          std::lock_guard<std::mutex> lock(contended);
          nanosleep(&hold, nullptr);
        }
        std::unique_lock<std::mutex> lock(park_mu);
        ++parked;
        park.wait(lock, [&] { return stop; });
      });
    }
    // The earlier generations hold nothing any more: they are parked.
    while (started < kLockers || parked < g * kLockers) std::this_thread::yield();
    for (int d = 0; d < kDumpsPerGeneration; ++d) {
      const std::string dump = CaptureThreadDump({});
      for (std::sregex_iterator it(dump.begin(), dump.end(), named), end; it != end; ++it) {
        const pid_t holder = std::stoi((*it)[1]);
        ++holders_named;
        std::lock_guard<std::mutex> lock(lockers_mu);
        EXPECT_EQ(lockers.count(holder), 1u) << "generation " << g << " named " << holder;
      }
    }
    ++generation;
  }
  {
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
  int out[2];
  int go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    close(go[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::thread([] {
      Name("restarted");
      std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    (void)!write(out[1], "s", 1);
    char byte;
    (void)!read(go[0], &byte, 1);  // Until the parent has stopped and continued this process.
    std::string dump = CaptureThreadDump({});
    (void)!write(out[1], dump.data(), dump.size());
    _exit(0);
  }
  close(out[1]);
  close(go[0]);
  char byte;
  ASSERT_EQ(read(out[0], &byte, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child, SIGSTOP);
  int status = 0;
  waitpid(child, &status, WUNTRACED);
  kill(child, SIGCONT);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::string dump;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) dump.append(buffer, n);
  close(out[0]);
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  size_t header = dump.find("\"restarted\"");
  ASSERT_NE(header, std::string::npos) << dump;
  EXPECT_THAT(dump.substr(header),
              ContainsRegex("^\"restarted\" sleeping[^\n]*\n    \\(blocked in restart_syscall, "
                            "resuming clock_nanosleep; read without a signal\\)\n"))
      << dump;
}

}  // namespace
}  // namespace qvrpc::testing
