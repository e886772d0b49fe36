#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"

namespace qvrpc {
namespace {

// How a secret word may sit in one of a name's words.
enum class Glue {
  kWhole,   // the word itself, or with an S: PASS, CREDS
  kSuffix,  // at the end of a glued word: APIKEY, GHTOKEN, BASICAUTH
  kInside,  // anywhere in a glued word: PGPASSWORD, CLIENTSECRET
};

// Which of the name's words a secret word must be.
enum class Place {
  kAnyWord,
  // The last word, or the word before a last word that holds it:
  // SESSION hides USER_SESSION, not SESSION_DRIVER; AUTH hides AUTH_HEADER.
  kLastWord,
};

struct SecretWord {
  std::string_view word;
  Glue glue;
  Place place;
  bool password = false;
};

// A name is secret when one of its words is one of these, and its last word
// does not make it a setting about the secret (below).
constexpr SecretWord kSecretWords[] = {
    {"PASSWORD", Glue::kInside, Place::kAnyWord, true},
    {"PASSWD", Glue::kInside, Place::kAnyWord, true},
    {"PASSPHRASE", Glue::kInside, Place::kAnyWord, true},
    {"PASSCODE", Glue::kInside, Place::kAnyWord, true},
    {"PASS", Glue::kWhole, Place::kAnyWord, true},
    {"PWD", Glue::kWhole, Place::kAnyWord, true},
    {"PW", Glue::kWhole, Place::kAnyWord, true},
    {"SECRET", Glue::kInside, Place::kAnyWord},
    {"CREDENTIAL", Glue::kInside, Place::kAnyWord},
    {"CREDS", Glue::kWhole, Place::kAnyWord},
    {"CRED", Glue::kWhole, Place::kAnyWord},
    {"TOKEN", Glue::kSuffix, Place::kAnyWord},
    {"KEY", Glue::kSuffix, Place::kAnyWord},
    {"SIGNATURE", Glue::kSuffix, Place::kAnyWord},
    {"SALT", Glue::kWhole, Place::kAnyWord},
    {"AUTH", Glue::kSuffix, Place::kLastWord},
    {"AUTHORIZATION", Glue::kWhole, Place::kLastWord},
    {"COOKIE", Glue::kWhole, Place::kLastWord},
    {"SESSION", Glue::kWhole, Place::kLastWord},
    {"JWT", Glue::kWhole, Place::kLastWord},
    {"DSN", Glue::kWhole, Place::kLastWord},
};

// Secret only as a URL's query or fragment parameter: an OAuth code, a
// signature. As words of a variable's name they mean other things (EXIT_CODE,
// KILL_SIG).
constexpr SecretWord kQueryParameterWords[] = {
    {"SIG", Glue::kWhole, Place::kLastWord},
    {"CODE", Glue::kWhole, Place::kLastWord},
};

// Glued words that hold a secret word and are not secret.
constexpr std::string_view kLookAlikes[] = {
    "SECRETARY",    "SECRETARIES", "SECRETARIAT", "SECRETE",   "SECRETED",   "SECRETION",
    "PASSWORDLESS", "PASSENGER",   "PASSENGERS",  "TOKENIZER", "TOKENIZERS", "KEYBOARD",
    "MONKEY",       "DONKEY",      "TURKEY",      "HOCKEY",    "JOCKEY",     "WHISKEY",
    "LACKEY",       "HOTKEY",      "TURNKEY",     "PUBLICKEY", "PUBKEY",     "AUTHOR",
    "AUTHORS",      "AUTHORITY",   "XAUTHORITY",  "OAUTH",
};

// A last word that makes the name a setting about a secret, a reference to
// one, or the code that handles one, rather than the secret itself:
// AWS_ACCESS_KEY_ID, KMS_KEY_ARN, SESSION_TIMEOUT, AUTH_ENABLED, TOKEN_URL,
// MIN_PASSWORD_LENGTH, PASSWORD_HASHER.
constexpr std::string_view kSettingWords[] = {
    "ID",        "IDS",        "ARN",         "ARNS",         "NAME",       "NAMES",
    "ALIAS",     "LABEL",      "TYPE",        "KIND",         "ALGORITHM",  "ALGORITHMS",
    "ALG",       "MODE",       "PROVIDER",    "BACKEND",      "DRIVER",     "STORE",
    "ENGINE",    "STRATEGY",   "METHOD",      "SCHEME",       "FORMAT",     "ENCODING",
    "VERSION",   "ENABLED",    "DISABLED",    "ENABLE",       "DISABLE",    "REQUIRED",
    "ENFORCED",  "TIMEOUT",    "TTL",         "EXPIRY",       "EXPIRATION", "EXPIRES",
    "EXPIRE",    "LIFETIME",   "AGE",         "DURATION",     "INTERVAL",   "DAYS",
    "HOURS",     "MINUTES",    "SECONDS",     "SECS",         "MS",         "DELAY",
    "PERIOD",    "LENGTH",     "LEN",         "SIZE",         "BITS",       "BYTES",
    "COUNT",     "LIMIT",      "MAX",         "MIN",          "RETRIES",    "ATTEMPTS",
    "URL",       "URI",        "ENDPOINT",    "HOST",         "PORT",       "DOMAIN",
    "REGION",    "ISSUER",     "AUDIENCE",    "SCOPE",        "SCOPES",     "USER",
    "USERNAME",  "EMAIL",      "PREFIX",      "POLICY",       "SOCK",       "SOCKET",
    "RULE",      "RULES",      "STRENGTH",    "COMPLEXITY",   "HASHER",     "HASHERS",
    "VALIDATOR", "VALIDATORS", "ENCODER",     "GENERATOR",    "PROCESS",    "COMMAND",
    "CMD",       "HELPER",     "FINGERPRINT", "FINGERPRINTS", "THUMBPRINT",
};

// A last word that makes the name a scope, a place or a schedule of secrets
// (SECRET_NAMESPACE, KMS_KEY_RING, KEY_ROTATION_SCHEDULE, SALT_MASTER,
// ENABLE_PASSWORD_RESET): the name is secret only if its value is not a
// place (PlaceValue: a path, a host, a cron line, a number, a flag, a
// resource name).
constexpr std::string_view kPlaceWords[] = {
    "NAMESPACE", "NAMESPACES", "SCHEDULE", "CRON",   "RING",    "KEYRING", "REF",
    "REFS",      "REFERENCE",  "ROTATION", "ROTATE", "RESET",   "PROTO",   "PROTOCOL",
    "ADDR",      "ADDRESS",    "MASTER",   "SERVER", "SERVERS", "MANAGER", "PROJECT",
    "LOCATION",  "MOUNT",      "PATH",     "DIR",    "BUCKET",  "ZONE",    "CLUSTER",
    "QUEUE",     "TOPIC",      "VAULT",    "ENV",    "PROFILE", "ACCOUNT", "GROUP",
};

// Kubernetes' service variables: <SERVICE>_SERVICE_HOST, _SERVICE_PORT,
// _SERVICE_PORT_<NAME>, and _PORT_<N>_<PROTOCOL> with _PROTO, _PORT, _ADDR.
constexpr std::string_view kServiceProtocols[] = {"TCP", "UDP", "SCTP"};

// Bundler's credentials for a host are named for the host: BUNDLE_GEMS__EXAMPLE__COM.
constexpr std::string_view kBundlerPrefix = "BUNDLE_";
constexpr std::string_view kBundlerHostSeparator = "__";

// Words that anywhere in a name say that its value identifies something:
// GIT_COMMIT_RANGE, CI_COMMIT_BEFORE.
constexpr std::string_view kIdentifierNameWords[] = {"COMMIT", "COMMITS", "SHA", "REVISION"};

// A secret word followed by a setting word that still names a secret: a
// Vault AppRole's SECRET_ID is a credential.
constexpr std::pair<std::string_view, std::string_view> kSecretSettings[] = {
    {"SECRET", "ID"},
};

// Words before KEY that make the key public.
constexpr std::string_view kPublicWords[] = {"PUBLIC", "PUBLISHABLE"};

// A last word under which a random-looking value identifies something.
constexpr std::string_view kIdentifierWords[] = {
    "ID",     "IDS",         "UUID",        "GUID",       "ARN",  "SHA",    "MD",
    "COMMIT", "REVISION",    "REV",         "REF",        "HASH", "DIGEST", "CHECKSUM",
    "ETAG",   "FINGERPRINT", "INTEGRITY",   "VERSION",    "SID",  "NAME",   "NAMES",
    "RAY",    "ULID",        "TRACEPARENT", "THUMBPRINT",
};

// Last words that name what holds the secret before them: PROXY_AUTH_HEADER.
constexpr std::string_view kHolderWords[] = {"HEADER", "HEADERS", "VALUE"};

// Words skipped when looking for the last word: JWT_EXPIRES_IN.
constexpr std::string_view kTrailingWords[] = {"IN", "AT", "AFTER"};

// Presigned URLs' parameters that carry a key's id and scope, not the key.
const std::vector<std::string> kKeyIdParameters[] = {
    {"X", "AMZ", "CREDENTIAL"},
    {"X", "GOOG", "CREDENTIAL"},
};

template <typename Range, typename T>
bool Contains(const Range& range, const T& item) {
  return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

bool IsDigits(std::string_view word) {
  return std::all_of(word.begin(), word.end(), absl::ascii_isdigit);
}

// The index of the word that says what the name is, or nullopt if none does.
std::optional<size_t> LastWordIndex(const std::vector<std::string>& words) {
  for (size_t i = words.size(); i > 0; --i) {
    if (!IsDigits(words[i - 1]) && !Contains(kTrailingWords, words[i - 1])) return i - 1;
  }
  return std::nullopt;
}

// Whether `word` is `secret` or its plural.
bool IsWordOrPlural(std::string_view word, std::string_view secret) {
  return word == secret ||
         (word.size() == secret.size() + 1 && word.starts_with(secret) && word.back() == 'S');
}

bool WordHolds(std::string_view word, const SecretWord& secret) {
  if (IsWordOrPlural(word, secret.word)) return true;
  if (Contains(kLookAlikes, word)) return false;
  switch (secret.glue) {
    case Glue::kWhole:
      return false;
    case Glue::kSuffix:
      return word.ends_with(secret.word) ||
             (word.ends_with('S') && word.substr(0, word.size() - 1).ends_with(secret.word));
    case Glue::kInside:
      return word.find(secret.word) != std::string_view::npos;
  }
  return false;
}

// Whether the words from `first` on, ending at the last word, make a setting.
bool EndsInSetting(const std::vector<std::string>& words, size_t first, size_t last,
                   std::string_view secret) {
  if (last <= first || !Contains(kSettingWords, words[last])) return false;
  return !Contains(kSecretSettings, std::pair<std::string_view, std::string_view>(
                                        secret, std::string_view(words[last])));
}

// PUBLIC_KEY, STRIPE_PUBLISHABLE_KEY.
bool IsPublicKey(const std::vector<std::string>& words, size_t i, const SecretWord& secret) {
  return secret.word == "KEY" && i > 0 && Contains(kPublicWords, words[i - 1]);
}

template <typename Table>
std::optional<bool> FindSecretWord(const Table& table, const std::vector<std::string>& words,
                                   size_t last) {
  for (size_t i = 0; i < words.size(); ++i) {
    for (const SecretWord& secret : table) {
      if (!WordHolds(words[i], secret)) continue;
      if (secret.place == Place::kLastWord && i != last &&
          !(i + 1 == last && Contains(kHolderWords, words[last]))) {
        continue;
      }
      if (IsPublicKey(words, i, secret)) continue;
      if (EndsInSetting(words, i, last, secret.word)) continue;
      return secret.password;
    }
  }
  return std::nullopt;
}

bool IsBuiltInWord(const std::vector<std::string>& mark_words) {
  return mark_words.size() == 1 &&
         std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](const SecretWord& secret) { return secret.word == mark_words[0]; });
}

bool HasMark(const std::vector<std::string>& words, size_t last, const SecretMarks& marks) {
  for (const std::vector<std::string>& mark_words : marks.word_sequences()) {
    auto found = std::search(words.begin(), words.end(), mark_words.begin(), mark_words.end());
    if (found == words.end()) continue;
    size_t mark_last = static_cast<size_t>(found - words.begin()) + mark_words.size() - 1;
    if (!EndsInSetting(words, mark_last, last, "")) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> NameWords(std::string_view name) {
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
    if (!word.empty()) {
      char previous = name[i - 1];
      bool next_is_lower = i + 1 < name.size() && absl::ascii_islower(name[i + 1]);
      bool case_change =
          absl::ascii_isupper(c) &&
          (absl::ascii_islower(previous) || (absl::ascii_isupper(previous) && next_is_lower));
      bool digit_change = absl::ascii_isdigit(c) != absl::ascii_isdigit(previous);
      if (case_change || digit_change) end_word();
    }
    word += absl::ascii_toupper(c);
  }
  end_word();
  return words;
}

SecretMarks::SecretMarks(const std::vector<std::string>& marks) {
  for (const std::string& mark : marks) Add(mark);
}

SecretMarks::SecretMarks(std::initializer_list<std::string_view> marks) {
  for (std::string_view mark : marks) Add(mark);
}

void SecretMarks::Add(std::string_view mark) {
  std::vector<std::string> words = NameWords(mark);
  if (!words.empty() && !IsBuiltInWord(words)) word_sequences_.push_back(std::move(words));
}

namespace {

bool IsServiceVariable(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "SERVICE" && (words[i + 1] == "HOST" || words[i + 1] == "PORT")) return true;
    if (words[i] == "PORT" && i + 2 < words.size() && IsDigits(words[i + 1]) &&
        Contains(kServiceProtocols, words[i + 2])) {
      return true;
    }
  }
  return false;
}

bool IsBundlerCredential(std::string_view name) {
  return name.starts_with(kBundlerPrefix) &&
         name.find(kBundlerHostSeparator, kBundlerPrefix.size()) != std::string_view::npos;
}

}  // namespace

