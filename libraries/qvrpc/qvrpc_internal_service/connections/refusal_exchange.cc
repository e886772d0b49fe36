#include "qvrpc/qvrpc_internal_service/connections/refusal_exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

// A well-behaved caller sends its whole call in one HEADERS frame.
constexpr size_t kMaxContinuations = 2;
// SETTINGS and PING acknowledgements queued while the caller reads nothing.
constexpr size_t kMaxQueuedAcks = 8;
// A gRPC client announces half a dozen settings.
constexpr size_t kMaxSettingsPerFrame = 16;
// The caller has no reason to reset a stream; one reset ends the exchange
// anyway, the rate limit is nghttp2's own second line.
constexpr uint64_t kResetBurst = 2;
constexpr uint64_t kResetsPerSecond = 1;

bool Retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

nghttp2_nv Header(absl::string_view name, absl::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

RefusalExchange* Self(void* user_data) { return static_cast<RefusalExchange*>(user_data); }

// `text` percent-encoded into `out`, which has room for three bytes a byte.
size_t PercentEncodeInto(absl::string_view text, char* out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  size_t length = 0;
  for (unsigned char byte : text) {
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out[length++] = static_cast<char>(byte);
    } else {
      out[length++] = '%';
      out[length++] = kHex[byte >> 4];
      out[length++] = kHex[byte & 0xf];
    }
  }
  return length;
}

}  // namespace

// nghttp2's callbacks and options, the same for every exchange: each
// nghttp2_*_new allocates, so they are made once and kept.
struct RefusalExchange::Shared {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;

  static const Shared& Get() {
    static const Shared* shared = Make();
    return *shared;
  }

  static const Shared* Make() {
    auto* shared = new Shared;
    if (nghttp2_session_callbacks_new(&shared->callbacks) != 0) shared->callbacks = nullptr;
    if (nghttp2_option_new(&shared->option) != 0) shared->option = nullptr;
    if (nghttp2_session_callbacks* callbacks = shared->callbacks) {
      nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &OnBeginFrame);
      nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
      nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &OnInvalidFrame);
      nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSent);
    }
    if (nghttp2_option* option = shared->option) {
      nghttp2_option_set_max_continuations(option, kMaxContinuations);
      nghttp2_option_set_max_outbound_ack(option, kMaxQueuedAcks);
      nghttp2_option_set_max_settings(option, kMaxSettingsPerFrame);
      nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
      nghttp2_option_set_no_closed_streams(option, 1);
      // The one response needs no header table.
      nghttp2_option_set_max_deflate_dynamic_table_size(option, 0);
    }
    return shared;
  }
};

void RefusalExchange::Prepare() { Shared::Get(); }

std::string PercentEncoded(absl::string_view text) {
  std::string encoded(3 * text.size(), '\0');
  encoded.resize(PercentEncodeInto(text, encoded.data()));
  return encoded;
}

RefusalExchange::RefusalExchange(int fd, const absl::Status& refusal, const RefusalLimits& limits)
    : RefusalExchange(fd, FixedStatus::From(refusal), limits) {}

RefusalExchange::RefusalExchange(int fd, const FixedStatus& refusal, const RefusalLimits& limits,
                                 SessionArena* arena)
    : fd_(fd),
      limits_(limits),
      status_message_length_(PercentEncodeInto(refusal.message(), status_message_)),
      deadline_(std::chrono::steady_clock::now() + limits.max_time),
      own_arena_(arena == nullptr ? std::make_unique<SessionArena>() : nullptr),
      arena_(arena != nullptr ? arena : own_arena_.get()) {
  absl::AlphaNum code(static_cast<int>(refusal.code()));
  std::memcpy(status_code_, code.data(), std::min(code.size(), sizeof status_code_ - 1));
  // The answer follows the settings in a write of its own, which Nagle's
  // algorithm would hold back until the caller acknowledges the first.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Shared& shared = Shared::Get();
  if (shared.callbacks == nullptr || shared.option == nullptr ||
      nghttp2_session_server_new3(&session_, shared.callbacks, this, shared.option,
                                  arena_->mem()) != 0) {
    session_ = nullptr;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits.max_header_bytes)},
  };
  if (session_ != nullptr &&
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
}

