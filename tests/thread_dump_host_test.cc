// The thread dump in a host of its own: one thread in each kind of blocking
// call, each checking every return value for EINTR or an early return, a
// thread blocked in its own signal handler, spinning threads, and dumps taken
// through the real service and the real client. Built three times: as is,
// with -fno-omit-frame-pointer, and without debug information (stripped).

#include <fcntl.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

#ifndef QVRPC_HOST_DEBUG_INFO
#define QVRPC_HOST_DEBUG_INFO 1
#endif

namespace qvrpc::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kSamplingSignal = 40;
constexpr int kTimedWaitMs = 1000;

// What a waiting thread saw: every return value is checked.
struct WaitRecord {
  std::atomic<int> interrupted{0};  // EINTR
  std::atomic<int> early{0};        // Returned before its time, or without its event.
  std::atomic<int> line{0};         // The line of this file where it waits.
};

std::atomic<bool> g_stop{false};
int g_wake_pipe[2];     // Written at the end: wakes the readers.
int g_handler_pipe[2];  // The same, for the thread waiting in its signal handler.
sem_t g_semaphore;
std::mutex g_cond_mu;
std::condition_variable g_cond;
pthread_mutex_t g_contended = PTHREAD_MUTEX_INITIALIZER;
WaitRecord* g_handler_record = nullptr;

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

void Note(WaitRecord& record, int result, int64_t started, bool timed) {
  if (result < 0 && errno == EINTR) {
    ++record.interrupted;
  } else if (timed && NowMs() - started < kTimedWaitMs - 1) {
    ++record.early;
  }
}

__attribute__((noinline)) void WaitInSleep(WaitRecord& record) {
  while (!g_stop) {
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    unsigned left = sleep(1);
    if (left != 0) ++record.early;
    Note(record, 0, started, true);
  }
}

__attribute__((noinline)) void WaitInNanosleep(WaitRecord& record) {
  while (!g_stop) {
    timespec wait{1, 0};
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    int result = nanosleep(&wait, nullptr);
    Note(record, result, started, true);
  }
}

__attribute__((noinline)) void WaitInUsleep(WaitRecord& record) {
  while (!g_stop) {
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    int result = usleep(kTimedWaitMs * 1000);
    Note(record, result, started, true);
  }
}

__attribute__((noinline)) void WaitInPoll(WaitRecord& record) {
  int never[2];
  if (pipe(never) != 0) return;
  while (!g_stop) {
    pollfd entry{never[0], POLLIN, 0};
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    int result = poll(&entry, 1, kTimedWaitMs);
    if (result > 0) ++record.early;
    Note(record, result, started, true);
  }
  close(never[0]);
  close(never[1]);
}

__attribute__((noinline)) void WaitInEpoll(WaitRecord& record) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  while (!g_stop) {
    epoll_event event;
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    int result = epoll_wait(epoll, &event, 1, kTimedWaitMs);
    if (result > 0) ++record.early;
    Note(record, result, started, true);
  }
  close(epoll);
}

__attribute__((noinline)) void WaitInSelect(WaitRecord& record) {
  while (!g_stop) {
    timeval wait{1, 0};
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    int result = select(0, nullptr, nullptr, nullptr, &wait);
    if (result > 0) ++record.early;
    Note(record, result, started, true);
  }
}

__attribute__((noinline)) void WaitInSemWait(WaitRecord& record) {
  while (!g_stop) {
    record.line = __LINE__ + 1;
    int result = sem_wait(&g_semaphore);
    // Posted only to end the test.
    if (result == 0 && !g_stop) ++record.early;
    Note(record, result, 0, false);
  }
}

__attribute__((noinline)) void WaitInSigtimedwait(WaitRecord& record) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!g_stop) {
    timespec wait{1, 0};
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    int result = sigtimedwait(&set, nullptr, &wait);
    if (result > 0 || (result < 0 && errno != EAGAIN && errno != EINTR)) ++record.early;
    Note(record, result, started, true);
  }
}

// Inlined on purpose: the dump must show it as an inline frame.
inline __attribute__((always_inline)) ssize_t ReadWakePipeInlined(WaitRecord& record, char* byte) {
  record.line = __LINE__ + 1;
  return read(g_wake_pipe[0], byte, 1);
}

__attribute__((noinline)) void WaitInPipeRead(WaitRecord& record) {
  while (!g_stop) {
    char byte;
    ssize_t result = ReadWakePipeInlined(record, &byte);
    if (result == 1 && !g_stop) ++record.early;
    Note(record, static_cast<int>(result), 0, false);
    if (result == 0) return;
  }
}

