// The diagnostics service library in a test host: this process, with threads
// of known names and stacks, serving on localhost:1338 to the real client.

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service_cli/qvrpc_service_client.h"

namespace qvrpc::testing {

// The listing shows the environment a process started with, so before main,
// while it has one thread, this process restarts itself once with these set.
const bool kEnvironmentSet = [] {
  // Set by the first run and inherited through execv, this variable stops the restarted process
  // from restarting again without end.
  if (getenv("QV_TEST_PLAIN") != nullptr) return true;
  setenv("QV_TEST_DB_PASSWORD", "hunter2", 1);
  setenv("qv_test_api_key", "abc123", 1);
  setenv("QV_TEST_AUTH_HEADER", "Bearer xyz", 1);
  setenv("QV_TEST_PLAIN", "visible", 1);
  // The kernel separates the arguments with NUL bytes, so splitting there passes each on
  // unchanged, including test flags and arguments with spaces.
  std::ifstream command_line("/proc/self/cmdline");
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(command_line, argument, '\0');) {
    arguments.push_back(argument);
  }
  std::vector<char*> argv;
  // Pointers are taken after the vector is complete: growing it could move the strings, and a
  // short string keeps its characters inside the object.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  return false;
}();

// Guards g_release. All parked threads share this mutex, the condition variable and the flag, so
// one release frees them together.
std::mutex g_park_mu;
std::condition_variable g_park_cv;
bool g_release = false;

// Parks the calling thread until the test ends; it must show in the dump.
__attribute__((noinline)) void KnownWaitingFunction() {
  std::unique_lock<std::mutex> lock(g_park_mu);
  // The predicate covers spurious wakeups and a release that comes before the wait begins. The
  // dump tests look for this function by its qualified name, so it stays out of line and outside
  // the unnamed namespace.
  g_park_cv.wait(lock, [] { return g_release; });
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The service gets this number in SetUp and the tests block the same one in their threads; the two
// must agree for the blocking cases to mean anything.
constexpr int kSamplingSignal = 40;

// Each test starts its own service on the fixed port 1338, so two of these tests cannot run at the
// same time on one host. The service calls back into the fixture, where applied_ records the
// requests, clamp_to_info_ alters the answer and in_host_ lets a test block, throw or call the
// service from inside the callback.
class DiagnosticsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DiagnosticsServiceOptions options;
    options.sampling_signal = kSamplingSignal;
    options.apply_http_request_logging_level = [this](v1alpha1::LogLevel level) {
      std::function<void()> in_host;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Records the level as requested, before any clamping, so applied() can differ from the
        // level the service reports.
        applied_.push_back(level);
        if (clamp_to_info_ && level < v1alpha1::LOG_LEVEL_INFO) level = v1alpha1::LOG_LEVEL_INFO;
        // The hook is copied under mu_ and run after the lock is released. A hook that blocks
        // would otherwise also block applied() and any test code that takes mu_.
        in_host = in_host_;
      }
      if (in_host) in_host();
      // The returned level, not the requested one, is what the service then reports as in force.
      return level;
    };
    auto service = DiagnosticsService::Start(std::move(options));
    // A fatal failure here skips the test body, though TearDown still runs; with no parked threads
    // its loop does nothing.
    ASSERT_TRUE(service.ok()) << service.status() << "\n" << kPortTaken;
    service_ = std::move(*service);
    channel_ = grpc::CreateChannel("localhost:1338", grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(g_park_mu);
      // Set under the mutex, so that a thread cannot test the flag, miss the notification and then
      // sleep for good.
      g_release = true;
    }
    g_park_cv.notify_all();
    for (std::thread& thread : parked_) thread.join();
    // Reset after the joins, for the next test. Any earlier, a thread that had not yet seen the
    // flag would park again and join would hang.
    g_release = false;
  }

  // Starts a thread named `name` parked in KnownWaitingFunction, optionally
  // with the sampling signal blocked.
  void StartParkedThread(const std::string& name, bool block_sampling) {
    // The new thread refers to this local, which is sound because the function does not return
    // until the thread has set it, its last use there. The name is copied, since it is read
    // independently of the caller's string.
    std::atomic<bool> ready{false};
    parked_.emplace_back([&, name, block_sampling] {
      // Linux accepts at most 15 characters here. A longer name is refused and the thread keeps
      // its old one, so ThreadBlock would not find it.
      pthread_setname_np(pthread_self(), name.c_str());
      if (block_sampling) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, kSamplingSignal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      ready = true;
      KnownWaitingFunction();
    });
    while (!ready) std::this_thread::yield();
  }

  std::vector<v1alpha1::LogLevel> applied() {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_;
  }

  std::unique_ptr<DiagnosticsService> service_;
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<std::thread> parked_;
  std::mutex mu_;
  std::vector<v1alpha1::LogLevel> applied_;  // Guarded by mu_.
  bool clamp_to_info_ = false;               // Guarded by mu_.
  std::function<void()> in_host_;            // Guarded by mu_; runs in the callback.
};

