/*
 * Turns the byte ranges recorded for one value into sorted, disjoint spans, and rewrites the value
 * from them. Apply replaces what Hidden returns, and Hidden first drops ranges that public ones
 * cover. Ranges are merged at each query, so they may be recorded in any order.
 */
#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

#include <algorithm>
#include <iterator>

namespace qvrpc {
namespace {

// Spans that overlap or touch become one, so that two secrets side by side
// show one marker.
std::vector<TextSpan> Merged(std::vector<TextSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end > b.end);
  });
  std::vector<TextSpan> merged;
  for (const TextSpan& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      // A span may end inside the one before: [0,9) then [2,4) must still end at 9.
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

}  // namespace

std::vector<TextSpan> SecretSpans::Hidden() const {
  if (shown_.empty()) return Merged(hidden_);
  std::vector<TextSpan> shown = Merged(shown_);
  std::vector<TextSpan> hidden;
  // Spans are tested before merging; otherwise a covered one joined to a neighbour that sticks out
  // would stay hidden.
  for (const TextSpan& span : hidden_) {
    auto after = std::upper_bound(shown.begin(), shown.end(), span.begin,
                                  [](size_t at, const TextSpan& s) { return at < s.begin; });
    bool inside = after != shown.begin() && std::prev(after)->end >= span.end;
    if (!inside) hidden.push_back(span);
  }
  // Restores forced spans the loop dropped; repeats vanish in the merge.
  hidden.insert(hidden.end(), always_hidden_.begin(), always_hidden_.end());
  return Merged(std::move(hidden));
}

std::vector<TextSpan> SecretSpans::Kept() const { return Merged(kept_); }

std::vector<TextSpan> SecretSpans::Shown() const { return Merged(shown_); }

std::string SecretSpans::Apply(std::string_view value, std::string_view marker,
                               std::vector<TextSpan>* markers) const {
  std::string shown;
  size_t copied = 0;
  for (const TextSpan& span : Hidden()) {
    shown.append(value.substr(copied, span.begin - copied));
    // Offsets count in the output: hiding [2,4) with a three-byte marker records {2,5}.
    if (markers != nullptr) markers->push_back({shown.size(), shown.size() + marker.size()});
    shown.append(marker);
    copied = span.end;
  }
  shown.append(value.substr(copied));
  return shown;
}

}  // namespace qvrpc
