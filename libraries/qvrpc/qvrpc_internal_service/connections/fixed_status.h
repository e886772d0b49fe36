#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_FIXED_STATUS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_FIXED_STATUS_H_

#include <cstddef>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// A status whose message is held in the object itself: what the accept
/// thread, the caller lookup and the refusal exchange pass on, since an
/// absl::Status with a message is allocated, and those paths must answer
/// while the host's allocator is stuck. A message past kMaxMessageBytes is
/// cut there.
class FixedStatus {
 public:
  /// The longest refusal is the policy's, with a lookup error inside it
  /// and a list of admitted uids: some 300 bytes.
  static constexpr size_t kMaxMessageBytes = 600;

  /// OK.
  FixedStatus() = default;

  /// An error with `code` (not kOk) and the pieces of its message, each as
  /// absl::StrCat takes it.
  template <typename... Pieces>
  explicit FixedStatus(absl::StatusCode code, const Pieces&... pieces) : code_(code) {
    (Append(absl::AlphaNum(pieces).Piece()), ...);
  }

  // Only the message's bytes in use are copied.
  FixedStatus(const FixedStatus& other) { *this = other; }
  FixedStatus& operator=(const FixedStatus& other) {
    code_ = other.code_;
    length_ = other.length_;
    if (this != &other && length_ > 0) std::memcpy(message_, other.message_, length_);
    return *this;
  }

  /// `status` as it is, its message cut to fit.
  static FixedStatus From(const absl::Status& status) {
    FixedStatus fixed;
    fixed.code_ = status.code();
    fixed.Append(status.message());
    return fixed;
  }

  bool ok() const { return code_ == absl::StatusCode::kOk; }
  absl::StatusCode code() const { return code_; }
  absl::string_view message() const { return {message_, length_}; }

  /// Adds `text` to the message, as far as it fits.
  void Append(absl::string_view text) {
    size_t room = kMaxMessageBytes - length_;
    size_t taken = text.size() < room ? text.size() : room;
    if (taken > 0) std::memcpy(message_ + length_, text.data(), taken);
    length_ += taken;
  }

  /// The same as an absl::Status, which allocates its message: not for the
  /// paths that must not allocate.
  absl::Status ToStatus() const { return absl::Status(code_, message()); }

 private:
  absl::StatusCode code_ = absl::StatusCode::kOk;
  size_t length_ = 0;
  char message_[kMaxMessageBytes];
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_FIXED_STATUS_H_
