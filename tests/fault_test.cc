// Faults in time and hostile environments: each ends in one clean outcome.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "raw_http2_peer.h"
#include "scripted_service.h"
#include "wire.h"

namespace qvrpc::testing {
namespace {

using ::testing::StartsWith;

// Runs the command line client as a child process against a peer that each test starts itself on
// port 1338, then checks the exit code and the text on standard error. RawHttp2Peer serves where
// the raw connection matters, and ScriptedService gives an ordinary reply elsewhere. The port is
// fixed, so two of these tests cannot run at once. Texts are compared with the timestamp masked as
// TS, and StampsBetween checks the timestamp itself for a given time zone.
constexpr char kUnavailable[] = "TS error running command: rpc error: code = Unavailable desc = ";

TEST(FaultTest, ServiceThatNeverAnswersIsUnavailableOnceTheConnectionEnds) {
  RawHttp2Peer peer;
  ASSERT_TRUE(peer.Start(1338)) << kPortTaken;
  peer.Respond({.shape = RawResponse::Shape::kSilent, .close_after = std::chrono::seconds(3)});
  ProcessResult result = RunCli({"get_threads"}, {.timeout = std::chrono::seconds(30)});
  std::cout << "[record] after " << result.elapsed.count() << " ms: " << result.standard_error;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(Masked(result.standard_error), StartsWith(kUnavailable));
  EXPECT_EQ(LineCount(result.standard_error), 1u);
  // The peer closes after 3 s, less 100 ms of tolerance here. The upper bound is half of the 30 s
  // timeout, so the outcome must come from the closed connection and not from the timeout.
  EXPECT_GE(result.elapsed.count(), 2900);
  EXPECT_LT(result.elapsed.count(), 15000);
  EXPECT_EQ(peer.requests().size(), 1u);
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(service_.Start("localhost:1338"), 0) << kPortTaken;
    // The reply holds two-byte UTF-8 letters and a number with a dot and a comma, which output
    // that followed the locale could change.
    service_.Respond(kThreadDump, LengthDelimited(1, "worker-1 \xc3\xa9t\xc3\xa9 1.234,5\n"));
  }

