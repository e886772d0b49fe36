// The cycles host (stuck_cycles_host.cc) dumped through the real service and
// client, several times: each wait line holds against what the host printed,
// each cycle that exists (through PI mutexes, statics' initialisers and
// std::call_once) is one Deadlock line, and nothing is named from bytes that
// only look like a lock.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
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

// Dumps taken of the one host: a wait that is read differently from dump to
// dump shows up across them.
constexpr int kDumps = 5;

constexpr char kParkedUnnamed[] =
    "waits for ever: the kernel refused its PI mutex (EDEADLK, or ESRCH for a holder that "
    "ended), and glibc does not return from such a lock";

std::string Hex(int64_t value) { return absl::StrFormat("0x%x", value); }

class StuckCyclesHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new StuckHostProcess;
    ASSERT_TRUE(host_->Start(QVRPC_STUCK_CYCLES_HOST_PATH));
    dumps_ = new std::vector<std::string>;
    for (int i = 0; i < kDumps; ++i) {
      ProcessResult result = RunCli({"get_threads"});
      ASSERT_EQ(result.exit_code, 0) << result.standard_error;
      dumps_->push_back(result.standard_error);
    }
  }

  static void TearDownTestSuite() {
    delete host_;
    delete dumps_;
  }

  static std::string Thread(const std::string& role) {
    return absl::StrCat("thread ", host_->Fact(role), " \"", role, "\"");
  }

  static StuckHostProcess* host_;
  static std::vector<std::string>* dumps_;
};

StuckHostProcess* StuckCyclesHostTest::host_ = nullptr;
std::vector<std::string>* StuckCyclesHostTest::dumps_ = nullptr;

// Where the refused mutex is in the parked thread's frames, it is named and
// the cycle reported; where it is only in a register, which a dump without
// a signal cannot read, the line says what is sure and no cycle is made up.
TEST_F(StuckCyclesHostTest, APiMutexRefusedWithEdeadlkIsNamedWithItsCycleOrNotAtAll) {
  const std::string refused = Hex(host_->Fact("pi-refused"));
  const std::string waited = Hex(host_->Fact("pi-waited"));
  const std::string named = absl::StrCat("waits for ever: the kernel refused PI mutex ", refused,
                                         " with EDEADLK (a deadlock with ", Thread("pi-a"), ")");
  const std::string cycle =
      absl::StrCat("\nDeadlock: ", Thread("pi-a"), " waits for PI mutex ", waited, " held by ",
                   Thread("pi-b"), ", which waits for ever for PI mutex ", refused,
                   " (the kernel refused it with EDEADLK) held by ", Thread("pi-a"), "\n");
  for (const std::string& dump : *dumps_) {
    const std::string parked = DumpEntryOf(dump, host_->Fact("pi-b"));
    if (absl::StrContains(parked, named)) {
      EXPECT_THAT(dump, HasSubstr(cycle));
    } else {
      EXPECT_THAT(parked, HasSubstr(kParkedUnnamed)) << parked;
      EXPECT_THAT(dump, Not(HasSubstr(absl::StrCat("Deadlock: ", Thread("pi-a")))));
    }
    EXPECT_THAT(
        DumpEntryOf(dump, host_->Fact("pi-a")),
        HasSubstr(absl::StrCat("waits for PI mutex ", waited, " held by ", Thread("pi-b"))));
  }
}

TEST_F(StuckCyclesHostTest, NothingIsNamedFromLockLikeBytesOnAWaitersStack) {
  for (const std::string& dump : *dumps_) {
    for (const char* role : {"pi-b", "pi-self"}) {
      const std::string entry = DumpEntryOf(dump, host_->Fact(role));
      EXPECT_THAT(entry, Not(HasSubstr("free when read"))) << entry;
      EXPECT_THAT(entry, Not(HasSubstr("waits for mutex"))) << entry;
      EXPECT_THAT(entry, Not(HasSubstr("waits on futex"))) << entry;
    }
  }
}

TEST_F(StuckCyclesHostTest, APiMutexLockedTwiceByItsHolderClaimsNoOtherThread) {
  for (const std::string& dump : *dumps_) {
    const std::string entry = DumpEntryOf(dump, host_->Fact("pi-self"));
    EXPECT_THAT(entry, HasSubstr(kParkedUnnamed)) << entry;
    EXPECT_THAT(dump, Not(HasSubstr(absl::StrCat("Deadlock: ", Thread("pi-self")))));
  }
}

