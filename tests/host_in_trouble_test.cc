// The service of a host in the conditions an operator takes a dump for: at
// its open-file limit, near its memory limit. Real host, real cgroup, the
// real client as root.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "command_host.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Starts a helper host process, takes away its free descriptors or its memory, then runs the
// client against it and checks what the client prints on standard error. The descriptor test
// steers the host with lines sent through Ask, while the memory test puts it in a cgroup and sets
// the limit from outside. Both wait for the host to be ready before squeezing it, and read the
// dump's closing counts through SampledCounts. Both end with a question to the host and a clean
// exit, so a service that answers but harms its host still fails.
constexpr int kWorkers = 40;

// trouble_test_host, driven over its standard input.
class TroubleHost : public CommandHost {
 public:
  explicit TroubleHost(std::vector<std::string> arguments)
      : CommandHost(WithPath(std::move(arguments))) {}

 private:
  // Static because it builds the base class's constructor argument, before this object's own part
  // exists. The program goes in front of the options.
  static std::vector<std::string> WithPath(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QVRPC_TROUBLE_HOST_PATH);
    return arguments;
  }
};

// The number (digits and thousands' commas) right after `marker`, the first
// one at or after `from`.
std::optional<long> NumberAfter(const std::string& text, const std::string& marker,
                                size_t from = 0) {
  // Just this one occurrence is tried: if no digit follows it, the result is nullopt even when a
  // later marker has a number.
  size_t at = text.find(marker, from);
  if (at == std::string::npos) return std::nullopt;
  std::string digits;
  // Commas are dropped wherever they stand, so "1,024 of" yields 1024 and stops at the space.
  for (at += marker.size(); at < text.size() && (isdigit(text[at]) || text[at] == ','); ++at) {
    if (text[at] != ',') digits += text[at];
  }
  // std::stol throws on an empty string, so a marker without digits has to leave here.
  if (digits.empty()) return std::nullopt;
  return std::stol(digits);
}

// The two counts of the dump's last line, "Sampled N of M threads".
std::optional<std::pair<long, long>> SampledCounts(const std::string& output) {
  // Searching from the end skips the same words earlier in the text, and the newline ties the
  // match to the start of a line. Both numbers are then looked up from there: "Sampled 41 of 43
  // threads" gives 41 and 43.
  size_t at = output.rfind("\nSampled ");
  if (at == std::string::npos) return std::nullopt;
  std::optional<long> sampled = NumberAfter(output, "\nSampled ", at);
  std::optional<long> others = NumberAfter(output, " of ", at);
  if (!sampled || !others) return std::nullopt;
  return std::make_pair(*sampled, *others);
}

// Every dump the service gives is whole and true about what it read: the
// threads that were there, each sampled, and the last line's counts.
void ExpectAWholeDump(const std::string& output) {
  EXPECT_THAT(output, HasSubstr(" Thread dump:\nThreads of process "));
  std::optional<std::pair<long, long>> counts = SampledCounts(output);
  // A failed ASSERT returns from this helper, not from the calling test; here it guards the
  // dereference below.
  ASSERT_TRUE(counts) << output;
  // `others` is the total after "of" and includes the sampled threads. With 43 in total and one
  // that ended, sampled must be 42.
  const auto [sampled, others] = *counts;
  EXPECT_GE(others, kWorkers) << output;
  // A thread of gRPC's may end while the dump reads it; it says so.
  long ended = 0;
  for (size_t at = 0;
       (at = output.find("stack not read: the thread ended", at)) != std::string::npos; ++at) {
    ++ended;
  }
  EXPECT_EQ(sampled + ended, others) << "every thread's stack is read\n" << output;
  EXPECT_THAT(output, HasSubstr("IdleWorker")) << output;
}

// The parameter is the number of descriptors the host is told to leave free.
class DescriptorsTest : public ::testing::TestWithParam<int> {};

