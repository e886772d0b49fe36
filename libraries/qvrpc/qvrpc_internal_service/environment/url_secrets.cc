#include "qvrpc/qvrpc_internal_service/environment/url_secrets.h"

#include <algorithm>
#include <cstddef>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"
#include "qvrpc/qvrpc_internal_service/environment/random_tokens.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr size_t npos = std::string_view::npos;

bool IsSchemeCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '+' || c == '.' || c == '-';
}

// Where a URL, or a word of a value, ends.
bool EndsWord(char c) {
  return absl::ascii_isspace(c) || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' ||
         c == '\0';
}

bool IsHostCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '.' || c == '-' || c == '_' || c == '%' || c == '~';
}

bool IsUserCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '.' || c == '-' || c == '_' || c == '%' || c == '+' ||
         c == '~' || c == '!' || c == '$';
}

// The end of "host[:port][,host[:port]...]" at `i`, if a host terminator
// follows it ('/', '?', '#', ';', ')' or `limit`); npos otherwise.
// `need_port` asks for a port, where nothing else says that a host follows.
size_t HostEnd(std::string_view value, size_t i, size_t limit, bool need_port) {
  while (true) {
    size_t host = i;
    if (i < limit && value[i] == '[') {
      size_t close = value.substr(i, limit - i).find(']');
      if (close == npos) return npos;
      i += close + 1;
    } else {
      while (i < limit && IsHostCharacter(value[i])) ++i;
    }
    bool port = false;
    if (i < limit && value[i] == ':') {
      size_t digits = i + 1;
      while (digits < limit && absl::ascii_isdigit(value[digits])) ++digits;
      port = digits > i + 1;
      if (port) i = digits;
    }
    if (need_port && (!port || i == host)) return npos;
    if (i < limit && value[i] == ',' && i + 1 < limit && IsHostCharacter(value[i + 1])) {
      ++i;
      continue;
    }
    if (i == limit || std::string_view("/?#;)").find(value[i]) != npos) return i;
    return npos;
  }
}

// Hides the values of the secret parameters of "k=v&k=v" in [begin, end).
void HideSecretParameters(std::string_view value, size_t begin, size_t end,
                          const SecretMarks& marks, SecretSpans& spans) {
  size_t parameter = begin;
  for (size_t i = begin; i <= end; ++i) {
    if (i < end && value[i] != '&' && value[i] != ';') continue;
    std::string_view text = value.substr(parameter, i - parameter);
    size_t equals = text.find('=');
    if (equals != npos && equals > 0) {
      NameJudgement judgement = JudgeName(text.substr(0, equals), NameUse::kQueryParameter, marks);
      std::string_view parameter_value = text.substr(equals + 1);
      // A template's placeholder, perhaps cut at its first space: "{{ .Values.key }}".
      bool placeholder = IsPlaceholder(parameter_value) || parameter_value.starts_with("{{");
      if (judgement.secret && !placeholder) {
        spans.Hide(parameter + equals + 1, i);
      } else if (judgement.identifier) {
        spans.Keep(parameter + equals + 1, i);
      }
    }
    parameter = i + 1;
  }
}

// The URL whose "://" is at `scheme_end`; returns where it ends.
size_t ScanUrl(std::string_view value, size_t scheme_end, const SecretMarks& marks,
               SecretSpans& spans) {
  size_t authority = scheme_end + kSchemeEnd.size();
  // A list of URLs without spaces: the next one starts at its scheme.
  size_t limit = std::min(value.find(kSchemeEnd, authority), value.size());
  while (limit > authority && limit < value.size() && IsSchemeCharacter(value[limit - 1])) {
    --limit;
  }
  // Lists of URLs are joined by ',', '|' or ';' too (proxy lists, brokers).
  while (limit > authority && limit < value.size() &&
         std::string_view(",|; \t").find(value[limit - 1]) != npos) {
    --limit;
  }
  size_t end = authority;
  while (end < limit && !EndsWord(value[end])) ++end;

  size_t host = authority;
  size_t user_end = value.substr(authority, end - authority).find_first_of("/?#@:");
  user_end = user_end == npos ? end : authority + user_end;
  if (user_end < end && (value[user_end] == ':' || value[user_end] == '@')) {
    // The user information ends at the last '@' that a host follows.
    size_t at = npos;
    if (value[user_end] == '@') {
      at = user_end;
    } else {
      for (size_t i = end; i > user_end + 1; --i) {
        if (value[i - 1] == '@' && HostEnd(value, i, end, false) != npos) {
          at = i - 1;
          break;
        }
      }
    }
    if (at != npos) {
      if (LooksRandom(value.substr(authority, user_end - authority))) {
        spans.Hide(authority, user_end);
      }
      if (value[user_end] == ':' && !IsPlaceholder(value.substr(user_end + 1, at - user_end - 1))) {
        spans.Hide(user_end + 1, at);
      }
      host = at + 1;
    }
  }

  size_t query = value.substr(host, end - host).find_first_of("?#");
  if (query == npos) return end;
  query += host;
  size_t fragment = value.substr(query + 1, end - query - 1).find('#');
  fragment = fragment == npos ? end : query + 1 + fragment;
  if (value[query] == '?') {
    HideSecretParameters(value, query + 1, fragment, marks, spans);
  } else {
    fragment = query;
  }
  if (fragment < end) HideSecretParameters(value, fragment + 1, end, marks, spans);
  return end;
}