// Lets a host callback block until the test releases it.
class Gate {
 public:
  void Enter() {
    // Both sides wait on one condition variable with their own predicate and are woken by
    // notify_all, so the order of calls does not matter: after Open, Enter passes straight
    // through, and after Enter, AwaitEntered returns at once.
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool open() {
    // Lets a test show that its earlier calls returned while the callback was still held.
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// The entry of the dump that describes the thread named `name`: its header
// and, for threads that share a stack, the group's lines and stack.
std::string ThreadBlock(const std::string& dump, const std::string& name) {
  size_t start = dump.find("\"" + name + "\" ");
  if (start == std::string::npos) return "";
  // Entries are separated by blank lines, and a group lists several headers before one stack, so
  // the entry can begin above the header that matched. In "H\n\n\"a\" x\n\"b\" y\n\n" the name b
  // matches at 9, the blank line before it is at 1, and the result runs from 3 to 14 with both
  // headers.
  size_t entry = dump.rfind("\n\n", start);
  entry = entry == std::string::npos ? 0 : entry + 2;
  size_t end = dump.find("\n\n", start);
  return dump.substr(entry, end == std::string::npos ? std::string::npos : end - entry);
}

TEST_F(DiagnosticsServiceTest, ThreadDumpShowsNamedThreadsWithTheirStacks) {
  StartParkedThread("known-waiter", false);
  StartParkedThread("sig-blocker", true);
  ProcessResult result = RunCli({"get_threads"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  const std::string& dump = result.standard_error;
  EXPECT_THAT(dump, HasSubstr("Thread dump:\nThreads of process "));

  std::string waiter = ThreadBlock(dump, "known-waiter");
  EXPECT_THAT(waiter, HasSubstr("sleeping, cpu user "));
  EXPECT_THAT(waiter, HasSubstr("qvrpc::testing::KnownWaitingFunction()"));
  EXPECT_THAT(waiter, HasSubstr("pthread_cond_wait"));
  EXPECT_THAT(waiter, HasSubstr("(blocked in futex; read without a signal"));

  // Blocked threads are read without the signal, so blocking it changes nothing.
  std::string blocker = ThreadBlock(dump, "sig-blocker");
  EXPECT_THAT(blocker, HasSubstr("(blocked in futex; read without a signal"));
  EXPECT_THAT(blocker, HasSubstr("qvrpc::testing::KnownWaitingFunction()"));
  EXPECT_LT(result.elapsed.count(), 3000);
}

// A running thread that blocks the sampling signal is sampled through perf
// events, or (without them) listed as blocking it; either way no signal is
// left pending to arrive late, and the next dump reads it normally.
TEST_F(DiagnosticsServiceTest, LateSignalDoesNotDisturbLaterDumps) {
  // Steps the thread and the test through a fixed order: 1, the signal is blocked and the thread
  // spins; 2, the first dump is done; 3, the signal is unblocked and the thread goes on to park.
  // Spinning with yield keeps it runnable, so the first dump cannot read it as a blocked thread.
  std::atomic<int> step{0};
  parked_.emplace_back([&step] {
    pthread_setname_np(pthread_self(), "late-answerer");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kSamplingSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    step = 1;
    while (step.load() < 2) std::this_thread::yield();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // The queued signal arrives now.
    step = 3;
    KnownWaitingFunction();
  });
  while (step.load() < 1) std::this_thread::yield();
  ProcessResult first = RunCli({"get_threads"});
  // Which answer appears depends on whether the system lets this process use perf events, so any
  // of the three is accepted.
  EXPECT_THAT(ThreadBlock(first.standard_error, "late-answerer"),
              ::testing::AnyOf(HasSubstr("(running; sampled through perf events, no signal)"),
                               HasSubstr("gave no perf sample"),
                               HasSubstr("it blocks the sampling signal")));
  step = 2;
  while (step.load() < 3) std::this_thread::yield();
  // Step 3 is set just before the thread parks. The pause gives it time to reach the wait, since
  // the second dump is expected to find it blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ProcessResult second = RunCli({"get_threads"});
  EXPECT_THAT(ThreadBlock(second.standard_error, "late-answerer"),
              HasSubstr("qvrpc::testing::KnownWaitingFunction()"));
  EXPECT_THAT(ThreadBlock(second.standard_error, "late-answerer"),
              HasSubstr("read without a signal"));
  EXPECT_THAT(second.standard_error, HasSubstr("Sampled "));
}

TEST_F(DiagnosticsServiceTest, ConcurrentDumpsAllReturn) {
  StartParkedThread("known-waiter", false);
  StartParkedThread("sig-blocker", true);
  std::vector<std::thread> callers;
  std::atomic<int> complete{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      QVRPCServiceClient client(*channel_);
      for (int j = 0; j < 5; ++j) {
        grpc::ClientContext context;
        v1alpha1::GetThreadDumpResponse response;
        // A dump counts when the call succeeds and the parked function is in it, so an empty or
        // truncated answer given with an OK status is noticed. Four callers with five calls each
        // make the 20 expected below.
        if (client.GetThreadDump(&context, {}, &response).ok() &&
            response.thread_dump().find("KnownWaitingFunction") != std::string::npos) {
          ++complete;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(complete.load(), 20);
}

TEST_F(DiagnosticsServiceTest, EnvironmentIsSortedWithSecretsRedacted) {
  ProcessResult result = RunCli({"get_environment"});
  ASSERT_EQ(result.exit_code, 0);
  std::string output = Masked(result.standard_error);
  ASSERT_THAT(output, ::testing::StartsWith("TS Environment variables:\n"));
  std::vector<std::string> lines =
      absl::StrSplit(output.substr(output.find('\n') + 1), '\n', absl::SkipEmpty());
  std::vector<std::string> names;
  // Names are compared without their values because '=' sorts after the digits: as whole lines
  // "A1=x" would come before "A=x", although A sorts before A1.
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find('=')));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The process also inherits variables from its surroundings, so the test asks for these lines
  // among others. The names cover upper and lower case.
  EXPECT_THAT(lines, ::testing::IsSupersetOf(
                         {"QV_TEST_DB_PASSWORD=<redacted>", "qv_test_api_key=<redacted>",
                          "QV_TEST_AUTH_HEADER=<redacted>", "QV_TEST_PLAIN=visible"}));
  for (const char* secret : {"hunter2", "abc123", "Bearer xyz"}) {
    EXPECT_THAT(output, Not(HasSubstr(secret)));
  }
}

TEST_F(DiagnosticsServiceTest, UpdatesGoThroughTheHostAndReportWhatIsInForce) {
  ProcessResult enabled = RunCli({"enable_http_request_logging"});
  EXPECT_EQ(Masked(enabled.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: DEBUG\n");
  EXPECT_EQ(service_->http_request_logging_level(), v1alpha1::LOG_LEVEL_DEBUG);
  ProcessResult shown = RunCli({"get_logging_config"});
  EXPECT_EQ(Masked(shown.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: DEBUG\n");

  {
    std::lock_guard<std::mutex> lock(mu_);
    clamp_to_info_ = true;
  }
  // The client asks for DEBUG again and the host answers INFO, so the output must show the host's
  // answer. applied() still gets a second DEBUG.
  ProcessResult clamped = RunCli({"enable_http_request_logging"});
  EXPECT_EQ(Masked(clamped.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: INFO\n");
  ProcessResult disabled = RunCli({"disable_http_request_logging"});
  EXPECT_EQ(Masked(disabled.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n");
  EXPECT_EQ(applied(),
            (std::vector<v1alpha1::LogLevel>{v1alpha1::LOG_LEVEL_DEBUG, v1alpha1::LOG_LEVEL_DEBUG,
                                             v1alpha1::LOG_LEVEL_WARN}));
}

TEST_F(DiagnosticsServiceTest, InvalidLevelsAreRefusedAndChangeNothing) {
  QVRPCServiceClient client(*channel_);
  // 0 and 8 lie just outside the accepted range of 1 to 7. The cast lets numbers outside it reach
  // the service.
  for (int level : {0, 8, 9, -1}) {
    SCOPED_TRACE(level);
    v1alpha1::UpdateLoggingConfigurationRequest request;
    request.mutable_configuration()->set_http_round_tripper_level(
        static_cast<v1alpha1::LogLevel>(level));
    // A ClientContext serves a single call, so each round needs a new one.
    grpc::ClientContext context;
    v1alpha1::UpdateLoggingConfigurationResponse response;
    grpc::Status status = client.UpdateLoggingConfiguration(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(status.error_message(), HasSubstr("LOG_LEVEL_DEBUG (1) to LOG_LEVEL_FATAL (7)"));
  }
  grpc::ClientContext context;
  v1alpha1::UpdateLoggingConfigurationResponse response;
  // A request with no configuration set is refused as well, instead of being taken as a level of
  // 0.
  EXPECT_EQ(client.UpdateLoggingConfiguration(&context, {}, &response).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(applied().empty());
  EXPECT_EQ(service_->http_request_logging_level(), v1alpha1::LOG_LEVEL_WARN);
}

TEST_F(DiagnosticsServiceTest, ConcurrentClientsGetConsistentAnswers) {
  constexpr int kClients = 8;
  constexpr int kCalls = 100;
  std::atomic<int> inconsistent{0};
  std::atomic<int> updates{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto channel = grpc::CreateChannel("localhost:1338", grpc::InsecureChannelCredentials());
      QVRPCServiceClient client(*channel);
      for (int i = 0; i < kCalls; ++i) {
        grpc::ClientContext context;
        // Neighbouring clients do opposite things in the same round, so reads and updates overlap.
        // Client 0 updates in rounds 0, 2, 4 and 6 with DEBUG, WARN, DEBUG, WARN; each client
        // makes 50 updates, 400 in all.
        if ((c + i) % 2 == 0) {
          auto level = i % 4 < 2 ? v1alpha1::LOG_LEVEL_DEBUG : v1alpha1::LOG_LEVEL_WARN;
          v1alpha1::UpdateLoggingConfigurationRequest request;
          request.mutable_configuration()->set_http_round_tripper_level(level);
          v1alpha1::UpdateLoggingConfigurationResponse response;
          grpc::Status status = client.UpdateLoggingConfiguration(&context, request, &response);
          ++updates;
          // The answer must carry the level this call asked for, even if another client has
          // replaced it by the time the answer arrives.
          if (!status.ok() || response.configuration().http_round_tripper_level() != level) {
            ++inconsistent;
          }
        } else {
          v1alpha1::GetLoggingConfigurationResponse response;
          grpc::Status status = client.GetLoggingConfiguration(&context, {}, &response);
          auto level = response.configuration().http_round_tripper_level();
          // A reader may meet either level, as the clients set both and the service starts at
          // WARN; anything else is a failed or half-made answer.
          if (!status.ok() ||
              (level != v1alpha1::LOG_LEVEL_DEBUG && level != v1alpha1::LOG_LEVEL_WARN)) {
            ++inconsistent;
          }
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(inconsistent.load(), 0);
  std::vector<v1alpha1::LogLevel> calls = applied();
  EXPECT_EQ(static_cast<int>(calls.size()), updates.load());
  ASSERT_FALSE(calls.empty());
  // The level in force must be that of the last host call. This would fail if updates could reach
  // the host in one order and take effect in another.
  EXPECT_EQ(service_->http_request_logging_level(), calls.back());
}

TEST_F(DiagnosticsServiceTest, ASlowHostCallbackHoldsUpLaterUpdatesOnly) {
  Gate gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_host_ = [&gate] { gate.Enter(); };
  }
  ProcessResult enabled;
  // The command does not return until the callback does, so it needs a thread of its own while the
  // test goes on.
  std::thread enabling([&] { enabled = RunCli({"enable_http_request_logging"}); });
  // Without this wait the reads below could run before the update arrived, and would show WARN
  // whether or not readers are held up.
  gate.AwaitEntered();

  // While the host is still applying DEBUG, readers get the level in force.
  ProcessResult shown = RunCli({"get_logging_config"});
  EXPECT_EQ(Masked(shown.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n");
  EXPECT_EQ(service_->http_request_logging_level(), v1alpha1::LOG_LEVEL_WARN);
  EXPECT_EQ(RunCli({"get_threads"}).exit_code, 0);
  // A second update during the callback is turned away with an error. The last check of the test
  // confirms that it did not reach the host.
  ProcessResult second = RunCli({"disable_http_request_logging"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(Masked(second.standard_error),
            "TS error running command: rpc error: code = Unavailable desc = the host is still "
            "applying an earlier logging level; try again later\n");
  EXPECT_FALSE(gate.open()) << "the readers above must not have waited for the callback";

  // The checks above are EXPECT, not ASSERT: a return before this point would destroy a joinable
  // thread, which terminates the process.
  gate.Open();
  enabling.join();
  EXPECT_EQ(Masked(enabled.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: DEBUG\n");
  EXPECT_EQ(service_->http_request_logging_level(), v1alpha1::LOG_LEVEL_DEBUG);
  EXPECT_EQ(applied(), std::vector<v1alpha1::LogLevel>{v1alpha1::LOG_LEVEL_DEBUG});
}

TEST_F(DiagnosticsServiceTest, AHostCallbackMayReadTheLevelItIsReplacing) {
  std::vector<v1alpha1::LogLevel> seen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reads the level from inside the callback, once directly and once through a call to the same
    // server. Either would hang if the service kept its readers locked out during the callback,
    // and both must give WARN, as DEBUG is not in force until the callback returns.
    in_host_ = [&] {
      seen.push_back(service_->http_request_logging_level());
      QVRPCServiceClient client(*channel_);
      grpc::ClientContext context;
      v1alpha1::GetLoggingConfigurationResponse response;
      if (client.GetLoggingConfiguration(&context, {}, &response).ok()) {
        seen.push_back(response.configuration().http_round_tripper_level());
      }
    };
  }
  ProcessResult enabled = RunCli({"enable_http_request_logging"});
  EXPECT_EQ(Masked(enabled.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: DEBUG\n");
  EXPECT_EQ(seen,
            (std::vector<v1alpha1::LogLevel>{v1alpha1::LOG_LEVEL_WARN, v1alpha1::LOG_LEVEL_WARN}));
  // The hook refers to the local seen, while the service would otherwise run on until the fixture
  // is destroyed.
  service_->Stop();
}

TEST_F(DiagnosticsServiceTest, AHostCallbackThatThrowsFailsTheUpdateAndChangesNothing) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_host_ = [] { throw std::runtime_error("logger is closed"); };
  }
  ProcessResult enabled = RunCli({"enable_http_request_logging"});
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_EQ(Masked(enabled.standard_error),
            "TS error running command: rpc error: code = Internal desc = the host failed to "
            "apply the logging level; the level in force is unchanged\n");
  // The host saw the request, but the exception came before it returned a level, so the starting
  // level stays.
  EXPECT_EQ(service_->http_request_logging_level(), v1alpha1::LOG_LEVEL_WARN);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty function makes the callback skip the hook. The next update must then succeed, which
    // shows that the failed one did not leave the service waiting for an unfinished change.
    in_host_ = nullptr;
  }
  ProcessResult disabled = RunCli({"disable_http_request_logging"});
  EXPECT_EQ(Masked(disabled.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n");
}

grpc::Status RawCall(grpc::Channel& channel, const char* path, const std::string& bytes) {
  // The bytes go out as the message body without passing through protobuf, which makes it possible
  // to send bodies that no generated request class would produce.
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::ClientContext context;
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      &channel, grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC), &context,
      request, &response);
}

TEST_F(DiagnosticsServiceTest, MalformedAndOversizeRequestsAreRefused) {
  // Neither body is a complete message. In the first, every byte has the continuation bit set, so
  // its first tag does not end; the second announces a field of five bytes and carries one.
  EXPECT_FALSE(RawCall(*channel_, kUpdateLogging, "\xff\xff\xff").ok());
  EXPECT_FALSE(RawCall(*channel_, kUpdateLogging, "\x0a\x05\x08").ok());
  // 5000 bytes are far below gRPC's default receive limit of 4 MiB, so this refusal requires a
  // smaller limit on the service. The 5 MiB body below exceeds the default too.
  EXPECT_EQ(RawCall(*channel_, kGetLogging, std::string(5000, 'x')).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(RawCall(*channel_, kThreadDump, std::string(5 << 20, '\x0a')).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(
      RawCall(*channel_, "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/Nope", "").error_code(),
      grpc::StatusCode::UNIMPLEMENTED);
  // None of the refused calls may have reached the host, and the command that follows shows that
  // the server still answers with its starting level.
  EXPECT_TRUE(applied().empty());
  ProcessResult still_serving = RunCli({"get_logging_config"});
  EXPECT_EQ(Masked(still_serving.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n");
}

}  // namespace
}  // namespace qvrpc::testing
