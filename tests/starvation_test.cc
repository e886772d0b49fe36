// A test host (this process, as root) with an open-file limit of 1,024 that
// opens and closes a file every few milliseconds, flooded by uid 65534 with
// idle connections and oversized calls: the service keeps to its budgets.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "as_other_user.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr int kOpenFileLimit = 1024;
// The oversized calls come once the idle connections have had their time.
constexpr int kHandshakeMillis = 3000;
// Pipes to the processes this test runs, the host's own file, the /proc/self/fd listing.
constexpr int kDescriptorMargin = 10;

int OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // The listing's own descriptor.
}

std::string StatusLine(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return line;
  }
  return "";
}

// What the rest of the host does: opens and closes a file every few ms.
class HostWork {
 public:
  HostWork()
      : thread_([this] {
          while (!stop_) {
            int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
              ++failed_opens_;
            } else {
              close(fd);
            }
            int held = OpenDescriptors();
            if (held > most_descriptors_) most_descriptors_ = held;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
        }) {}
  ~HostWork() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int failed_opens() const { return failed_opens_; }
  int most_descriptors() const { return most_descriptors_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_opens_{0};
  std::atomic<int> most_descriptors_{0};
  std::thread thread_;
};

class StarvationTest : public ::testing::Test {
 protected:
  AsOtherUser other_user_;
};

TEST_F(StarvationTest, AnotherUsersFloodTakesNoMoreThanItsBudget) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: floods as uid 65534 through setpriv";
  // Copied before the host's descriptors are counted.
  other_user_.Copy(QVRPC_FLOOD_PATH);
  other_user_.Copy(QVRPC_CLI_PATH);
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = kOpenFileLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  DiagnosticsServiceOptions options;
  options.handshake_timeout = std::chrono::milliseconds(kHandshakeMillis);
  auto service = DiagnosticsService::Start(options);
  ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
  ASSERT_EQ(RunCli({"get_logging_config"}).exit_code, 0);
  int baseline = OpenDescriptors();
  std::string resident_before = StatusLine("VmRSS");
  HostWork host_work;

  ProcessResult flood;
  std::thread flooder([&flood, this] {
    flood = other_user_.Run(QVRPC_FLOOD_PATH,
                            {"2000", "200", std::to_string(kHandshakeMillis + 500), "7000"},
                            {.timeout = std::chrono::seconds(90)});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ProcessResult dump = RunCli({"get_threads"});
    EXPECT_EQ(dump.exit_code, 0) << dump.standard_error;
    EXPECT_THAT(dump.standard_error, HasSubstr("Thread dump:\nThreads of process "));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  flooder.join();
  host_work.Stop();

  EXPECT_EQ(flood.exit_code, 0) << flood.standard_error;
  // The flood's first connections are answered; the rest, and its calls,
  // find the uid penalised and are reset (Unavailable).
  EXPECT_THAT(flood.standard_output,
              MatchesRegex("idle=2000 ok=0 permission_denied=[0-9]+ unavailable=[0-9]+ "
                           "resource_exhausted=[0-9]+ other=0\n"));
  EXPECT_EQ(host_work.failed_opens(), 0);
  EXPECT_LE(host_work.most_descriptors(), baseline + options.max_connections +
                                              options.max_refused_connections + kDescriptorMargin);
  // Connections that the flood left half-open (their caller gone before the
  // kernel finished them) hold the refused callers' budget until the handshake limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(kHandshakeMillis + 200));
  ProcessResult refused = other_user_.Run(QVRPC_CLI_PATH, {"get_logging_config"});
  EXPECT_THAT(Masked(refused.standard_error),
              HasSubstr("code = PermissionDenied desc = caller uid 65534 is not allowed"));
  std::printf("flood: %sdescriptors: %d before, at most %d during; %s before, %s at the peak\n",
              flood.standard_output.c_str(), baseline, host_work.most_descriptors(),
              resident_before.c_str(), StatusLine("VmHWM").c_str());
}

}  // namespace
}  // namespace qvrpc::testing
