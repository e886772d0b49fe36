// What a host process does to its diagnostics service, and what the service
// must then not do to the host: fork without exec, run in a user namespace or
// under a container's seccomp profile, take the sampling signal back, or run
// near its open-file limit.

#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "as_other_user.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fork scenarios of safety_test_host, each checked inside the host.
class ForkTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ForkTest, TheParentServesOnAndTheChildIsLeftNothingOfIt) {
#ifdef __SANITIZE_ADDRESS__
  if (std::string(GetParam()) == "dump-fork") {
    GTEST_SKIP() << "AddressSanitizer's allocator keeps its locks across fork: a child forked "
                    "while another thread allocates can hang in malloc, whatever the service does";
  }
#endif
  ProcessResult result =
      RunProcess(QVRPC_SAFETY_HOST_PATH, {QVRPC_SAFETY_HOST_PATH, GetParam(), QVRPC_CLI_PATH},
                 {.timeout = std::chrono::seconds(120)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
  EXPECT_THAT(result.standard_output, Not(HasSubstr("FAILED")));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ForkTest,
                         ::testing::Values("child-stops", "child-exits", "child-outlives",
                                           "dump-fork", "child-starts", "worker-starts"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// safety_test_host serving until Finish, started through `command` (which
// ends by exec'ing it, as unshare does).
class ServingHost {
 public:
  explicit ServingHost(std::vector<std::string> command) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    char byte;
    while (output_text_.find('\n') == std::string::npos && read(output_, &byte, 1) == 1) {
      output_text_ += byte;
    }
  }
  // A host that its test finished was checked there.
  ~ServingHost() {
    if (pid_ > 0 || status_ < 0) {
      EXPECT_EQ(Finish(), 0);
    }
  }

  bool ready() const { return output_text_ == "ready\n"; }
  const std::string& output() const { return output_text_; }
  pid_t pid() const { return pid_; }

  /// Writes `request` as a line to the host and returns the line it answers.
  std::string Ask(const std::string& request) {
    std::string line = request + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    char byte;
    while (read(output_, &byte, 1) == 1 && byte != '\n') answer += byte;
    return answer;
  }

  /// Closes the host's standard input; its exit status.
  int Finish() {
    if (pid_ <= 0) return status_;
    close(input_);
    close(output_);
    int status = 0;
    for (int i = 0; i < 3000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::string output_text_;
};

std::vector<std::string> HostCommand(std::vector<std::string> prefix,
                                     const std::vector<std::string>& arguments) {
  prefix.push_back(QVRPC_SAFETY_HOST_PATH);
  prefix.push_back("serve");
  prefix.insert(prefix.end(), arguments.begin(), arguments.end());
  return prefix;
}

class ConfinedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs callers as uid 65534 through setpriv";
  }

  ProcessResult RunCliAsNobody(const std::string& subcommand) {
    return other_user_.Run(QVRPC_CLI_PATH, {subcommand});
  }

  AsOtherUser other_user_;
};

constexpr char kOutsideRefusal[] =
    "TS error running command: rpc error: code = PermissionDenied desc = a caller outside this "
    "user namespace (shown as the overflow uid 65534) cannot be identified: the service admits ";

// The kernel shows the host every socket of a user its namespace does not map
// as the overflow uid, 65534, which therefore names nobody in particular.
TEST_F(ConfinedHostTest, InAUserNamespaceCallersFromOutsideAreRefused) {
  {
    SCOPED_TRACE("host as root of its namespace, root mapped in, 65534 listed");
    ServingHost host(HostCommand({"unshare", "-U", "--map-root-user"}, {"--admit", "65534"}));
    ASSERT_TRUE(host.ready()) << host.output();
    ProcessResult root = RunCli({"get_environment"});
    EXPECT_EQ(root.exit_code, 0) << root.standard_error;
    EXPECT_THAT(root.standard_error, HasSubstr("Environment variables:"));
    ProcessResult nobody = RunCliAsNobody("get_environment");
    EXPECT_EQ(nobody.exit_code, 1);
    EXPECT_EQ(Masked(nobody.standard_error), absl::StrCat(kOutsideRefusal, "uid 0 and 65534\n"));
  }
  {
    SCOPED_TRACE("host as the overflow uid of its namespace, 65534 listed");
    ServingHost host(HostCommand({"unshare", "-U", "--map-user=65534", "--map-group=65534"},
                                 {"--admit", "65534"}));
    ASSERT_TRUE(host.ready()) << host.output();
    // Root outside is mapped to 65534 inside, and cannot be told from any other user.
    for (ProcessResult caller : {RunCli({"get_environment"}), RunCliAsNobody("get_environment")}) {
      EXPECT_EQ(caller.exit_code, 1);
      EXPECT_EQ(Masked(caller.standard_error), absl::StrCat(kOutsideRefusal, "uid 0 and 65534\n"));
    }
  }
}

// Where netlink sockets are refused, callers are found in /proc/net; where
// perf events are refused, a running thread is listed with how to get its
// stack, and no signal is sent to it.
TEST_F(ConfinedHostTest, UnderASeccompProfileCallersAreKnownAndNoThreadIsSignalled) {
  ServingHost host(HostCommand({}, {"--seccomp", "--spinner"}));
  ASSERT_TRUE(host.ready()) << host.output();
  for (const char* target :
       {"ipv4:127.0.0.1:1338", "ipv6:[::1]:1338", "ipv6:[::ffff:127.0.0.1]:1338"}) {
    SCOPED_TRACE(target);
    ProcessResult probe = RunProcess(QVRPC_PROBE_PATH, {QVRPC_PROBE_PATH, target});
    EXPECT_EQ(probe.standard_output, "OK\n") << probe.standard_error;
    ProcessResult nobody = other_user_.Run(QVRPC_PROBE_PATH, {target});
    EXPECT_EQ(nobody.standard_output,
              "7 caller uid 65534 is not allowed: the service admits uid 0\n");
  }
  ProcessResult dump = RunCli({"get_threads"});
  ASSERT_EQ(dump.exit_code, 0) << dump.standard_error;
  size_t spinner = dump.standard_error.find("\"spinner\"");
  ASSERT_NE(spinner, std::string::npos) << dump.standard_error;
  std::string block = dump.standard_error.substr(spinner, 1000);
  EXPECT_THAT(block, HasSubstr("perf events are not available"));
  EXPECT_THAT(block, HasSubstr("allow perf_event_open"));
  EXPECT_THAT(dump.standard_error, Not(HasSubstr("sampled with signal")));
}

// The descriptors this process has open, by what they are.
std::multiset<std::string> OpenDescriptors() {
  std::multiset<std::string> open;
  DIR* directory = opendir("/proc/self/fd");
  int own = dirfd(directory);
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[256] = "";
    readlinkat(own, entry->d_name, target, sizeof target - 1);
    open.insert(target);
  }
  closedir(directory);
  return open;
}

bool SamplerHandlerInstalled(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction != nullptr;
}

// A socket that holds a port, so that a Start on it fails.
struct HeldPort {
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd); }
  int fd = -1;
  int port = 0;
};

