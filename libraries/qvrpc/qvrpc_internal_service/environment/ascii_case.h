#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ASCII_CASE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ASCII_CASE_H_

#include <string_view>

#include "absl/strings/match.h"

namespace qvrpc {

// Abseil's case-blind comparisons for std::string_view, which Debian's
// Abseil does not take for its own string_view.

inline absl::string_view AbslView(std::string_view text) { return {text.data(), text.size()}; }

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(AbslView(a), AbslView(b));
}

inline bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return absl::StartsWithIgnoreCase(AbslView(text), AbslView(prefix));
}

inline bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return absl::EndsWithIgnoreCase(AbslView(text), AbslView(suffix));
}

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ASCII_CASE_H_
