#ifndef QVRPC_TESTS_RAW_HTTP2_PEER_H_
#define QVRPC_TESTS_RAW_HTTP2_PEER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvrpc::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One request stream as it arrived, frame by frame.
struct RawRequest {
  HeaderList headers;  // In the order received.
  struct DataFrame {
    uint8_t flags;
    std::string payload;
  };
  std::vector<DataFrame> data_frames;
};

/// How the peer answers a request.
struct RawResponse {
  enum class Shape {
    kComplete,           // headers, body in DATA frames, trailers
    kTrailersOnly,       // one HEADERS frame holding headers and trailers, ending the stream
    kResetMidBody,       // headers, the body, then RST_STREAM(INTERNAL_ERROR)
    kGoAway,             // GOAWAY(NO_ERROR) naming the stream, then the connection closes
    kCloseAfterHeaders,  // headers, then the connection closes
    kSilent,             // nothing; the connection closes after `close_after`
  };
  Shape shape = Shape::kComplete;
  HeaderList headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  std::string body;  // The DATA payload: gRPC-framed messages, or anything.
  size_t max_data_frame = 16384;
  HeaderList trailers = {{"grpc-status", "0"}};  // Empty: the last DATA frame ends the stream.
  std::chrono::milliseconds close_after{0};
};

/// The gRPC length prefix and `message`, with the compressed flag as given.
std::string GrpcFrame(const std::string& message, bool compressed = false);

/// An HTTP/2 server built on nghttp2 that shows the frames a gRPC server
/// hides and answers in ways a gRPC server never would. One connection at a
/// time; every request gets the scripted response.
class RawHttp2Peer {
 public:
  RawHttp2Peer() = default;
  ~RawHttp2Peer();

  /// Listens on 127.0.0.1 and [::1] (where available) at `port`. Returns false
  /// if the IPv4 address cannot be bound.
  bool Start(int port);

  void Respond(RawResponse response);
  std::vector<RawRequest> requests() const;
  int connections() const;
  /// Bytes from the client that were not valid HTTP/2.
  int protocol_errors() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  mutable std::mutex mu_;
  RawResponse response_;              // Guarded by mu_.
  std::vector<RawRequest> requests_;  // Guarded by mu_.
  int connections_ = 0;               // Guarded by mu_.
  int protocol_errors_ = 0;           // Guarded by mu_.

  std::vector<int> listeners_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;

  friend struct PeerConnection;
};

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_RAW_HTTP2_PEER_H_
