#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_URL_SECRETS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_URL_SECRETS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {

/// Hides the credentials of every URL and database address in `value`:
///
/// - "scheme://user:password@host..." of any scheme, also after a prefix such
///   as "jdbc:". The user information ends at the last '@' that is followed
///   by a host, so that a password may hold '@', '/', '?' or '#'. A user
///   name that looks random (a token used as the user) is hidden too.
/// - the values of secret query and fragment parameters (token, sig,
///   signature, key, secret, password, X-Amz-Signature, access_token, code,
///   and every name the name rule finds secret, with the host's `marks`).
/// - "user:password@tcp(host:port)/db" and "user:password@host:port", with
///   no scheme.
/// - "user/password@//host:port/service" and "user/password@host:port/...".
void FindUrlSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_URL_SECRETS_H_
