#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_KNOWN_TOKENS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_KNOWN_TOKENS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace qvrpc {

/// Hides the secrets that have a documented format, wherever they sit in
/// `value`: service tokens by their prefix, body alphabet and least length
/// (so that "ghp_tools" is no token), PEM-like blocks whose label says they
/// hold a secret (a private key, a seed, credentials, a token, a JWT, with
/// any number of dashes), JSON Web Tokens, password hashes in crypt
/// ("$6$...", "$md5,rounds=...$", Django's "pbkdf2_sha256$...") and LDAP
/// ("{SSHA}...") form, and recovery codes ("7fe0f-dab36", two or more in a
/// row). Keeps the blocks of certificates and public keys from the
/// random-token scan; a block whose label says neither is judged by its
/// content.
void FindKnownTokens(std::string_view value, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_KNOWN_TOKENS_H_
