#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_REDACTION_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_REDACTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"
#include "qvrpc/qvrpc_internal_service/environment/value_patterns.h"

namespace qvrpc {

/// What the environment listing hides, as the host chose it.
struct RedactionPolicy {
  /// Shown in place of a hidden value, or of each secret part of a value.
  std::string marker = "<redacted>";
  /// Extra secret words or word sequences: "API_KEY" makes secret a name whose
  /// words hold API followed by KEY.
  SecretMarks secret_name_marks;
  /// Exact names whose values are always hidden, even if also in `names_shown`.
  std::vector<std::string> names_hidden;
  /// Exact names whose values are always shown, whatever they hold.
  std::vector<std::string> names_shown;
  /// Hides every value but those of `names_shown`.
  bool hide_every_value = false;
  /// The host's own patterns of secret values.
  ValuePatterns value_patterns;
};

/// A value as the listing shows it, before escaping: whole, the marker in
/// its place, or the marker in place of each secret part (as RedactedLine
/// says), and where each marker is in `text`.
struct RedactedValue {
  std::string text;
  std::vector<TextSpan> markers;
};
RedactedValue RedactValue(std::string_view name, std::string_view value,
                          const RedactionPolicy& policy);

/// The line "name=value" as the listing shows it, name and value escaped
/// (EscapedText) so that the line is one line of printable UTF-8.
///
/// The value is shown whole, or as the marker (its name is secret and it is
/// not a harmless setting such as a path, a flag or a count, nor a place
/// under a name that says it is one, nor provably public material), or with
/// the marker in place of each secret part, judged on the raw bytes by
/// shape, wherever it sits: documented token formats, PEM-like blocks of
/// secrets, JSON Web Tokens and password hashes; URL and connection-string
/// credentials; secret fields of key/value, header, JSON, XML and netrc
/// text; passwords given to command lines' options; .pgpass and crypt
/// lines; base64 judged by the text it decodes to; tokens that look random;
/// the host's patterns. Public keys, certificates and fingerprints are
/// shown, whatever they look like.
std::string RedactedLine(std::string_view name, std::string_view value,
                         const RedactionPolicy& policy);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_SECRET_REDACTION_H_
