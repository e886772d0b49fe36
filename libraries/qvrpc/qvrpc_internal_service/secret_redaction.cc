#include "qvrpc/qvrpc_internal_service/secret_redaction.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "absl/strings/ascii.h"

namespace qvrpc {
namespace {

// When a secret word among a name's words does not make the name secret.
enum class Unless {
  kNever,
  // The name's last word says that it holds a path or a socket (SSH_AUTH_SOCK).
  kLastWordIsPathOrSocket,
  // The word is a variable's whole name: PWD and OLDPWD are the shell's
  // directories, while MYSQL_PWD, and Pwd= in a connection string, are passwords.
  kWholeVariableName,
};

struct SecretWord {
  std::string_view word;
  Unless unless = Unless::kNever;
};

// A name is secret when one of its words is one of these.
constexpr SecretWord kSecretWords[] = {
    {"PASSWORD"},
    {"PASSWORDS"},
    {"PASSWD"},
    {"PASS"},
    {"PASSPHRASE"},
    {"PWD", Unless::kWholeVariableName},
    {"SECRET"},
    {"SECRETS"},
    {"TOKEN"},
    {"TOKENS"},
    {"KEY"},
    {"KEYS"},
    {"APIKEY"},
    {"ACCESSKEY"},
    {"SECRETKEY"},
    {"PRIVATEKEY"},
    {"PRIVATE"},
    {"CREDENTIAL"},
    {"CREDENTIALS"},
    {"COOKIE"},
    {"COOKIES"},
    {"SESSION"},
    {"SALT"},
    {"SIGNATURE"},
    {"JWT"},
    {"DSN"},
    {"AUTH", Unless::kLastWordIsPathOrSocket},
    {"AUTHORIZATION", Unless::kLastWordIsPathOrSocket},
};

// Last words of names that hold a path or a socket.
constexpr std::string_view kPathOrSocketWords[] = {"SOCK", "SOCKET", "PATH", "FILE", "DIR"};

// A value that starts with one of these is an API token of a well-known service.
constexpr std::string_view kTokenPrefixes[] = {
    "ghp_",     "gho_",     "ghu_",     "ghs_",     "ghr_",  "github_pat_",  // GitHub
    "glpat-",                                                                // GitLab
    "xoxb-",    "xoxp-",    "xoxa-",    "xoxr-",    "xoxs-", "xapp-",        // Slack
    "sk_live_", "sk_test_", "rk_live_", "rk_test_",                          // Stripe
    "npm_",                                                                  // npm
    "pypi-",                                                                 // PyPI
};

// A PEM block "-----BEGIN <label>-----" with this in its label holds a private key.
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPemSecretLabel = "PRIVATE KEY";

// A JSON Web Token's first part is a base64url JSON object, which starts so.
constexpr std::string_view kJsonWebTokenStart = "eyJ";

// Where a name is found decides whether PWD alone is a password.
enum class NameKind { kVariable, kConnectionStringKey };

template <typename Range, typename T>
bool Contains(const Range& range, const T& item) {
  return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

// The words of a name, in upper case: runs of letters and digits, also split
// where a lower-case letter meets an upper-case one (dbPassword) and before the
// capital that starts a word after a run of capitals (DBPassword).
std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!absl::ascii_isalnum(c)) {
      end_word();
      continue;
    }
    if (!word.empty() && absl::ascii_isupper(c)) {
      char previous = name[i - 1];
      bool next_is_lower = i + 1 < name.size() && absl::ascii_islower(name[i + 1]);
      if (absl::ascii_islower(previous) || (absl::ascii_isupper(previous) && next_is_lower)) {
        end_word();
      }
    }
    word += absl::ascii_toupper(c);
  }
  end_word();
  return words;
}

bool MakesSecret(const SecretWord& secret, const std::vector<std::string>& words, NameKind kind) {
  if (!Contains(words, secret.word)) return false;
  switch (secret.unless) {
    case Unless::kNever:
      return true;
    case Unless::kLastWordIsPathOrSocket:
      return !Contains(kPathOrSocketWords, words.back());
    case Unless::kWholeVariableName:
      return kind != NameKind::kVariable || words.size() > 1;
  }
  return true;
}

bool IsBuiltInWord(const std::vector<std::string>& mark_words) {
  return mark_words.size() == 1 &&
         std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](const SecretWord& secret) { return secret.word == mark_words[0]; });
}

