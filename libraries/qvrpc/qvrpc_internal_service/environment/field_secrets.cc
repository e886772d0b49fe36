#include "qvrpc/qvrpc_internal_service/environment/field_secrets.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/ascii_case.h"
#include "qvrpc/qvrpc_internal_service/environment/base64_text.h"
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"
#include "qvrpc/qvrpc_internal_service/environment/random_tokens.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {
namespace {

constexpr size_t npos = std::string_view::npos;
// Keys are looked for this far before their separator, so that every
// position of a value is looked at a bounded number of times.
constexpr size_t kLongestKey = 128;
// Spaces allowed around a separator ("password = x").
constexpr size_t kMostSpaces = 2;

// Where the words after an authorization scheme hold credentials.
enum class Scheme { kBearer, kBasic, kToken };
constexpr std::pair<std::string_view, Scheme> kSchemes[] = {
    {"bearer", Scheme::kBearer},
    {"basic", Scheme::kBasic},
    {"token", Scheme::kToken},
    {"bot", Scheme::kToken},
};
// Credentials after "Bearer" are at least this long; after "Token", longer,
// since "token" is also a word of prose.
constexpr size_t kLeastBearerCredential = 8;
constexpr size_t kLeastTokenCredential = 16;

// netrc's keywords: a value with one of the first is a netrc file, in which
// the word after one of the second is a password.
constexpr std::string_view kNetrcStarts[] = {"machine", "default"};
constexpr std::string_view kNetrcPasswords[] = {"password", "passwd"};

bool IsKeyCharacter(char c) { return absl::ascii_isalnum(c) || c == '_' || c == '.' || c == '-'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }

struct Extent {
  size_t begin = 0;  // what a secret key hides
  size_t end = 0;
  size_t resume = 0;    // where the scan goes on
  bool object = false;  // a JSON object: its own fields decide
};

class FieldScanner {
 public:
  FieldScanner(std::string_view value, const SecretMarks& marks, SecretSpans& spans)
      : value_(value), marks_(marks), spans_(spans) {}

  void Scan() {
    size_t i = 0;
    while (i < value_.size()) {
      std::optional<size_t> resume;
      if (value_[i] == '=') resume = AfterEquals(i);
      if (value_[i] == ':') resume = AfterColon(i);
      i = resume.value_or(i + 1);
    }
  }

 private:
  // A field "key=value" whose '=' is at `i`; returns where the scan goes on,
  // if not right after the '='. Only a secret or identifier's value is
  // measured, and the scan goes on after it, so that no byte is read twice
  // over long.
  std::optional<size_t> AfterEquals(size_t i) {
    if (i + 1 < value_.size() && value_[i + 1] == '=') return i + 2;
    if (i > 0 && std::string_view("=!<>").find(value_[i - 1]) != npos) return std::nullopt;
    size_t key_end = SkipBlanksBack(i);
    size_t key_begin = KeyStart(key_end);
    if (key_begin == key_end) return std::nullopt;
    if (std::optional<size_t> resume = AfterNamedValue(key_begin, key_end, i)) return resume;
    // A query string outside a URL ("?sv=...&sig=..."): its parameters.
    bool parameter =
        key_begin > 0 && (value_[key_begin - 1] == '?' || value_[key_begin - 1] == '&');
    NameJudgement judgement = Judge(value_.substr(key_begin, key_end - key_begin),
                                    parameter ? NameUse::kQueryParameter : NameUse::kField);
    // ODBC keys may have spaces: "User Id", "Account Number".
    size_t wide_begin = key_begin;
    while (wide_begin > 0 && key_end - wide_begin < kLongestKey &&
           (IsKeyCharacter(value_[wide_begin - 1]) || value_[wide_begin - 1] == ' ')) {
      --wide_begin;
    }
    if (wide_begin < key_begin &&
        (wide_begin == 0 || std::string_view(";{\n\r").find(value_[wide_begin - 1]) != npos)) {
      NameJudgement wide = Judge(value_.substr(wide_begin, key_end - wide_begin));
      judgement.secret |= wide.secret;
      judgement.password |= wide.password;
    }
    if (!judgement.secret && !judgement.identifier) return std::nullopt;
    bool option = value_[key_begin] == '-';
    if (size_t end = TemplatePlaceholderEnd(SkipBlanks(i + 1)); end != npos) return end;
    return Decide(judgement, ValueExtent(SkipBlanks(i + 1), /*json=*/false, option));
  }

