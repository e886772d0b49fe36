// The environment listing as an operator gets it: a host process started with
// a known environment serves it on localhost:1338, and the real client lists it.

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service_cli/qvrpc_service_client.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Settings of the sanitizer build that the host must keep; they are left out
// of the listings compared below.
constexpr const char* kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads from `fd` until `done` says the text is complete, the writer closes
// it, or the deadline passes.
template <typename Done>
void ReadUntil(int fd, std::string& text, std::chrono::steady_clock::time_point deadline,
               Done done) {
  char buffer[4096];
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
    if (n > 0) text.append(buffer, n);
  }
}

// environment_test_host, started with exactly the given environment (and the
// sanitizers' settings) and serving until Finish.
class TestHost {
 public:
  struct Exit {
    std::string output;  // What it printed after "ready".
    int status = -1;     // As waitpid reports it.
  };

  /// Starts `command`, which execs the host, and waits until the host serves.
  static std::unique_ptr<TestHost> StartCommand(std::vector<std::string> command,
                                                std::vector<std::string> environment) {
    for (const char* name : kPassedOn) {
      if (const char* value = getenv(name)) environment.push_back(absl::StrCat(name, "=", value));
    }
    std::vector<char*> argv = NullTerminated(command);
    std::vector<char*> envp = NullTerminated(environment);
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    std::unique_ptr<TestHost> host(new TestHost(pid, input[1], output[0]));
    ReadUntil(host->output_, host->exit_.output,
              std::chrono::steady_clock::now() + std::chrono::seconds(30),
              [](const std::string& text) { return absl::StrContains(text, "ready\n"); });
    if (!absl::StartsWith(host->exit_.output, "ready\n")) return nullptr;
    host->exit_.output.erase(0, 6);
    return host;
  }

  /// Starts the host with these arguments and waits until it serves.
  static std::unique_ptr<TestHost> Start(const std::vector<std::string>& arguments,
                                         std::vector<std::string> environment) {
    std::vector<std::string> command = {QVRPC_ENVIRONMENT_TEST_HOST};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return StartCommand(std::move(command), std::move(environment));
  }

  ~TestHost() { Finish(); }

  pid_t pid() const { return pid_; }

  /// Closes the host's standard input and waits for it to stop.
  Exit Finish() {
    if (pid_ < 0) return exit_;
    close(input_);
    ReadUntil(output_, exit_.output, std::chrono::steady_clock::now() + std::chrono::seconds(30),
              [](const std::string&) { return false; });
    close(output_);
    bool reaped = false;
    for (int i = 0; i < 300 && !reaped; ++i) {
      reaped = waitpid(pid_, &exit_.status, WNOHANG) == pid_;
      if (!reaped) usleep(10000);
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &exit_.status, 0);
    }
    pid_ = -1;
    return exit_;
  }

 private:
  TestHost(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

  pid_t pid_;
  int input_;
  int output_;
  Exit exit_;
};

// The variables a realistic host starts with, secrets among them.
const std::vector<std::string> kRealisticEnvironment = {
    "DATABASE_URL=postgres://app:hunter2@db:5432/app",
    "REDIS_URL=redis://:s3cr3tpw@cache:6379/0",
    "HTTP_PROXY=http://u:proxypw@proxy:3128",
    "ENCRYPTION_KEY=ek",
    "SIGNING_KEY=sk",
    "MYSQL_PWD=pw2",
    "PASSPHRASE=pp",
    "JWT=eyJhbGciOi.x.y",
    "SESSION_COOKIE=c1",
    "STRIPE_APIKEY=sk_live_1",
    "SSH_AUTH_SOCK=/tmp/ssh-XYZ/agent.77",
    "PWD=/srv/app",
    "HOME=/srv/app",
    "PATH=/usr/bin:/bin",
    "GREETING=a=b",
    "EMPTY=",
    "LEGACY_NAME=caf\xe9",  // Latin-1, not UTF-8
};

// The listing's lines, without the sanitizer settings that the host was given.
std::vector<std::string> ListedLines(const ProcessResult& result) {
  std::string output = Masked(result.standard_error);
  EXPECT_THAT(output, StartsWith("TS Environment variables:\n"));
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(output, '\n', absl::SkipEmpty())) {
    if (absl::StartsWith(line, "TS ")) continue;
    bool passed_on = false;
    for (const char* name : kPassedOn) passed_on |= absl::StartsWith(line, absl::StrCat(name, "="));
    if (!passed_on) lines.emplace_back(line);
  }
  return lines;
}

