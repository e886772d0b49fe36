#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_KNOWN_TOKENS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_KNOWN_TOKENS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace qvrpc {

/// Hides the secrets that have a documented format, wherever they sit in
/// `value`: service tokens by their prefix, body alphabet and least length
/// (so that "ghp_tools" is no token), PEM blocks of private keys, JSON Web
/// Tokens, and password hashes in crypt ("$6$...") and LDAP ("{SSHA}...")
/// form. Keeps other PEM blocks (certificates, public keys) from the
/// random-token scan.
void FindKnownTokens(std::string_view value, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_KNOWN_TOKENS_H_
