// The host stuck on files, pipes, connections and children
// (file_waits_host.cc) dumped through the real service and client: each
// wait line says what the host itself reported, and no cycle is reported
// where there is none. Also: the holder of a file lock named while the lock
// changes hands between processes, and the writer readers are queued
// behind named while writers come and go.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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
#include "absl/strings/str_split.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"
#include "stuck_host_process.h"

namespace qvrpc::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Who calls __vfork: the host's own function, or, under AddressSanitizer,
// its vfork interceptor (which keeps the host's return address in storage of
// its own, so that the stack goes on from it by search).
#if defined(__SANITIZE_ADDRESS__)
constexpr char kVforkCaller[] = "vfork at [^\n]*libasan";
#else
constexpr char kVforkCaller[] = "VforkParents";
#endif

std::string Line(const std::string& text) { return absl::StrCat("\n    ", text, "\n"); }

class FileWaitsHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new StuckHostProcess;
    ASSERT_TRUE(host_->Start(QVRPC_FILE_WAITS_HOST_PATH));
  }

  static void TearDownTestSuite() {
    if (host_ == nullptr) return;
    const bool started = host_->pid() > 0;
    const std::string directory = Directory();
    delete host_;
    host_ = nullptr;
    std::error_code ignored;
    if (started) std::filesystem::remove_all(directory, ignored);
  }

  static int64_t Fact(const std::string& role) { return host_->Fact(role); }
  static std::vector<int64_t> Facts(const std::string& role) { return host_->Facts(role); }

  static std::string Directory() { return absl::StrCat("/tmp/qvrpc-file-waits-", host_->pid()); }

  static std::string Dump() {
    ProcessResult result = RunCli({"get_threads"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_error;
  }

  static StuckHostProcess* host_;
};

StuckHostProcess* FileWaitsHostTest::host_ = nullptr;

TEST_F(FileWaitsHostTest, EachFileLockNamesTheLockInItsWayAndItsHolder) {
  const std::string dump = Dump();
  const std::string directory = Directory();
  EXPECT_THAT(DumpEntryOf(dump, Fact("flock-waiter")),
              HasSubstr(Line(absl::StrCat(
                  "waits for a file lock (flock, exclusive) on descriptor ", Fact("flock-fd"), " (",
                  directory, "/flocked), behind an exclusive flock held through descriptor ",
                  Fact("flock-held-fd"), " of this process"))))
      << dump;
  // A POSIX lock is the process's: the child that took it, not a thread.
  EXPECT_THAT(
      DumpEntryOf(dump, Fact("posix-waiter")),
      HasSubstr(Line(absl::StrCat(
          "waits for a file lock (POSIX, read, bytes 0 to 99) on descriptor ", Fact("posix-fd"),
          " (", directory, "/posix), behind a POSIX write lock on bytes 0 to 99 held by process ",
          Fact("posix-holder"), " \"file_waits_host\""))))
      << dump;
  EXPECT_THAT(
      DumpEntryOf(dump, Fact("ofd-waiter")),
      HasSubstr(Line(absl::StrCat(
          "waits for a file lock (OFD, write, bytes 15 to 16) on descriptor ", Fact("ofd-fd"), " (",
          directory, "/ofd), behind an OFD write lock on bytes 10 to 29 held through descriptor ",
          Fact("ofd-held-fd"), " of this process"))))
      << dump;
  for (const char* waiter : {"posix-waiter", "ofd-waiter"}) {
    EXPECT_THAT(DumpEntryOf(dump, Fact(waiter)),
                HasSubstr("\n    (blocked in fcntl; read without a signal)\n"));
  }
  EXPECT_THAT(DumpEntryOf(dump, Fact("flock-waiter")),
              HasSubstr("\n    (blocked in flock; read without a signal)\n"));
}

TEST_F(FileWaitsHostTest, AFifoAPipeAndAConnectionSayWhatTheyWaitFor) {
  const std::string dump = Dump();
  EXPECT_THAT(DumpEntryOf(dump, Fact("fifo-opener")),
              HasSubstr(absl::StrCat("\n    (blocked in openat; read without a signal)\n    "
                                     "waits to open \"",
                                     Directory(),
                                     "/fifo\" for reading, a FIFO: until a process opens it for "
                                     "writing\n")))
      << dump;
  EXPECT_THAT(DumpEntryOf(dump, Fact("pipe-writer")),
              ContainsRegex(absl::StrCat("\n    waits to write descriptor ", Fact("pipe-write-fd"),
                                         " \\(pipe:\\[[0-9]+\\]\\); its other end is descriptor ",
                                         Fact("pipe-read-fd"),
                                         " of this process, which no thread waits to read\n")))
      << dump;
  EXPECT_THAT(DumpEntryOf(dump, Fact("tcp-writer")),
              ContainsRegex(absl::StrCat(
                  "\n    waits to write descriptor ", Fact("tcp-write-fd"),
                  " \\(TCP 127\\.0\\.0\\.1:[0-9]+ -> 127\\.0\\.0\\.1:[0-9]+\\); its other end is "
                  "descriptor ",
                  Fact("tcp-peer-fd"), " of this process, which no thread waits to read\n")))
      << dump;
  EXPECT_THAT(DumpEntryOf(dump, Fact("unix-writer")),
              ContainsRegex(absl::StrCat(
                  "\n    waits to write descriptor ", Fact("unix-write-fd"),
                  " \\(UNIX socket, peer process [0-9]+\\); its other end is descriptor ",
                  Fact("unix-peer-fd"), " of this process, which no thread waits to read\n")))
      << dump;
  EXPECT_THAT(DumpEntryOf(dump, Fact("connector")),
              ContainsRegex(absl::StrCat("\n    waits to connect descriptor ", Fact("connect-fd"),
                                         " \\(TCP 127\\.0\\.0\\.1:[0-9]+, not connected\\) to "
                                         "127\\.0\\.0\\.1:",
                                         Fact("connect-port"), "\n")))
      << dump;
}

TEST_F(FileWaitsHostTest, TimeoutsAndChildrenAreShown) {
  const std::string dump = Dump();
  // glibc's select and poll may make either system call of each pair.
  EXPECT_THAT(DumpEntryOf(dump, Fact("selector")),
              ContainsRegex("\n    \\(blocked in p?select6?, timeout 1h00m00s; read without a "
                            "signal\\)\n"))
      << dump;
  EXPECT_THAT(
      DumpEntryOf(dump, Fact("poller")),
      ContainsRegex("\n    \\(blocked in p?poll, timeout 1m30s; read without a signal\\)\n"));
  EXPECT_THAT(DumpEntryOf(dump, Fact("ppoller")),
              HasSubstr("\n    (blocked in ppoll, no timeout; read without a signal)\n"));
  EXPECT_THAT(DumpEntryOf(dump, Fact("stopped-child-waiter")),
              HasSubstr(Line(absl::StrCat("waits for child ", Fact("stopped-child"),
                                          " (sleep 1000), which is stopped by SIGSTOP"))));
  const struct {
    const char* parent;
    const char* child;
    const char* state;
  } kVforkParents[] = {{"vfork-stopped", "vfork-stopped-child", "stopped by SIGSTOP"},
                       {"vfork-asleep", "vfork-asleep-child", "sleeping"}};
  for (const auto& parent : kVforkParents) {
    const std::string entry = DumpEntryOf(dump, Fact(parent.parent));
    EXPECT_THAT(entry,
                HasSubstr(Line(absl::StrCat(
                    "waits for child ", Fact(parent.child),
                    " (file_waits_host) to start a program or exit; the child is ", parent.state))))
        << entry;
    // The stack goes on past __vfork, from the return address in rdi, to
    // the thread's first frame.
    EXPECT_THAT(entry, ContainsRegex(absl::StrCat("\n    #0  0x[0-9a-f]+ __vfork [^\n]*\n    #1  "
                                                  "0x[0-9a-f]+ [^\n]*",
                                                  kVforkCaller)))
        << entry;
    EXPECT_THAT(entry, Not(HasSubstr("the stack ends here"))) << entry;
  }
}

TEST_F(FileWaitsHostTest, ReadersQueuedBehindAWaitingWriterSaySo) {
  const std::string dump = Dump();
  const int64_t writer = Fact("rwq-writer");
  EXPECT_THAT(DumpEntryOf(dump, writer),
              ContainsRegex("\n    waits to write-lock rwlock 0x[0-9a-f]+ held by 1 reader\n"));
  const std::vector<int64_t> readers = Facts("rwq-reader");
  ASSERT_EQ(readers.size(), 3u);
  for (int64_t reader : readers) {
    EXPECT_THAT(DumpEntryOf(dump, reader),
                ContainsRegex(absl::StrCat(
                    "\n    waits to read-lock rwlock 0x[0-9a-f]+ held by 1 reader, queued behind "
                    "the writer thread ",
                    writer, " \"rwq-writer\", which waits for them to leave\n")))
        << dump;
  }
  EXPECT_THAT(dump, ContainsRegex("\nConvoy: 4 threads wait for rwlock 0x[0-9a-f]+ held by 1 "
                                  "reader\n"));
}

TEST_F(FileWaitsHostTest, EveryCallIsNamedATabIsEscapedAndNoCycleIsInvented) {
  const std::string dump = Dump();
  EXPECT_THAT(dump, HasSubstr(absl::StrCat("\nThread ", Fact("tab-name"), " \"tab\\there\" ")));
  EXPECT_THAT(dump, Not(HasSubstr("blocked in system call "))) << dump;
  EXPECT_THAT(dump, Not(HasSubstr("\nDeadlock: "))) << dump;
}

// Processes that take one file lock in turn, a generation at a time, each
// generation ended before the next starts; a thread of this process waits
// for the same lock all along. The dumps taken while one generation runs may
// name only its processes as the holder, never one that has ended.
TEST(FileLockHolderStressTest, ALockChangingHandsNeverNamesAProcessThatDidNotHoldIt) {
  constexpr int kGenerations = 6;
  constexpr int kLockers = 3;
  constexpr int kDumpsPerGeneration = 6;
  const std::string path = absl::StrCat("/tmp/qvrpc-file-lock-stress-", getpid());
  struct Kind {
    const char* name;
    const char* held_by;
    bool posix;
  };
  for (const Kind kind :
       {Kind{"flock", "taken by process ", false}, Kind{"POSIX", "held by process ", true}}) {
    SCOPED_TRACE(kind.name);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    // Locks and lets go over and over: between its tries it holds the lock,
    // so that the lockers wait behind it as often as it waits behind them.
    std::thread waiter([&] {
      prctl(PR_SET_NAME, "stress-waiter");
      while (!stop) {
        if (kind.posix) {
          struct flock lock {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          fcntl(fd, F_SETLKW, &lock);
          lock.l_type = F_UNLCK;
          fcntl(fd, F_SETLK, &lock);
        } else {
          flock(fd, LOCK_EX);
          flock(fd, LOCK_UN);
        }
      }
    });
    const std::regex holder(absl::StrCat(kind.held_by, "([0-9]+)"));
    int holders_named = 0;
    for (int g = 0; g < kGenerations; ++g) {
      std::set<pid_t> lockers;
      for (int i = 0; i < kLockers; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          const int own = open(path.c_str(), O_RDWR | O_CLOEXEC);
          // Each release wakes every waiter of a flock, and a thread woken
          // while its stack is read is read again: held for less than a
          // stack read takes under AddressSanitizer, the waiter could not be
          // read at all.
          timespec hold{0, 2'000'000};
          for (;;) {
            if (kind.posix) {
              struct flock lock {};
              lock.l_type = F_WRLCK;
              lock.l_whence = SEEK_SET;
              fcntl(own, F_SETLKW, &lock);
              nanosleep(&hold, nullptr);
              lock.l_type = F_UNLCK;
              fcntl(own, F_SETLK, &lock);
            } else {
              flock(own, LOCK_EX);
              nanosleep(&hold, nullptr);
              flock(own, LOCK_UN);
            }
          }
        }
        lockers.insert(child);
      }
      for (int d = 0; d < kDumpsPerGeneration; ++d) {
        const std::string dump = CaptureThreadDump({});
        for (absl::string_view line : absl::StrSplit(dump, '\n')) {
          if (!absl::StrContains(line, "waits for a file lock")) continue;
          std::string text(line);
          std::smatch match;
          if (!std::regex_search(text, match, holder)) continue;
          ++holders_named;
          EXPECT_EQ(lockers.count(std::stoi(match[1])), 1u) << "generation " << g << ": " << text;
        }
      }
      for (pid_t child : lockers) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
      }
    }
    stop = true;
    // The waiter may be waiting behind a locker just ended: its lock went
    // with it, so the waiter gets it and sees the stop.
    waiter.join();
    close(fd);
    unlink(path.c_str());
    // Otherwise nothing was tested.
    EXPECT_GT(holders_named, 0);
  }
}