bool IsSecretName(std::string_view name, NameKind kind, const RedactionPolicy& policy) {
  std::vector<std::string> words = Words(name);
  if (words.empty()) return false;
  for (const SecretWord& secret : kSecretWords) {
    if (MakesSecret(secret, words, kind)) return true;
  }
  for (const std::string& mark : policy.secret_name_marks) {
    std::vector<std::string> mark_words = Words(mark);
    if (mark_words.empty() || IsBuiltInWord(mark_words)) continue;
    if (std::search(words.begin(), words.end(), mark_words.begin(), mark_words.end()) !=
        words.end()) {
      return true;
    }
  }
  return false;
}

bool ContainsPrivateKeyBlock(std::string_view value) {
  for (size_t begin = value.find(kPemBegin); begin != std::string_view::npos;
       begin = value.find(kPemBegin, begin + 1)) {
    size_t label = begin + kPemBegin.size();
    size_t label_end = value.find(kPemDashes, label);
    if (label_end == std::string_view::npos) return false;
    if (value.substr(label, label_end - label).find(kPemSecretLabel) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool IsBase64UrlCharacter(char c) { return absl::ascii_isalnum(c) || c == '-' || c == '_'; }

size_t SkipBase64Url(std::string_view value, size_t i) {
  while (i < value.size() && IsBase64UrlCharacter(value[i])) ++i;
  return i;
}

// Three base64url parts joined by dots, the first starting "eyJ"; the last
// may be empty (an unsigned token).
bool ContainsJsonWebToken(std::string_view value) {
  for (size_t start = value.find(kJsonWebTokenStart); start != std::string_view::npos;
       start = value.find(kJsonWebTokenStart, start + 1)) {
    if (start > 0 && IsBase64UrlCharacter(value[start - 1])) continue;
    size_t header_end = SkipBase64Url(value, start);
    if (header_end == value.size() || value[header_end] != '.') continue;
    size_t payload_end = SkipBase64Url(value, header_end + 1);
    if (payload_end > header_end + 1 && payload_end < value.size() && value[payload_end] == '.') {
      return true;
    }
  }
  return false;
}

bool StartsWithTokenPrefix(std::string_view value) {
  return std::any_of(std::begin(kTokenPrefixes), std::end(kTokenPrefixes),
                     [&](std::string_view prefix) { return value.starts_with(prefix); });
}

// Replaces the password of every "scheme://user:password@host" in the value.
// The user information ends at the authority's last '@', so that a password
// with a raw '@' in it is hidden whole too.
std::string WithUrlPasswordsHidden(std::string_view value, std::string_view marker) {
  std::string shown;
  size_t copied = 0;
  for (size_t scheme_end = value.find("://"); scheme_end != std::string_view::npos;
       scheme_end = value.find("://", copied)) {
    size_t authority = scheme_end + 3;
    std::string_view rest = value.substr(authority);
    std::string_view authority_text = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority_text.rfind('@');
    size_t colon = at == std::string_view::npos ? at : authority_text.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
      shown.append(value.substr(copied, authority - copied));
      copied = authority;
      continue;
    }
    shown.append(value.substr(copied, authority + colon + 1 - copied)).append(marker);
    copied = authority + at;
  }
  shown.append(value.substr(copied));
  return shown;
}

// Replaces the values of the secret fields of a "key=value;key=value" string.
std::string WithSecretFieldsHidden(std::string_view value, const RedactionPolicy& policy) {
  std::string shown;
  size_t field_start = 0;
  while (true) {
    size_t field_end = std::min(value.find(';', field_start), value.size());
    std::string_view field = value.substr(field_start, field_end - field_start);
    size_t equals = field.find('=');
    if (equals != std::string_view::npos &&
        IsSecretName(field.substr(0, equals), NameKind::kConnectionStringKey, policy)) {
      shown.append(field.substr(0, equals + 1)).append(policy.marker);
    } else {
      shown.append(field);
    }
    if (field_end == value.size()) return shown;
    shown += ';';
    field_start = field_end + 1;
  }
}

std::string ShownValue(std::string_view name, std::string_view value,
                       const RedactionPolicy& policy) {
  if (Contains(policy.names_hidden, name)) return policy.marker;
  if (Contains(policy.names_shown, name)) return std::string(value);
  if (policy.hide_every_value) return policy.marker;
  if (IsSecretName(name, NameKind::kVariable, policy)) return policy.marker;
  if (ContainsPrivateKeyBlock(value) || ContainsJsonWebToken(value) ||
      StartsWithTokenPrefix(value)) {
    return policy.marker;
  }
  return WithSecretFieldsHidden(WithUrlPasswordsHidden(value, policy.marker), policy);
}

}  // namespace

std::string RedactedLine(std::string_view name, std::string_view value,
                         const RedactionPolicy& policy) {
  std::string line(name);
  line += '=';
  line += ShownValue(name, value, policy);
  return line;
}

}  // namespace qvrpc
