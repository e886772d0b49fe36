#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_VALUE_PATTERNS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_VALUE_PATTERNS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace qvrpc {

/// The host's own secret value patterns, compiled once. RE2 matches in time
/// linear in the value, whatever the pattern, so no pattern can stall a
/// listing.
class ValuePatterns {
 public:
  ValuePatterns() = default;

  /// Fails with InvalidArgument, naming the pattern, if one does not compile.
  static absl::StatusOr<ValuePatterns> Compile(const std::vector<std::string>& patterns);

  /// Hides each match in `value`, or the match's first group if the pattern
  /// has groups.
  void Find(std::string_view value, SecretSpans& spans) const;

 private:
  std::vector<std::shared_ptr<const re2::RE2>> patterns_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_VALUE_PATTERNS_H_
