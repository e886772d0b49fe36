#include "qvrpc/qvrpc_internal_service/environment/listing_cut.h"

#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {

CutText EscapedWithin(std::string_view text, const std::vector<TextSpan>& uncut, size_t max_bytes) {
  CutText cut;
  cut.text = EscapedText(text);
  cut.whole_bytes = cut.text.size();
  if (cut.whole_bytes <= max_bytes) return cut;
  size_t prefix = EscapedPrefixLength(text, max_bytes);
  for (const TextSpan& span : uncut) {
    if (span.begin < prefix && prefix < span.end) {
      prefix = EscapedPrefixLength(text.substr(0, span.begin), max_bytes);
      break;
    }
  }
  cut.text = EscapedText(text.substr(0, prefix));
  const size_t shown = cut.text.size();
  cut.text += NotShownMark(cut.whole_bytes, cut.whole_bytes - shown);
  return cut;
}

std::string NotShownMark(size_t whole_bytes, size_t not_shown) {
  return absl::StrCat("\xe2\x80\xa6 (", whole_bytes, " bytes, ", not_shown, " not shown)");
}

}  // namespace qvrpc