TEST_P(DescriptorsTest, RootIsServedWithAWholeDumpThatSaysSo) {
  const int free_wanted = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // Parameters 0, 1 and 2 are skipped in such a build; 4, 8 and 16 still run.
  if (free_wanted < 4) {
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe to test memory, which "
                    "fails, and ends the host, with fewer than two descriptors free";
  }
#endif
  constexpr int kLimit = 256;
  TroubleHost host({"--nofile", std::to_string(kLimit), "--threads", std::to_string(kWorkers)});
  ASSERT_TRUE(host.ready());
  // Sent after the host is ready, so the service has started before the table fills up. The echoed
  // count confirms the squeeze; without it the checks below would prove nothing.
  ASSERT_EQ(host.Ask("fill " + std::to_string(free_wanted)), "free " + std::to_string(free_wanted));

  // The second round shows that the first set of calls left the service able to answer again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ProcessResult dump = RunCli({"get_threads"});
    ASSERT_EQ(dump.exit_code, 0) << dump.standard_error;
    ExpectAWholeDump(dump.standard_error);
    std::optional<long> open = NumberAfter(dump.standard_error, "\nDescriptors: ");
    EXPECT_THAT(dump.standard_error, HasSubstr(" of 256 open"));
    ASSERT_TRUE(open) << dump.standard_error;
    // Allows one descriptor of slack: with 0 free at least 255 must be counted, with 16 free at
    // least 239.
    EXPECT_GE(*open, kLimit - free_wanted - 1) << "the host's own, counted while it is served";
    if (free_wanted == 0) {
      EXPECT_THAT(dump.standard_error, HasSubstr("of 256 open: the process is at its limit"));
    } else {
      // The count is taken while a call is being served, so the test does not fix which of the two
      // wordings appears.
      EXPECT_THAT(dump.standard_error,
                  AnyOf(HasSubstr("of 256 open: the process is at its limit"),
                        HasSubstr("of 256 open: the process is near its limit")));
    }
    EXPECT_THAT(dump.standard_error, Not(HasSubstr("Sampled 0 of 0")));
    ProcessResult environment = RunCli({"get_environment"});
    EXPECT_EQ(environment.exit_code, 0) << environment.standard_error;
    EXPECT_THAT(environment.standard_error, HasSubstr(" Environment variables:\n"));
    ProcessResult logging = RunCli({"get_logging_config"});
    EXPECT_EQ(logging.exit_code, 0) << logging.standard_error;
  }
  // The host gets back what the service lent it for the calls.
  EXPECT_EQ(host.Ask("release"), "released");
  // Repeats the opening request: the same answer shows that the host can get down to the same
  // number of free descriptors after the calls.
  EXPECT_EQ(host.Ask("fill " + std::to_string(free_wanted)), "free " + std::to_string(free_wanted));
  EXPECT_EQ(host.Finish(), 0);
}

// The largest value must still be reported as near the limit: 16 free of 256 gets no plain count.
INSTANTIATE_TEST_SUITE_P(Free, DescriptorsTest, ::testing::Values(0, 1, 2, 4, 8, 16));

// A child of this test's own v1 memory cgroup, removed when done (after the
// host has ended).
class MemoryCgroup {
 public:
  // Makes the group and returns its path. On failure it returns nullopt with the reason in `why`,
  // which is otherwise left alone.
  static std::optional<std::string> Directory(std::string* why) {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
      // Lines read id:controllers:path. For "4:memory:/a" the colons are at 1 and 8, so the
      // controller is the six characters from 2 and the path starts at 9.
      size_t first = line.find(':');
      size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      // The whole field must equal "memory"; the unified line "0::/a" has an empty field and is
      // passed over.
      if (line.substr(first + 1, second - first - 1) != "memory") continue;
      std::string directory = "/sys/fs/cgroup/memory" + line.substr(second + 1);
      // A process in the root group has the path "/", which would otherwise give a double slash in
      // the join.
      if (directory.back() == '/') directory.pop_back();
      // The process id keeps tests running at the same time apart.
      directory += "/qvrpc-trouble-" + std::to_string(getpid());
      if (mkdir(directory.c_str(), 0755) != 0) {
        *why = "cannot make a memory cgroup at " + directory + ": " + strerror(errno);
        return std::nullopt;
      }
      return directory;
    }
    *why = "no v1 memory cgroup hierarchy here";
    return std::nullopt;
  }

  explicit MemoryCgroup(std::string directory) : directory_(std::move(directory)) {}
  // The kernel refuses to remove a group that still holds a process, and the result is not looked
  // at, so the host must be gone by now.
  ~MemoryCgroup() { rmdir(directory_.c_str()); }

  const std::string& directory() const { return directory_; }
  long Read(const std::string& file) const {
    std::ifstream in(directory_ + "/" + file);
    // If the file cannot be opened, value stays -1, which fails both the usage check and the
    // failcnt check.
    long value = -1;
    in >> value;
    return value;
  }
  bool Write(const std::string& file, long value) const {
    std::ofstream out(directory_ + "/" + file);
    // std::endl flushes, so a value the kernel refuses shows in the stream's state before the
    // return.
    out << value << std::endl;
    return static_cast<bool>(out);
  }

 private:
  std::string directory_;
};