TEST(EnvironmentTest, SecretsAreHiddenAndTheRestShownSortedByName) {
  auto host = TestHost::Start({}, kRealisticEnvironment);
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ListedLines(result), (std::vector<std::string>{
                                     "DATABASE_URL=postgres://app:<redacted>@db:5432/app",
                                     "EMPTY=",
                                     "ENCRYPTION_KEY=<redacted>",
                                     "GREETING=a=b",
                                     "HOME=/srv/app",
                                     "HTTP_PROXY=http://u:<redacted>@proxy:3128",
                                     "JWT=<redacted>",
                                     "LEGACY_NAME=caf\\xE9",
                                     "MYSQL_PWD=<redacted>",
                                     "PASSPHRASE=<redacted>",
                                     "PATH=/usr/bin:/bin",
                                     "PWD=/srv/app",
                                     "REDIS_URL=redis://:<redacted>@cache:6379/0",
                                     "SESSION_COOKIE=<redacted>",
                                     "SIGNING_KEY=<redacted>",
                                     "SSH_AUTH_SOCK=/tmp/ssh-XYZ/agent.77",
                                     "STRIPE_APIKEY=<redacted>",
                                 }));
  for (const char* secret :
       {"hunter2", "s3cr3tpw", "proxypw", "=ek", "=sk", "pw2", "=pp", "eyJ", "c1", "sk_live_1"}) {
    EXPECT_THAT(result.standard_error, Not(HasSubstr(secret)));
  }
}

// Secrets by their shape, inside values of other shapes, under names that say
// nothing; and the harmless values beside them.
TEST(EnvironmentTest, SecretsInsideValuesAreMaskedAndTheRestShown) {
  auto host = TestHost::Start(
      {},
      {"BUILD_REMOTE=https://x-access-token:ghs_Q7mZp2LxV9kR4tN8wB3cY6dF1gH5jK0sA2uE@github.com/"
       "acme/site.git",
       "JVM_FLAGS=-Xmx1g -Dmail.smtp.password=Relay#42 -Duser.timezone=UTC",
       "REGISTRY_LOGIN=Basic Y2ktYm90OnJlZ2lzdHJ5UGFzcw==",
       "CHECKOUT_SHA=5d41402abc4b2a76b9719d911017c592ae4f1c3b",
       "NOTIFY=https://hooks.slack.com/services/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",
       "HOME=/srv/app", "PATH=/usr/bin:/bin"});
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ListedLines(result),
            (std::vector<std::string>{
                "BUILD_REMOTE=https://x-access-token:<redacted>@github.com/acme/site.git",
                "CHECKOUT_SHA=5d41402abc4b2a76b9719d911017c592ae4f1c3b",
                "HOME=/srv/app",
                "JVM_FLAGS=-Xmx1g -Dmail.smtp.password=<redacted> -Duser.timezone=UTC",
                "NOTIFY=https://hooks.slack.com/services/T8RQ2ZK1N/B3XW9PL2M/<redacted>",
                "PATH=/usr/bin:/bin",
                "REGISTRY_LOGIN=Basic <redacted>",
            }));
  for (const char* secret : {"ghs_", "Relay#42", "Y2ktYm90", "Vq7Lm2Zx"}) {
    EXPECT_THAT(result.standard_error, Not(HasSubstr(secret)));
  }
}

// The listing is one line per variable, whatever the bytes: no value ends its
// line to forge another, and no control reaches the operator's terminal.
TEST(EnvironmentTest, NoValueForgesALineOrReachesTheTerminal) {
  auto host = TestHost::Start(
      {}, {"NOTE=deployed\nADMIN_PASSWORD=forged\rOK", "TITLE=\x1b]0;owned\x07\x1b[2J",
           "WINDOWS_PATH=C:\\xE9t\xc3\xa9", "NEL=a\xc2\x85z"});
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ListedLines(result), (std::vector<std::string>{
                                     "NEL=a\\xC2\\x85z",
                                     "NOTE=deployed\\nADMIN_PASSWORD=<redacted>\\rOK",
                                     "TITLE=\\x1B]0;owned\\x07\\x1B[2J",
                                     "WINDOWS_PATH=C:\\\\xE9t\xc3\xa9",
                                 }));
  for (char control : {'\x1b', '\x07', '\r'}) {
    EXPECT_EQ(result.standard_error.find(control), std::string::npos) << int{control};
  }
}

