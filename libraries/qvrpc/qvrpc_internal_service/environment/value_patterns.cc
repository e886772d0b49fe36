#include "qvrpc/qvrpc_internal_service/environment/value_patterns.h"

#include <re2/re2.h>

#include <cstddef>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

// Matches looked for in one value, per pattern; past them the rest of the
// value is hidden, so that a pattern that matches everywhere costs a bounded
// number of searches and still hides what it would have.
constexpr int kMostMatches = 1000;

}  // namespace

absl::StatusOr<ValuePatterns> ValuePatterns::Compile(const std::vector<std::string>& patterns) {
  ValuePatterns compiled;
  RE2::Options options;
  // RE2 would write its errors to the host's standard error.
  options.set_log_errors(false);
  options.set_dot_nl(true);
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto pattern = std::make_shared<const RE2>(patterns[i], options);
    if (!pattern->ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("secret_value_patterns[", i, "] \"", patterns[i], "\": ", pattern->error()));
    }
    compiled.patterns_.push_back(std::move(pattern));
  }
  return compiled;
}

void ValuePatterns::Find(std::string_view value, SecretSpans& spans) const {
  for (const std::shared_ptr<const RE2>& pattern : patterns_) {
    int group = pattern->NumberOfCapturingGroups() > 0 ? 1 : 0;
    re2::StringPiece found[2];
    size_t position = 0;
    for (int n = 0; position <= value.size(); ++n) {
      if (n == kMostMatches) {
        spans.HideAlways(position, value.size());
        break;
      }
      if (!pattern->Match(re2::StringPiece(value.data(), value.size()), position, value.size(),
                          RE2::UNANCHORED, found, group + 1)) {
        break;
      }
      size_t match_begin = static_cast<size_t>(found[0].data() - value.data());
      size_t match_end = match_begin + found[0].size();
      if (found[group].data() != nullptr) {
        size_t begin = static_cast<size_t>(found[group].data() - value.data());
        spans.HideAlways(begin, begin + found[group].size());
      }
      // Past an empty match, so that the search moves on.
      position = match_end > position ? match_end : position + 1;
      if (match_end == value.size()) break;
    }
  }
}

}  // namespace qvrpc
