/*
 * Recognizes values whose form shows that they are settings, places or references rather than
 * secrets, so that they can stay visible under a name judged secret. IsHarmlessUnder starts from
 * the judgement of the name: it tries the general forms in IsHarmlessSetting and, for a name that
 * denotes a place, the wider IsPlaceValue. The checks keep no state, and most must match the value
 * to its end, so a harmless beginning is not enough. Paths and place names are also split into
 * parts, and one random-looking part rejects the whole value.
 */
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"

#include <algorithm>
#include <cstddef>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/ascii_case.h"
#include "qvrpc/qvrpc_internal_service/environment/random_tokens.h"

namespace qvrpc {
namespace {

constexpr std::string_view kBooleans[] = {"true", "false", "yes",  "no",      "on",
                                          "off",  "none",  "null", "enabled", "disabled"};
// Counts and sizes have at most this many digits.
constexpr size_t kMostNumberDigits = 6;
constexpr std::string_view kDurationUnits[] = {
    "ns",   "us", "ms",   "s",     "sec",     "secs",    "m", "min",
    "mins", "h",  "hr",   "hrs",   "hour",    "hours",   "d", "day",
    "days", "w",  "week", "weeks", "seconds", "minutes", "y"};
constexpr std::string_view kPathStarts[] = {"/", "~/", "./", "../", "file:///"};
// Matched as a prefix only, so partitions such as "arn:aws-cn" are covered too.
constexpr std::string_view kResourceNameStart = "arn:aws";
constexpr size_t kLongestVersion = 64;

bool IsBoolean(std::string_view value) {
  return std::any_of(std::begin(kBooleans), std::end(kBooleans),
                     [&](std::string_view b) { return EqualsIgnoreCase(value, b); });
}

// Skips "123" or "1.5" at `i`; returns how many digits it had.
size_t SkipNumber(std::string_view value, size_t& i) {
  // Only digits before the dot are counted: "1.5" returns 1 but moves `i` by 3. Without a digit at
  // `i` the result is 0 and `i` stays put, which callers treat as failure.
  size_t digits = 0;
  while (i < value.size() && absl::ascii_isdigit(value[i])) ++i, ++digits;
  // The dot is taken only when a digit follows, so "5." leaves `i` on the dot and the caller's
  // next check fails.
  if (digits > 0 && i + 1 < value.size() && value[i] == '.' && absl::ascii_isdigit(value[i + 1])) {
    ++i;
    while (i < value.size() && absl::ascii_isdigit(value[i])) ++i;
  }
  return digits;
}

bool IsSmallNumber(std::string_view value) {
  if (value.starts_with('-') || value.starts_with('+')) value.remove_prefix(1);
  size_t i = 0;
  size_t digits = SkipNumber(value, i);
  // "-123456" passes with six digits; "1234567" has too many, and "12ab" leaves `i` before the
  // end.
  return digits > 0 && digits <= kMostNumberDigits && i == value.size();
}

// ISO 8601: "PT15M", "P1DT12H".
bool IsIsoDuration(std::string_view value) {
  if (value.empty() || absl::ascii_toupper(value[0]) != 'P') return false;
  size_t i = 1;
  bool any = false;
  while (i < value.size()) {
    // 'T' is skipped wherever it stands, and the order of units is not checked. "PT15M" skips T,
    // reads 15, then accepts M.
    if (absl::ascii_toupper(value[i]) == 'T') {
      ++i;
      continue;
    }
    // The end check comes after the number has been skipped and guards the read of value[i] below;
    // "P15", with no unit, fails here.
    if (SkipNumber(value, i) == 0 || i == value.size()) return false;
    if (std::string_view("YMWDHS").find(absl::ascii_toupper(value[i])) == std::string_view::npos) {
      return false;
    }
    ++i;
    any = true;
  }
  // False for a bare "P" or "PT", which hold no number.
  return any;
}

// "30s", "1h30m", "500 ms".
bool IsDuration(std::string_view value) {
  if (IsIsoDuration(value)) return true;
  size_t i = 0;
  bool any = false;
  while (i < value.size()) {
    size_t digits = SkipNumber(value, i);
    // The cap applies to each number by itself. "1h30m" takes two rounds, 1 with "h" and 30 with
    // "m"; a plain "30" fails below because its unit is empty.
    if (digits == 0 || digits > kMostNumberDigits) return false;
    if (i < value.size() && value[i] == ' ') ++i;
    size_t unit = i;
    while (i < value.size() && absl::ascii_isalpha(value[i])) ++i;
    std::string_view unit_text = value.substr(unit, i - unit);
    if (!std::any_of(std::begin(kDurationUnits), std::end(kDurationUnits),
                     [&](std::string_view u) { return EqualsIgnoreCase(unit_text, u); })) {
      return false;
    }
    any = true;
  }
  return any;
}

// "3.6.1", "v2.14.0-rc.1", "1:4.13+dfsg1-1+deb12u1": a number with at least
// one dot, perhaps an epoch before it and a suffix after it.
bool IsVersion(std::string_view value) {
  size_t i = 0;
  if (value.starts_with('v')) i = 1;
  size_t epoch = value.find(':');
  // Requiring the colon to lie beyond `i` means at least one digit must precede it. In
  // "1:4.13+dfsg1-1+deb12u1" the colon is at 1, so the numbers start at 2.
  if (epoch != std::string_view::npos && epoch > i &&
      std::all_of(value.begin() + i, value.begin() + epoch, absl::ascii_isdigit)) {
    i = epoch + 1;
  }
  size_t numbers = 0;
  while (i < value.size() && absl::ascii_isdigit(value[i])) {
    while (i < value.size() && absl::ascii_isdigit(value[i])) ++i;
    ++numbers;
    // Steps over a dot only if another number follows, so the loop ends at the first character
    // that continues no number: "3.6.1" counts 3, and "4.13+dfsg1" counts 2 and stops on '+'.
    if (i + 1 < value.size() && value[i] == '.' && absl::ascii_isdigit(value[i + 1])) ++i;
  }
  // One number alone, such as "2024", is no version; the length cap bounds how long a suffix can
  // be.
  if (numbers < 2 || value.size() > kLongestVersion) return false;
  if (i == value.size()) return true;
  if (std::string_view("-+~").find(value[i]) == std::string_view::npos) return false;
  return std::all_of(value.begin() + i, value.end(), [](char c) {
    return absl::ascii_isalnum(c) || std::string_view(".+~-").find(c) != std::string_view::npos;
  });
}

// A URL without user information: a setting that names a place. Its query
// and path are still scanned for secrets.
bool IsUrlWithoutUser(std::string_view value) {
  size_t scheme_end = value.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  for (size_t i = 0; i < scheme_end; ++i) {
    if (!absl::ascii_isalnum(value[i]) && value[i] != '+' && value[i] != '.' && value[i] != '-') {
      return false;
    }
  }
  // An '@' anywhere rejects the URL, even in its path or query, so no user part has to be parsed.
  // Blanks and line ends reject text that merely contains a URL.
  return value.find_first_of("@ \t\r\n") == std::string_view::npos;
}

bool IsFileNameCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '+' ||
         c == ',' || c == '=';
}

bool IsPath(std::string_view value) {
  auto start = std::find_if(std::begin(kPathStarts), std::end(kPathStarts),
                            [&](std::string_view s) { return value.starts_with(s); });
  if (start == std::end(kPathStarts)) return false;
  if (*start == "file:///") value.remove_prefix(start->size() - 1);
  // Drops the '~', which is not a file name character and would fail the loop below.
  if (*start == "~/") value.remove_prefix(1);
  size_t parts = 0;
  bool extension = false;
  size_t part = 0;
  // Runs one step past the end so that the last part is judged like those before a slash.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '/') {
      if (!IsFileNameCharacter(value[i])) return false;
      continue;
    }
    std::string_view text = value.substr(part, i - part);
    part = i + 1;
    if (text.empty() || text == "." || text == ".." || text == "~") continue;
    if (LooksRandom(text)) return false;
    ++parts;
    size_t dot = text.rfind('.');
    // Overwritten by each part, so the last counted one decides. A leading dot (".bashrc") or a
    // trailing one is no extension.
    extension = dot != std::string_view::npos && dot > 0 && dot + 1 < text.size();
  }
  // Base64 text can start with '/', so one plain part is too little evidence: "/etc/hosts" and
  // "./server.pem" pass, "/abcdef" does not.
  return parts >= 2 || (parts == 1 && extension);
}