struct MemoryCase {
  const char* name;
  // Room added on top of what the group uses once the host is ready.
  long headroom_mib;
  // When false, a process that hits the limit is left waiting for memory instead of being killed.
  bool oom_killer = true;
};

class MemoryLimitTest : public ::testing::TestWithParam<MemoryCase> {
 protected:
  // A skip here keeps the test body from running, so the body may use cgroup_ without checking it.
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine and maps shadow memory: "
                    "a host's cgroup usage there says nothing of what a dump takes";
#endif
    std::string why;
    std::optional<std::string> directory = MemoryCgroup::Directory(&why);
    if (!directory) GTEST_SKIP() << why;
    cgroup_.emplace(*directory);
  }

  // As a fixture member it outlives the host, a local of the test body, even when an ASSERT
  // returns early.
  std::optional<MemoryCgroup> cgroup_;
};

TEST_P(MemoryLimitTest, TheDumpNeverTakesTheHostPastItsLimit) {
  const MemoryCase& test = GetParam();
  std::optional<TroubleHost> host;
  host.emplace(std::vector<std::string>{"--cgroup", cgroup_->directory(), "--threads",
                                        std::to_string(kWorkers)});
  ASSERT_TRUE(host->ready());
  if (!test.oom_killer) {
    // Written before the limit, so the limit is never in force with the killer still on.
    ASSERT_TRUE(cgroup_->Write("memory.oom_control", 1));
  }
  const long usage = cgroup_->Read("memory.usage_in_bytes");
  ASSERT_GT(usage, 0);
  // The shift turns MiB into bytes: 4 becomes 4,194,304 above the measured usage.
  ASSERT_TRUE(cgroup_->Write("memory.limit_in_bytes", usage + (test.headroom_mib << 20)));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // With the killer off, a host at its limit would hang; the timeout turns that into a failure.
    ProcessResult dump = RunCli({"get_threads"}, {.timeout = std::chrono::seconds(30)});
    ASSERT_FALSE(dump.timed_out);
    const std::string& output = dump.standard_error;
    // A refusal is a valid outcome if it names the memory limit as the reason. There is no dump to
    // check then.
    if (dump.exit_code != 0) {
      EXPECT_THAT(output, HasSubstr("code = ResourceExhausted desc = the process is "));
      EXPECT_THAT(output, HasSubstr(" below its memory limit: not even a dump without stacks"));
      continue;
    }
    EXPECT_THAT(output, HasSubstr(" Thread dump:\nThreads of process "));
    std::optional<std::pair<long, long>> counts = SampledCounts(output);
    ASSERT_TRUE(counts) << output;
    // Three grades of dump pass: no stacks with the reason given, stacks without the worker's name
    // but with a note on names left out, and stacks with names.
    if (counts->first == 0) {
      EXPECT_THAT(output, HasSubstr("below its memory limit (")) << output;
      EXPECT_THAT(output, HasSubstr(": stacks left out, threads listed from /proc only"));
    } else if (output.find("IdleWorker") == std::string::npos) {
      EXPECT_THAT(output, HasSubstr("names left out for ")) << "a frame without its name says why";
    }
    EXPECT_THAT(output, HasSubstr("\nMemory: ")) << output;
    EXPECT_THAT(output, HasSubstr(" free\n")) << "the memory line gives the limit's headroom";
  }
  EXPECT_EQ(host->Ask("ping"), "pong") << "the host lives on";
  // Stricter than survival: the kernel can reclaim memory at the limit and let the host live, but
  // failcnt would still rise.
  EXPECT_EQ(cgroup_->Read("memory.failcnt"), 0) << "nothing ever reached the limit";
  EXPECT_EQ(host->Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Headroom, MemoryLimitTest,
                         ::testing::Values(MemoryCase{"mib_64", 64}, MemoryCase{"mib_32", 32},
                                           MemoryCase{"mib_16", 16}, MemoryCase{"mib_8", 8},
                                           MemoryCase{"mib_4", 4}, MemoryCase{"mib_1", 1},
                                           MemoryCase{"mib_4_oom_killer_off", 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvrpc::testing