TEST_F(StuckCyclesHostTest, InitialisationsNameTheirInitialiserAndEachCycleIsOneDeadlock) {
  // Each static by its guard's symbol. Under AddressSanitizer, which
  // instruments the host's globals, the dump has named it by the function
  // that owns it instead (patterns, for ContainsRegex).
  auto static_of = [](const std::string& function, const std::string& name) {
    const std::string owner =
        absl::StrCat("qvrpc::\\(anonymous namespace\\)::", function, "\\(\\)");
#if defined(__SANITIZE_ADDRESS__)
    return absl::StrCat("(static ", owner, "::", name, " \\(guard 0x|a static of ", owner, ")");
#else
    return absl::StrCat("static ", owner, "::", name, " \\(guard 0x");
#endif
  };
  const std::string static_a = static_of("StaticA", "a");
  const std::string static_b = static_of("StaticB", "b");
  const std::string static_c = static_of("StaticC", "c");
#if defined(__SANITIZE_ADDRESS__)
  const std::string var_a, var_b, var_c;
#else
  const std::string var_a = "::a", var_b = "::b", var_c = "::c";
#endif
  const std::string once_mutex = Hex(host_->Fact("once-mutex"));
  const std::string static_mutex = Hex(host_->Fact("static-mutex"));
  const std::string sleeping_once = Hex(host_->Fact("sleeping-once"));
  for (const std::string& dump : *dumps_) {
    struct Expected {
      const char* role;
      std::string line;
    };
    const Expected waits[] = {
        {"static-a", absl::StrCat("waits for the initialisation of ", static_b)},
        {"static-b", absl::StrCat("waits for the initialisation of ", static_a)},
        {"static-c-user", absl::StrCat("waits for the initialisation of ", static_c)},
        {"once-user", "waits for the initialisation of std::call_once flag 0x"},
    };
    const char* initialiser[] = {"static-b", "static-a", "static-c", "once-runner"};
    for (size_t i = 0; i < std::size(waits); ++i) {
      const std::string entry = DumpEntryOf(dump, host_->Fact(waits[i].role));
      EXPECT_THAT(entry, ContainsRegex(waits[i].line)) << entry;
      EXPECT_THAT(entry, HasSubstr(absl::StrCat(", run by ", Thread(initialiser[i])))) << entry;
    }
    for (int64_t waiter : host_->Facts("once-waiter")) {
      EXPECT_THAT(DumpEntryOf(dump, waiter),
                  HasSubstr(absl::StrCat("waits for the initialisation of pthread_once ",
                                         sleeping_once, ", run by ", Thread("once-sleeper"))));
    }
    // Each cycle once, from its lowest thread, through every edge.
    EXPECT_THAT(dump, ContainsRegex(absl::StrCat(
                          "\nDeadlock: ", Thread("static-a"),
                          " waits for the initialisation of [^\n]*StaticB\\(\\)", var_b,
                          "[^\n]* \\(guard 0x[0-9a-f]+\\), run by ", Thread("static-b"),
                          ", which waits for the initialisation of [^\n]*StaticA\\(\\)", var_a,
                          "[^\n]* \\(guard 0x[0-9a-f]+\\), run by ", Thread("static-a"), "\n")));
    EXPECT_THAT(dump,
                ContainsRegex(absl::StrCat("\nDeadlock: ", Thread("static-c"), " waits for mutex ",
                                           static_mutex, " held by ", Thread("static-c-user"),
                                           ", which waits for the initialisation of "
                                           "[^\n]*StaticC\\(\\)",
                                           var_c, "[^\n]* \\(guard 0x[0-9a-f]+\\), run by ",
                                           Thread("static-c"), "\n")));
    EXPECT_THAT(dump, ContainsRegex(absl::StrCat(
                          "\nDeadlock: ", Thread("once-runner"), " waits for mutex ", once_mutex,
                          " held by ", Thread("once-user"),
                          ", which waits for the initialisation of std::call_once flag "
                          "0x[0-9a-f]+, run by ",
                          Thread("once-runner"), "\n")));
    EXPECT_THAT(dump, Not(HasSubstr(absl::StrCat("Deadlock: ", Thread("once-sleeper")))));
  }
}

// Generation after generation, one more once is run by a thread of its own
// while others wait for it, the earlier ones still running theirs. A dump
// taken meanwhile names, for each once, only the thread that runs it.
TEST(OnceRunnerStressTest, AOnceIsNeverSaidToBeRunByAThreadThatDoesNotRunIt) {
  constexpr int kGenerations = 8;
  constexpr int kWaiters = 2;
  constexpr int kDumpsPerGeneration = 5;
  static pthread_once_t onces[kGenerations];
  static std::atomic<bool> release{false};
  static std::atomic<pid_t> runner{0};
  for (pthread_once_t& once : onces) once = PTHREAD_ONCE_INIT;
  release = false;
  std::vector<std::thread> threads;
  std::map<std::string, pid_t> runner_of;
  int runners_named = 0;
  const std::regex named(
      "waits for the initialisation of pthread_once (0x[0-9a-f]+), run by thread ([0-9]+) ");
  for (int g = 0; g < kGenerations; ++g) {
    runner = 0;
    threads.emplace_back([g] {
      pthread_once(&onces[g], [] {
        runner = static_cast<pid_t>(syscall(SYS_gettid));
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    });
    while (runner == 0) std::this_thread::yield();
    runner_of[Hex(reinterpret_cast<uintptr_t>(&onces[g]))] = runner;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([g] { pthread_once(&onces[g], [] {}); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int d = 0; d < kDumpsPerGeneration; ++d) {
      const std::string dump = CaptureThreadDump({});
      for (std::sregex_iterator it(dump.begin(), dump.end(), named), end; it != end; ++it) {
        ++runners_named;
        auto expected = runner_of.find((*it)[1]);
        ASSERT_NE(expected, runner_of.end()) << (*it)[0];
        EXPECT_EQ(std::stoi((*it)[2]), expected->second) << (*it)[0];
      }
    }
  }
  release = true;
  for (std::thread& thread : threads) thread.join();
  // Otherwise nothing was tested.
  EXPECT_GT(runners_named, kGenerations);
}

}  // namespace
}  // namespace qvrpc::testing