// Writers and readers of a rwlock that prefers writers, a generation of
// writers at a time, the earlier ones parked; readers queue behind whichever
// writer claimed the read phase. The dumps taken while one generation runs
// may name only its writers as the one a reader is queued behind.
TEST(QueuedReaderStressTest, AReaderIsNeverSaidToWaitBehindAWriterThatIsNotWriting) {
  constexpr int kGenerations = 8;
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kDumpsPerGeneration = 10;
  pthread_rwlock_t rwlock;
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock, &attributes);
  std::mutex park_mu;
  std::condition_variable park;
  bool stop = false;
  std::atomic<int> generation{0};
  std::atomic<int> parked{0};
  std::atomic<bool> readers_stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      // Long, and each reader's its own: a writer waits for the readers to
      // leave, and one that leaves early queues behind it while others stay.
      timespec hold{0, (5 + 6 * i) * 1'000'000};
      while (!readers_stop) {
        pthread_rwlock_rdlock(&rwlock);
        nanosleep(&hold, nullptr);
        pthread_rwlock_unlock(&rwlock);
      }
    });
  }
  const std::regex named("queued behind the writer thread ([0-9]+) ");
  int writers_named = 0;
  for (int g = 0; g < kGenerations; ++g) {
    std::set<pid_t> writers;
    std::mutex writers_mu;
    std::atomic<int> started{0};
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, g] {
        {
          std::lock_guard<std::mutex> lock(writers_mu);
          writers.insert(static_cast<pid_t>(syscall(SYS_gettid)));
        }
        ++started;
        timespec hold{0, 20'000};
        while (generation == g) {
          pthread_rwlock_wrlock(&rwlock);
          nanosleep(&hold, nullptr);
          pthread_rwlock_unlock(&rwlock);
        }
        std::unique_lock<std::mutex> lock(park_mu);
        ++parked;
        park.wait(lock, [&] { return stop; });
      });
    }
    while (started < kWriters || parked < g * kWriters) std::this_thread::yield();
    for (int d = 0; d < kDumpsPerGeneration; ++d) {
      const std::string dump = CaptureThreadDump({});
      for (std::sregex_iterator it(dump.begin(), dump.end(), named), end; it != end; ++it) {
        ++writers_named;
        std::lock_guard<std::mutex> lock(writers_mu);
        EXPECT_EQ(writers.count(std::stoi((*it)[1])), 1u) << "generation " << g;
      }
    }
    ++generation;
  }
  readers_stop = true;
  {
    std::lock_guard<std::mutex> lock(park_mu);
    stop = true;
  }
  park.notify_all();
  for (std::thread& thread : threads) thread.join();
  pthread_rwlock_destroy(&rwlock);
  // Otherwise nothing was tested.
  EXPECT_GT(writers_named, 0);
}

}  // namespace
}  // namespace qvrpc::testing
