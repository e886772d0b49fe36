#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_UTF8_TEXT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_UTF8_TEXT_H_

#include <string>
#include <string_view>

namespace qvrpc {

/// `text` with each byte that is not part of a well-formed UTF-8 sequence
/// written as "\xNN". Environment values, thread names and symbols are bytes,
/// while the schema's text fields must be UTF-8: one stray byte would
/// otherwise make the whole response undecodable for the client.
std::string ValidUtf8(std::string_view text);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_UTF8_TEXT_H_