bool IsNameCharacter(char c) { return absl::ascii_isalnum(c) || c == '_' || c == '-' || c == '.'; }

bool AllNameCharacters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsNameCharacter);
}

}  // namespace

bool IsPlaceholder(std::string_view value) {
  auto enclosed = [&](std::string_view open, std::string_view close) {
    // The size test rejects empty brackets, keeps the subtraction below from wrapping, and stops a
    // lone "%" from serving as both ends.
    if (!value.starts_with(open) || !value.ends_with(close) ||
        value.size() <= open.size() + close.size()) {
      return false;
    }
    std::string_view inside = value.substr(open.size(), value.size() - open.size() - close.size());
    while (inside.starts_with(' ')) inside.remove_prefix(1);
    while (inside.ends_with(' ')) inside.remove_suffix(1);
    // Jinja and Helm: "{{ .Values.token }}", "{{ vault_token | default('') }}".
    if (open == "{{")
      return !inside.empty() && inside.find_first_of("{}") == std::string_view::npos;
    // Name characters only, so "${DB_PASSWORD:-abc}", which carries a default value, is no
    // placeholder.
    return AllNameCharacters(inside);
  };
  if (enclosed("{{", "}}") || enclosed("${", "}") || enclosed("{", "}") || enclosed("%(", ")s") ||
      enclosed("<", ">") || enclosed("%", "%")) {
    return true;
  }
  // "$DB_PASSWORD": another variable's value, by its name in capitals.
  if (value.size() > 1 && value[0] == '$' &&
      std::all_of(value.begin() + 1, value.end(), [](char c) {
        // Lowercase letters and further '$' signs fail, which keeps crypt hashes such as "$6$..."
        // from passing as variable names.
        return absl::ascii_isupper(c) || absl::ascii_isdigit(c) || c == '_';
      })) {
    return true;
  }
  return value == "%s";
}

