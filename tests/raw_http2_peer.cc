#include "raw_http2_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace qvrpc::testing {

std::string GrpcFrame(const std::string& message, bool compressed) {
  uint32_t size = static_cast<uint32_t>(message.size());
  std::string frame(1, compressed ? '\x01' : '\x00');
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  return frame + message;
}

// State of one client connection, reached from nghttp2's callbacks.
struct PeerConnection {
  RawHttp2Peer* peer = nullptr;
  RawResponse response;
  nghttp2_session* session = nullptr;
  std::map<int32_t, RawRequest> streams;
  std::map<int32_t, std::string> pending_data;  // DATA bytes of the frame in progress.
  struct Outgoing {
    std::string body;
    size_t offset = 0;
  };
  std::map<int32_t, Outgoing> outgoing;
  std::vector<int32_t> reset_after_flush;
  bool close_after_flush = false;
  std::chrono::steady_clock::time_point close_at = std::chrono::steady_clock::time_point::max();

  std::vector<nghttp2_nv> Nv(const HeaderList& headers) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : headers) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto* self = static_cast<PeerConnection*>(user_data);
    Outgoing& out = self->outgoing[stream_id];
    size_t n = std::min({length, out.body.size() - out.offset, self->response.max_data_frame});
    memcpy(buf, out.body.data() + out.offset, n);
    out.offset += n;
    if (out.offset == out.body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      bool has_trailers = !self->response.trailers.empty();
      if (self->response.shape != RawResponse::Shape::kComplete || has_trailers) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      if (self->response.shape == RawResponse::Shape::kComplete && has_trailers) {
        std::vector<nghttp2_nv> nv = self->Nv(self->response.trailers);
        nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  void Answer(int32_t stream_id) {
    using Shape = RawResponse::Shape;
    nghttp2_data_provider body{};
    body.read_callback = &PeerConnection::ReadBody;
    switch (response.shape) {
      case Shape::kComplete:
      case Shape::kResetMidBody: {
        outgoing[stream_id] = {response.body, 0};
        std::vector<nghttp2_nv> nv = Nv(response.headers);
        nghttp2_submit_response(session, stream_id, nv.data(), nv.size(), &body);
        if (response.shape == Shape::kResetMidBody) reset_after_flush.push_back(stream_id);
        break;
      }
      case Shape::kTrailersOnly: {
        HeaderList all = response.headers;
        all.insert(all.end(), response.trailers.begin(), response.trailers.end());
        std::vector<nghttp2_nv> nv = Nv(all);
        nghttp2_submit_response(session, stream_id, nv.data(), nv.size(), nullptr);
        break;
      }
      case Shape::kGoAway:
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
        close_after_flush = true;
        break;
      case Shape::kCloseAfterHeaders: {
        std::vector<nghttp2_nv> nv = Nv(response.headers);
        nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, stream_id, nullptr, nv.data(), nv.size(),
                               nullptr);
        close_after_flush = true;
        break;
      }
      case Shape::kSilent:
        close_at = std::chrono::steady_clock::now() + response.close_after;
        break;
    }
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<PeerConnection*>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS) self->streams[frame->hd.stream_id];
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    auto* self = static_cast<PeerConnection*>(user_data);
    self->streams[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    auto* self = static_cast<PeerConnection*>(user_data);
    self->pending_data[stream_id].append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<PeerConnection*>(user_data);
    int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_DATA) {
      self->streams[id].data_frames.push_back({frame->hd.flags, self->pending_data[id]});
      self->pending_data[id].clear();
    }
    bool request_done = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (request_done) {
      {
        std::lock_guard<std::mutex> lock(self->peer->mu_);
        self->peer->requests_.push_back(self->streams[id]);
      }
      self->Answer(id);
    }
    return 0;
  }
};

RawHttp2Peer::~RawHttp2Peer() {
  if (thread_.joinable()) {
    char stop = 0;
    (void)!write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : listeners_) close(fd);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

bool RawHttp2Peer::Start(int port) {
  int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || listen(v4, 64) != 0) {
    close(v4);
    return false;
  }
  listeners_.push_back(v4);
  int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(v6, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_loopback;
  if (v6 >= 0 && bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
      listen(v6, 64) == 0) {
    listeners_.push_back(v6);
  } else if (v6 >= 0) {
    close(v6);
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void RawHttp2Peer::Respond(RawResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  response_ = std::move(response);
}

std::vector<RawRequest> RawHttp2Peer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int RawHttp2Peer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

int RawHttp2Peer::protocol_errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocol_errors_;
}

void RawHttp2Peer::Serve() {
  while (true) {
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}};
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
      }
      HandleConnection(fd);
      close(fd);
    }
  }
}

void RawHttp2Peer::HandleConnection(int fd) {
  PeerConnection connection;
  connection.peer = this;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connection.response = response_;
  }
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          &PeerConnection::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &PeerConnection::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &PeerConnection::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &PeerConnection::OnFrameRecv);
  nghttp2_session_server_new(&connection.session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  auto flush = [&]() -> bool {
    while (true) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(connection.session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += w;
      }
    }
  };

  bool open = flush();
  while (open) {
    if (connection.close_after_flush) break;
    for (int32_t id : connection.reset_after_flush) {
      nghttp2_submit_rst_stream(connection.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    connection.reset_after_flush.clear();
    if (!flush()) break;

    int timeout = -1;
    if (connection.close_at != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          connection.close_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    uint8_t buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(connection.session, buffer, n) < 0) {
      std::lock_guard<std::mutex> lock(mu_);
      ++protocol_errors_;
      break;
    }
    open = flush();
  }
  nghttp2_session_del(connection.session);
}

}  // namespace qvrpc::testing