  // A field "key: value" or JSON's "\"key\": value" whose ':' is at `i`.
  std::optional<size_t> AfterColon(size_t i) {
    size_t before = SkipBlanksBack(i);
    if (before > 0 && (value_[before - 1] == '"' || value_[before - 1] == '\'')) {
      char quote = value_[before - 1];
      size_t open = before - 1;
      while (open > 0 && before - open < kLongestKey && value_[open - 1] != quote &&
             !IsLineEnd(value_[open - 1])) {
        --open;
      }
      if (open == 0 || value_[open - 1] != quote) return std::nullopt;
      NameJudgement judgement = Judge(value_.substr(open, before - 1 - open));
      if (!judgement.secret && !judgement.identifier) return std::nullopt;
      return Decide(judgement, ValueExtent(SkipBlanks(i + 1), /*json=*/true, false));
    }
    size_t key_begin = KeyStart(before);
    if (key_begin == before) return std::nullopt;
    // "key : value", a properties line, with blanks on both sides.
    if (before != i &&
        !(StartsLine(key_begin) && i + 1 < value_.size() && IsBlank(value_[i + 1]))) {
      return std::nullopt;
    }
    // A byte outside ASCII before the key is part of a separator, such as
    // U+2029 PARAGRAPH SEPARATOR.
    if (key_begin > 0 && !absl::ascii_isspace(value_[key_begin - 1]) &&
        static_cast<unsigned char>(value_[key_begin - 1]) < 0x80 &&
        std::string_view(",;{([").find(value_[key_begin - 1]) == npos) {
      return std::nullopt;
    }
    if (i + 1 >= value_.size() || IsLineEnd(value_[i + 1])) return std::nullopt;
    char next = value_[i + 1];
    bool spaced = IsBlank(next);
    NameJudgement judgement = Judge(value_.substr(key_begin, before - key_begin));
    // Without a space, only a secret key makes it a field: "token:abc", not
    // "host:port" or "scheme://".
    if (!spaced && (!judgement.secret || next == '/' || next == ':' || absl::ascii_isdigit(next))) {
      return std::nullopt;
    }
    if (!judgement.secret && !judgement.identifier) return std::nullopt;
    return Decide(judgement, ValueExtent(SkipBlanks(i + 1), /*json=*/false, false));
  }

  // The pair of .NET settings and the like, key="DbPassword" value="pw",
  // whose '=' is at `i`: the first attribute names the second, whose value
  // is hidden if the name is secret. Returns where the scan goes on, or
  // nullopt if this is no such pair.
  std::optional<size_t> AfterNamedValue(size_t key_begin, size_t key_end, size_t i) {
    std::string_view key = value_.substr(key_begin, key_end - key_begin);
    if (!EqualsIgnoreCase(key, "key") && !EqualsIgnoreCase(key, "name")) return std::nullopt;
    size_t open = SkipBlanks(i + 1);
    if (open >= value_.size() || (value_[open] != '"' && value_[open] != '\'')) return std::nullopt;
    size_t close = ClosingQuote(open + 1, value_[open]);
    if (close == npos) return std::nullopt;
    size_t next = close + 1;
    while (next < value_.size() && IsBlank(value_[next])) ++next;
    std::string_view rest = value_.substr(next);
    if (!StartsWithIgnoreCase(rest, "value")) return std::nullopt;
    size_t equals = SkipBlanks(next + 5);
    if (equals >= value_.size() || value_[equals] != '=') return std::nullopt;
    size_t v = SkipBlanks(equals + 1);
    if (v >= value_.size() || (value_[v] != '"' && value_[v] != '\'')) return std::nullopt;
    NameJudgement judgement = Judge(value_.substr(open + 1, close - open - 1));
    Extent extent = ValueExtent(v, /*json=*/false, false);
    if (judgement.secret) return Decide(judgement, extent).value_or(extent.resume);
    return close + 1;
  }

  std::optional<size_t> Decide(const NameJudgement& judgement, const Extent& extent) {
    if (extent.object) return extent.resume;
    std::string_view shown = value_.substr(extent.begin, extent.end - extent.begin);
    // "token={token}": a template's placeholder, with its braces.
    if (extent.begin > 0 && extent.end < value_.size() && value_[extent.begin - 1] == '{' &&
        IsPlaceholder(value_.substr(extent.begin - 1, extent.end - extent.begin + 2))) {
      return extent.resume;
    }
    if (judgement.secret) {
      if (IsHarmlessUnder(judgement, shown)) return extent.resume;
      spans_.Hide(extent.begin, extent.end);
      return extent.resume;
    }
    if (judgement.identifier && shown.find_first_of(" \t") == npos) {
      spans_.Keep(extent.begin, extent.end);
      return extent.resume;
    }
    return std::nullopt;
  }

