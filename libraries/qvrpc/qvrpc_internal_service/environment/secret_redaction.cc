#include "qvrpc/qvrpc_internal_service/environment/secret_redaction.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/base64_text.h"
#include "qvrpc/qvrpc_internal_service/environment/command_line_secrets.h"
#include "qvrpc/qvrpc_internal_service/environment/credential_lines.h"
#include "qvrpc/qvrpc_internal_service/environment/field_secrets.h"
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"
#include "qvrpc/qvrpc_internal_service/environment/known_tokens.h"
#include "qvrpc/qvrpc_internal_service/environment/public_material.h"
#include "qvrpc/qvrpc_internal_service/environment/random_tokens.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"
#include "qvrpc/qvrpc_internal_service/environment/url_secrets.h"
#include "qvrpc/qvrpc_internal_service/environment/xml_secrets.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {
namespace {

// Base64 inside base64 is decoded this many times over, no more.
constexpr int kDeepestDecoding = 2;
// Shorter base64 runs decode to a few bytes, which say too little.
constexpr size_t kLeastBase64Length = 16;
constexpr size_t kLongestCredentialPair = 512;
constexpr size_t kLeastPairedSecret = 8;

SecretSpans FindSecrets(std::string_view value, const RedactionPolicy& policy, bool identifier,
                        int depth);

bool IsBase64Character(char c) {
  return absl::ascii_isalnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

// Text that is a credential pair, as base64 carries one to an HTTP header or
// a registry: "user:secret" or "name:number:secret", one word, the secret
// at least 8 characters of letters and digits both.
bool IsCredentialPair(std::string_view text) {
  if (text.empty() || text.size() > kLongestCredentialPair ||
      text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return false;
  }
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || text.substr(colon).starts_with("://")) {
    return false;
  }
  if (!std::all_of(text.begin(), text.begin() + colon, [](char c) {
        return absl::ascii_isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@';
      })) {
    return false;
  }
  std::string_view secret = text.substr(colon + 1);
  size_t second = secret.find(':');
  if (second != std::string_view::npos &&
      std::all_of(secret.begin(), secret.begin() + second, absl::ascii_isdigit)) {
    secret.remove_prefix(second + 1);
  }
  return secret.size() >= kLeastPairedSecret &&
         std::any_of(secret.begin(), secret.end(), absl::ascii_isdigit) &&
         std::any_of(secret.begin(), secret.end(), absl::ascii_isalpha);
}

// A base64 run that decodes to text is judged by that text: hidden whole if
// the text holds a secret (a private key, a registry's auth JSON), kept from
// the random-token scan if not.
void JudgeBase64(std::string_view value, const RedactionPolicy& policy, bool identifier, int depth,
                 SecretSpans& spans) {
  if (depth >= kDeepestDecoding) return;
  std::vector<TextSpan> hidden = spans.Hidden();
  size_t next_hidden = 0;
  size_t i = 0;
  while (i < value.size()) {
    if (!IsBase64Character(value[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < value.size() && IsBase64Character(value[end])) ++end;
    while (end < value.size() && value[end] == '=') ++end;
    while (next_hidden < hidden.size() && hidden[next_hidden].end <= i) ++next_hidden;
    bool overlaps_hidden = next_hidden < hidden.size() && hidden[next_hidden].begin < end;
    if (!overlaps_hidden && end - i >= kLeastBase64Length) {
      if (std::optional<std::string> text = DecodedText(value.substr(i, end - i))) {
        if (!FindSecrets(*text, policy, identifier, depth + 1).empty() ||
            (!identifier && IsCredentialPair(*text))) {
          spans.Hide(i, end);
        } else {
          spans.Keep(i, end);
        }
      }
    }
    i = end;
  }
}

// The secret parts of `value`. `identifier`: the name says that the value
// identifies something, so that random-looking tokens in it are not secrets
// on their shape alone.
SecretSpans FindSecrets(std::string_view value, const RedactionPolicy& policy, bool identifier,
                        int depth) {
  SecretSpans spans;
  FindPublicMaterial(value, spans);
  policy.value_patterns.Find(value, spans);
  FindKnownTokens(value, spans);
  FindUrlSecrets(value, policy.secret_name_marks, spans);
  FindFieldSecrets(value, policy.secret_name_marks, spans);
  FindCommandLineSecrets(value, policy.secret_name_marks, spans);
  FindCredentialLines(value, spans);
  FindXmlSecrets(value, policy.secret_name_marks, spans);
  JudgeBase64(value, policy, identifier, depth, spans);
  if (!identifier) FindRandomTokens(value, spans);
  return spans;
}

// Whether the words of `value` outside its public parts are such as go
// with them: key types, "user@host" comments, authorized_keys options,
// plain lower-case words. A password beside a public key is no comment.
bool OnlyPublicMaterial(std::string_view value, const SecretSpans& spans) {
  if (!spans.shows_public() || !spans.empty()) return false;
  std::vector<TextSpan> shown = spans.Shown();
  size_t next = 0;
  for (size_t i = 0; i < value.size();) {
    while (next < shown.size() && shown[next].end <= i) ++next;
    if (next < shown.size() && shown[next].begin <= i) {
      i = shown[next].end;
      continue;
    }
    if (absl::ascii_isspace(value[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    size_t limit = next < shown.size() ? shown[next].begin : value.size();
    while (end < limit && !absl::ascii_isspace(value[end])) ++end;
    std::string_view word = value.substr(i, end - i);
    bool comment = word.find_first_of("@=") != std::string_view::npos ||
                   std::none_of(word.begin(), word.end(), absl::ascii_isupper);
    if (!comment) return false;
    i = end;
  }
  return true;
}

template <typename Range, typename T>
bool Contains(const Range& range, const T& item) {
  return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

}  // namespace

RedactedValue RedactValue(std::string_view name, std::string_view value,
                          const RedactionPolicy& policy) {
  const RedactedValue whole_marker = {policy.marker, {{0, policy.marker.size()}}};
  if (Contains(policy.names_hidden, name)) return whole_marker;
  if (Contains(policy.names_shown, name)) return {std::string(value), {}};
  if (policy.hide_every_value) return whole_marker;
  NameJudgement judgement = JudgeName(name, NameUse::kVariable, policy.secret_name_marks);
  SecretSpans spans = FindSecrets(value, policy, judgement.identifier, 0);
  // A secret name does not hide what is provably public, and nothing else.
  const bool public_material = OnlyPublicMaterial(value, spans);
  if (judgement.secret && !IsHarmlessUnder(judgement, value) && !public_material) {
    return whole_marker;
  }
  RedactedValue shown;
  shown.text = spans.Apply(value, policy.marker, &shown.markers);
  return shown;
}

std::string RedactedLine(std::string_view name, std::string_view value,
                         const RedactionPolicy& policy) {
  std::string line = EscapedText(name);
  line += '=';
  line += EscapedText(RedactValue(name, value, policy).text);
  return line;
}

}  // namespace qvrpc
