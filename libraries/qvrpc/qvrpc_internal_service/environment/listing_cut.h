#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_LISTING_CUT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_LISTING_CUT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace qvrpc {

/// A name or value as the listing writes it, and what it takes whole.
struct CutText {
  std::string text;
  size_t whole_bytes = 0;  // Its EscapedText's size.
};

/// `text` escaped (EscapedText), whole where that takes at most `max_bytes`.
/// Otherwise as much of its start as fits in `max_bytes`, escaped, then
/// NotShownMark: the cut falls between two characters, never inside an
/// escape or inside one of `uncut` (the redaction markers, shown whole or
/// not at all).
CutText EscapedWithin(std::string_view text, const std::vector<TextSpan>& uncut, size_t max_bytes);

/// "… (N bytes, M not shown)": the text takes N bytes whole (escaped), and M
/// of them are not shown.
std::string NotShownMark(size_t whole_bytes, size_t not_shown);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_LISTING_CUT_H_
