// Who may call a test host serving the diagnostics service as root: the real
// client run as root and as uid 65534 (through setpriv), and a probe client
// that picks IPv4 or IPv6.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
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

constexpr char kRefused[] =
    "TS error running command: rpc error: code = PermissionDenied desc = caller uid 65534 is "
    "not allowed: the service admits uid 0\n";

// A TCP connection from this process to the service on 127.0.0.1, from a
// socket owned by `uid` (the kernel gives a socket the file system uid of
// the thread that makes it).
int ConnectToService(uid_t uid = 0) {
  uid_t own = geteuid();
  syscall(SYS_setfsuid, uid);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  syscall(SYS_setfsuid, own);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(1338)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// How long until the service closes `fd` (read returns end of file or an error).
std::chrono::milliseconds TimeUntilClosed(int fd, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  pollfd polled{.fd = fd, .events = POLLIN};
  while (poll(&polled, 1, limit.count()) == 1) {
    char byte[4096];
    if (read(fd, byte, sizeof byte) <= 0) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

class CallerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs the client as uid 65534 through setpriv";
  }

  ProcessResult RunCliAsNobody(const std::string& subcommand) {
    return other_user_.Run(QVRPC_CLI_PATH, {subcommand});
  }

  std::string ProbeAsNobody(const std::string& target) {
    ProcessResult result = other_user_.Run(QVRPC_PROBE_PATH, {target});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output;
  }

  void StartService(DiagnosticsServiceOptions options = {}) {
    options.apply_http_request_logging_level = [this](v1alpha1::LogLevel level) {
      std::lock_guard<std::mutex> lock(mu_);
      applied_.push_back(level);
      return level;
    };
    auto service = DiagnosticsService::Start(std::move(options));
    ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
    service_ = std::move(*service);
  }

  size_t applied_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_.size();
  }

  AsOtherUser other_user_;
  std::unique_ptr<DiagnosticsService> service_;
  std::mutex mu_;
  std::vector<v1alpha1::LogLevel> applied_;  // Guarded by mu_.
};

