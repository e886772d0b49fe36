// What the executable puts on the wire, and what it makes of responses that a
// gRPC server would never send, seen through a raw HTTP/2 peer on port 1338.

#include "wire.h"

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "raw_http2_peer.h"

namespace qvrpc::testing {
namespace {

using ::testing::StartsWith;
using Shape = RawResponse::Shape;

// Runs the command-line client against a scripted HTTP/2 peer and checks both directions: the
// exact headers and bytes of each request, then the exit code and error output for each odd
// response. Every run follows the same order: set the peer's response, start the client, then
// inspect what the peer recorded or what the client printed. The port is fixed, so two of these
// tests cannot run at the same time on one machine.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start(1338)) << kPortTaken; }

  RawHttp2Peer peer_;
};

// Returns the first match. The marker for a missing header keeps it apart from one sent with an
// empty value and shows up plainly in a failure message.
std::string HeaderValue(const HeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "(absent)";
}

TEST_F(WireTest, RequestIsExactlyWhatTheSchemaAndGrpcPrescribe) {
  struct Case {
    std::string subcommand;
    std::string path;
    std::string frame;
  };
  // A frame is a compression flag, a four-byte big-endian length and the message. Five zero bytes
  // are thus an empty message. In the longer ones the length is 4, 0a 02 opens field 1 with two
  // bytes, and 08 01 or 08 03 sets the level inside to 1 or 3. The explicit size of 9 is needed
  // because the literals contain zero bytes.
  const std::vector<Case> cases = {
      {"get_threads", kThreadDump, std::string(5, '\0')},
      {"get_logging_config", kGetLogging, std::string(5, '\0')},
      {"get_environment", kEnvironment, std::string(5, '\0')},
      {"enable_http_request_logging", kUpdateLogging,
       std::string("\x00\x00\x00\x00\x04\x0a\x02\x08\x01", 9)},
      {"disable_http_request_logging", kUpdateLogging,
       std::string("\x00\x00\x00\x00\x04\x0a\x02\x08\x03", 9)},
  };
  // An empty message is a valid answer to each of these calls, so one response serves the whole
  // loop.
  peer_.Respond({.body = GrpcFrame("")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subcommand);
    size_t before = peer_.requests().size();
    EXPECT_EQ(RunCli({c.subcommand}).exit_code, 0);
    std::vector<RawRequest> requests = peer_.requests();
    // Exactly one more request per run: a retry or an extra call would fail here.
    ASSERT_EQ(requests.size(), before + 1);
    const RawRequest& request = requests.back();

    // The set drops duplicates, so comparing its size with the header count below exposes a
    // repeated name.
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    EXPECT_EQ(names,
              (std::set<std::string>{":method", ":scheme", ":path", ":authority", "content-type",
                                     "te", "user-agent", "grpc-accept-encoding"}));
    EXPECT_EQ(request.headers.size(), names.size()) << "a header is repeated";
    EXPECT_EQ(HeaderValue(request.headers, ":method"), "POST");
    EXPECT_EQ(HeaderValue(request.headers, ":scheme"), "http");
    EXPECT_EQ(HeaderValue(request.headers, ":path"), c.path);
    EXPECT_EQ(HeaderValue(request.headers, ":authority"), "localhost:1338");
    EXPECT_EQ(HeaderValue(request.headers, "content-type"), "application/grpc");
    EXPECT_EQ(HeaderValue(request.headers, "te"), "trailers");
    EXPECT_THAT(HeaderValue(request.headers, "user-agent"), StartsWith("grpc-c++/"));
    EXPECT_EQ(HeaderValue(request.headers, "grpc-accept-encoding"), "identity");

    ASSERT_EQ(request.data_frames.size(), 1u);
    EXPECT_EQ(request.data_frames[0].payload, c.frame);
    // Flag 0x1 is END_STREAM. The request must close its side with the message itself, not with an
    // empty frame afterwards.
    EXPECT_TRUE(request.data_frames[0].flags & 0x1) << "the DATA frame does not end the stream";
  }
}

// The record is compared as a prefix: one that stops at "desc = " fixes the status code but leaves
// the description open.
struct HostileCase {
  std::string name;
  RawResponse response;
  int exit_code;
  std::string record;  // The whole output, timestamps masked.
};

TEST_F(WireTest, HostileResponsesEndInOneSpecifiedOutcome) {
  // The frame is 20 bytes: five of prefix, two of field tag and length, and 13 of text. The reset
  // case sends the first seven, so the stream breaks before any text arrives.
  const std::string dump = GrpcFrame(LengthDelimited(1, "main waiting\n"));
  const std::string two_messages = dump + GrpcFrame(LengthDelimited(1, "second\n"));
  const std::string error = "TS error running command: rpc error: code = ";
  // Three cases expect success: the wrong content type, the split message and the compressed flag
  // without an encoding must still print the dump. In the percent-encoded case %E2%9C%93 is one
  // character of three bytes and %25 a literal percent sign.
  const std::vector<HostileCase> cases = {
      {"trailers-only error",
       {.shape = Shape::kTrailersOnly,
        .trailers = {{"grpc-status", "5"}, {"grpc-message", "no such dump"}}},
       1,
       error + "NotFound desc = no such dump\n"},
      {"percent-encoded grpc-message",
       {.shape = Shape::kTrailersOnly,
        .trailers = {{"grpc-status", "3"}, {"grpc-message", "level%209%3A%20%E2%9C%93%25"}}},
       1,
       error + "InvalidArgument desc = level 9: \xe2\x9c\x93%\n"},
      {"trailers without grpc-status",
       {.body = dump, .trailers = {{"x-note", "forgot the status"}}},
       1,
       error + "Unknown desc = "},
      {"HTTP status 503",
       {.shape = Shape::kTrailersOnly,
        .headers = {{":status", "503"}, {"content-type", "application/grpc"}},
        .trailers = {}},
       1,
       error + "Unavailable desc = "},
      {"content-type text/html",
       {.headers = {{":status", "200"}, {"content-type", "text/html"}}, .body = dump},
       0,
       "TS Thread dump:\nmain waiting\n"},
      {"message split across 3-byte DATA frames",
       {.body = dump, .max_data_frame = 3},
       0,
       "TS Thread dump:\nmain waiting\n"},
      {"compressed flag without grpc-encoding",
       {.body = GrpcFrame(LengthDelimited(1, "main"), /*compressed=*/true)},
       0,
       "TS Thread dump:\nmain\n"},
      {"RST_STREAM in the middle of the response",
       {.shape = Shape::kResetMidBody, .body = dump.substr(0, 7)},
       1,
       error + "Internal desc = "},
      {"GOAWAY", {.shape = Shape::kGoAway}, 1, error + "Unavailable desc = "},
      {"connection closed after the response headers",
       {.shape = Shape::kCloseAfterHeaders},
       1,
       error + "Unavailable desc = "},
      {"two messages for a unary call",
       {.body = two_messages},
       1,
       error + "Internal desc = received more than one response message for a unary call\n"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Respond(c.response);
    // The timeout bounds each run, since a client facing a broken stream might otherwise wait
    // forever.
    ProcessResult result = RunCli({"get_threads"}, {.timeout = std::chrono::seconds(30)});
    std::string output = Masked(result.standard_error);
    // Printed for passing cases too, because the prefix match alone would not show the rest of the
    // description.
    std::cout << "[record] " << c.name << " -> exit " << result.exit_code << ": " << output;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(output, StartsWith(c.record));
    // A record without a newline counts as zero lines but still stands for one line of output,
    // hence the 1. This also catches extra lines after a matching prefix.
    EXPECT_EQ(LineCount(result.standard_error), LineCount(c.record) == 0 ? 1 : LineCount(c.record));
  }
}

}  // namespace
}  // namespace qvrpc::testing
