#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_EXCHANGE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_EXCHANGE_H_

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/connections/fixed_status.h"
#include "qvrpc/qvrpc_internal_service/connections/session_arena.h"

namespace qvrpc {

/// What one refused connection may take of the service.
struct RefusalLimits {
  /// Bytes read from the caller, the connection preface included.
  size_t max_bytes = 4096;
  /// HTTP/2 frames received, each CONTINUATION frame included.
  int max_frames = 32;
  /// Bytes of request headers, as HTTP/2 counts them (name, value, 32).
  size_t max_header_bytes = 8192;
  /// From the hand-over to the close.
  std::chrono::milliseconds max_time{1000};
};

/// How a refusal exchange ended.
enum class RefusalOutcome {
  kInProgress,
  /// The first call got its status, followed by GOAWAY and the close.
  kRefused,
  /// The caller closed or reset the connection before the answer was sent.
  kCallerGone,
  /// Bytes that are not HTTP/2 or not a call, or the caller reset its call.
  kProtocolError,
  /// More bytes, frames or header bytes than the limits allow.
  kOverBudget,
  /// The time limit passed first.
  kOutOfTime,
};

/// The whole HTTP/2 exchange with a refused caller, on its connection, built
/// on libnghttp2 and bounded by `RefusalLimits`: the service's settings, the
/// first call answered with HTTP 200, `content-type: application/grpc` and
/// the refusal as `grpc-status` and `grpc-message` (one HEADERS frame that
/// ends the stream, as gRPC sends a status without messages), then GOAWAY and
/// the close once the caller has read it. Anything else ends the connection.
/// This is the only code that reads a refused caller's bytes.
///
/// Given an arena, it allocates nothing: the session lives in the arena,
/// the answer in the object, and nghttp2's callbacks and options are made
/// once for all exchanges (by `Prepare`, or the first exchange).
///
/// Non-blocking: its owner polls the connection for `events()` until
/// `deadline()` and calls `Continue` with what poll saw, or `Expire` once the
/// deadline has passed.
class RefusalExchange {
 public:
  /// Takes `fd`, a connected non-blocking socket, from which nothing has been
  /// read yet.
  RefusalExchange(int fd, const absl::Status& refusal, const RefusalLimits& limits);
  /// The same, with its session in `arena`, which must outlive it and is
  /// reset at the end; without one, it allocates its own.
  RefusalExchange(int fd, const FixedStatus& refusal, const RefusalLimits& limits,
                  SessionArena* arena = nullptr);
  /// Closes the connection if it is still open.
  ~RefusalExchange();

  RefusalExchange(const RefusalExchange&) = delete;
  RefusalExchange& operator=(const RefusalExchange&) = delete;

  int fd() const { return fd_; }
  short events() const;
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  /// Reads and writes what the connection allows now. Returns the outcome,
  /// kInProgress while the exchange goes on; any other ends it and closes
  /// the connection.
  RefusalOutcome Continue(short revents);
  /// Ends the exchange at its deadline.
  RefusalOutcome Expire();

  size_t bytes_read() const { return bytes_read_; }
  int frames() const { return frames_; }

  /// Makes what all exchanges share, so that none allocates it later.
  static void Prepare();

 private:
  struct Shared;

  enum class Stage { kExchanging, kDraining, kOver };

  RefusalOutcome Exchange(short revents);
  RefusalOutcome Drain(short revents);
  // Sends what nghttp2 has for the caller, as far as the socket takes it:
  // kInProgress, or why the exchange must end.
  RefusalOutcome Flush();
  RefusalOutcome End(RefusalOutcome outcome);
  void Answer(int32_t stream_id);
  // Once the answer is sent: RST_STREAM(NO_ERROR) if the caller is still
  // sending its request, and GOAWAY.
  void FinishAnswer(int32_t stream_id);

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* header, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* self);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* self);
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);

  int fd_;
  const RefusalLimits limits_;
  char status_code_[4] = "";
  // Percent-encoded, as grpc-message must be: at most three bytes a byte.
  char status_message_[3 * FixedStatus::kMaxMessageBytes];
  size_t status_message_length_ = 0;
  const std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<SessionArena> own_arena_;
  SessionArena* arena_;
  nghttp2_session* session_ = nullptr;
  Stage stage_ = Stage::kExchanging;
  RefusalOutcome outcome_ = RefusalOutcome::kInProgress;
  // What nghttp2 gave to send and the socket did not yet take: nghttp2's
  // own buffer, valid until the next nghttp2_session_mem_send, so nothing
  // more is read from the caller until it has gone.
  const uint8_t* unsent_ = nullptr;
  size_t unsent_length_ = 0;
  size_t bytes_read_ = 0;
  int frames_ = 0;
  size_t header_bytes_ = 0;
  bool answered_ = false;     // The answer is queued in nghttp2.
  bool answer_sent_ = false;  // nghttp2 has given it to send.
  // Set by the callbacks: the reason to end the exchange, if any.
  RefusalOutcome failure_ = RefusalOutcome::kInProgress;
};

/// `text` as a grpc-message value: every byte outside printable ASCII, and
/// '%', as "%XX".
std::string PercentEncoded(absl::string_view text);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_REFUSAL_EXCHANGE_H_
