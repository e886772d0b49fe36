#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_SECRET_REDACTION_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_SECRET_REDACTION_H_

#include <string>
#include <string_view>
#include <vector>

namespace qvrpc {

/// What the environment listing hides, as the host chose it.
struct RedactionPolicy {
  /// Shown in place of a hidden value, a URL's password or a secret field's value.
  std::string marker = "<redacted>";
  /// Extra secret words or word sequences: "API_KEY" makes secret a name whose
  /// words hold API followed by KEY. A mark that is one built-in word adds
  /// nothing, so that word keeps its exceptions.
  std::vector<std::string> secret_name_marks;
  /// Exact names whose values are always hidden, even if also in `names_shown`.
  std::vector<std::string> names_hidden;
  /// Exact names whose values are always shown, whatever they hold.
  std::vector<std::string> names_shown;
  /// Hides every value but those of `names_shown`.
  bool hide_every_value = false;
};

/// The line "name=value" as the listing shows it: the value whole, the marker
/// in its place, or the value with the marker in place of its secret parts
/// (URL passwords, secret fields of "key=value;" connection strings).
std::string RedactedLine(std::string_view name, std::string_view value,
                         const RedactionPolicy& policy);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_SECRET_REDACTION_H_