__attribute__((noinline)) void WaitInCondWait(WaitRecord& record) {
  std::unique_lock<std::mutex> lock(g_cond_mu);
  while (!g_stop) {
    record.line = __LINE__ + 1;
    g_cond.wait(lock);
  }
}

__attribute__((noinline)) void WaitInCondTimedwait(WaitRecord& record) {
  std::unique_lock<std::mutex> lock(g_cond_mu);
  while (!g_stop) {
    int64_t started = NowMs();
    record.line = __LINE__ + 1;
    std::cv_status status = g_cond.wait_for(lock, std::chrono::milliseconds(kTimedWaitMs));
    if (status == std::cv_status::timeout && NowMs() - started < kTimedWaitMs - 1) ++record.early;
  }
}

__attribute__((noinline)) void WaitInMutexLock(WaitRecord& record) {
  record.line = __LINE__ + 1;
  int result = pthread_mutex_lock(&g_contended);
  if (result != 0 || !g_stop) ++record.early;  // The holder lets go only at the end.
  pthread_mutex_unlock(&g_contended);
}

// Much of its time is in the vDSO's clock_gettime, which samples must unwind too.
__attribute__((noinline)) void SpinInUserCode(WaitRecord& record) {
  volatile uint64_t counter = 0;
  record.line = __LINE__ + 1;
  while (!g_stop) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    counter = counter + static_cast<uint64_t>(now.tv_nsec);
  }
}

void BlockingHandler(int) {
  char byte;
  // Blocks in the handler until the end of the test.
  g_handler_record->line = __LINE__ + 1;
  ssize_t result = read(g_handler_pipe[0], &byte, 1);
  if (result < 0 && errno == EINTR) ++g_handler_record->interrupted;
}

__attribute__((noinline)) void WaitInOwnSignalHandler(WaitRecord& record) {
  g_handler_record = &record;
  pthread_kill(pthread_self(), SIGUSR1);
  asm volatile("" ::: "memory");  // Keeps this frame: no tail call.
}

struct Waiter {
  const char* thread_name;
  void (*wait)(WaitRecord&);
  const char* host_function;
  // The waiting function as the dump names it, also without libc's debug information.
  const char* waiting_function;
  bool blocked;
};

const Waiter kWaiters[] = {
    {"w-sleep", WaitInSleep, "WaitInSleep", "0x[0-9a-f]+ sleep ", true},
    {"w-nanosleep", WaitInNanosleep, "WaitInNanosleep", "0x[0-9a-f]+ (__)?nanosleep ", true},
    {"w-usleep", WaitInUsleep, "WaitInUsleep", "0x[0-9a-f]+ usleep ", true},
    {"w-poll", WaitInPoll, "WaitInPoll", "0x[0-9a-f]+ (__)?poll ", true},
    {"w-epoll", WaitInEpoll, "WaitInEpoll", "0x[0-9a-f]+ epoll_wait ", true},
    {"w-select", WaitInSelect, "WaitInSelect", "0x[0-9a-f]+ (__)?select ", true},
    // sem_wait passes on to an internal function by a tail call; without libc's
    // debug information that function has no name.
    {"w-sem", WaitInSemWait, "WaitInSemWait",
     "0x[0-9a-f]+ (sem_wait|__new_sem_wait_slow[^ ]*|libc[.]so[.]6[+]0x[0-9a-f]+)[ \n]", true},
    {"w-sigtimedwait", WaitInSigtimedwait, "WaitInSigtimedwait", "0x[0-9a-f]+ (__)?sigtimedwait ",
     true},
    {"w-read", WaitInPipeRead, "ReadWakePipeInlined", "0x[0-9a-f]+ (__libc_)?read ", true},
    {"w-condwait", WaitInCondWait, "WaitInCondWait", "0x[0-9a-f]+ pthread_cond_wait ", true},
    {"w-condtimed", WaitInCondTimedwait, "WaitInCondTimedwait",
     "0x[0-9a-f]+ (__)?pthread_cond_(timed|clock)wait ", true},
    {"w-mutex", WaitInMutexLock, "WaitInMutexLock", "0x[0-9a-f]+ (__)?pthread_mutex_lock ", true},
    {"w-in-handler", WaitInOwnSignalHandler, "BlockingHandler", "0x[0-9a-f]+ (__libc_)?read ",
     true},
    {"w-spinner", SpinInUserCode, "SpinInUserCode", "SpinInUserCode", false},
};

