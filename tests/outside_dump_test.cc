// qvrpc_outside_dump against a real host whose allocator is stuck (its
// operator new mutex, or glibc's one arena, held by a thread that does not
// let go): the dump names the holder and the thread waiting for the lock,
// with its stack down into the wait, and leaves the host as it was, no
// thread of it stopped or woken; a host stopped with SIGSTOP, read where
// each thread stopped. Then what it says to bad arguments and to a caller
// without ptrace access.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "cli_support.h"
#include "command_host.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string TaskFile(pid_t pid, pid_t tid, const char* name) {
  return ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name);
}

// The thread of `pid` whose name is `name`; 0 if none.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    if (TaskFile(pid, tid, "comm") == name + "\n") return tid;
  }
  return 0;
}

// The state letter of each thread of `pid`, from its `stat`.
std::map<pid_t, char> ThreadStates(pid_t pid) {
  std::map<pid_t, char> states;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    const std::string stat = TaskFile(pid, tid, "stat");
    const size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size()) {
      states[tid] = stat[name_end + 2];
    }
  }
  return states;
}

// Waits up to 5 s for thread `tid` to block in system call `number`.
bool BlocksIn(pid_t pid, pid_t tid, int number) {
  const std::string prefix = std::to_string(number) + " ";
  for (int i = 0; i < 500; ++i) {
    if (TaskFile(pid, tid, "syscall").rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The dump's entry of thread `tid`: its header to the end of its paragraph
// (which holds the stack it shares with the threads listed before it).
std::string EntryOf(const std::string& dump, pid_t tid) {
  const size_t start = dump.find("\nThread " + std::to_string(tid) + " \"");
  if (start == std::string::npos) return "";
  const size_t end = dump.find("\n\n", start + 1);
  return dump.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

ProcessResult RunOutsideDump(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"qvrpc_outside_dump"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessResult result = RunProcess(QVRPC_OUTSIDE_DUMP_PATH, argv);
  EXPECT_FALSE(result.timed_out);
  return result;
}

class OutsideDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: ptrace access to the host, and setpriv";
  }
};

struct StuckCase {
  const char* name;
  const char* command;
  std::vector<std::string> environment;
  const char* holder;
  // In the holder's stack, and in the stack of the thread waiting for the lock.
  std::vector<std::string> holder_frames;
  std::vector<std::string> waiter_frames;
  const char* skipped;
};

const StuckCase kStuckCases[] = {
    {"operator new's mutex held",
     "stick new",
     {},
     "new-lock-holder",
     {" read at ", "main::{lambda()#1}"},
     {" __GI___lll_lock_wait at ", " __pthread_mutex_lock at ", " operator new(unsigned long)",
      " qvrpc::AllocatorGate::Run()"},
     nullptr},
    {"glibc's one arena held inside malloc_stats",
     "stick arena",
     {"MALLOC_ARENA_MAX=1"},
     "malloc-stats",
     {" __write_nocancel at ", " malloc_stats at ", "main::{lambda()#2}"},
     {" __lll_lock_wait_private at ", " __libc_malloc at ", " qvrpc::AllocatorGate::Run()"},
     kAddressSanitizer ? "AddressSanitizer replaces glibc's malloc, arenas and malloc_stats"
                       : nullptr},
};

TEST_F(OutsideDumpTest, DumpsAHostWhoseAllocatorIsStuckWithoutStoppingIt) {
  for (const StuckCase& c : kStuckCases) {
    SCOPED_TRACE(c.name);
    if (c.skipped != nullptr) {
      std::printf("%s: skipped, %s\n", c.name, c.skipped);
      continue;
    }
    CommandHost host({QVRPC_STUCK_ALLOCATOR_HOST_PATH}, c.environment);
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(RunCli({"get_logging_config"}).exit_code, 0);
    ASSERT_EQ(host.Ask(c.command), "stuck");
    // The service's allocator probe then waits for the lock for good.
    ProcessResult refused = RunCli({"get_threads"});
    ASSERT_THAT(refused.standard_error, HasSubstr("code = Unavailable"));
    const pid_t pid = host.pid();
    const pid_t holder = ThreadNamed(pid, c.holder);
    const pid_t waiter = ThreadNamed(pid, "qvrpc-alloc");
    ASSERT_NE(holder, 0);
    ASSERT_NE(waiter, 0);
    ASSERT_TRUE(BlocksIn(pid, waiter, 202)) << TaskFile(pid, waiter, "syscall");
    const std::string holder_run = TaskFile(pid, holder, "schedstat");
    const std::string waiter_run = TaskFile(pid, waiter, "schedstat");

    ProcessResult dump = RunOutsideDump({std::to_string(pid)});
    EXPECT_EQ(dump.exit_code, 0) << dump.standard_error;
    EXPECT_EQ(dump.standard_error, "");
    const std::string& text = dump.standard_output;
    EXPECT_THAT(text, StartsWith("Thread dump of process " + std::to_string(pid) +
                                 " made from outside the process (by qvrpc_outside_dump): read "
                                 "through /proc and process_vm_readv, with no signal sent and no "
                                 "thread stopped; threads on a CPU are listed without their "
                                 "stack\nThreads of process " +
                                 std::to_string(pid) + ": "));
    EXPECT_THAT(text, ContainsRegex("\nRead the stacks of [0-9]+ of [0-9]+ threads in [0-9.]+ "
                                    "ms\n$"));
    const std::string holder_entry = EntryOf(text, holder);
    const std::string waiter_entry = EntryOf(text, waiter);
    EXPECT_THAT(holder_entry,
                StartsWith("Thread " + std::to_string(holder) + " \"" + c.holder + "\" sleeping"));
    for (const std::string& frame : c.holder_frames) EXPECT_THAT(holder_entry, HasSubstr(frame));
    EXPECT_THAT(waiter_entry, HasSubstr("(blocked in futex; read without a signal)"));
    for (const std::string& frame : c.waiter_frames) EXPECT_THAT(waiter_entry, HasSubstr(frame));
    if (std::string(c.command) == "stick new") {
      EXPECT_THAT(waiter_entry, ContainsRegex("waits for mutex 0x[0-9a-f]+ held by thread " +
                                              std::to_string(holder) + " \"new-lock-holder\""));
      EXPECT_THAT(holder_entry, ContainsRegex("holds mutex 0x[0-9a-f]+ wanted by [0-9]+ threads?"));
    }
    EXPECT_THAT(text, Not(HasSubstr("stack not read")));
    std::printf("%s: dumped from outside in %lld ms\n%s", c.name,
                static_cast<long long>(dump.elapsed.count()),
                (holder_entry + "\n" + waiter_entry).c_str());

    // Neither stuck thread ran while it was read (a signal or a ptrace stop
    // would have woken it), none was left stopped, and no tracer is attached.
    EXPECT_EQ(TaskFile(pid, holder, "schedstat"), holder_run);
    EXPECT_EQ(TaskFile(pid, waiter, "schedstat"), waiter_run);
    for (const auto& [tid, state] : ThreadStates(pid)) {
      EXPECT_TRUE(state != 't' && state != 'T') << "thread " << tid << " is stopped";
    }
    EXPECT_THAT(ReadText("/proc/" + std::to_string(pid) + "/status"),
                HasSubstr("\nTracerPid:\t0\n"));
    EXPECT_TRUE(host.alive());
    ASSERT_EQ(host.Ask("release"), "released");
    EXPECT_EQ(RunCli({"get_threads"}).exit_code, 0);
  }
}

// A process stopped with SIGSTOP cannot answer at all; from outside each of
// its threads is read where it stopped, and it stays stopped.
TEST_F(OutsideDumpTest, DumpsAStoppedHostAndLeavesItStopped) {
  CommandHost host({QVRPC_STUCK_ALLOCATOR_HOST_PATH});
  ASSERT_TRUE(host.ready());
  const pid_t pid = host.pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::map<pid_t, char> states;
  for (int i = 0; i < 500; ++i) {
    states = ThreadStates(pid);
    if (std::all_of(states.begin(), states.end(), [](const auto& s) { return s.second == 'T'; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ProcessResult dump = RunOutsideDump({std::to_string(pid)});
  EXPECT_EQ(dump.exit_code, 0) << dump.standard_error;
  const std::string threads = std::to_string(states.size());
  EXPECT_THAT(dump.standard_output, HasSubstr("\nThreads of process " + std::to_string(pid) + ": " +
                                              threads + "\nBy state: " + threads + " stopped\n"));
  EXPECT_THAT(dump.standard_output,
              HasSubstr("\nRead the stacks of " + threads + " of " + threads + " threads in "));
  const std::string main_entry = EntryOf(dump.standard_output, pid);
  EXPECT_THAT(main_entry, HasSubstr("(blocked in read; read without a signal)"));
  EXPECT_THAT(main_entry, ContainsRegex("#[0-9]+ +0x[0-9a-f]+ main( at |\n)"));
  EXPECT_EQ(ThreadStates(pid), states);

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(host.alive());
}

TEST_F(OutsideDumpTest, BadArgumentsAndRefusedAccessAreOneLineAndExitOne) {
  constexpr char kUsage[] =
      "qvrpc_outside_dump: usage: qvrpc_outside_dump PID (the process to dump, a positive "
      "number)\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string standard_error;
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"12x"}, kUsage},
      {{"0"}, kUsage},
      {{"-5"}, kUsage},
      {{"1", "2"}, kUsage},
      {{"2147483647"}, "qvrpc_outside_dump: there is no process 2147483647\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    ProcessResult result = RunOutsideDump(c.arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, c.standard_error);
  }

  // A process of root's, read by uid 65534.
  AsOtherUser other_user;
  ProcessResult refused = other_user.Run(QVRPC_OUTSIDE_DUMP_PATH, {std::to_string(getpid())});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.standard_output, "");
  EXPECT_EQ(refused.standard_error,
            "qvrpc_outside_dump: cannot read process " + std::to_string(getpid()) +
                " from outside: the kernel refuses this tool ptrace access to it (run it as root, "
                "or as the process's user where kernel.yama.ptrace_scope is 0, or from a process "
                "the host names with prctl(PR_SET_PTRACER))\n");
}

}  // namespace
}  // namespace qvrpc::testing
