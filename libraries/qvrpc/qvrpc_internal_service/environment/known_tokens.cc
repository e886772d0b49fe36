#include "qvrpc/qvrpc_internal_service/environment/known_tokens.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/ascii_case.h"

namespace qvrpc {
namespace {

// The characters a token's body may hold.
enum Alphabet : uint8_t {
  kBase62,      // A-Z a-z 0-9
  kBase62Dash,  // and '-' and '_' (base64url)
  kBase62Dot,   // and '-', '_' and '.'
  kBase64,      // base64url and base64 with padding
  kLowerHex,
  kUpperAlnum,  // A-Z 0-9
  kLowerAlnum,  // a-z 0-9
};

struct TokenFormat {
  std::string_view prefix;
  Alphabet body;
  size_t least_body;
};

// Documented formats of the major code hosts, package registries, chat,
// payment, cloud and CI services. Case matters in prefixes.
constexpr TokenFormat kTokenFormats[] = {
    // GitHub: personal, OAuth, user-to-server, server-to-server, refresh; fine-grained.
    {"ghp_", kBase62, 36},
    {"gho_", kBase62, 36},
    {"ghu_", kBase62, 36},
    {"ghs_", kBase62, 36},
    {"ghr_", kBase62, 36},
    {"github_pat_", kBase62Dash, 82},
    // GitLab: personal, deploy, runner, pipeline trigger, CI job, incoming mail,
    // agent, SCIM, feature flags, OAuth application, runner registration.
    {"glpat-", kBase62Dot, 20},
    {"gldt-", kBase62Dash, 20},
    {"glrt-", kBase62Dot, 20},
    {"glptt-", kBase62Dash, 20},
    {"glcbt-", kBase62Dot, 20},
    {"glimt-", kBase62Dash, 20},
    {"glagent-", kBase62Dash, 50},
    {"glsoat-", kBase62Dash, 20},
    {"glffct-", kBase62Dash, 20},
    {"gloas-", kBase62Dash, 64},
    {"GR1348941", kBase62Dash, 20},
    // Slack: bot, user, app-level, workspace, refresh, configuration.
    {"xoxb-", kBase62Dash, 20},
    {"xoxp-", kBase62Dash, 20},
    {"xoxa-", kBase62Dash, 20},
    {"xoxr-", kBase62Dash, 20},
    {"xoxs-", kBase62Dash, 20},
    {"xoxe-", kBase62Dash, 20},
    {"xoxe.xoxp-", kBase62Dash, 20},
    {"xapp-", kBase62Dash, 20},
    // Stripe: secret and restricted keys, webhook signing secrets.
    {"sk_live_", kBase62, 24},
    {"sk_test_", kBase62, 24},
    {"rk_live_", kBase62, 24},
    {"rk_test_", kBase62, 24},
    {"whsec_", kBase62, 24},
    // Square.
    {"sq0atp-", kBase62Dash, 22},
    {"sq0csp-", kBase62Dash, 40},
    {"EAAA", kBase64, 60},
    // Package registries: npm, PyPI, RubyGems, NuGet, Docker Hub, Clojars,
    // JFrog Artifactory.
    {"npm_", kBase62, 36},
    {"pypi-", kBase62Dash, 50},
    {"rubygems_", kLowerHex, 48},
    {"oy2", kLowerAlnum, 43},
    {"dckr_pat_", kBase62Dash, 27},
    {"CLOJARS_", kLowerAlnum, 60},
    {"AKCp", kBase62, 60},
    // Google: API keys, OAuth client secrets, OAuth access tokens.
    {"AIza", kBase62Dash, 35},
    {"GOCSPX-", kBase62Dash, 28},
    {"ya29.", kBase62Dot, 30},
    // AI services: OpenAI, Anthropic, Hugging Face.
    {"sk-proj-", kBase62Dash, 40},
    {"sk-svcacct-", kBase62Dash, 40},
    {"sk-admin-", kBase62Dash, 40},
    {"sk-ant-", kBase62Dash, 40},
    {"sk-", kBase62, 32},
    {"hf_", kBase62, 30},
    // Cloud and hosting: DigitalOcean, HashiCorp Vault, Doppler, Heroku,
    // Fly.io, Supabase, Databricks, Pulumi, Tailscale, PlanetScale, Mapbox,
    // 1Password service accounts, age.
    {"dop_v1_", kLowerHex, 64},
    {"doo_v1_", kLowerHex, 64},
    {"dor_v1_", kLowerHex, 64},
    {"hvs.", kBase62Dash, 24},
    {"hvb.", kBase62Dash, 24},
    {"hvr.", kBase62Dash, 24},
    {"dp.pt.", kBase62, 40},
    {"dp.st.", kBase62Dot, 40},
    {"dp.sa.", kBase62, 40},
    {"dp.ct.", kBase62, 40},
    {"HRKU-", kBase62Dash, 40},
    {"fo1_", kBase62Dash, 40},
    {"sbp_", kLowerHex, 40},
    {"dapi", kLowerHex, 32},
    {"pul-", kLowerHex, 40},
    {"tskey-", kBase62Dash, 30},
    {"pscale_tkn_", kBase62Dot, 32},
    {"pscale_pw_", kBase62Dot, 32},
    {"pscale_oauth_", kBase62Dot, 32},
    {"sk.eyJ", kBase62Dot, 60},
    {"ops_eyJ", kBase64, 100},
    {"AGE-SECRET-KEY-1", kUpperAlnum, 58},
    // Mail, monitoring, collaboration: SendGrid, Mailgun, Postman, Linear,
    // Grafana, New Relic, Sentry, Dynatrace, Atlassian, Bitbucket, Figma,
    // Shopify.
    {"SG.", kBase62Dot, 60},
    {"key-", kLowerHex, 32},
    {"PMAK-", kBase62Dash, 50},
    {"lin_api_", kBase62, 40},
    {"glc_", kBase64, 32},
    {"glsa_", kBase62Dash, 32},
    {"NRAK-", kUpperAlnum, 27},
    {"sntrys_", kBase64, 40},
    {"sntryu_", kLowerHex, 64},
    {"dt0c01.", kBase62Dot, 80},
    {"ATATT", kBase64, 100},
    {"ATBB", kBase62, 28},
    {"figd_", kBase62Dash, 40},
    {"shpat_", kLowerHex, 32},
    {"shpca_", kLowerHex, 32},
    {"shppa_", kLowerHex, 32},
    {"shpss_", kLowerHex, 32},
    // CI: Buildkite, CircleCI, Prefect.
    {"bkua_", kLowerHex, 40},
    {"CCIPAT_", kBase62Dash, 40},
    {"pnu_", kBase62, 36},
};

// PEM-like blocks, "-----BEGIN LABEL-----" to "-----END LABEL-----", with
// any number of dashes from three (RFC 4716's SSH keys have four, NATS
// credentials five and six), judged by the words of their label.
constexpr std::string_view kPemBegin = "BEGIN ";
constexpr std::string_view kPemEnd = "END ";
constexpr size_t kLeastPemDashes = 3;
constexpr size_t kLongestPemLabel = 64;
constexpr std::string_view kSecretPemWords[] = {
    "PRIVATE", "SEED", "SECRET", "CREDENTIAL", "CREDENTIALS", "TOKEN", "JWT", "PASSWORD", "NKEY",
};
constexpr std::string_view kPublicPemWords[] = {
    "CERTIFICATE", "PUBLIC", "PARAMETERS", "SIGNATURE", "CRL", "X509", "REQUEST",
};

// The first part of a JSON Web Token is a base64url JSON object.
constexpr std::string_view kJsonWebTokenStart = "eyJ";

// Password hashes: "$id$..." (crypt, htpasswd's "$apr1$") and "{SCHEME}..."
// (LDAP, htpasswd's "{SHA}"), with at least this many characters after.
constexpr std::string_view kCryptIds[] = {
    "1",
    "2",
    "2a",
    "2b",
    "2x",
    "2y",
    "3",
    "5",
    "6",
    "7",
    "y",
    "gy",
    "apr1",
    "md5",
    "sha1",
    "argon2i",
    "argon2d",
    "argon2id",
    "scrypt",
    "pbkdf2",
    "pbkdf2-sha1",
    "pbkdf2-sha256",
    "pbkdf2-sha512",
};
constexpr std::string_view kLdapSchemes[] = {
    "{SHA}", "{SSHA}", "{SHA256}", "{SSHA256}", "{SHA512}",        "{SSHA512}",
    "{MD5}", "{SMD5}", "{CRYPT}",  "{PBKDF2}",  "{PBKDF2-SHA256}", "{ARGON2}",
};
constexpr size_t kLeastHashBody = 8;
// Django's hashes have no leading '$': "pbkdf2_sha256$600000$salt$hash".
constexpr std::string_view kDjangoHashes[] = {"pbkdf2_sha256$", "pbkdf2_sha1$", "argon2$",
                                              "bcrypt_sha256$", "scrypt$"};
// Recovery codes: groups of this many letters or digits joined by '-'.
constexpr size_t kRecoveryGroupLength = 5;
constexpr size_t kLeastRecoveryCodes = 2;

bool InAlphabet(char c, Alphabet alphabet) {
  switch (alphabet) {
    case kBase62:
      return absl::ascii_isalnum(c);
    case kBase62Dash:
      return absl::ascii_isalnum(c) || c == '-' || c == '_';
    case kBase62Dot:
      return absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.';
    case kBase64:
      return absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '+' || c == '/' || c == '=';
    case kLowerHex:
      return absl::ascii_isdigit(c) || (c >= 'a' && c <= 'f');
    case kUpperAlnum:
      return absl::ascii_isdigit(c) || absl::ascii_isupper(c);
    case kLowerAlnum:
      return absl::ascii_isdigit(c) || absl::ascii_islower(c);
  }
  return false;
}

size_t SkipAlphabet(std::string_view value, size_t i, Alphabet alphabet) {
  while (i < value.size() && InAlphabet(value[i], alphabet)) ++i;
  return i;
}

// Where a token may start: not inside a word.
bool AtBoundary(std::string_view value, size_t i) {
  return i == 0 || !absl::ascii_isalnum(value[i - 1]);
}

// The end of a documented token starting at `i`, or `i` if none does.
size_t KnownTokenEnd(std::string_view value, size_t i) {
  std::string_view rest = value.substr(i);
  for (const TokenFormat& format : kTokenFormats) {
    if (format.prefix[0] != rest[0] || !rest.starts_with(format.prefix)) continue;
    size_t body = i + format.prefix.size();
    size_t end = SkipAlphabet(value, body, format.body);
    // A body may not end in the separators its alphabet allows inside.
    while (end > body && (value[end - 1] == '.' || value[end - 1] == '-')) --end;
    if (end - body >= format.least_body) return end;
  }
  return i;
}

size_t SkipDashes(std::string_view value, size_t i) {
  while (i < value.size() && value[i] == '-') ++i;
  return i;
}

bool LabelHolds(std::string_view label, std::string_view word) {
  for (size_t i = 0; i < label.size();) {
    size_t space = label.find(' ', i);
    if (space == std::string_view::npos) space = label.size();
    if (label.substr(i, space - i) == word) return true;
    i = space + 1;
  }
  return false;
}

// The PEM-like block whose first dash is at `begin`: hidden if its label
// says it holds a secret (a private key, a seed, credentials, a token), kept
// from the random-token scan if it holds what is public (a certificate, a
// public key), whose base64 looks as random. A block without its end line
// runs to the end of the value. Returns where the scan goes on: past the
// block, or past its first line if the label says neither, so that its
// content is judged as any other text.
size_t ScanPemBlock(std::string_view value, size_t begin, SecretSpans& spans) {
  size_t dashes_end = SkipDashes(value, begin);
  if (dashes_end - begin < kLeastPemDashes) return dashes_end;
  size_t label = dashes_end;
  if (label < value.size() && value[label] == ' ') ++label;
  if (!value.substr(label).starts_with(kPemBegin)) return dashes_end;
  label += kPemBegin.size();
  size_t label_end = label;
  while (label_end < value.size() && label_end - label <= kLongestPemLabel &&
         (absl::ascii_isupper(value[label_end]) || absl::ascii_isdigit(value[label_end]) ||
          value[label_end] == ' ')) {
    ++label_end;
  }
  size_t closing = SkipDashes(value, label_end);
  if (closing - label_end < kLeastPemDashes) return dashes_end;
  while (label_end > label && value[label_end - 1] == ' ') --label_end;
  std::string_view name = value.substr(label, label_end - label);
  bool secret = std::any_of(std::begin(kSecretPemWords), std::end(kSecretPemWords),
                            [&](std::string_view word) { return LabelHolds(name, word); });
  bool public_material =
      !secret && std::any_of(std::begin(kPublicPemWords), std::end(kPublicPemWords),
                             [&](std::string_view word) { return LabelHolds(name, word); });
  if (!secret && !public_material) return closing;
  std::string end_line = std::string(kPemEnd) + std::string(name);
  size_t end = value.find(end_line, closing);
  end = end == std::string_view::npos ? value.size() : SkipDashes(value, end + end_line.size());
  if (secret) {
    spans.Hide(begin, end);
  } else {
    spans.Keep(begin, end);
  }
  return end;
}

bool IsBase64UrlCharacter(char c) { return absl::ascii_isalnum(c) || c == '-' || c == '_'; }

// The end of the JSON Web Token starting at `i` (three or, encrypted, five
// base64url parts joined by dots; a signature may be empty), or `i`.
size_t JsonWebTokenEnd(std::string_view value, size_t i) {
  if (!value.substr(i).starts_with(kJsonWebTokenStart)) return i;
  if (i > 0 && IsBase64UrlCharacter(value[i - 1])) return i;
  size_t end = SkipAlphabet(value, i, kBase62Dash);
  int dots = 0;
  while (end < value.size() && value[end] == '.' && dots < 4) {
    size_t part_end = SkipAlphabet(value, end + 1, kBase62Dash);
    if (part_end == end + 1 && dots == 0) return i;  // an empty payload
    ++dots;
    end = part_end;
  }
  return dots >= 2 ? end : i;
}

bool IsHashCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '.' || c == '/' || c == '$' || c == '=' || c == ',' ||
         c == '+' || c == '-';
}

// The end of the password hash starting at `i`, or `i`.
size_t PasswordHashEnd(std::string_view value, size_t i) {
  std::string_view rest = value.substr(i);
  size_t body = 0;
  if (rest.starts_with('$')) {
    size_t id_end = rest.find('$', 1);
    if (id_end == std::string_view::npos || id_end > 16) return i;
    std::string_view id = rest.substr(1, id_end - 1);
    // SunMD5 writes its rounds into the id: "$md5,rounds=5000$".
    bool known = id.starts_with("md5,");
    for (std::string_view crypt_id : kCryptIds) known |= id == crypt_id;
    if (!known) return i;
    body = id_end + 1;
  } else if (rest.starts_with('{')) {
    for (std::string_view scheme : kLdapSchemes) {
      if (StartsWithIgnoreCase(rest, scheme)) body = scheme.size();
    }
    if (body == 0) return i;
  } else if (std::any_of(std::begin(kDjangoHashes), std::end(kDjangoHashes),
                         [&](std::string_view prefix) { return rest.starts_with(prefix); })) {
    body = rest.find('$') + 1;
  } else {
    return i;
  }
  size_t end = body;
  while (end < rest.size() && IsHashCharacter(rest[end])) {
    // A ',' is part of a hash's parameters ("m=65536,t=3"), or ends it.
    if (rest[end] == ',' &&
        !(end + 2 < rest.size() && absl::ascii_islower(rest[end + 1]) && rest[end + 2] == '=')) {
      break;
    }
    ++end;
  }
  return end - body >= kLeastHashBody ? i + end : i;
}

bool IsRecoveryGroup(std::string_view value, size_t i) {
  if (i + kRecoveryGroupLength > value.size()) return false;
  for (size_t k = i; k < i + kRecoveryGroupLength; ++k) {
    if (!absl::ascii_isdigit(value[k]) && !absl::ascii_islower(value[k])) return false;
  }
  return true;
}

// The end of the code "xxxxx-xxxxx" at `i`, or `i`.
size_t RecoveryCodeEnd(std::string_view value, size_t i) {
  size_t end = i + 2 * kRecoveryGroupLength + 1;
  if (!AtBoundary(value, i) || !IsRecoveryGroup(value, i) || end > value.size() ||
      value[i + kRecoveryGroupLength] != '-' ||
      !IsRecoveryGroup(value, i + kRecoveryGroupLength + 1) ||
      (end < value.size() && (absl::ascii_isalnum(value[end]) || value[end] == '-'))) {
    return i;
  }
  std::string_view code = value.substr(i, end - i);
  bool digit = std::any_of(code.begin(), code.end(), absl::ascii_isdigit);
  return digit ? end : i;
}

// Two or more recovery codes, separated by blanks, commas or line ends.
void FindRecoveryCodes(std::string_view value, SecretSpans& spans) {
  std::vector<TextSpan> run;
  auto flush = [&] {
    if (run.size() >= kLeastRecoveryCodes) {
      for (const TextSpan& code : run) spans.Hide(code.begin, code.end);
    }
    run.clear();
  };
  size_t i = 0;
  while (i < value.size()) {
    size_t end = RecoveryCodeEnd(value, i);
    if (end > i) {
      run.push_back({i, end});
      i = end;
      while (i < value.size() &&
             std::string_view(" \t\r\n,;").find(value[i]) != std::string_view::npos)
        ++i;
      continue;
    }
    flush();
    ++i;
  }
  flush();
}

}  // namespace

void FindKnownTokens(std::string_view value, SecretSpans& spans) {
  FindRecoveryCodes(value, spans);
  size_t i = 0;
  while (i < value.size()) {
    size_t end = i;
    if (value[i] == '-') {
      size_t block_end = ScanPemBlock(value, i, spans);
      i = std::max(block_end, i + 1);
      continue;
    } else if ((value[i] == '$' || value[i] == '{') && AtBoundary(value, i)) {
      end = PasswordHashEnd(value, i);
    } else if (AtBoundary(value, i) && absl::ascii_isalnum(value[i])) {
      end = JsonWebTokenEnd(value, i);
      if (end == i) end = KnownTokenEnd(value, i);
    }
    if (end > i) {
      spans.Hide(i, end);
      i = end;
    } else {
      ++i;
    }
  }
}

}  // namespace qvrpc