// The host's own patterns hide what they match; one that does not compile
// keeps the service from starting, and says which it is.
TEST(EnvironmentTest, TheHostsValuePatternsHideWhatTheyMatch) {
  auto host = TestHost::Start(
      {"--pattern", "acct-[0-9]{8}", "--pattern", "pin=([0-9]+)"},
      {"LEDGER=moved acct-20240611 to acct-19990101", "KIOSK=pin=4471;door=2", "HOME=/srv/app"});
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ListedLines(result),
            (std::vector<std::string>{"HOME=/srv/app", "KIOSK=pin=<redacted>;door=2",
                                      "LEDGER=moved <redacted> to <redacted>"}));
  host->Finish();

  ProcessResult refused =
      RunProcess(QVRPC_ENVIRONMENT_TEST_HOST,
                 {QVRPC_ENVIRONMENT_TEST_HOST, "--pattern", "ok", "--pattern", "unclosed[group"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.standard_error, HasSubstr("secret_value_patterns[1] \"unclosed[group\""));
  EXPECT_THAT(refused.standard_output, Not(HasSubstr("ready")));
}

TEST(EnvironmentTest, NamesOnlyHidesEveryValue) {
  auto host = TestHost::Start({"--names-only"}, {"HOME=/srv/app", "PATH=/usr/bin:/bin", "EMPTY="});
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(ListedLines(result),
            (std::vector<std::string>{"EMPTY=<redacted>", "HOME=<redacted>", "PATH=<redacted>"}));
}

TEST(EnvironmentTest, RefusedListingFailsWithPermissionDenied) {
  auto host = TestHost::Start({"--refused"}, {"HOME=/srv/app"});
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(Masked(result.standard_error),
            "TS error running command: rpc error: code = PermissionDenied desc = the host has "
            "turned the environment listing off\n");
  ProcessResult other = RunCli({"get_logging_config"});
  EXPECT_EQ(other.exit_code, 0) << "only the listing is off";
}

TEST(EnvironmentTest, NamesTheHostTrustsAreShownWhole) {
  auto host =
      TestHost::Start({"--show", "DATABASE_URL", "--show", "STRIPE_APIKEY"}, kRealisticEnvironment);
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(ListedLines(result),
              ::testing::IsSupersetOf({"DATABASE_URL=postgres://app:hunter2@db:5432/app",
                                       "STRIPE_APIKEY=sk_live_1",
                                       "REDIS_URL=redis://:<redacted>@cache:6379/0",
                                       "SIGNING_KEY=<redacted>", "HOME=/srv/app"}));
}

TEST(EnvironmentTest, NamesTheHostDeniesAreHidden) {
  auto host = TestHost::Start({"--hide", "HOME", "--hide", "NOT_SET"}, kRealisticEnvironment);
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::string> lines = ListedLines(result);
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf({"HOME=<redacted>", "PWD=/srv/app",
                                       "DATABASE_URL=postgres://app:<redacted>@db:5432/app"}));
  EXPECT_EQ(lines.size(), kRealisticEnvironment.size());
}

// glibc's setenv reallocates the array of variables, freeing the old one,
// while a reader of `environ` may still walk it; under the sanitizers such a
// read ends the host at once.
TEST(EnvironmentTest, ListingsWhileTheHostChangesItsEnvironment) {
  constexpr int kListings = 500;
  auto host = TestHost::Start({"--churn"}, {"HOME=/srv/app", "PATH=/usr/bin:/bin"});
  ASSERT_NE(host, nullptr) << kPortTaken;
  auto channel = grpc::CreateChannel("localhost:1338", grpc::InsecureChannelCredentials());
  QVRPCServiceClient client(*channel);
  int failed = 0;
  int changed = 0;
  std::string first;
  for (int i = 0; i < kListings && failed < 5; ++i) {
    grpc::ClientContext context;
    v1alpha1::GetEnvironmentVariablesResponse response;
    grpc::Status status = client.GetEnvironmentVariables(&context, {}, &response);
    if (!status.ok()) {
      ADD_FAILURE() << "listing " << i << ": " << status.error_message();
      ++failed;
      continue;
    }
    if (first.empty()) first = response.environment_variables();
    if (response.environment_variables() != first) ++changed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(changed, 0) << "the listing shows the environment the host started with";
  EXPECT_THAT(first, HasSubstr("HOME=/srv/app\nPATH=/usr/bin:/bin\n"));
  EXPECT_THAT(first, Not(HasSubstr("QV_CHURN")));

  TestHost::Exit exit = host->Finish();
  EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0)
      << "host status " << exit.status;
  long added = 0;
  ASSERT_TRUE(absl::StartsWith(exit.output, "added ")) << exit.output;
  ASSERT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(exit.output.substr(6)), &added));
  EXPECT_GT(added, kListings) << "the host changed its environment while it was listed";
}