DiagnosticsServiceOptions SamplingOptions(std::string address = "127.0.0.1:0") {
  DiagnosticsServiceOptions options;
  options.listen_address = std::move(address);
  options.sampling_signal_fallback = true;
  options.use_perf_events = false;
  return options;
}

TEST(SamplingSignalTest, AFailedStartLeavesNothingAndStopGivesTheSignalBack) {
  const int signal = DiagnosticsServiceOptions().sampling_signal;
  // gRPC keeps descriptors of its own once it has run: let it run first.
  ASSERT_TRUE(DiagnosticsService::Start(SamplingOptions()).ok());
  ASSERT_FALSE(SamplerHandlerInstalled(signal));
  const std::multiset<std::string> before = OpenDescriptors();
  {
    HeldPort held;
    std::multiset<std::string> with_held = OpenDescriptors();
    auto failed = DiagnosticsService::Start(SamplingOptions(absl::StrCat("127.0.0.1:", held.port)));
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(SamplerHandlerInstalled(signal));
    EXPECT_EQ(OpenDescriptors(), with_held);
  }
  auto service = DiagnosticsService::Start(SamplingOptions());
  ASSERT_TRUE(service.ok()) << service.status();
  EXPECT_TRUE(SamplerHandlerInstalled(signal));
  (*service)->Stop();
  EXPECT_FALSE(SamplerHandlerInstalled(signal));
  EXPECT_EQ(OpenDescriptors(), before);
}

