#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ANSWER_LIMIT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ANSWER_LIMIT_H_

#include <cstddef>
#include <string>

namespace qvrpc {

/// The most a gRPC client takes in one message unless it is told otherwise
/// (the operator's client never is): larger answers fail with
/// ResourceExhausted, and the operator gets nothing at all.
inline constexpr size_t kClientMessageBytes = 4 * 1024 * 1024;

/// The most text one answer carries: its message also holds the field's tag
/// and length (a few bytes), and 4 KiB are kept spare for them.
inline constexpr size_t kAnswerTextBytes = kClientMessageBytes - 4096;

/// `text`, valid UTF-8, unchanged if it fits in kAnswerTextBytes. Otherwise
/// its start, cut after a line (or between two characters where no line ends
/// near the limit), and a last line that says how many bytes were left out.
/// The dump and the listing keep within their own budgets, which say what
/// they left out; this only holds the limit should a caller's text not.
std::string WithinAnswerLimit(std::string text);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ANSWER_LIMIT_H_