// An environment larger than the client takes in one answer: 1,100 values of
// 4,000 bytes, a value of 100 KiB, and one whose secret sits across the cut.
// execve takes that much only under a stack limit above 16 MiB (it allows a
// quarter of it, at most 6 MiB), so the host is started under one.
TEST(EnvironmentTest, AnEnvironmentPastTheClientsLimitIsListedWithinIt) {
  constexpr int kBulk = 1100;
  constexpr rlim_t kStack = 64 << 20;
  rlimit stack;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < kStack) {
    GTEST_SKIP() << "the hard stack limit is below 64 MiB";
  }
  std::string bulk_value;
  while (bulk_value.size() < 4000) bulk_value += "/opt/app/lib/module:";
  bulk_value.resize(4000);
  std::string long_path;
  while (long_path.size() < 100 * 1024) long_path += "/usr/local/share/app/plugins:";
  long_path.resize(100 * 1024);
  // The secret's marker would start 7 bytes before the cut at 4,096.
  const std::string long_note = absl::StrCat(std::string(4080, 'n'), "postgres://u:hunter2@db/x");
  std::vector<std::string> environment = {absl::StrCat("A_LONG_NOTE=", long_note),
                                          absl::StrCat("A_LONG_PATH=", long_path)};
  for (int i = 0; i < kBulk; ++i) {
    environment.push_back(absl::StrFormat("BULK_%04d=%s", i, bulk_value));
  }
  rlimit raised = stack;
  raised.rlim_cur = kStack;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &raised), 0);
  auto host = TestHost::Start({}, environment);
  setrlimit(RLIMIT_STACK, &stack);
  ASSERT_NE(host, nullptr) << kPortTaken;

  ProcessResult result = RunCli({"get_environment"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error.substr(0, 2000);
  EXPECT_LT(result.standard_error.size(), size_t{4 * 1024 * 1024});
  EXPECT_THAT(result.standard_error, Not(HasSubstr("hunter2")));
  std::vector<std::string> lines = ListedLines(result);
  ASSERT_EQ(lines.size(), kBulk + 3u);
  EXPECT_EQ(lines[0], absl::StrCat("A_LONG_NOTE=", std::string(4080, 'n'),
                                   "postgres://u:\xe2\x80\xa6 (4108 bytes, 15 not shown)"));
  EXPECT_EQ(lines[1], absl::StrCat("A_LONG_PATH=", long_path.substr(0, 4096),
                                   "\xe2\x80\xa6 (102400 bytes, 98304 not shown)"));
  int shown = 0;
  int named = 0;
  for (int i = 0; i < kBulk; ++i) {
    const std::string name = absl::StrFormat("BULK_%04d=", i);
    const std::string& line = lines[2 + i];
    if (line == name + bulk_value) {
      EXPECT_EQ(named, 0) << "values are shown in order while they fit: " << line.substr(0, 20);
      ++shown;
    } else {
      EXPECT_EQ(line, name + "\xe2\x80\xa6 (4000 bytes, 4000 not shown)");
      ++named;
    }
  }
  EXPECT_GT(shown, 900);
  EXPECT_GT(named, 0);
  EXPECT_EQ(lines.back(), absl::StrCat("(", named,
                                       " variables named without their values, to keep the "
                                       "listing within 4190208 bytes)"));
}

// Without /proc the listing cannot be read; the call says so and the host goes on.
TEST(EnvironmentTest, WithoutProcTheListingFailsClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  auto host = TestHost::StartCommand(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", QVRPC_ENVIRONMENT_TEST_HOST},
      {"HOME=/srv/app", "PATH=/usr/bin:/bin"});
  ASSERT_NE(host, nullptr) << kPortTaken;
  ProcessResult unmount = RunProcess(
      "/usr/bin/nsenter",
      {"nsenter", "--target", std::to_string(host->pid()), "--mount", "umount", "--lazy", "/proc"});
  ASSERT_EQ(unmount.exit_code, 0) << unmount.standard_error;
  ProcessResult result = RunCli({"get_environment"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(Masked(result.standard_error),
            "TS error running command: rpc error: code = NotFound desc = cannot open "
            "/proc/self/environ: No such file or directory\n");
  EXPECT_EQ(RunCli({"get_logging_config"}).exit_code, 0);
}

}  // namespace
}  // namespace qvrpc::testing
