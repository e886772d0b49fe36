// The refusal exchange on a connection of its own: the real gRPC client
// refused through it over loopback TCP, and a raw peer that misbehaves in
// every way the exchange must bound, over a socket pair.

#include "qvrpc/qvrpc_internal_service/connections/refusal_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc {

void PrintTo(RefusalOutcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"kInProgress",    "kRefused",    "kCallerGone",
                                    "kProtocolError", "kOverBudget", "kOutOfTime"};
  *out << kNames[static_cast<int>(outcome)];
}

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr char kGetLogging[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetLoggingConfiguration";

struct Ending {
  RefusalOutcome outcome;
  size_t bytes_read;
  int frames;
  size_t arena_peak_bytes;
};

// Runs the exchange on `fd` to its end, as the service's refusal thread does,
// its session in an arena of its own.
Ending Exchange(int fd, const absl::Status& refusal, const RefusalLimits& limits = {}) {
  auto arena = std::make_unique<SessionArena>();
  RefusalExchange exchange(fd, FixedStatus::From(refusal), limits, arena.get());
  RefusalOutcome outcome = RefusalOutcome::kInProgress;
  while (outcome == RefusalOutcome::kInProgress) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(exchange.deadline() -
                                                             std::chrono::steady_clock::now());
    pollfd polled{.fd = exchange.fd(), .events = exchange.events(), .revents = 0};
    if (left.count() <= 0 || poll(&polled, 1, left.count()) == 0) {
      outcome = exchange.Expire();
    } else if (polled.revents != 0) {
      outcome = exchange.Continue(polled.revents);
    }
  }
  return {outcome, exchange.bytes_read(), exchange.frames(), arena->peak_bytes()};
}

TEST(PercentEncodedTest, KeepsPrintableAsciiButPercentAndEncodesEveryOtherByte) {
  EXPECT_EQ(PercentEncoded("caller uid 65534 is not allowed: the service admits uid 0"),
            "caller uid 65534 is not allowed: the service admits uid 0");
  EXPECT_EQ(PercentEncoded("100% ~ \t\n\x7f"), "100%25 ~ %09%0A%7F");
  EXPECT_EQ(PercentEncoded("na\xc3\xafve"), "na%C3%AFve");
  EXPECT_EQ(PercentEncoded(""), "");
}

// The real gRPC client, calling a listener on 127.0.0.1 whose connection the
// exchange answers.
class RefusedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override { close(listener_); }

  // One call from the client while the exchange refuses its connection.
  std::pair<grpc::Status, Ending> CallRefusedWith(const absl::Status& refusal,
                                                  size_t request_bytes = 0) {
    Ending ending{};
    std::thread service([&] {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      ending = Exchange(fd, refusal);
    });
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port_),
                                             grpc::InsecureChannelCredentials(), arguments);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Slice payload(std::string(request_bytes, 'x'));
    grpc::ByteBuffer request(&payload, 1), response;
    grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(),
        grpc::internal::RpcMethod(kGetLogging, grpc::internal::RpcMethod::NORMAL_RPC), &context,
        request, &response);
    service.join();
    return {status, ending};
  }

  int listener_ = -1;
  int port_ = 0;
};

TEST_F(RefusedClientTest, TheClientGetsTheRefusalWithItsMessageExactly) {
  const char* kMessages[] = {
      "caller uid 65534 is not allowed: the service admits uid 0 and 1000",
      "100% refused: \"quoted\", tab\there, a line\nbreak",
      "na\xc3\xafve caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92",
      "",
  };
  for (const char* message : kMessages) {
    SCOPED_TRACE(message);
    auto [status, ending] = CallRefusedWith(absl::PermissionDeniedError(message));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), message);
    EXPECT_EQ(ending.outcome, RefusalOutcome::kRefused);
    EXPECT_LE(ending.bytes_read, RefusalLimits{}.max_bytes);
    EXPECT_LE(ending.frames, RefusalLimits{}.max_frames);
    // What nghttp2 takes for one refusal, with room for a caller that sends
    // more within the limits.
    EXPECT_LE(ending.arena_peak_bytes, SessionArena::kBytes / 2);
    RecordProperty("arena_peak_bytes", static_cast<int>(ending.arena_peak_bytes));
    std::printf("nghttp2 took %zu bytes of the session arena\n", ending.arena_peak_bytes);
  }
}

TEST_F(RefusedClientTest, AClientStillSendingALargeRequestGetsTheRefusalToo) {
  for (size_t request_bytes : {size_t{5000}, size_t{1} << 20}) {
    SCOPED_TRACE(request_bytes);
    auto [status, ending] = CallRefusedWith(absl::PermissionDeniedError("refused"), request_bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "refused");
    EXPECT_EQ(ending.outcome, RefusalOutcome::kRefused);
  }
}

// HTTP/2 by hand, for the peer that misbehaves.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string frame;
  for (int shift : {16, 8, 0}) frame.push_back(static_cast<char>(payload.size() >> shift));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(stream >> shift));
  return frame + payload;
}

std::string String(const std::string& text) {
  // Short strings only: a 7-bit length.
  return std::string(1, static_cast<char>(text.size())) + text;
}