namespace {

// "0 3 * * 0", "*/15 * * * *", "@daily": five to seven fields of digits, '*',
// ',', '-', '/', names of months or days, or a macro.
bool IsCronLine(std::string_view value) {
  // Any one to ten lowercase letters pass as a macro; there is no list of known ones.
  if (value.starts_with('@')) {
    std::string_view macro = value.substr(1);
    return !macro.empty() && macro.size() <= 10 &&
           std::all_of(macro.begin(), macro.end(), absl::ascii_islower);
  }
  size_t fields = 0;
  for (size_t i = 0; i < value.size();) {
    size_t end = value.find(' ', i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view field = value.substr(i, end - i);
    // Two spaces in a row make an empty field and reject the line. Letters must be capitals, so
    // ordinary words do not pass as months or days.
    if (field.empty() || field.size() > 16 || !std::all_of(field.begin(), field.end(), [](char c) {
          return absl::ascii_isdigit(c) || absl::ascii_isupper(c) || c == '*' || c == ',' ||
                 c == '-' || c == '/' || c == '?';
        })) {
      return false;
    }
    ++fields;
    i = end + 1;
  }
  // The '*' is required so that a plain row of numbers, such as "1 2 3 4 5", is not taken for a
  // schedule.
  return fields >= 5 && fields <= 7 && value.find('*') != std::string_view::npos;
}

// "db.internal", "10.0.0.7:8080", "token-exchange", "projects/p/secrets/s/versions/3":
// names of letters, digits and "-_.:/@", with a letter, none of whose parts
// looks random.
bool IsPlaceName(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  bool letter_or_digit = false;
  size_t part = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size()) {
      char c = value[i];
      if (absl::ascii_isalnum(c)) {
        letter_or_digit = true;
        continue;
      }
      if (std::string_view("-_.:/@").find(c) == std::string_view::npos) return false;
    }
    // Each separator closes a part, and the step past the end closes the last: "db.internal" is
    // judged as "db" and then "internal".
    if (LooksRandom(value.substr(part, i - part))) return false;
    part = i + 1;
  }
  return letter_or_digit;
}

}  // namespace

// Passes false for `password`, so small numbers and durations count as harmless here even when the
// name was judged a password.
bool IsPlaceValue(std::string_view value) {
  return IsHarmlessSetting(value, false) || IsCronLine(value) || IsPlaceName(value);
}

bool IsHarmlessUnder(const NameJudgement& judgement, std::string_view value) {
  return IsHarmlessSetting(value, judgement.password) || (judgement.place && IsPlaceValue(value));
}

// Numbers and durations are accepted only when `password` is false, since "123456" could well be a
// password: "3600" is harmless under another secret name but not under a password's. The other
// forms are accepted either way.
bool IsHarmlessSetting(std::string_view value, bool password) {
  if (IsBoolean(value) || IsPath(value) || IsVersion(value) || IsUrlWithoutUser(value) ||
      value.starts_with(kResourceNameStart) || IsPlaceholder(value)) {
    return true;
  }
  return !password && (IsSmallNumber(value) || IsDuration(value));
}

}  // namespace qvrpc