RefusalExchange::~RefusalExchange() {
  if (stage_ != Stage::kOver) End(RefusalOutcome::kOutOfTime);
}

short RefusalExchange::events() const {
  // Without a session there is nothing to wait for: the next Continue ends it.
  if (session_ == nullptr) return POLLOUT;
  short events = POLLIN;
  if (unsent_length_ > 0) return POLLOUT;
  if (nghttp2_session_want_write(session_)) events |= POLLOUT;
  return events;
}

RefusalOutcome RefusalExchange::Continue(short revents) {
  switch (stage_) {
    case Stage::kExchanging:
      return Exchange(revents);
    case Stage::kDraining:
      return Drain(revents);
    case Stage::kOver:
      break;
  }
  return outcome_;
}

RefusalOutcome RefusalExchange::Expire() {
  if (stage_ == Stage::kOver) return outcome_;
  // A caller that has its answer and does not close the connection has still had it.
  return End(stage_ == Stage::kDraining ? RefusalOutcome::kRefused : RefusalOutcome::kOutOfTime);
}

RefusalOutcome RefusalExchange::Exchange(short revents) {
  // No session: the memory for it was not there.
  if (session_ == nullptr) return End(RefusalOutcome::kOverBudget);
  // The service's SETTINGS go out first, whatever the caller sends.
  if (RefusalOutcome flushed = Flush(); flushed != RefusalOutcome::kInProgress) {
    return End(flushed);
  }
  if (unsent_length_ > 0) return RefusalOutcome::kInProgress;
  if ((revents & POLLIN) != 0) {
    // Readable with the budget spent: the caller sends more than a call needs.
    if (bytes_read_ >= limits_.max_bytes) return End(RefusalOutcome::kOverBudget);
    uint8_t buffer[4096];
    size_t room = std::min(sizeof buffer, limits_.max_bytes - bytes_read_);
    ssize_t length = recv(fd_, buffer, room, MSG_DONTWAIT);
    if (length == 0 || (length < 0 && !Retry(errno))) return End(RefusalOutcome::kCallerGone);
    if (length > 0) {
      bytes_read_ += length;
      ssize_t used = nghttp2_session_mem_recv(session_, buffer, length);
      if (failure_ != RefusalOutcome::kInProgress) return End(failure_);
      if (used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
        return End(RefusalOutcome::kOverBudget);
      }
      if (used < 0) return End(RefusalOutcome::kProtocolError);
    }
  } else if ((revents & (POLLERR | POLLHUP)) != 0) {
    return End(RefusalOutcome::kCallerGone);
  }
  if (RefusalOutcome flushed = Flush(); flushed != RefusalOutcome::kInProgress) {
    return End(flushed);
  }
  bool pending = unsent_length_ > 0 || nghttp2_session_want_write(session_);
  if (answered_ && !pending) {
    // Only once the caller has read everything is the connection closed, so
    // that the close cannot overtake the answer (a reset would).
    shutdown(fd_, SHUT_WR);
    stage_ = Stage::kDraining;
  } else if (!answered_ && !pending && !nghttp2_session_want_read(session_)) {
    // nghttp2 has ended the session (and said why in a GOAWAY).
    return End(RefusalOutcome::kProtocolError);
  }
  return RefusalOutcome::kInProgress;
}

RefusalOutcome RefusalExchange::Drain(short revents) {
  if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return RefusalOutcome::kInProgress;
  // What the caller sends after the answer is read only to be dropped, and
  // within the same budget.
  char scrap[4096];
  while (bytes_read_ < limits_.max_bytes) {
    size_t room = std::min(sizeof scrap, limits_.max_bytes - bytes_read_);
    ssize_t length = recv(fd_, scrap, room, MSG_DONTWAIT);
    if (length < 0 && Retry(errno)) return RefusalOutcome::kInProgress;
    if (length <= 0) break;
    bytes_read_ += length;
  }
  return End(RefusalOutcome::kRefused);
}