NameJudgement JudgeName(std::string_view name, NameUse use, const SecretMarks& marks) {
  NameJudgement judgement;
  std::vector<std::string> words = NameWords(name);
  std::optional<size_t> last = LastWordIndex(words);
  if (!last) return judgement;
  if (use == NameUse::kVariable && IsServiceVariable(words)) return judgement;
  if (use == NameUse::kVariable && IsBundlerCredential(name)) {
    judgement.secret = true;
    return judgement;
  }
  // A public key is no secret, and looks as random as one.
  judgement.identifier =
      Contains(kIdentifierWords, words[*last]) ||
      std::any_of(words.begin(), words.end(),
                  [](const std::string& word) { return Contains(kIdentifierNameWords, word); }) ||
      (*last > 0 && words[*last] == "KEY" && Contains(kPublicWords, words[*last - 1]));
  // The shell's working directories.
  if (use == NameUse::kVariable && words.size() == 1 && words[0] == "PWD") return judgement;
  if (Contains(kKeyIdParameters, words)) return judgement;

  std::optional<bool> password = FindSecretWord(kSecretWords, words, *last);
  if (!password && use == NameUse::kQueryParameter) {
    password = FindSecretWord(kQueryParameterWords, words, *last);
  }
  if (password) {
    judgement.secret = true;
    judgement.password = *password;
    judgement.place = Contains(kPlaceWords, words[*last]);
  } else if (HasMark(words, *last, marks)) {
    // The host's words name its own secrets, often numbers (an account, a PIN).
    judgement.secret = true;
    judgement.password = true;
  }
  return judgement;
}

}  // namespace qvrpc
