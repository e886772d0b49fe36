#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_BASE64_TEXT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_BASE64_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace qvrpc {

/// What `token` decodes to, in base64 or base64url with or without padding,
/// if that is text: printable ASCII, tabs and line ends, with at most a tenth
/// of its bytes outside ASCII. Random bytes are almost never text, so a
/// token that decodes to text was made from text and can be judged by it.
std::optional<std::string> DecodedText(std::string_view token);

/// The bytes `token` decodes to, in base64 or base64url with or without
/// padding, or nullopt if it is not base64.
std::optional<std::string> DecodedBytes(std::string_view token);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_BASE64_TEXT_H_