// In one word of the value without a scheme: the start of the user name that
// ends at `separator`, after any "key=" or "jdbc:...:" before it.
size_t UserStart(std::string_view word, size_t separator, std::string_view cuts) {
  size_t cut = word.substr(0, separator).find_last_of(cuts);
  return cut == npos ? 0 : cut + 1;
}

bool AllUserCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsUserCharacter);
}

// "user/password@//host..." or "user/password@host:port...": hides the password.
bool ScanSlashCredentials(std::string_view value, size_t begin, size_t end, SecretSpans& spans) {
  std::string_view word = value.substr(begin, end - begin);
  size_t slash = word.find('/');
  if (slash == npos) return false;
  size_t user = UserStart(word, slash, "=,;:(");
  if (user == slash || !AllUserCharacters(word.substr(user, slash - user))) return false;
  // Passwords of this form hold no '/'.
  size_t last_at = std::min(word.find('/', slash + 1), word.size());
  for (size_t at = word.rfind('@', last_at); at != npos && at > slash;
       at = word.rfind('@', at - 1)) {
    bool host_follows = word.substr(at + 1, 2) == "//" ||
                        HostEnd(value, begin + at + 1, end, /*need_port=*/true) != npos;
    if (host_follows) {
      spans.Hide(begin + slash + 1, begin + at);
      return true;
    }
  }
  return false;
}

// "user:password@tcp(host:port)/db", "user:password@/db" or
// "user:password@host:port": hides the password.
void ScanColonCredentials(std::string_view value, size_t begin, size_t end, SecretSpans& spans) {
  std::string_view word = value.substr(begin, end - begin);
  size_t colon = word.find(':');
  if (colon == npos) return;
  size_t user = UserStart(word, colon, "=,;(");
  if (!AllUserCharacters(word.substr(user, colon - user))) return;
  for (size_t at = word.rfind('@'); at != npos && at > colon; at = word.rfind('@', at - 1)) {
    std::string_view after = word.substr(at + 1);
    size_t protocol = 0;
    while (protocol < after.size() && absl::ascii_isalnum(after[protocol])) ++protocol;
    bool host_follows = (protocol > 0 && protocol < after.size() && after[protocol] == '(') ||
                        after.starts_with('/') ||
                        HostEnd(value, begin + at + 1, end, /*need_port=*/true) != npos;
    if (host_follows) {
      if (!IsPlaceholder(word.substr(colon + 1, at - colon - 1))) {
        spans.Hide(begin + colon + 1, begin + at);
      }
      return;
    }
  }
}

}  // namespace

void FindUrlSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans) {
  for (size_t scheme_end = value.find(kSchemeEnd); scheme_end != npos;) {
    size_t scheme = scheme_end;
    while (scheme > 0 && IsSchemeCharacter(value[scheme - 1])) --scheme;
    size_t end = scheme_end + kSchemeEnd.size();
    if (scheme < scheme_end) end = std::max(end, ScanUrl(value, scheme_end, marks, spans));
    scheme_end = value.find(kSchemeEnd, end);
  }

  for (size_t begin = 0; begin < value.size();) {
    size_t end = begin;
    while (end < value.size() && !EndsWord(value[end])) ++end;
    std::string_view word = value.substr(begin, end - begin);
    if (word.find('@') != npos && word.find(kSchemeEnd) == npos &&
        !ScanSlashCredentials(value, begin, end, spans)) {
      ScanColonCredentials(value, begin, end, spans);
    }
    begin = end + 1;
  }
}

}  // namespace qvrpc
