#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_FIELD_SECRETS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_FIELD_SECRETS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {

/// Hides the value of each field of `value` whose key the name rule finds
/// secret (with the host's `marks`), and keeps the values of identifiers
/// ("key_id=...") from the random-token scan. Fields are "key=value" (libpq,
/// ODBC with "{...}" and "}}", "k=v&k=v", "-Dkey=value", dotenv lines,
/// JAAS), "key: value" (headers, YAML) and JSON's "\"key\": value"; a value
/// runs to its closing quote or brace, or to the end of its line or the
/// start of the next field or option, whichever comes first. Also hides the
/// password of netrc lines ("machine h login u password p") and the
/// credentials after "Bearer", "Basic" (when it decodes to "user:password"),
/// "Token" and "Bot".
void FindFieldSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_FIELD_SECRETS_H_
