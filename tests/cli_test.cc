// Runs the built executable as an operator would, against a scripted gRPC
// service on localhost:1338, and checks what it printed and how it exited.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process_runner.h"
#include "scripted_service.h"
#include "wire.h"

namespace qvrpc::testing {
namespace {

using ::testing::StartsWith;

// Each test gets a service of its own on the fixed port the program calls, so two of these tests
// cannot run at once on the same loopback.
class CliTest : public ::testing::Test {
 protected:
  // Start gives 0 when it cannot listen. The failed assertion then skips the test body, so a
  // program talking to a stranger's service is not judged.
  void SetUp() override { ASSERT_NE(service_.Start("localhost:1338"), 0) << kPortTaken; }

  ScriptedService service_;
};

TEST_F(CliTest, UsageErrorsPrintTheFullUsageAndConnectNowhere) {
  // Near misses of real subcommands, in letter case, a missing letter or a trailing blank, show
  // that the name must match exactly.
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"GET_THREADS"}, {"get_thread"}, {"get_threads "}, {"get"}, {"help"}, {"--help"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "(no argument)" : "'" + arguments[0] + "'");
    ProcessResult result = RunCli(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(Masked(result.standard_error), std::string("TS ") + kUsage + "\n");
  }
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(CliTest, EmptyArgumentVectorPrintsTheFullUsage) {
  // RunCli would put the program name in front, so RunProcess is called directly to give an
  // argument vector without even that.
  ProcessResult result = RunProcess(QVRPC_CLI_PATH, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(Masked(result.standard_error), std::string("TS ") + kUsage + "\n");
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(CliTest, UnknownSubcommandWithNothingListening) {
  // With the service gone, the usage must still appear in place of a connection error: arguments
  // are judged before the service is called.
  service_.Stop();
  ProcessResult result = RunCli({"get_logs"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(Masked(result.standard_error), std::string("TS ") + kUsage + "\n");
}

TEST_F(CliTest, EachSubcommandCallsItsOwnMethodWithItsOwnRequest) {
  struct Case {
    std::string subcommand;
    std::string method;
    std::string request;
  };
  // The update requests hold field 1 (0a) with a length of 2, and in it field 1 as a number (08).
  // Enabling sends level 1, shown elsewhere as DEBUG, and disabling sends level 3, WARN.
  const std::vector<Case> cases = {
      {"get_threads", kThreadDump, ""},
      {"get_logging_config", kGetLogging, ""},
      {"get_environment", kEnvironment, ""},
      {"enable_http_request_logging", kUpdateLogging, "\x0a\x02\x08\x01"},
      {"disable_http_request_logging", kUpdateLogging, "\x0a\x02\x08\x03"},
  };
  // An empty response is a valid message with its fields at their defaults, so each call succeeds.
  for (const char* method : {kThreadDump, kEnvironment, kGetLogging, kUpdateLogging}) {
    service_.Respond(method, "");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    size_t before = service_.calls().size();
    EXPECT_EQ(RunCli({c.subcommand}).exit_code, 0);
    std::vector<ReceivedCall> calls = service_.calls();
    // The service keeps the calls of earlier runs too, so the count is compared with the one
    // before. Exactly one more also rules out a repeated call, and makes back() below the call of
    // this run.
    ASSERT_EQ(calls.size(), before + 1);
    const ReceivedCall& call = calls.back();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.request, c.request);
    EXPECT_EQ(call.authority, "localhost:1338");
    EXPECT_FALSE(call.has_deadline);
    // Only what the library itself sends: its user agent and an identity-only
    // compression offer.
    for (const auto& [key, value] : call.metadata) {
      if (key == "user-agent") {
        EXPECT_THAT(value, StartsWith("grpc-c++/"));
      } else if (key == "grpc-accept-encoding") {
        EXPECT_EQ(value, "identity");
      } else {
        // Metadata beyond the two keys above fails the test, so a client that starts to send more
        // must be listed here.
        ADD_FAILURE() << "unexpected metadata " << key << ": " << value;
      }
    }
  }
}

TEST_F(CliTest, FurtherArgumentsAreIgnored) {
  service_.Respond(kThreadDump, LengthDelimited(1, "main\n"));
  ProcessResult result = RunCli({"get_threads", "--verbose", "extra"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Masked(result.standard_error), "TS Thread dump:\nmain\n");
}

TEST_F(CliTest, TextReportsArePrintedVerbatimInOneRecord) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // A line break is added only to text that is not empty and does not end in one: "A\nB" gains
  // one, "A\n\n" keeps its two. The row with percent signs shows that the text is not used as a
  // format string.
  const std::vector<Case> cases = {
      {"", ""},
      {"A\nB", "A\nB\n"},
      {"A\nB\n", "A\nB\n"},
      {"A\n\n", "A\n\n"},
      {"100%d %s %n %%\n", "100%d %s %n %%\n"},
      {"tab\there \xc3\xa9\n", "tab\there \xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    service_.Respond(kThreadDump, LengthDelimited(1, c.text));
    service_.Respond(kEnvironment, LengthDelimited(1, c.text));
    ProcessResult threads = RunCli({"get_threads"});
    EXPECT_EQ(threads.exit_code, 0);
    // Masked replaces the timestamp of each line that has one, so the single TS shows that the
    // report is one record, however many lines it has.
    EXPECT_EQ(Masked(threads.standard_error), "TS Thread dump:\n" + c.shown);
    ProcessResult environment = RunCli({"get_environment"});
    EXPECT_EQ(environment.exit_code, 0);
    EXPECT_EQ(Masked(environment.standard_error), "TS Environment variables:\n" + c.shown);
  }
}

TEST_F(CliTest, TimestampIsTheLocalTimeOfTheRecord) {
  service_.Respond(kThreadDump, "");
  // A fixed offset far from UTC: the hour must differ from the UTC run's
  // (unless a day boundary passes between the two runs, which the date shows).
  ProcessResult utc = RunCli({"get_threads"}, {.environment = {"TZ=UTC0"}});
  // POSIX counts the offset westwards, so -12 means 12 hours ahead of UTC.
  ProcessResult east = RunCli({"get_threads"}, {.environment = {"TZ=XXX-12"}});
  ASSERT_TRUE(IsTimestamp(utc.standard_error));
  ASSERT_TRUE(IsTimestamp(east.standard_error));
  // In "YYYY/MM/DD HH:MM:SS " the hour is the two characters from offset 11.
  int utc_hour = std::stoi(utc.standard_error.substr(11, 2));
  int east_hour = std::stoi(east.standard_error.substr(11, 2));
  // The remainder carries past midnight: 15 in UTC gives 27, which is 3 in the east.
  EXPECT_EQ(east_hour, (utc_hour + 12) % 24);
}

TEST_F(CliTest, LoggingReportShowsTheLevelInForce) {
  struct Case {
    std::string response;
    std::string shown;
  };
  // Levels 1 to 7 have names. Numbers outside that range, negative or very large ones included,
  // are reported as UNSPECIFIED and do not fail the run.
  const std::vector<Case> cases = {
      {"", "UNSPECIFIED"},  // no configuration at all
      {LengthDelimited(1, ""), "UNSPECIFIED"},
      {ConfigurationWithLevel(0), "UNSPECIFIED"},
      {ConfigurationWithLevel(1), "DEBUG"},
      {ConfigurationWithLevel(2), "INFO"},
      {ConfigurationWithLevel(3), "WARN"},
      {ConfigurationWithLevel(4), "ERROR"},
      {ConfigurationWithLevel(5), "DPANIC"},
      {ConfigurationWithLevel(6), "PANIC"},
      {ConfigurationWithLevel(7), "FATAL"},
      {ConfigurationWithLevel(8), "UNSPECIFIED"},
      {ConfigurationWithLevel(9), "UNSPECIFIED"},
      {ConfigurationWithLevel(-1), "UNSPECIFIED"},
      {ConfigurationWithLevel(2147483647), "UNSPECIFIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    service_.Respond(kGetLogging, c.response);
    ProcessResult result = RunCli({"get_logging_config"});
    EXPECT_EQ(result.exit_code, 0);
    // Unlike the text reports, this one is two records, each with a timestamp of its own.
    EXPECT_EQ(Masked(result.standard_error),
              "TS Logging configuration:\nTS \tHTTP Request Logging: " + c.shown + "\n");
  }
}

TEST_F(CliTest, UpdatesReportWhatTheServiceAnswersNotWhatWasAsked) {
  // Level 2 is what neither subcommand asks for, enabling sending 1 and disabling 3, so INFO can
  // only come from the response.
  service_.Respond(kUpdateLogging, ConfigurationWithLevel(2));
  for (const char* subcommand : {"enable_http_request_logging", "disable_http_request_logging"}) {
    SCOPED_TRACE(subcommand);
    ProcessResult result = RunCli({subcommand});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(Masked(result.standard_error),
              "TS Logging configuration:\nTS \tHTTP Request Logging: INFO\n");
  }
}

TEST_F(CliTest, UnknownFieldsAreIgnored) {
  // Extra fields stand beside the text here, and in the next response both beside the
  // configuration and inside it. A service that has gained fields thus stays readable to this
  // program.
  service_.Respond(kThreadDump,
                   LengthDelimited(1, "main") + LengthDelimited(2, "extra") + VarintField(15, 7));
  service_.Respond(kGetLogging, LengthDelimited(1, VarintField(1, 3) + VarintField(2, 1)) +
                                    LengthDelimited(9, "x"));
  ProcessResult threads = RunCli({"get_threads"});
  EXPECT_EQ(threads.exit_code, 0);
  EXPECT_EQ(Masked(threads.standard_error), "TS Thread dump:\nmain\n");
  ProcessResult logging = RunCli({"get_logging_config"});
  EXPECT_EQ(logging.exit_code, 0);
  EXPECT_EQ(Masked(logging.standard_error),
            "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n");
}

TEST_F(CliTest, FailedCallsPrintOneErrorRecordAndNoReport) {
  struct Case {
    std::string subcommand;
    std::string method;
    grpc::Status status;
    std::string record;
  };
  // Codes are printed by name without underscores, and one without a name by number, as Code(42).
  // The message passes through unchanged: a percent sign and a line break stay, and an empty one
  // leaves the blank after "desc =".
  const std::vector<Case> cases = {
      {"get_threads", kThreadDump, grpc::Status(grpc::StatusCode::NOT_FOUND, "no dump here"),
       "code = NotFound desc = no dump here"},
      {"get_environment", kEnvironment,
       grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "100% denied"),
       "code = PermissionDenied desc = 100% denied"},
      {"get_logging_config", kGetLogging, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ""),
       "code = Unauthenticated desc = "},
      {"enable_http_request_logging", kUpdateLogging,
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "level\nrefused"),
       "code = InvalidArgument desc = level\nrefused"},
      {"disable_http_request_logging", kUpdateLogging,
       grpc::Status(static_cast<grpc::StatusCode>(42), "odd"), "code = Code(42) desc = odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    service_.Fail(c.method, c.status);
    ProcessResult result = RunCli({c.subcommand});
    EXPECT_EQ(result.exit_code, 1);
    // The whole output is compared, so a report heading printed before the call failed would show
    // up here.
    EXPECT_EQ(Masked(result.standard_error),
              "TS error running command: rpc error: " + c.record + "\n");
  }
}

TEST_F(CliTest, UndecodableResponsesFailWithInternal) {
  struct Case {
    std::string subcommand;
    std::string method;
    std::string response;
  };
  // The first two rows are invalid UTF-8 in a text field, the second a lead byte with nothing
  // after it. The truncated ones promise more than they hold: 0a 05 announces 5 bytes and 2
  // follow, 0a 03 announces 3 and 1 follows. The literal with "ab" is split because the hex escape
  // would otherwise take in those letters as digits.
  const std::vector<Case> cases = {
      {"get_threads", kThreadDump, LengthDelimited(1, "bad \xff\xfe utf-8")},
      {"get_environment", kEnvironment, LengthDelimited(1, "\xc3")},
      {"get_threads", kThreadDump,
       std::string("\x0a\x05"
                   "ab")},                          // truncated
      {"get_logging_config", kGetLogging, "\x0f"},  // field 1 with an invalid wire type
      {"enable_http_request_logging", kUpdateLogging, "\x0a\x03\x08"},  // truncated level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    service_.Respond(c.method, c.response);
    ProcessResult result = RunCli({c.subcommand});
    EXPECT_EQ(result.exit_code, 1);
    // Only the start is fixed, as the description comes from the library; the line count below
    // still holds it to one line.
    EXPECT_THAT(Masked(result.standard_error),
                StartsWith("TS error running command: rpc error: code = Internal desc = "));
    EXPECT_EQ(LineCount(result.standard_error), 1) << result.standard_error;
  }
}

TEST_F(CliTest, ReceiveLimitIsFourMebibytes) {
  // The length needs 4 bytes because 3 bytes of a varint reach only 2097151. The sum is 1 + 4 +
  // 4194299 = 4194304, the limit itself.
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // Field key (1 byte) and a 4-byte length ahead of the text.
  std::string text(kLimit - 5, 'x');
  // Breaks the text into lines of 100 characters. The last character stays an x, so the program
  // has to add the closing line break expected below.
  for (size_t i = 100; i < text.size(); i += 101) text[i] = '\n';
  std::string at_limit = LengthDelimited(1, text);
  ASSERT_EQ(at_limit.size(), kLimit);

  service_.Respond(kThreadDump, at_limit);
  ProcessResult accepted = RunCli({"get_threads"});
  EXPECT_EQ(accepted.exit_code, 0);
  // The timestamp with its blank is 20 characters long; what follows must match to the last byte.
  EXPECT_EQ(accepted.standard_error.substr(20), "Thread dump:\n" + text + "\n");

  // One more character gives 4194305 bytes, the smallest message over the limit, as the length
  // still fits in 4 bytes.
  service_.Respond(kThreadDump, LengthDelimited(1, text + "x"));
  ProcessResult refused = RunCli({"get_threads"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Masked(refused.standard_error),
            "TS error running command: rpc error: code = ResourceExhausted desc = Received "
            "message larger than max (4194305 vs. 4194304)\n");
}

TEST_F(CliTest, NothingListeningIsUnavailable) {
  service_.Stop();
  ProcessResult result = RunCli({"get_threads"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(Masked(result.standard_error),
              StartsWith("TS error running command: rpc error: code = Unavailable desc = "));
  EXPECT_EQ(LineCount(result.standard_error), 1);
  // A refused connection must be reported promptly, not after a long series of new attempts.
  EXPECT_LT(result.elapsed.count(), 5000);
}

TEST_F(CliTest, ProxyVariablesNeverApply) {
  // Plays the proxy. It is non-blocking so that the accept at the end returns at once when nobody
  // has connected.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  // The port was bound as 0, which lets the kernel choose one; it is read back here for the proxy
  // address.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  service_.Respond(kThreadDump, LengthDelimited(1, "direct\n"));
  // The no_proxy variables name another host, so the direct connection cannot be explained by an
  // exemption for localhost.
  ProcessResult result =
      RunCli({"get_threads"},
             {.environment = {"http_proxy=" + proxy, "https_proxy=" + proxy, "grpc_proxy=" + proxy,
                              "HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy, "ALL_PROXY=" + proxy,
                              "no_proxy=example.invalid", "NO_PROXY=example.invalid"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Masked(result.standard_error), "TS Thread dump:\ndirect\n");
  // The kernel queues connections on a listening socket without an accept, so a contact made
  // during the run would still be found now.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the proxy was contacted";
  close(listener);
}

TEST_F(CliTest, UnwritableReportFailsTheRun) {
  service_.Respond(kThreadDump, LengthDelimited(1, "main\n"));
  // Opening this device succeeds but writing to it fails with "no space left", so the run must
  // fail although the call itself went well.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(RunCli({"get_threads"}, {.standard_error = full}).exit_code, 1);
  EXPECT_EQ(RunCli({"nonsense"}, {.standard_error = full}).exit_code, 1);
  close(full);

  ProcessResult closed = RunCli({"get_threads"}, {.standard_error = -2});
  EXPECT_EQ(closed.exit_code, 1);
  // One call from each get_threads run and none from "nonsense": the service is called even when
  // the report cannot be written afterwards.
  EXPECT_EQ(service_.calls().size(), 2u);
}

TEST_F(CliTest, BrokenPipeEndsTheProcessBySigpipe) {
  service_.Respond(kThreadDump, LengthDelimited(1, "main\n"));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // With its only read end closed, a write to the pipe raises SIGPIPE.
  close(ends[0]);
  // Even when the parent left SIGPIPE ignored and blocked.
  for (bool ignore : {false, true}) {
    // An ignored or blocked signal stays so across exec. The program must undo both itself, or the
    // write would merely return an error and the process would exit with a code.
    ProcessResult result =
        RunCli({"get_threads"}, {.standard_error = ends[1], .ignore_sigpipe = ignore});
    EXPECT_FALSE(result.exited) << "exit code " << result.exit_code;
    EXPECT_EQ(result.signal, SIGPIPE);
  }
  close(ends[1]);
}

// A reader that takes a few bytes at a time from a pipe, optionally non-blocking
// on the writer's side, must still get the whole 4 MB record, in order.
TEST_F(CliTest, LargeRecordArrivesWholeThroughASlowPipe) {
  // Each line carries its own offset in the text, so a lost, repeated or swapped piece cannot go
  // unnoticed. The text ends just past 4000000 bytes, below the receive limit of 4194304.
  std::string text;
  while (text.size() < 4'000'000) text += "thread " + std::to_string(text.size()) + " waiting\n";
  service_.Respond(kThreadDump, LengthDelimited(1, text));
  for (bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The flag belongs to the open pipe end, which the program shares, so its writes fail with
    // EAGAIN whenever the pipe is full. The read end has flags of its own and still blocks.
    if (non_blocking) fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    std::string received;
    // Must run alongside the program: a pipe holds far less than 4 MB, so without a reader the
    // program could not finish writing.
    std::thread reader([&] {
      char buffer[4096];
      // The sizes go 1, 8, 15 and on, so reads fall across line and write boundaries at changing
      // places.
      size_t chunk = 1;
      while (true) {
        ssize_t n = read(ends[0], buffer, chunk);
        if (n <= 0) break;
        received.append(buffer, n);
        chunk = chunk % 4000 + 7;  // At most 4006, within the buffer.
        if (received.size() % 64 == 0) usleep(50);
      }
    });
    ProcessResult result = RunCli({"get_threads"}, {.standard_error = ends[1]});
    // The reader sees the end only when the last write end is closed. With this one left open, the
    // join below would hang.
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_TRUE(IsTimestamp(received));
    // Compared as a bool, since EXPECT_EQ would print both 4 MB strings on a mismatch.
    EXPECT_TRUE(received.substr(20) == "Thread dump:\n" + text) << "received " << received.size();
  }
}

TEST_F(CliTest, ManyConsecutiveRunsExitCleanly) {
  service_.Respond(kGetLogging, ConfigurationWithLevel(3));
  // Many runs give a rare crash while the program shuts down a chance to show. The assertions stop
  // at the first bad run and name it.
  for (int i = 0; i < 500; ++i) {
    ProcessResult result = RunCli({"get_logging_config"});
    ASSERT_TRUE(result.exited) << "run " << i << " ended by signal " << result.signal;
    ASSERT_EQ(result.exit_code, 0) << "run " << i;
    ASSERT_EQ(Masked(result.standard_error),
              "TS Logging configuration:\nTS \tHTTP Request Logging: WARN\n")
        << "run " << i;
  }
  // The second half repeats the failing path, where the program shuts down without a connection
  // having been made.
  service_.Stop();
  for (int i = 0; i < 500; ++i) {
    ProcessResult result = RunCli({"get_threads"});
    ASSERT_TRUE(result.exited) << "run " << i << " ended by signal " << result.signal;
    ASSERT_EQ(result.exit_code, 1) << "run " << i;
    ASSERT_THAT(Masked(result.standard_error),
                StartsWith("TS error running command: rpc error: code = Unavailable desc = "))
        << "run " << i;
    ASSERT_EQ(LineCount(result.standard_error), 1u) << "run " << i;
  }
}

}  // namespace
}  // namespace qvrpc::testing