__attribute__((noinline)) void Spin(const std::atomic<bool>& stop) {
  volatile uint64_t sum = 0;
  while (!stop.load(std::memory_order_relaxed)) sum = sum + 1;
}

TEST(SamplingSignalTest, AHandlerTheHostReplacedIsNeverSignalled) {
  auto service = DiagnosticsService::Start(SamplingOptions());
  ASSERT_TRUE(service.ok()) << service.status();
  const int signal = DiagnosticsServiceOptions().sampling_signal;
  std::atomic<bool> stop{false};
  std::thread spinner([&stop] {
    pthread_setname_np(pthread_self(), "spinner");
    Spin(stop);
  });
  // The host takes the signal back; its default action would end the process.
  ::signal(signal, SIG_DFL);
  const int64_t signals_before = GetThreadDumpCounters().signals_sent;
  auto stub = v1alpha1::QVRPCService::NewStub(grpc::CreateChannel(
      absl::StrCat("127.0.0.1:", (*service)->port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  v1alpha1::GetThreadDumpResponse response;
  grpc::Status status = stub->GetThreadDump(&context, {}, &response);
  stop = true;
  spinner.join();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(response.thread_dump(),
              HasSubstr(absl::StrCat("stack not sampled: the host has replaced the handler of the "
                                     "sampling signal ",
                                     signal, ", so no signal was sent")));
  EXPECT_EQ(GetThreadDumpCounters().signals_sent, signals_before);
  (*service)->Stop();
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL) << "the host's own setting stays";
}

TEST(DescriptorHeadroomTest, StartNearTheOpenFileLimitFailsCleanly) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::multiset<std::string> before = OpenDescriptors();
  rlimit tight = saved;
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto service = DiagnosticsService::Start(SamplingOptions());
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(service.status().message(), HasSubstr("needs at least 32 free to start"));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(SamplerHandlerInstalled(DiagnosticsServiceOptions().sampling_signal));
  EXPECT_TRUE(DiagnosticsService::Start(SamplingOptions()).ok());
}

// A child of this process's pids cgroup (the v1 hierarchy), removed at the
// end; declared before the hosts put in it, so that they have ended by then.
class PidsCgroup {
 public:
  PidsCgroup() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line, own;
    while (std::getline(cgroups, line)) {
      std::vector<std::string> fields = absl::StrSplit(line, absl::MaxSplits(':', 2));
      if (fields.size() == 3 && fields[1] == "pids") own = fields[2];
    }
    if (own.empty()) {
      why_not_ = "this process is in no v1 pids cgroup (/proc/self/cgroup)";
      return;
    }
    path_ = absl::StrCat("/sys/fs/cgroup/pids", own == "/" ? "" : own, "/qvrpc-test-", getpid());
    if (mkdir(path_.c_str(), 0755) != 0) {
      why_not_ = absl::StrCat("cannot make the pids cgroup ", path_, ": ", strerror(errno));
      path_.clear();
    }
  }
  ~PidsCgroup() {
    for (int i = 0; !path_.empty() && rmdir(path_.c_str()) != 0 && errno == EBUSY && i < 500; ++i) {
      usleep(10'000);
    }
  }

  /// Empty if the cgroup was made; else why not.
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return path_; }

  bool Take(pid_t pid) { return Write("cgroup.procs", std::to_string(pid)); }
  bool Limit(int64_t threads) { return Write("pids.max", std::to_string(threads)); }
  int64_t Current() const { return std::atoll(Read("pids.current").c_str()); }
  /// Thread starts the limit has refused.
  int64_t Refusals() const {
    std::string events = Read("pids.events");
    return events.rfind("max ", 0) == 0 ? std::atoll(events.c_str() + 4) : -1;
  }

 private:
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.close();
    return !out.fail();
  }
  std::string Read(const std::string& file) const {
    std::string text;
    std::getline(std::ifstream(path_ + "/" + file), text);
    return text;
  }

  std::string path_;
  std::string why_not_;
};

class PidsCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: makes a pids cgroup";
    if (!cgroup_.why_not().empty()) GTEST_SKIP() << cgroup_.why_not();
  }

  PidsCgroup cgroup_;
};

// The host with this many threads to spare once it serves.
class ThreadLimitTest : public PidsCgroupTest, public ::testing::WithParamInterface<int> {};

// Every thread a call needs exists from Start: none is tried on a call's
// path (the limit refuses none), the answers are whole, and the symbol
// session is still released after its quiet period.
TEST_P(ThreadLimitTest, AHostAtItsThreadLimitIsServedAndReleasesTheSession) {
  ServingHost host(HostCommand({}, {"--release-after", "200"}));
  ASSERT_TRUE(host.ready()) << host.output();
  ASSERT_TRUE(cgroup_.Take(host.pid()));
  const int64_t threads = cgroup_.Current();
  ASSERT_TRUE(cgroup_.Limit(threads + GetParam()));
  struct Call {
    const char* subcommand;
    std::string begins;
  };
  const Call calls[] = {
      {"get_threads",
       absl::StrCat("TS Thread dump:\nThreads of process ", host.pid(), ": ", threads, " (")},
      {"get_environment", "TS Environment variables:\n"},
      {"get_logging_config", "TS Logging configuration:\n"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Call& call : calls) {
      SCOPED_TRACE(call.subcommand);
      ProcessResult result = RunCli({call.subcommand});
      EXPECT_EQ(result.exit_code, 0) << result.standard_error;
      EXPECT_EQ(Masked(result.standard_error).rfind(call.begins, 0), 0u) << result.standard_error;
    }
  }
  int64_t releases = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (releases == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long long builds = 0, released = 0;
    std::string counters = host.Ask("counters");
    ASSERT_EQ(std::sscanf(counters.c_str(), "builds %lld releases %lld", &builds, &released), 2)
        << counters;
    releases = released;
  }
  EXPECT_GT(releases, 0) << "the symbol session is still held";
  EXPECT_EQ(cgroup_.Refusals(), 0) << "a thread was started, and refused, on a call's path";
  EXPECT_EQ(cgroup_.Current(), threads);
  ProcessResult after = RunCli({"get_logging_config"});
  EXPECT_EQ(after.exit_code, 0) << after.standard_error;
  EXPECT_EQ(host.Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadsFree, ThreadLimitTest, ::testing::Range(0, 5));

// Too near the limit to start, the service says so and the host lives on.
TEST_F(PidsCgroupTest, StartWithTooFewThreadsToSpareFailsAndSaysWhy) {
  ASSERT_TRUE(cgroup_.Limit(8));
  ServingHost host({"sh", "-c", "echo $$ >\"$0/cgroup.procs\" && exec \"$@\"", cgroup_.path(),
                    QVRPC_SAFETY_HOST_PATH, "serve"});
  EXPECT_THAT(host.output(),
              ::testing::MatchesRegex("Start: RESOURCE_EXHAUSTED: the process is near its thread "
                                      "limit \\(pids.max 8, [1-8] in use\\): the diagnostics "
                                      "service needs [0-9]+ threads\n"));
  EXPECT_EQ(host.Finish(), 1) << "the host did not end by itself";
}

}  // namespace
}  // namespace qvrpc::testing
