#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_RANDOM_TOKENS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_RANDOM_TOKENS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"

namespace qvrpc {

/// Whether one token (letters, digits and the base64 symbols) looks like a
/// randomly made secret: long enough, from a hex, base62 or base64 alphabet,
/// mixing character classes and changing class often, with high entropy and
/// few vowels. The thresholds are tuned on a corpus of harmless values
/// (bench/harmless_corpus.sh).
bool LooksRandom(std::string_view token);

/// Hides each token of `value` that looks random, outside the spans already
/// hidden or kept. Tokens are cut at every other character (space, quote,
/// '.', ':', '@', '=', ...). A path (in the file system, or with a word among
/// its '/'-separated parts) and a slug ("orders-7d4b9c8f6-x2kqz") are judged
/// by their parts. UUIDs, digests after "sha256:" or in "sha384-..." form,
/// and parts of file system paths of one case (build ids) stay shown.
void FindRandomTokens(std::string_view value, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_RANDOM_TOKENS_H_
