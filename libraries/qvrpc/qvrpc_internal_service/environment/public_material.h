#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_PUBLIC_MATERIAL_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_PUBLIC_MATERIAL_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace qvrpc {

/// Shows (SecretSpans::Show) what is provably public, although it looks as
/// random as a secret, each judged by its own structure rather than by its
/// shape alone:
///
/// - SSH public keys ("ssh-ed25519 AAAA...", authorized_keys and known_hosts
///   lines): base64 whose first field names the key's type, and the hashed
///   host names of known_hosts ("|1|salt|hash");
/// - certificates and public keys as base64 DER: a SEQUENCE that starts with
///   a SEQUENCE, where a private key starts with its version number;
/// - JSON Web Keys and key sets without a private member ("d", "p", "q",
///   "dp", "dq", "qi", "k", "oth");
/// - fingerprints: "SHA256:" and 43 characters of base64, 16 or more hex
///   pairs joined by ':', GPG fingerprints and long key ids (40 or 16 hex
///   digits in capitals, perhaps in groups of four);
/// - age recipients ("age1" and 58 or more characters of bech32);
/// - signed-note verifier keys ("sum.golang.org+033de0ae+Ac4z..."): a name,
///   eight hex digits and base64 of an Ed25519 key after its type byte.
void FindPublicMaterial(std::string_view value, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_PUBLIC_MATERIAL_H_