RefusalOutcome RefusalExchange::Flush() {
  while (true) {
    if (unsent_length_ == 0) {
      ssize_t length = nghttp2_session_mem_send(session_, &unsent_);
      if (length < 0) return RefusalOutcome::kOverBudget;
      if (length == 0) return RefusalOutcome::kInProgress;
      unsent_length_ = static_cast<size_t>(length);
    }
    ssize_t sent = send(fd_, unsent_, unsent_length_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return Retry(errno) ? RefusalOutcome::kInProgress : RefusalOutcome::kCallerGone;
    unsent_ += sent;
    unsent_length_ -= static_cast<size_t>(sent);
    if (unsent_length_ > 0) return RefusalOutcome::kInProgress;
  }
}

RefusalOutcome RefusalExchange::End(RefusalOutcome outcome) {
  stage_ = Stage::kOver;
  outcome_ = outcome;
  if (session_ != nullptr) nghttp2_session_del(session_);
  session_ = nullptr;
  arena_->Reset();
  unsent_ = nullptr;
  unsent_length_ = 0;
  close(fd_);
  fd_ = -1;
  return outcome;
}

void RefusalExchange::Answer(int32_t stream_id) {
  const nghttp2_nv headers[] = {
      Header(":status", "200"),
      Header("content-type", "application/grpc"),
      Header("grpc-status", status_code_),
      Header("grpc-message", absl::string_view(status_message_, status_message_length_)),
  };
  // No body: the headers end the stream. The rest follows once they are sent.
  if (nghttp2_submit_response(session_, stream_id, headers, std::size(headers), nullptr) != 0) {
    failure_ = RefusalOutcome::kOverBudget;
    return;
  }
  answered_ = true;
}

void RefusalExchange::FinishAnswer(int32_t stream_id) {
  answer_sent_ = true;
  // A caller still sending its request (a large one, say) is told to stop
  // without error, or it takes the close for a failure and loses the answer.
  bool request_unfinished = nghttp2_session_get_stream_remote_close(session_, stream_id) == 0;
  if ((request_unfinished &&
       nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR) != 0) ||
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR, nullptr, 0) !=
          0) {
    failure_ = RefusalOutcome::kOverBudget;
  }
}

int RefusalExchange::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void* user_data) {
  RefusalExchange* self = Self(user_data);
  if (++self->frames_ <= self->limits_.max_frames) return 0;
  self->failure_ = RefusalOutcome::kOverBudget;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int RefusalExchange::OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*,
                              size_t name_length, const uint8_t*, size_t value_length, uint8_t,
                              void* user_data) {
  RefusalExchange* self = Self(user_data);
  self->header_bytes_ += name_length + value_length + 32;
  if (self->header_bytes_ <= self->limits_.max_header_bytes) return 0;
  self->failure_ = RefusalOutcome::kOverBudget;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int RefusalExchange::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  RefusalExchange* self = Self(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !self->answered_) {
        self->Answer(frame->hd.stream_id);
      }
      break;
    case NGHTTP2_RST_STREAM:
      // A reset would take the answer with it (nghttp2 drops what a closed
      // stream has not sent); any other stream is refused anyway.
      if (!self->answer_sent_) self->failure_ = RefusalOutcome::kProtocolError;
      break;
    case NGHTTP2_GOAWAY:
      if (!self->answer_sent_) self->failure_ = RefusalOutcome::kCallerGone;
      break;
    default:
      break;
  }
  return self->failure_ == RefusalOutcome::kInProgress ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int RefusalExchange::OnInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* user_data) {
  RefusalExchange* self = Self(user_data);
  // Once the first call has its answer, nghttp2 refuses what else comes
  // (a second stream, say) on its own, and the connection ends after it.
  if (self->answered_) return 0;
  self->failure_ = RefusalOutcome::kProtocolError;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int RefusalExchange::OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  RefusalExchange* self = Self(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS) self->FinishAnswer(frame->hd.stream_id);
  return self->failure_ == RefusalOutcome::kInProgress ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

}  // namespace qvrpc