  ScriptedService service_;
};

// The timestamps a record written between `from` and `to` may carry in `tz`.
std::set<std::string> StampsBetween(const std::string& tz, time_t from, time_t to) {
  const char* saved = getenv("TZ");
  // Copied because the setenv below may overwrite or free the text that getenv points to.
  std::string saved_value = saved ? saved : "";
  setenv("TZ", tz.c_str(), 1);
  // localtime_r need not look at TZ again by itself, so tzset makes the new zone count. Both act
  // on the whole process, so no other thread may depend on the zone meanwhile.
  tzset();
  std::set<std::string> stamps;
  // Both ends are included: a call that starts at second 100 and ends at 102 gives three stamps.
  for (time_t t = from; t <= to; ++t) {
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    stamps.insert(text);
  }
  // A TZ that was unset must be unset again, since an empty one would mean UTC and not the
  // system's zone.
  saved ? setenv("TZ", saved_value.c_str(), 1) : unsetenv("TZ");
  tzset();
  return stamps;
}

TEST_F(EnvironmentTest, TimestampFollowsTheTimeZone) {
  // The sign in these strings counts westward: XXX-05:30 is five and a half hours ahead of UTC,
  // and YYY+11 is eleven hours behind.
  for (std::string tz : {"UTC", "UTC0", "XXX-05:30", "YYY+11", "America/New_York", "Europe/Berlin",
                         "Australia/Lord_Howe"}) {
    SCOPED_TRACE(tz);
    time_t before = time(nullptr);
    ProcessResult result = RunCli({"get_threads"}, {.environment = {"TZ=" + tz}});
    time_t after = time(nullptr);
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_TRUE(IsTimestamp(result.standard_error));
    // The stamp is 20 characters: ten for the date, a space, eight for the time and a space.
    EXPECT_EQ(StampsBetween(tz, before, after).count(result.standard_error.substr(0, 20)), 1u)
        << result.standard_error.substr(0, 20);
  }
}

TEST_F(EnvironmentTest, LocaleDoesNotChangeTheBytes) {
  ProcessResult plain = RunCli({"get_threads"}, {.environment = {"LANG=C", "LC_ALL=C"}});
  ASSERT_EQ(plain.exit_code, 0);
  for (std::string locale : {"LANG=de_DE.UTF-8", "LC_ALL=tr_TR.UTF-8", "LC_ALL=ar_SA.UTF-8",
                             "LC_TIME=fa_IR.UTF-8", "LANG=ja_JP.eucJP"}) {
    SCOPED_TRACE(locale);
    ProcessResult result = RunCli({"get_threads"}, {.environment = {locale}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(Masked(result.standard_error), Masked(plain.standard_error));
  }
}

TEST_F(EnvironmentTest, ClosedInputAndOutputChangeNothing) {
  ProcessResult result = RunCli({"get_threads"}, {.close_input_and_output = true});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Masked(result.standard_error), "TS Thread dump:\nworker-1 \xc3\xa9t\xc3\xa9 1.234,5\n");
}

// With standard error closed nothing can be reported, and nothing the program
// writes may land in a descriptor it opened itself, such as its socket.
TEST(StandardErrorClosedTest, ExitsOneAndSendsTheServiceNothingButHttp2) {
  RawHttp2Peer peer;
  ASSERT_TRUE(peer.Start(1338)) << kPortTaken;
  peer.Respond({.body = GrpcFrame(LengthDelimited(1, "main\n"))});
  for (const char* subcommand : {"get_threads", "get_logging_config", "not_a_command"}) {
    SCOPED_TRACE(subcommand);
    ProcessResult result = RunCli({subcommand}, {.standard_error = -2});
    EXPECT_EQ(result.exit_code, 1);
    ProcessResult all_closed =
        RunCli({subcommand}, {.standard_error = -2, .close_input_and_output = true});
    EXPECT_EQ(all_closed.exit_code, 1);
  }
  // Two of the three subcommands make a call and each runs twice, which gives four. The unknown
  // one sends no request.
  EXPECT_EQ(peer.requests().size(), 4u);
  EXPECT_EQ(peer.protocol_errors(), 0);
}

// In an empty root holding only the executable, /etc/hosts and a zone file the
// call still completes: no shared library or resolver module is needed.
TEST(StaticPortabilityTest, RunsInAnEmptyRoot) {
  if (!QVRPC_CLI_STATIC) GTEST_SKIP() << "the executable under test is dynamically linked";
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  ScriptedService service;
  ASSERT_NE(service.Start("localhost:1338"), 0) << kPortTaken;
  service.Respond(kThreadDump, LengthDelimited(1, "in a chroot\n"));

  namespace fs = std::filesystem;
  char pattern[] = "/tmp/qvrpc-chroot-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  fs::create_directories(root / "etc");
  fs::copy_file(QVRPC_CLI_PATH, root / "qvrpc_internal_service_cli");
  fs::copy_file("/usr/share/zoneinfo/Asia/Tokyo", root / "etc/localtime");
  {
    FILE* hosts = fopen((root / "etc/hosts").c_str(), "w");
    fputs("127.0.0.1 localhost\n::1 localhost\n", hosts);
    fclose(hosts);
  }
  time_t before = time(nullptr);
  ProcessResult result = RunProcess(
      "/usr/sbin/chroot", {"chroot", root.string(), "/qvrpc_internal_service_cli", "get_threads"},
      {.environment = {"TZ"}});
  time_t after = time(nullptr);
  fs::remove_all(root);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(Masked(result.standard_error), "TS Thread dump:\nin a chroot\n");
  // Tokyo is nine hours ahead of UTC, so a client that missed etc/localtime and fell back to UTC
  // would match none of these.
  std::set<std::string> tokyo = StampsBetween("Asia/Tokyo", before, after);
  EXPECT_EQ(tokyo.count(result.standard_error.substr(0, 20)), 1u)
      << "the zone file of the root was not used: " << result.standard_error;
}

}  // namespace
}  // namespace qvrpc::testing