  // A base64 run before its padding is no key, whatever words it spells.
  NameJudgement Judge(std::string_view key, NameUse use = NameUse::kField) const {
    if (LooksRandom(key)) return {};
    return JudgeName(key, use, marks_);
  }

  // The end of a template's placeholder at `v` ("{{ .Values.token }}",
  // "${DB_PASSWORD}"), or npos.
  size_t TemplatePlaceholderEnd(size_t v) const {
    std::string_view rest = value_.substr(v, kLongestKey);
    std::string_view close = rest.starts_with("{{") ? "}}" : rest.starts_with("${") ? "}" : "";
    if (close.empty()) return npos;
    size_t end = rest.find(close);
    if (end == npos || !IsPlaceholder(rest.substr(0, end + close.size()))) return npos;
    return v + end + close.size();
  }

  // Whether only blanks stand between the start of its line and `i`.
  bool StartsLine(size_t i) const {
    while (i > 0 && IsBlank(value_[i - 1])) --i;
    return i == 0 || IsLineEnd(value_[i - 1]);
  }

  size_t SkipBlanks(size_t i) const {
    for (size_t n = 0; n < kMostSpaces && i < value_.size() && IsBlank(value_[i]); ++n) ++i;
    return i;
  }

  size_t SkipBlanksBack(size_t i) const {
    for (size_t n = 0; n < kMostSpaces && i > 0 && IsBlank(value_[i - 1]); ++n) --i;
    return i;
  }

  size_t KeyStart(size_t end) const {
    size_t begin = end;
    while (begin > 0 && end - begin < kLongestKey && IsKeyCharacter(value_[begin - 1])) --begin;
    return begin;
  }

  // The closing `quote` after `i`, past backslash escapes and YAML's
  // doubled single quote ('it''s'), or npos.
  size_t ClosingQuote(size_t i, char quote) const {
    for (; i < value_.size(); ++i) {
      if (value_[i] == '\\') {
        ++i;
      } else if (value_[i] == quote) {
        if (quote == '\'' && i + 1 < value_.size() && value_[i + 1] == '\'') {
          ++i;
          continue;
        }
        return i;
      }
    }
    return npos;
  }

  // The '}' that closes an ODBC value, where "}}" stands for '}'.
  size_t ClosingBrace(size_t i) const {
    for (; i < value_.size(); ++i) {
      if (value_[i] != '}') continue;
      if (i + 1 < value_.size() && value_[i + 1] == '}') {
        ++i;
        continue;
      }
      return i;
    }
    return npos;
  }

  // The ']' that closes a JSON array, past nested arrays and strings.
  size_t ClosingBracket(size_t i) const {
    int depth = 1;
    for (; i < value_.size(); ++i) {
      char c = value_[i];
      if (c == '"') {
        i = ClosingQuote(i + 1, '"');
        if (i == npos) return npos;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']' && --depth == 0) {
        return i;
      }
    }
    return npos;
  }

  Extent Enclosed(size_t open, size_t close) const {
    if (close == npos) return {open + 1, value_.size(), value_.size()};
    return {open + 1, close, close + 1};
  }

  // Whether a field, an option or the end of the line starts after the
  // separator at `i`.
  bool NextFieldStarts(size_t i) const {
    size_t j = i + 1;
    while (j < value_.size() && IsBlank(value_[j])) ++j;
    if (j == value_.size() || IsLineEnd(value_[j])) return true;
    if (IsBlank(value_[i]) && value_[j] == '-' && j + 1 < value_.size() &&
        absl::ascii_isalpha(value_[j + 1])) {
      return true;
    }
    size_t k = j;
    while (k < value_.size() && k - j < kLongestKey &&
           (IsKeyCharacter(value_[k]) || value_[k] == ' ')) {
      ++k;
    }
    if (k == j || k == value_.size()) return false;
    // Base64 before its padding: "Basic dXNlcjpwYXNz=".
    if (LooksRandom(value_.substr(j, k - j))) return false;
    if (value_[k] == '=') return k + 1 == value_.size() || value_[k + 1] != '=';
    return value_[k] == ':' && k + 1 < value_.size() && IsBlank(value_[k + 1]);
  }