std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + String(name) + String(value);
}

const std::string kPreface =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(NGHTTP2_SETTINGS, 0, 0, "");
const std::string kRequestBlock =
    "\x83\x86" + Literal(":path", kGetLogging) + Literal(":authority", "localhost:1338") +
    Literal("content-type", "application/grpc") + Literal("te", "trailers");
const std::string kCall = Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, kRequestBlock) +
                          Frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, std::string(5, '\0'));
const std::string kRst1 = Frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));

// The frames the exchange sent, with HEADERS decoded.
struct Received {
  struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Frame> frames;
  bool closed = false;  // End of file or a reset, as opposed to nothing more in time.
};

Received Parse(const std::string& bytes, bool closed) {
  Received received{.closed = closed};
  nghttp2_hd_inflater* inflater;
  nghttp2_hd_inflate_new(&inflater);
  for (size_t at = 0; at + 9 <= bytes.size();) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (at + 9 + length > bytes.size()) break;
    Received::Frame frame{
        .type = byte(3),
        .flags = byte(4),
        .stream = (uint32_t{byte(5)} << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff,
        .payload = bytes.substr(at + 9, length)};
    if (frame.type == NGHTTP2_HEADERS) {
      auto* in = reinterpret_cast<uint8_t*>(frame.payload.data());
      size_t left = frame.payload.size();
      while (true) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (used < 0) break;
        in += used;
        left -= used;
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          frame.headers.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                     std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        if (used == 0 && left == 0) break;
      }
    }
    received.frames.push_back(std::move(frame));
    at += 9 + length;
  }
  nghttp2_hd_inflate_del(inflater);
  return received;
}

struct PeerCase {
  const char* name;
  std::string bytes;  // What the peer sends, in one go.
  enum Then {
    kWait,    // for the exchange to end
    kRepeat,  // sends the bytes again and again until the exchange stops reading
    kClose,   // ends its side of the connection
  } then;
  RefusalOutcome outcome;
};

void PrintTo(const PeerCase& peer, std::ostream* out) { *out << peer.name; }

class MisbehavingPeerTest : public ::testing::TestWithParam<PeerCase> {};

// Sends the case's bytes to the exchange over a socket pair and gathers what
// comes back until the exchange closes its end.
std::pair<Ending, Received> Misbehave(const PeerCase& peer, const RefusalLimits& limits) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int service_end = pair[0];
  int peer_end = pair[1];
  fcntl(service_end, F_SETFL, O_NONBLOCK);
  timeval timeout{.tv_sec = 0, .tv_usec = 100000};
  setsockopt(peer_end, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  Ending ending{};
  std::thread service(
      [&] { ending = Exchange(service_end, absl::PermissionDeniedError("refused"), limits); });
  std::string received;
  bool closed = false;
  auto give_up = std::chrono::steady_clock::now() + limits.max_time + std::chrono::seconds(5);
  bool sending = true;
  for (size_t sent = 0; std::chrono::steady_clock::now() < give_up;) {
    if (sending) {
      ssize_t n = send(peer_end, peer.bytes.data(), peer.bytes.size(), MSG_NOSIGNAL);
      if (n > 0) sent += n;
      // Past a MiB the exchange has stopped reading long since.
      sending =
          peer.then == PeerCase::kRepeat && (n > 0 || errno == EAGAIN) && sent < (size_t{1} << 20);
      if (peer.then == PeerCase::kClose) shutdown(peer_end, SHUT_WR);
    }
    pollfd polled{.fd = peer_end, .events = POLLIN, .revents = 0};
    if (poll(&polled, 1, sending ? 0 : 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = recv(peer_end, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received.append(buffer, n);
    } else if (n == 0 || errno != EAGAIN) {
      closed = true;
      break;
    }
  }
  service.join();
  close(peer_end);
  return {ending, Parse(received, closed)};
}

TEST_P(MisbehavingPeerTest, EndsWithinItsLimits) {
  const PeerCase& peer = GetParam();
  RefusalLimits limits{.max_time = std::chrono::milliseconds(300)};
  auto [ending, received] = Misbehave(peer, limits);
  EXPECT_EQ(ending.outcome, peer.outcome);
  EXPECT_LE(ending.bytes_read, limits.max_bytes);
  // The frame over the limit is the one that ends it.
  EXPECT_LE(ending.frames, limits.max_frames + 1);
  EXPECT_TRUE(received.closed);

  // The service's SETTINGS come first, whatever the peer sends; a status is
  // only ever sent for a whole call.
  ASSERT_FALSE(received.frames.empty());
  EXPECT_EQ(received.frames[0].type, NGHTTP2_SETTINGS);
  EXPECT_THAT(received.frames[0].payload,
              ::testing::HasSubstr(std::string("\x00\x03\x00\x00\x00\x01", 6)));
  int answers = 0;
  for (const Received::Frame& frame : received.frames) {
    if (frame.type != NGHTTP2_HEADERS) continue;
    ++answers;
    EXPECT_EQ(frame.stream, 1u);
    EXPECT_EQ(frame.flags & (NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS),
              NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS);
    EXPECT_THAT(frame.headers,
                ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc"),
                            Pair("grpc-status", "7"), Pair("grpc-message", "refused")));
  }
  EXPECT_EQ(answers, peer.outcome == RefusalOutcome::kRefused ? 1 : 0);
  if (peer.outcome == RefusalOutcome::kRefused) {
    // GOAWAY(last stream 1, NO_ERROR) after the answer.
    auto answer = std::find_if(received.frames.begin(), received.frames.end(),
                               [](const auto& frame) { return frame.type == NGHTTP2_HEADERS; });
    auto goaway = std::find_if(answer, received.frames.end(),
                               [](const auto& frame) { return frame.type == NGHTTP2_GOAWAY; });
    ASSERT_NE(goaway, received.frames.end());
    EXPECT_EQ(goaway->payload, std::string("\0\0\0\x01\0\0\0\0", 8));
    // A caller still sending is told, between the two, to stop without error.
    auto reset = std::find_if(answer, goaway,
                              [](const auto& frame) { return frame.type == NGHTTP2_RST_STREAM; });
    if (peer.name == std::string("a_call_that_goes_on")) {
      ASSERT_NE(reset, goaway);
      EXPECT_EQ(reset->stream, 1u);
      EXPECT_EQ(reset->payload, std::string(4, '\0'));
    }
  }
}

std::string Repeated(const std::string& unit, int times) {
  std::string bytes;
  for (int i = 0; i < times; ++i) bytes += unit;
  return bytes;
}

std::string RapidReset() {
  std::string bytes;
  for (uint32_t stream = 1; stream < 201; stream += 2) {
    bytes += Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream, kRequestBlock) +
             Frame(NGHTTP2_RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));
  }
  return bytes;
}