// The entry of the dump that describes the thread named `name`: its header
// and, for threads that share a stack, the group's lines and stack.
std::string ThreadBlock(const std::string& dump, const std::string& name) {
  const std::string quoted = "\"" + name + "\" ";
  size_t at = 0;
  while ((at = dump.find(quoted, at)) != std::string::npos) {
    size_t line = dump.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    if (dump.compare(line, 7, "Thread ") == 0) break;
    at += quoted.size();
  }
  if (at == std::string::npos) return "";
  size_t start = dump.rfind("\n\n", at);
  start = start == std::string::npos ? 0 : start + 2;
  size_t end = dump.find("\n\n", at);
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Whether this machine lets a process sample its own threads through perf
// events (user mode only), as the dump does.
bool PerfEventsWork() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Threads in every kind of wait, for the whole run of the tests.
class ThreadDumpHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(pipe2(g_wake_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(g_handler_pipe, O_CLOEXEC), 0);
    sem_init(&g_semaphore, 0, 0);
    struct sigaction action {};
    action.sa_handler = BlockingHandler;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);

    records_ = new WaitRecord[std::size(kWaiters)];
    threads_ = new std::vector<std::thread>;
    std::atomic<bool> held{false};
    threads_->emplace_back([&held] {
      pthread_setname_np(pthread_self(), "w-mutex-holder");
      pthread_mutex_lock(&g_contended);
      held = true;
      std::unique_lock<std::mutex> lock(g_cond_mu);
      g_cond.wait(lock, [] { return g_stop.load(); });
      pthread_mutex_unlock(&g_contended);
    });
    while (!held) std::this_thread::yield();
    for (size_t i = 0; i < std::size(kWaiters); ++i) {
      threads_->emplace_back([i] {
        pthread_setname_np(pthread_self(), kWaiters[i].thread_name);
        kWaiters[i].wait(records_[i]);
      });
    }
    // A running thread that blocks the fallback signal.
    threads_->emplace_back([] {
      pthread_setname_np(pthread_self(), "w-masked-spin");
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, kSamplingSignal);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      WaitRecord unused;
      SpinInUserCode(unused);
    });
    for (size_t i = 0; i < std::size(kWaiters); ++i) {
      while (records_[i].line == 0) std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  static void TearDownTestSuite() {
    {
      std::lock_guard<std::mutex> lock(g_cond_mu);
      g_stop = true;
    }
    g_cond.notify_all();
    sem_post(&g_semaphore);
    close(g_wake_pipe[1]);
    close(g_handler_pipe[1]);
    for (std::thread& thread : *threads_) thread.join();
    delete threads_;
    delete[] records_;
  }

  void StartService(bool use_perf_events = true, bool fallback = true) {
    service_.reset();
    DiagnosticsServiceOptions options;
    options.sampling_signal = kSamplingSignal;
    options.use_perf_events = use_perf_events;
    options.sampling_signal_fallback = fallback;
    // Kept from one dump to the next however slowly a loaded machine runs them.
    options.symbol_session_idle_release = std::chrono::hours(1);
    auto service = DiagnosticsService::Start(std::move(options));
    ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
    service_ = std::move(*service);
  }

  void TearDown() override { service_.reset(); }

  // Checks one dump: each blocked waiter read without a signal, showing its
  // waiting function and (with debug information) this file's line.
  // Returns how many waiters were caught running instead.
  static int CheckWaiters(const std::string& dump) {
    int caught_running = 0;
    for (size_t i = 0; i < std::size(kWaiters); ++i) {
      const Waiter& waiter = kWaiters[i];
      if (!waiter.blocked) continue;
      SCOPED_TRACE(waiter.thread_name);
      std::string block = ThreadBlock(dump, waiter.thread_name);
      EXPECT_THAT(block, Not(HasSubstr("sampled with signal")));
      if (block.find("read without a signal") == std::string::npos) {
        // Between two waits: sampled while running, never signalled.
        EXPECT_THAT(block, HasSubstr("(running; sampled through perf events, no signal)"));
        ++caught_running;
        continue;
      }
      EXPECT_THAT(block, ContainsRegex(waiter.waiting_function));
      EXPECT_THAT(block, Not(HasSubstr("(the stack ends here")));
      if (QVRPC_HOST_DEBUG_INFO) {
        EXPECT_THAT(block, ContainsRegex(absl::StrCat(waiter.host_function,
                                                      "[^\n]* at [^ ]*thread_dump_host_test.cc:",
                                                      records_[i].line.load(), "[ \n]")));
      } else {
        EXPECT_THAT(block, Not(HasSubstr(waiter.host_function)));
        EXPECT_THAT(block, Not(HasSubstr("thread_dump_host_test.cc")));
        EXPECT_THAT(block, ContainsRegex(" thread_dump_host[a-z_]*\\+0x[0-9a-f]+"
                                         "( \\[found by stack search\\])?\n"));
      }
    }
    return caught_running;
  }

  static void ExpectNoInterruptions() {
    for (size_t i = 0; i < std::size(kWaiters); ++i) {
      SCOPED_TRACE(kWaiters[i].thread_name);
      EXPECT_EQ(records_[i].interrupted.load(), 0);
      EXPECT_EQ(records_[i].early.load(), 0);
    }
  }

  static WaitRecord* records_;
  static std::vector<std::thread>* threads_;
  std::unique_ptr<DiagnosticsService> service_;
};

WaitRecord* ThreadDumpHostTest::records_ = nullptr;
std::vector<std::thread>* ThreadDumpHostTest::threads_ = nullptr;

TEST_F(ThreadDumpHostTest, OneDumpShowsEveryWaiterWithItsWaitingFunction) {
  StartService();
  ProcessResult result = RunCli({"get_threads"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  const std::string& dump = result.standard_error;
  EXPECT_LE(CheckWaiters(dump), 1) << dump;
  if (QVRPC_HOST_DEBUG_INFO) {
    // Unwound through the signal frame to the function the signal interrupted.
    EXPECT_THAT(ThreadBlock(dump, "w-in-handler"),
                ContainsRegex("BlockingHandler[^\n]*\n(.*\n)*[^\n]*WaitInOwnSignalHandler"));
    EXPECT_THAT(ThreadBlock(dump, "w-read"),
                ContainsRegex("ReadWakePipeInlined[^\n]* at [^ ]*thread_dump_host_test.cc:[0-9]+ "
                              "\\[inlined\\]\n[^\n]*WaitInPipeRead"));
  }
  EXPECT_THAT(dump, ContainsRegex("\nSampled [0-9]+ of [0-9]+ threads in [0-9.]+ ms; longest "
                                  "pause [0-9.]+ us\n$"));
  ExpectNoInterruptions();
}

TEST_F(ThreadDumpHostTest, FiveHundredDumpsNeverInterruptAWaitingThread) {
  StartService();
  const int64_t signals_before = GetThreadDumpCounters().signals_sent;
  int caught_running = 0;
  for (int i = 0; i < 500; ++i) {
    ProcessResult result = RunCli({"get_threads"});
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    caught_running += CheckWaiters(result.standard_error);
    if (HasFailure()) {
      ADD_FAILURE() << "dump " << i << ":\n" << result.standard_error;
      break;
    }
  }
  ExpectNoInterruptions();
  // A waiter is between two waits for microseconds a second.
  EXPECT_LE(caught_running, 25);
  if (PerfEventsWork()) {
    EXPECT_EQ(GetThreadDumpCounters().signals_sent, signals_before);
  }
}

TEST_F(ThreadDumpHostTest, SpinningThreadIsSampledThroughPerfEvents) {
  if (!PerfEventsWork()) GTEST_SKIP() << "perf events are not available here";
  StartService();
  const int64_t signals_before = GetThreadDumpCounters().signals_sent;
  ProcessResult result = RunCli({"get_threads"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  for (const char* name : {"w-spinner", "w-masked-spin"}) {
    std::string block = ThreadBlock(result.standard_error, name);
    EXPECT_THAT(block, HasSubstr("(running; sampled through perf events, no signal)")) << block;
    EXPECT_THAT(block, HasSubstr("SpinInUserCode")) << block;
    EXPECT_THAT(block, Not(HasSubstr("(the stack ends here"))) << block;
  }
  EXPECT_EQ(GetThreadDumpCounters().signals_sent, signals_before);
}

TEST_F(ThreadDumpHostTest, WithoutPerfEventsTheFallbackSignalSamplesRunningThreads) {
  StartService(/*use_perf_events=*/false);
  const int64_t signals_before = GetThreadDumpCounters().signals_sent;
  ProcessResult result = RunCli({"get_threads"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  const std::string& dump = result.standard_error;
  std::string spinner = ThreadBlock(dump, "w-spinner");
  EXPECT_THAT(spinner, HasSubstr("(running; sampled with signal 40, perf events are turned off)"));
  EXPECT_THAT(spinner, HasSubstr("SpinInUserCode"));
  EXPECT_THAT(spinner, Not(HasSubstr("(the stack ends here")));
  EXPECT_THAT(ThreadBlock(dump, "w-masked-spin"),
              HasSubstr("stack not sampled: the thread was running, perf events are turned off, "
                        "and it blocks the sampling signal"));
  EXPECT_GE(GetThreadDumpCounters().signals_sent, signals_before + 1);
  EXPECT_THAT(dump, ContainsRegex("longest pause [0-9]+\\.[0-9] us\n$"));
  CheckWaiters(dump);
  ExpectNoInterruptions();
}

TEST_F(ThreadDumpHostTest, WithTheFallbackOffARunningThreadIsListedUnsampled) {
  StartService(/*use_perf_events=*/false, /*fallback=*/false);
  const int64_t signals_before = GetThreadDumpCounters().signals_sent;
  ProcessResult result = RunCli({"get_threads"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  std::string spinner = ThreadBlock(result.standard_error, "w-spinner");
  EXPECT_THAT(spinner, HasSubstr("running, cpu user"));
  EXPECT_THAT(spinner, HasSubstr("stack not sampled: the thread was running, perf events are "
                                 "turned off, and the sampling signal fallback is off"));
  EXPECT_THAT(spinner, Not(HasSubstr("#0 ")));
  EXPECT_EQ(GetThreadDumpCounters().signals_sent, signals_before);
}

// The threads of a dump not named `name`.
size_t OtherThreads(const std::string& dump, const std::string& name) {
  size_t count = 0;
  for (size_t at = dump.find("\nThread "); at != std::string::npos;
       at = dump.find("\nThread ", at + 1)) {
    size_t quote = dump.find('"', at);
    if (quote == std::string::npos || dump.compare(quote + 1, name.size() + 1, name + "\"") != 0) {
      ++count;
    }
  }
  return count;
}

// The distinct program counters of a dump's frame lines ("    #3  0x7f4a67cd44a3 ...").
size_t DistinctFrameAddresses(const std::string& dump) {
  std::set<std::string> addresses;
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    size_t hash = line.find_first_not_of(' ');
    if (hash == std::string::npos || line[hash] != '#') continue;
    size_t address = line.find("0x", hash);
    if (address == std::string::npos) continue;
    addresses.insert(line.substr(address, line.find(' ', address) - address));
  }
  return addresses.size();
}

__attribute__((noinline)) void WaitInPool(std::mutex& mu, std::condition_variable& cv,
                                          const bool& done) {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

TEST_F(ThreadDumpHostTest, AThousandPoolThreadsCostOneLookupPerDistinctFrame) {
  constexpr int kPool = 1000;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> pool;
  std::vector<std::atomic<pid_t>> tids(kPool);
  for (int i = 0; i < kPool; ++i) {
    pool.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "pool-worker");
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      WaitInPool(mu, cv, done);
    });
  }
  // Slow starts (the sanitizer build) must not count as missing stacks: wait
  // for one pass over the pool in which every worker is asleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool all_asleep = false; !all_asleep && std::chrono::steady_clock::now() < deadline;) {
    all_asleep = true;
    for (const std::atomic<pid_t>& tid : tids) {
      std::optional<ThreadStat> stat = tid != 0 ? ReadThreadStat(tid) : std::nullopt;
      all_asleep = all_asleep && stat && stat->state == 'S';
    }
    if (!all_asleep) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StartService();
  const ThreadDumpCounters before = GetThreadDumpCounters();
  ProcessResult first = RunCli({"get_threads"});
  const ThreadDumpCounters after_first = GetThreadDumpCounters();
  ProcessResult second = RunCli({"get_threads"});
  const ThreadDumpCounters after_second = GetThreadDumpCounters();
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  for (std::thread& thread : pool) thread.join();

  ASSERT_EQ(first.exit_code, 0) << first.standard_error;
  ASSERT_EQ(second.exit_code, 0) << second.standard_error;
  for (const ProcessResult* result : {&first, &second}) {
    // The pool is one entry: every worker's header, then the stack once.
    const std::string entry = ThreadBlock(result->standard_error, "pool-worker");
    EXPECT_THAT(entry, HasSubstr(absl::StrCat(kPool, " threads with the same stack:\n")));
    EXPECT_THAT(entry, HasSubstr("WaitInPool"));
    EXPECT_THAT(entry, HasSubstr("read without a signal"));
    for (const std::atomic<pid_t>& tid : tids) {
      EXPECT_THAT(entry, HasSubstr(absl::StrCat("\nThread ", tid.load(), " \"pool-worker\" ")));
    }
    // A line for each worker, and for each of the host's other threads
    // (gRPC's grow with the cores) its entry: some 11 lines.
    EXPECT_LT(
        LineCount(result->standard_error),
        static_cast<size_t>(kPool + 15 * OtherThreads(result->standard_error, "pool-worker")));
  }
  // The pool's frames are the same few program counters in every thread:
  // one lookup for each distinct one.
  EXPECT_EQ(after_second.session_builds, after_first.session_builds);
  EXPECT_LE(after_first.symbol_lookups - before.symbol_lookups,
            static_cast<int64_t>(DistinctFrameAddresses(first.standard_error) + 5));
  EXPECT_LE(after_second.symbol_lookups - after_first.symbol_lookups, 10);
}

// Recursion whose path spells `path`'s bits, one call site for each bit, so
// that no two threads that took different paths share a stack.
std::atomic<int> g_descents{0};
__attribute__((noinline)) void DescendRight(int depth, unsigned path, std::mutex& mu,
                                            std::condition_variable& cv, const bool& done);
__attribute__((noinline)) void DescendLeft(int depth, unsigned path, std::mutex& mu,
                                           std::condition_variable& cv, const bool& done) {
  if (depth == 0) {
    WaitInPool(mu, cv, done);
  } else if (path & 1) {
    DescendRight(depth - 1, path >> 1, mu, cv, done);
  } else {
    DescendLeft(depth - 1, path >> 1, mu, cv, done);
  }
  g_descents.fetch_add(1, std::memory_order_relaxed);
}
__attribute__((noinline)) void DescendRight(int depth, unsigned path, std::mutex& mu,
                                            std::condition_variable& cv, const bool& done) {
  if (depth == 0) {
    WaitInPool(mu, cv, done);
  } else if (path & 1) {
    DescendRight(depth - 1, path >> 1, mu, cv, done);
  } else {
    DescendLeft(depth - 1, path >> 1, mu, cv, done);
  }
  g_descents.fetch_add(2, std::memory_order_relaxed);
}

// The TIDs of a left-out line's list ("1201-1300, 1402, and 7 more"), and
// how many it counts without naming them.
std::set<pid_t> ListedTids(const std::string& list, size_t& unnamed) {
  std::set<pid_t> tids;
  unnamed = 0;
  for (absl::string_view item : absl::StrSplit(list, ", ")) {
    if (absl::ConsumePrefix(&item, "and ")) {
      EXPECT_TRUE(absl::ConsumeSuffix(&item, " more")) << item;
      EXPECT_TRUE(absl::SimpleAtoi(item, &unnamed)) << item;
      continue;
    }
    std::vector<absl::string_view> ends = absl::StrSplit(item, '-');
    pid_t first = 0, last = 0;
    EXPECT_TRUE(absl::SimpleAtoi(ends.front(), &first) && absl::SimpleAtoi(ends.back(), &last))
        << item;
    for (pid_t tid = first; tid <= last; ++tid) tids.insert(tid);
  }
  return tids;
}

// The resident size, or its peak since the last reset, in KiB.
long StatusKiB(const char* field) {
  std::optional<std::string> status = ReadProcFile("/proc/self/status");
  if (!status) return -1;
  size_t at = status->find(field);
  long kib = -1;
  if (at != std::string::npos) {
    absl::SimpleAtoi(
        absl::StripAsciiWhitespace(absl::StripSuffix(
            status->substr(at + strlen(field), status->find('\n', at) - at - strlen(field)), "kB")),
        &kib);
  }
  return kib;
}

// Hundreds of threads with stacks 150 frames deep, none alike: some 6 MB of
// dump in full, more than the client takes. The dump keeps within it, keeps
// the lock holder that others wait for and the running threads, and says
// exactly which threads it left out.
TEST_F(ThreadDumpHostTest, ADumpPastTheClientsLimitSaysWhatItLeftOut) {
  constexpr int kThreads = 300;
  constexpr int kDepth = 150;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> deep;
  std::vector<std::atomic<pid_t>> tids(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    deep.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "deep");
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      DescendLeft(kDepth, static_cast<unsigned>(i), mu, cv, done);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool all_asleep = false; !all_asleep && std::chrono::steady_clock::now() < deadline;) {
    all_asleep = true;
    for (const std::atomic<pid_t>& tid : tids) {
      std::optional<ThreadStat> stat = tid != 0 ? ReadThreadStat(tid) : std::nullopt;
      all_asleep = all_asleep && stat && stat->state == 'S';
    }
    if (!all_asleep) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StartService();
  // Once warm, what one answer takes beyond what the host held before it,
  // the heap's free pages given back first.
  ASSERT_EQ(RunCli({"get_threads"}, {.timeout = std::chrono::minutes(5)}).exit_code, 0);
  malloc_trim(0);
  const long resident_before = StatusKiB("VmRSS:");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  ProcessResult result = RunCli({"get_threads"}, {.timeout = std::chrono::minutes(5)});
  const long peak = StatusKiB("VmHWM:");
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  for (std::thread& thread : deep) thread.join();

  ASSERT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  const std::string& dump = result.standard_error;
  std::printf("dump of %zu bytes; the host's peak resident size rose %ld KiB while it answered\n",
              dump.size(), peak - resident_before);
  EXPECT_LT(dump.size(), size_t{4 * 1024 * 1024});
  EXPECT_GT(dump.size(), size_t{3 * 1024 * 1024}) << "the budget is filled";
  EXPECT_THAT(ThreadBlock(dump, "w-mutex-holder"), HasSubstr("holds mutex"));
  EXPECT_NE(ThreadBlock(dump, "w-spinner"), "");
  EXPECT_NE(ThreadBlock(dump, "w-masked-spin"), "");
  EXPECT_THAT(dump, ContainsRegex("\nSampled [0-9]+ of [0-9]+ threads in [0-9.]+ ms; longest "
                                  "pause [0-9.]+ us\n$"));

  // Each thread is shown or named as left out, never both, and the counts add up.
  const std::string kLeftOut = "\nLeft out to keep this dump within ";
  const size_t line_at = dump.find(kLeftOut);
  ASSERT_NE(line_at, std::string::npos);
  const std::string line = dump.substr(line_at + 1, dump.find('\n', line_at + 1) - line_at - 1);
  const size_t list_at = line.find(" threads (TIDs ");
  ASSERT_NE(list_at, std::string::npos) << line;
  const size_t list_end = line.find(')', list_at);
  size_t left_out = 0;
  ASSERT_TRUE(absl::SimpleAtoi(
      line.substr(line.rfind(' ', list_at - 1) + 1, list_at - line.rfind(' ', list_at - 1) - 1),
      &left_out))
      << line;
  size_t unnamed = 0;
  const std::set<pid_t> named =
      ListedTids(line.substr(list_at + 15, list_end - list_at - 15), unnamed);
  EXPECT_EQ(named.size() + unnamed, left_out) << line;
  int64_t frames = 0;
  ASSERT_TRUE(absl::StartsWith(line.substr(list_end), ") and ")) << line;
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripSuffix(line.substr(list_end + 6), " frames"), &frames))
      << line;

  std::set<pid_t> shown;
  for (size_t at = dump.find("\nThread "); at != std::string::npos;
       at = dump.find("\nThread ", at + 1)) {
    pid_t tid = 0;
    if (absl::SimpleAtoi(dump.substr(at + 8, dump.find(' ', at + 8) - at - 8), &tid)) {
      shown.insert(tid);
    }
  }
  size_t total = 0;
  ASSERT_TRUE(absl::SimpleAtoi(
      dump.substr(dump.find(": ") + 2, dump.find(" (") - dump.find(": ") - 2), &total));
  EXPECT_EQ(shown.size() + left_out, total);
  size_t deep_left_out = 0;
  for (const std::atomic<pid_t>& tid : tids) {
    EXPECT_FALSE(shown.count(tid) > 0 && named.count(tid) > 0) << tid;
    if (unnamed == 0) {
      EXPECT_TRUE(shown.count(tid) > 0 || named.count(tid) > 0) << tid;
    }
    deep_left_out += named.count(tid);
  }
  EXPECT_GT(deep_left_out, 0u);
  EXPECT_GE(frames, static_cast<int64_t>(deep_left_out) * kDepth) << line;
}

__attribute__((noinline)) void ShortLivedThread() {
  timespec pause{0, 100'000};
  nanosleep(&pause, nullptr);
}

TEST_F(ThreadDumpHostTest, ThreadsStartingAndEndingDuringDumps) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      std::vector<std::thread> batch;
      for (int i = 0; i < 8; ++i) batch.emplace_back(ShortLivedThread);
      for (std::thread& thread : batch) thread.join();
    }
  });
  StartService();
  for (int i = 0; i < 30; ++i) {
    ProcessResult result = RunCli({"get_threads"});
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_THAT(result.standard_error, HasSubstr("\nSampled "));
    EXPECT_THAT(result.standard_error, Not(HasSubstr("stack not read: cannot")));
  }
  stop = true;
  churn.join();
  ExpectNoInterruptions();
}

__attribute__((noinline)) int SpawnWaitingOnFifo(const char* fifo, pid_t* child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child blocks in this open until a writer comes; its parent waits in
  // clone for it all that time.
  posix_spawn_file_actions_addopen(&actions, 0, fifo, O_RDONLY, 0);
  char* argv[] = {const_cast<char*>("true"), nullptr};
  int result = posix_spawn(child, "/bin/true", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  asm volatile("" ::: "memory");
  return result;
}

// A thread whose innermost frame has no unwind information: glibc's clone,
// just after its system call, in a parent waiting for its child to exec.
TEST_F(ThreadDumpHostTest, ThreadWaitingForItsChildInCloneIsUnwound) {
  std::string fifo = absl::StrCat(::testing::TempDir(), "/spawn-fifo-", getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> spawner_tid{0};
  pid_t child = 0;
  int spawned = -1;
  std::thread spawner([&] {
    pthread_setname_np(pthread_self(), "w-spawner");
    spawner_tid = static_cast<pid_t>(syscall(SYS_gettid));
    spawned = SpawnWaitingOnFifo(fifo.c_str(), &child);
  });
  while (spawner_tid == 0) std::this_thread::yield();
  // Waiting for a vfork child shows as state D.
  for (int i = 0; i < 500; ++i) {
    std::optional<std::string> stat =
        ReadProcFile(absl::StrCat("/proc/self/task/", spawner_tid.load(), "/stat").c_str());
    if (stat && stat->find(") D ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  StartService();
  ProcessResult result = RunCli({"get_threads"});
  int writer = open(fifo.c_str(), O_WRONLY);
  spawner.join();
  if (writer >= 0) close(writer);
  int status = 0;
  if (spawned == 0) waitpid(child, &status, 0);
  unlink(fifo.c_str());

  ASSERT_EQ(spawned, 0);
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  std::string block = ThreadBlock(result.standard_error, "w-spawner");
  EXPECT_THAT(block, ContainsRegex("\\(blocked in (clone|clone3|vfork); read without a signal"))
      << block;
  EXPECT_THAT(block, Not(HasSubstr("(the stack ends here"))) << block;
  if (QVRPC_HOST_DEBUG_INFO) {
    EXPECT_THAT(block, HasSubstr("SpawnWaitingOnFifo")) << block;
  }
}

// A daemon that dropped root is not dumpable: the dump says why stacks are
// missing, and once the host allows it again they are there. Perf events
// still sample running threads as that user.
TEST(NotDumpableHostTest, DumpSaysWhyAndTheHostCanAllowIt) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      _exit(2);
    }
    prctl(PR_SET_DUMPABLE, 0);
    std::atomic<bool> stop{false};
    std::thread waiter([] {
      pthread_setname_np(pthread_self(), "nd-waiter");
      pause();
    });
    std::thread spinner([&stop] {
      pthread_setname_np(pthread_self(), "nd-spinner");
      volatile uint64_t counter = 0;
      while (!stop) counter = counter + 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string dumps = CaptureThreadDump({});
    prctl(PR_SET_DUMPABLE, 1);
    dumps += "\n=== dumpable again ===\n" + CaptureThreadDump({});
    stop = true;
    spinner.join();
    (void)!write(out[1], dumps.data(), dumps.size());
    _exit(0);  // The waiter stays in pause(); exit ends it.
  }
  close(out[1]);
  std::string dumps;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) dumps.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << dumps;
  size_t split = dumps.find("=== dumpable again ===");
  ASSERT_NE(split, std::string::npos) << dumps;
  std::string before = dumps.substr(0, split);
  std::string after = dumps.substr(split);

  EXPECT_THAT(ThreadBlock(before, "nd-waiter"),
              ContainsRegex("stack not read: this process is not dumpable, so "
                            "/proc/self/task/[0-9]+/syscall is closed to it \\(the host may allow "
                            "it with prctl\\(PR_SET_DUMPABLE, 1\\)\\)"))
      << before;
  EXPECT_THAT(ThreadBlock(after, "nd-waiter"),
              HasSubstr("(blocked in pause; read without a signal"))
      << after;
  if (PerfEventsWork()) {
    EXPECT_THAT(ThreadBlock(before, "nd-spinner"),
                HasSubstr("(running; sampled through perf events, no signal)"))
        << before;
  }
}

}  // namespace
}  // namespace qvrpc::testing
