// The service of a host whose allocator is stuck, its lock held by a thread
// that does not let go: a host's own operator new mutex, and glibc's one
// arena (MALLOC_ARENA_MAX=1) held by a thread inside malloc_stats. The real
// client as root and as uid 65534; and what the accept and refusal threads
// allocate per connection when nothing is stuck.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "as_other_user.h"
#include "cli_support.h"
#include "command_host.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kRefused[] =
    "TS error running command: rpc error: code = PermissionDenied desc = caller uid 65534 is "
    "not allowed: the service admits uid 0\n";

// What the service may add to a call, over the client's own start and a
// refusal's exchange when nothing is stuck (which under the sanitizers
// alone take half a second).
constexpr std::chrono::seconds kAnswerWithin{1};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// stuck_allocator_host, driven over its standard input.
class StuckAllocatorHost : public CommandHost {
 public:
  explicit StuckAllocatorHost(std::vector<std::string> environment)
      : CommandHost({QVRPC_STUCK_ALLOCATOR_HOST_PATH}, std::move(environment)) {}
};

class StuckAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs the client as uid 65534 through setpriv";
  }

  ProcessResult RunCliAsNobody(const std::string& subcommand) {
    return other_user_.Run(QVRPC_CLI_PATH, {subcommand});
  }

  AsOtherUser other_user_;
};

struct StuckCase {
  const char* name;
  const char* command;
  std::vector<std::string> environment;
  // Why the case cannot run in this build, if it cannot.
  const char* skipped;
};

const StuckCase kStuckCases[] = {
    {"operator new's mutex held", "stick new", {}, nullptr},
    {"glibc's one arena held inside malloc_stats",
     "stick arena",
     {"MALLOC_ARENA_MAX=1"},
     kAddressSanitizer ? "AddressSanitizer replaces glibc's malloc, arenas and malloc_stats"
                       : nullptr},
};

TEST_F(StuckAllocatorTest, RefusedAndAdmittedCallersAreAnsweredAndRootIsServedOnceReleased) {
  for (const StuckCase& c : kStuckCases) {
    SCOPED_TRACE(c.name);
    if (c.skipped != nullptr) {
      std::printf("%s: skipped, %s\n", c.name, c.skipped);
      continue;
    }
    StuckAllocatorHost host(c.environment);
    ASSERT_TRUE(host.ready());
    // Warm: the first call of each kind sets up what is made once.
    ASSERT_EQ(RunCli({"get_logging_config"}).exit_code, 0);
    ASSERT_EQ(Masked(RunCliAsNobody("get_logging_config").standard_error), kRefused);
    ProcessResult unstuck = RunCliAsNobody("get_threads");
    ASSERT_EQ(Masked(unstuck.standard_error), kRefused);
    const auto limit = unstuck.elapsed + kAnswerWithin;
    ASSERT_EQ(host.Ask(c.command), "stuck");

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ProcessResult refused = RunCliAsNobody("get_threads");
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_EQ(Masked(refused.standard_error), kRefused);
      EXPECT_LT(refused.elapsed, limit);

      ProcessResult root = RunCli({"get_threads"});
      EXPECT_EQ(root.exit_code, 1);
      EXPECT_EQ(root.standard_output, "");
      EXPECT_THAT(
          Masked(root.standard_error),
          StartsWith("TS error running command: rpc error: code = Unavailable desc = the host "
                     "process's memory allocator has not answered for "));
      EXPECT_THAT(root.standard_error,
                  HasSubstr(" s (a thread holds its lock): the diagnostics service cannot answer "
                            "from inside the process; run `eu-stack -s -i -p " +
                            std::to_string(host.pid()) + "`\n"));
      EXPECT_LT(root.elapsed, limit);
      std::printf(
          "%s, round %d: refused caller answered in %lld ms, root in %lld ms (a refusal with "
          "nothing stuck: %lld ms): %s",
          c.name, round, static_cast<long long>(refused.elapsed.count()),
          static_cast<long long>(root.elapsed.count()),
          static_cast<long long>(unstuck.elapsed.count()), root.standard_error.c_str());
    }
    EXPECT_TRUE(host.alive());

    ASSERT_EQ(host.Ask("release"), "released");
    ProcessResult dump = RunCli({"get_threads"});
    EXPECT_EQ(dump.exit_code, 0) << dump.standard_error;
    EXPECT_THAT(dump.standard_error, HasSubstr(" Thread dump:\nThreads of process "));
    EXPECT_EQ(Masked(RunCliAsNobody("get_logging_config").standard_error), kRefused);
    EXPECT_TRUE(host.alive());
  }
}

// Nothing at all per connection, counted by a host whose malloc family
// counts the calls of each of the service's threads.
TEST_F(StuckAllocatorTest, TheAcceptAndRefusalThreadsAllocateNothingPerConnection) {
  StuckAllocatorHost host({});
  ASSERT_TRUE(host.ready());
  if (host.Ask("counts") == "not counted") {
    GTEST_SKIP() << "AddressSanitizer owns malloc: the host cannot count its calls";
  }
  ASSERT_EQ(RunCli({"get_logging_config"}).exit_code, 0);
  ASSERT_EQ(Masked(RunCliAsNobody("get_logging_config").standard_error), kRefused);
  const std::string before = host.Ask("counts");
  constexpr int kConnections = 6;
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(RunCli({"get_logging_config"}).exit_code, 0);
    EXPECT_EQ(Masked(RunCliAsNobody("get_logging_config").standard_error), kRefused);
  }
  const std::string after = host.Ask("counts");
  std::printf("allocations before %d admitted and %d refused connections: %s; after: %s\n",
              kConnections, kConnections, before.c_str(), after.c_str());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qvrpc::testing
