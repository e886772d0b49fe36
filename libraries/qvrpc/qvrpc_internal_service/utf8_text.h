#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_UTF8_TEXT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_UTF8_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qvrpc {

/// `text` with each byte that is not part of a well-formed UTF-8 sequence
/// written as "\xNN". Environment values, thread names and symbols are bytes,
/// while the schema's text fields must be UTF-8: one stray byte would
/// otherwise make the whole response undecodable for the client.
std::string ValidUtf8(std::string_view text);

/// The size of ValidUtf8(text), without making it: what a budget for the
/// text as it is sent counts.
size_t ValidUtf8Size(std::string_view text);

/// `text` as one unambiguous, printable line of UTF-8, for every name and
/// value the service sends that came from the host (variable names and
/// values, thread names): a backslash is written "\\", newline, carriage
/// return and tab "\n", "\r" and "\t", each byte of another C0 control,
/// of DEL and of a C1 control (U+0080 to U+009F) "\xNN", and so is each byte
/// that is not part of a well-formed UTF-8 sequence. Characters that are
/// invisible or change how the line around them reads (format characters
/// such as U+202E RIGHT-TO-LEFT OVERRIDE, U+200B ZERO WIDTH SPACE and U+FEFF;
/// the line and paragraph separators U+2028 and U+2029; the Hangul fillers)
/// are written "\u{XXXX}", in upper-case hex of at least four digits. So no
/// text can end a line, forge another, reorder what the reader sees, or reach
/// the reader's terminal as a control sequence, and "\xNN" always stands for
/// the byte NN.
std::string EscapedText(std::string_view text);

/// The length of the longest prefix of `text` that ends between two
/// characters (a byte that is not part of a well-formed sequence counting as
/// one) and whose EscapedText takes at most `max_bytes`. The prefix's
/// EscapedText is the start of EscapedText(text): a cut there never splits a
/// character or an escape.
size_t EscapedPrefixLength(std::string_view text, size_t max_bytes);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_UTF8_TEXT_H_