  Extent ValueExtent(size_t v, bool json, bool option) const {
    if (v >= value_.size()) return {v, v, v};
    char c = value_[v];
    if (c == '"' || c == '\'') return Enclosed(v, ClosingQuote(v + 1, c));
    if (c == '{') {
      size_t inside = v + 1;
      while (inside < value_.size() && absl::ascii_isspace(value_[inside])) ++inside;
      if (inside < value_.size() && std::string_view("\"'}").find(value_[inside]) != npos) {
        return {v, v, v + 1, /*object=*/true};
      }
      return Enclosed(v, ClosingBrace(v + 1));
    }
    if (c == '[' && json) return Enclosed(v, ClosingBracket(v + 1));
    // A value that is itself a query string ("SharedAccessSignature=sv=...&sig=...")
    // runs over its '&'.
    size_t query_key = v;
    while (query_key < value_.size() && query_key - v < kLongestKey &&
           IsKeyCharacter(value_[query_key])) {
      ++query_key;
    }
    bool query = query_key > v && query_key < value_.size() && value_[query_key] == '=';
    size_t end = v;
    while (end < value_.size()) {
      char e = value_[end];
      if (IsLineEnd(e)) break;
      if (json && (e == ',' || e == '}' || e == ']')) break;
      if (option && IsBlank(e)) break;
      if (query && e == '&') {
        ++end;
        continue;
      }
      if ((IsBlank(e) || std::string_view(";,&|").find(e) != npos) && NextFieldStarts(end)) break;
      ++end;
    }
    size_t resume = end;
    while (end > v && IsBlank(value_[end - 1])) --end;
    return {v, end, resume};
  }

  std::string_view value_;
  const SecretMarks& marks_;
  SecretSpans& spans_;
};

bool IsCredentialCharacter(char c) {
  return absl::ascii_isalnum(c) || std::string_view("+/=._~-").find(c) != npos;
}

bool MixesClasses(std::string_view credential) {
  bool digit = false, upper = false, lower = false, symbol = false;
  for (char c : credential) {
    digit |= absl::ascii_isdigit(c);
    upper |= absl::ascii_isupper(c);
    lower |= absl::ascii_islower(c);
    symbol |= !absl::ascii_isalnum(c);
  }
  return digit || symbol || (upper && lower);
}

bool IsCredential(Scheme scheme, std::string_view credential) {
  switch (scheme) {
    case Scheme::kBearer:
      return credential.size() >= kLeastBearerCredential && MixesClasses(credential);
    case Scheme::kBasic: {
      std::optional<std::string> text = DecodedText(credential);
      return text && text->find(':') != npos;
    }
    case Scheme::kToken:
      return credential.size() >= kLeastTokenCredential &&
             (LooksRandom(credential) ||
              (MixesClasses(credential) &&
               std::any_of(credential.begin(), credential.end(), absl::ascii_isdigit)));
  }
  return false;
}

// "Authorization: Bearer <token>" and the like, wherever the scheme's word is.
void FindAuthorizationSecrets(std::string_view value, SecretSpans& spans) {
  size_t i = 0;
  while (i < value.size()) {
    if (!absl::ascii_isalpha(value[i]) || (i > 0 && absl::ascii_isalnum(value[i - 1]))) {
      ++i;
      continue;
    }
    size_t word_end = i;
    while (word_end < value.size() && absl::ascii_isalpha(value[word_end])) ++word_end;
    std::string_view word = value.substr(i, word_end - i);
    i = word_end;
    size_t credential = word_end;
    while (credential < value.size() && IsBlank(value[credential])) ++credential;
    if (credential == word_end) continue;
    for (const auto& [name, scheme] : kSchemes) {
      if (!EqualsIgnoreCase(word, name)) continue;
      size_t end = credential;
      while (end < value.size() && IsCredentialCharacter(value[end])) ++end;
      if (IsCredential(scheme, value.substr(credential, end - credential))) {
        spans.Hide(credential, end);
        i = end;
      }
      break;
    }
  }
}

template <typename Range>
bool IsOneOf(std::string_view word, const Range& words) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// The words of a netrc file: "machine host login user password secret".
void FindNetrcSecrets(std::string_view value, SecretSpans& spans) {
  std::vector<TextSpan> words;
  bool netrc = false;
  for (size_t i = 0; i < value.size();) {
    if (absl::ascii_isspace(value[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < value.size() && !absl::ascii_isspace(value[end])) ++end;
    netrc |= IsOneOf(value.substr(i, end - i), kNetrcStarts);
    words.push_back({i, end});
    i = end;
  }
  if (!netrc) return;
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    std::string_view word = value.substr(words[w].begin, words[w].end - words[w].begin);
    if (IsOneOf(word, kNetrcPasswords)) spans.Hide(words[w + 1].begin, words[w + 1].end);
  }
}

}  // namespace

void FindFieldSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans) {
  FieldScanner(value, marks, spans).Scan();
  FindAuthorizationSecrets(value, spans);
  FindNetrcSecrets(value, spans);
}

}  // namespace qvrpc
