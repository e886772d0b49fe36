#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_CREDENTIAL_LINES_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_CREDENTIAL_LINES_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace qvrpc {

/// Hides the secrets of the lines of credential files, each line judged
/// alone: the password of a .pgpass line ("host:port:db:user:password", with
/// "*" for any and "\:" and "\\" escapes), and the hash of a "user:hash"
/// line (htpasswd, shadow) in the traditional DES crypt form (13 characters
/// of crypt's alphabet) or BSDi's extended one ("_" and 19 more); the other
/// crypt forms ("$6$...") are found wherever they are.
void FindCredentialLines(std::string_view value, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_CREDENTIAL_LINES_H_