TEST_F(CallerCheckTest, AnotherUserGetsOnlyPermissionDeniedRootGetsTheAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  for (const char* subcommand : {"get_threads", "get_environment", "get_logging_config",
                                 "enable_http_request_logging", "disable_http_request_logging"}) {
    SCOPED_TRACE(subcommand);
    ProcessResult refused = RunCliAsNobody(subcommand);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(Masked(refused.standard_error), kRefused);
    EXPECT_EQ(refused.standard_output, "");
  }
  EXPECT_EQ(applied_count(), 0u);
  EXPECT_EQ(service_->http_request_logging_level(), v1alpha1::LOG_LEVEL_WARN);

  ProcessResult level = RunCli({"get_logging_config"});
  EXPECT_EQ(Masked(level.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n");
  ProcessResult dump = RunCli({"get_threads"});
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_THAT(dump.standard_error, HasSubstr("Thread dump:\nThreads of process "));
}

TEST_F(CallerCheckTest, ListedUidsAndAnyUserAreAdmittedOverIPv4AndIPv6) {
  struct Case {
    const char* name;
    std::vector<uid_t> admitted_uids;
    bool admit_any_user;
    std::string expected;
  };
  const Case kCases[] = {
      {"default", {}, false, "7 caller uid 65534 is not allowed: the service admits uid 0\n"},
      {"uid listed", {65534}, false, "OK\n"},
      {"other uid listed",
       {1000},
       false,
       "7 caller uid 65534 is not allowed: the service admits uid 0 and 1000\n"},
      {"any user", {}, true, "OK\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DiagnosticsServiceOptions options;
    options.admitted_uids = c.admitted_uids;
    options.admit_any_user = c.admit_any_user;
    ASSERT_NO_FATAL_FAILURE(StartService(std::move(options)));
    EXPECT_EQ(ProbeAsNobody("ipv4:127.0.0.1:1338"), c.expected);
    EXPECT_EQ(ProbeAsNobody("ipv6:[::1]:1338"), c.expected);
    service_.reset();
  }
}

TEST_F(CallerCheckTest, StartRefusesAddressesThatAreNotLoopbackUnlessAnyUserIsAdmitted) {
  for (const char* address : {"0.0.0.0:0", "[::]:0", "192.0.2.1:1338", ":0"}) {
    SCOPED_TRACE(address);
    DiagnosticsServiceOptions options;
    options.listen_address = address;
    auto service = DiagnosticsService::Start(std::move(options));
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(service.status().message(),
                HasSubstr("is not a loopback address: a remote caller's uid cannot be known"));
  }
  // Root runs this suite in a network namespace of its own, whose only
  // interface is loopback.
  DiagnosticsServiceOptions open;
  open.listen_address = "0.0.0.0:0";
  open.admit_any_user = true;
  auto service = DiagnosticsService::Start(std::move(open));
  ASSERT_TRUE(service.ok()) << service.status();
  EXPECT_GT((*service)->port(), 0);
}

TEST_F(CallerCheckTest, APortThatIsHeldIsAnErrorAndStopReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto second = DiagnosticsService::Start({});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.status().message(), HasSubstr("cannot listen on localhost:1338"));
  service_->Stop();
  auto after_stop = DiagnosticsService::Start({});
  EXPECT_TRUE(after_stop.ok()) << after_stop.status();
}

TEST_F(CallerCheckTest, ConnectionsThatSayNothingAreClosedAfterTheHandshakeLimit) {
  DiagnosticsServiceOptions options;
  options.handshake_timeout = std::chrono::milliseconds(500);
  options.idle_timeout = std::chrono::milliseconds(1000);
  ASSERT_NO_FATAL_FAILURE(StartService(std::move(options)));

  int silent = ConnectToService();
  std::chrono::milliseconds silent_for = TimeUntilClosed(silent, std::chrono::seconds(10));
  EXPECT_GE(silent_for.count(), 400);
  EXPECT_LT(silent_for.count(), 3000);
  close(silent);

  // One that sends the preface and then nothing is gRPC's, which closes it as idle.
  int idle = ConnectToService();
  constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  ASSERT_EQ(write(idle, kPreface, sizeof kPreface - 1), static_cast<ssize_t>(sizeof kPreface - 1));
  std::chrono::milliseconds idle_for = TimeUntilClosed(idle, std::chrono::seconds(10));
  EXPECT_GE(idle_for.count(), 800);
  EXPECT_LT(idle_for.count(), 5000);
  close(idle);
}

TEST_F(CallerCheckTest, EachBudgetIsClosedAtAcceptWithoutCrowdingOutTheOther) {
  DiagnosticsServiceOptions options;
  options.max_connections = 2;
  options.max_refused_connections = 1;
  ASSERT_NO_FATAL_FAILURE(StartService(std::move(options)));
  int held[] = {ConnectToService(), ConnectToService()};
  int over = ConnectToService();
  EXPECT_LT(TimeUntilClosed(over, std::chrono::seconds(5)).count(), 1000);
  close(over);
  ProcessResult crowded_out = RunCli({"get_logging_config"});
  EXPECT_EQ(crowded_out.exit_code, 1);
  EXPECT_THAT(crowded_out.standard_error, HasSubstr("code = Unavailable"));

  // The refused callers' budget is their own.
  ProcessResult refused = RunCliAsNobody("get_logging_config");
  EXPECT_EQ(Masked(refused.standard_error), kRefused);

  for (int fd : held) close(fd);
  ProcessResult served = RunCli({"get_logging_config"});
  EXPECT_EQ(served.exit_code, 0) << served.standard_error;
}

// The nice value of each of this process's threads named `name`.
std::vector<int> NiceValuesOf(const std::string& name) {
  std::vector<int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The nice value is field 19, the 17th after the parenthesised name.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    values.push_back(std::stoi(field));
  }
  return values;
}

// The threads that strangers can keep busy run behind the host's; those
// that serve admitted callers' calls keep the host's priority.
TEST_F(CallerCheckTest, ThreadsThatStrangersKeepBusyRunBehindTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ProcessResult refused = RunCliAsNobody("get_logging_config");
  EXPECT_EQ(Masked(refused.standard_error), kRefused);
  ProcessResult served = RunCli({"get_threads"});
  ASSERT_EQ(served.exit_code, 0) << served.standard_error;
  EXPECT_THAT(NiceValuesOf("qvrpc-accept"), ::testing::ElementsAre(19));
  EXPECT_THAT(NiceValuesOf("qvrpc-refuse"), ::testing::ElementsAre(19));
  const int own = getpriority(PRIO_PROCESS, 0);
  std::vector<int> serving = NiceValuesOf("grpcpp_sync_ser");
  ASSERT_FALSE(serving.empty());
  EXPECT_THAT(serving, ::testing::Each(own));
}

// What the service does first on a new connection: sends its HTTP/2
// settings (the refusal exchange), or resets it.
enum class FirstWord { kSettings, kReset, kOther };

FirstWord FirstWordOf(int fd) {
  pollfd polled{.fd = fd, .events = POLLIN};
  if (poll(&polled, 1, 5000) != 1) return FirstWord::kOther;
  char bytes[64];
  ssize_t length = read(fd, bytes, sizeof bytes);
  if (length < 0 && errno == ECONNRESET) return FirstWord::kReset;
  // A SETTINGS frame: type 4 on stream 0.
  return length >= 9 && bytes[3] == 4 ? FirstWord::kSettings : FirstWord::kOther;
}

TEST_F(CallerCheckTest, ARefusedUserThatCallsTooOftenIsResetForAWhile) {
  DiagnosticsServiceOptions options;
  options.refusals_answered_per_second = 3;
  options.refusal_penalty = std::chrono::milliseconds(1500);
  ASSERT_NO_FATAL_FAILURE(StartService(std::move(options)));
  std::vector<int> connections;
  for (int i = 0; i < 6; ++i) connections.push_back(ConnectToService(65534));
  std::vector<FirstWord> seen;
  for (int fd : connections) seen.push_back(FirstWordOf(fd));
  using enum FirstWord;
  EXPECT_THAT(seen,
              ::testing::ElementsAre(kSettings, kSettings, kSettings, kReset, kReset, kReset));
  for (int fd : connections) close(fd);

  // What the penalised user's client prints; root is not held up.
  ProcessResult penalised = RunCliAsNobody("get_logging_config");
  EXPECT_EQ(penalised.exit_code, 1);
  EXPECT_THAT(penalised.standard_error, HasSubstr("code = Unavailable"));
  ProcessResult served = RunCli({"get_logging_config"});
  EXPECT_EQ(served.exit_code, 0) << served.standard_error;

  // Once the penalty is over, the exact refusal again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ProcessResult refused = RunCliAsNobody("get_logging_config");
  EXPECT_EQ(Masked(refused.standard_error), kRefused);
}

}  // namespace
}  // namespace qvrpc::testing