// A 1,000-byte entry in the header table, referenced 2,000 times: 2 MB of
// headers from 3 KB.
std::string HeaderBomb() {
  std::string block = kRequestBlock + "\x40" + String("x-bomb") + "\x7f\xe9\x06" +
                      std::string(1000, 'b') + std::string(2000, '\xbe');
  return Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block);
}

const PeerCase kPeerCases[] = {
    {"a_call", kPreface + kCall, PeerCase::kWait, RefusalOutcome::kRefused},
    {"a_call_then_a_reset", kPreface + kCall + kRst1, PeerCase::kWait,
     RefusalOutcome::kProtocolError},
    {"a_call_then_the_end", kPreface + kCall, PeerCase::kClose, RefusalOutcome::kRefused},
    {"a_call_that_goes_on",
     kPreface + Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, kRequestBlock) +
         Repeated(Frame(NGHTTP2_DATA, 0, 1, std::string(1000, 'x')), 16),
     PeerCase::kWait, RefusalOutcome::kRefused},
    {"two_calls_at_once",
     kPreface + kCall + Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3, kRequestBlock),
     PeerCase::kWait, RefusalOutcome::kRefused},
    {"not_http2", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", PeerCase::kWait,
     RefusalOutcome::kProtocolError},
    {"data_before_headers", kPreface + Frame(NGHTTP2_DATA, 0, 1, "x"), PeerCase::kWait,
     RefusalOutcome::kProtocolError},
    {"headers_without_pseudo_headers",
     kPreface + Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                      Literal("x", "y")),
     PeerCase::kWait, RefusalOutcome::kProtocolError},
    {"reset_before_the_headers_end", kPreface + Frame(NGHTTP2_HEADERS, 0, 1, kRequestBlock) + kRst1,
     PeerCase::kWait, RefusalOutcome::kProtocolError},
    {"rapid_reset", kPreface + RapidReset(), PeerCase::kWait, RefusalOutcome::kProtocolError},
    {"continuation_without_end",
     kPreface + Frame(NGHTTP2_HEADERS, 0, 1, kRequestBlock) +
         Repeated(Frame(NGHTTP2_CONTINUATION, 0, 1, Literal("x-a", "b")), 40),
     PeerCase::kWait, RefusalOutcome::kOverBudget},
    {"settings_and_ping_flood",
     kPreface + Repeated(Frame(NGHTTP2_SETTINGS, 0, 0, "") +
                             Frame(NGHTTP2_PING, 0, 0, std::string(8, '\0')),
                         200),
     PeerCase::kRepeat, RefusalOutcome::kOverBudget},
    {"header_table_bomb", kPreface + HeaderBomb(), PeerCase::kWait, RefusalOutcome::kOverBudget},
    // Frames of a type nghttp2 ignores, so that only the byte budget ends them.
    {"endless_bytes", kPreface + Frame(0xfa, 0, 0, std::string(16000, 'x')), PeerCase::kRepeat,
     RefusalOutcome::kOverBudget},
    {"silent_after_the_preface", kPreface, PeerCase::kWait, RefusalOutcome::kOutOfTime},
    {"half_a_preface", kPreface.substr(0, 10), PeerCase::kWait, RefusalOutcome::kOutOfTime},
    {"gone_before_calling", kPreface, PeerCase::kClose, RefusalOutcome::kCallerGone},
};

INSTANTIATE_TEST_SUITE_P(Peers, MisbehavingPeerTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvrpc
