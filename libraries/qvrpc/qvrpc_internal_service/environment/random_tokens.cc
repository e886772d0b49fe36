#include "qvrpc/qvrpc_internal_service/environment/random_tokens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/ascii_case.h"

namespace qvrpc {
namespace {

// The thresholds, tuned on the harmless corpus and on random tokens of each
// alphabet (bench/harmless_corpus.sh, bench/redaction_bench.cc).
//
// Hex: digests and ids are 7 to 40 digits, keys and signing secrets 32 or more.
constexpr size_t kLeastHexLength = 32;
constexpr double kLeastHexEntropy = 3.0;
// Letters of both cases, with or without digits (base62, base64).
constexpr size_t kLeastMixedLength = 20;
// Letters of one case with digits (base36, base32): longer, since lower-case
// words with a number in them are common.
constexpr size_t kLeastSingleCaseLength = 24;
// The words of a token are its runs of capitals, capitalised or lower-case
// letters, and digits: "kMaxRetryCount2" is k, Max, Retry, Count, 2. Random
// base62 has words of 1.9 characters on average (95 % of tokens below 2.5),
// identifiers 4.7 (95 % above 2.9).
constexpr double kMostMixedWordLength = 3.0;
// Share of letters in words of three or more letters with a vowel: 0.3 in
// random base62, 0.9 in identifiers.
constexpr double kMostWordyLetters = 0.7;
// In one case there are no capitals to cut words at: random base36 has a
// digit run every 3 or 4 characters, names with a version in them one or two.
constexpr size_t kLeastSingleCaseDigitRuns = 3;
constexpr double kMostSingleCaseWordLength = 4.0;
// Shannon entropy per character, as a share of the most that a token of its
// length and alphabet can have.
constexpr double kLeastEntropyShare = 0.8;

// A token with this share of '-', '_' and '+' (and at least three of them)
// is a slug, judged by its parts.
constexpr double kMostSeparators = 1.0 / 12;
constexpr size_t kLeastSeparators = 3;
// A part of a path in lowerCamelCase is a word if its words are this long on
// average ("sendMessage"; random letters make words of 1.5).
constexpr double kLeastPathWordLength = 4.0;

// Tokens this long are judged whole before their parts.
constexpr size_t kLeastBlobLength = 64;

constexpr std::string_view kDigestPrefixes[] = {"sha1",   "sha224", "sha256",
                                                "sha384", "sha512", "md5"};

bool IsTokenCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '+' || c == '/' || c == '_' || c == '-';
}

double Entropy(std::string_view token) {
  std::array<int, 256> counts{};
  for (char c : token) ++counts[static_cast<unsigned char>(c)];
  double entropy = 0;
  for (int count : counts) {
    if (count == 0) continue;
    double p = static_cast<double>(count) / static_cast<double>(token.size());
    entropy -= p * std::log2(p);
  }
  return entropy;
}

enum class CharClass { kUpper, kLower, kDigit, kOther };

CharClass ClassOf(char c) {
  if (absl::ascii_isupper(c)) return CharClass::kUpper;
  if (absl::ascii_islower(c)) return CharClass::kLower;
  if (absl::ascii_isdigit(c)) return CharClass::kDigit;
  return CharClass::kOther;
}

bool IsVowel(char c) {
  switch (absl::ascii_tolower(c)) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y':
      return true;
    default:
      return false;
  }
}

struct TokenWords {
  size_t upper = 0;
  size_t lower = 0;
  size_t digits = 0;
  size_t symbols = 0;
  size_t count = 0;          // words
  size_t digit_runs = 0;     // words of digits
  size_t wordy_letters = 0;  // letters in words of three or more letters with a vowel
};

// The token's words: runs of capitals (an acronym, less the capital that
// starts the next word), a capital with the lower-case letters after it,
// lower-case runs and digit runs.
TokenWords WordsOf(std::string_view token) {
  TokenWords words;
  size_t i = 0;
  while (i < token.size()) {
    CharClass first = ClassOf(token[i]);
    size_t end = i + 1;
    if (first == CharClass::kOther) {
      ++words.symbols;
      i = end;
      continue;
    }
    while (end < token.size() && ClassOf(token[end]) == first) ++end;
    if (first == CharClass::kUpper) {
      bool lower_follows = end < token.size() && ClassOf(token[end]) == CharClass::kLower;
      if (lower_follows && end - i > 1) {
        --end;  // the acronym ends before the capital of the next word
      } else if (lower_follows) {
        while (end < token.size() && ClassOf(token[end]) == CharClass::kLower) ++end;
      }
    }
    std::string_view word = token.substr(i, end - i);
    bool has_vowel = false;
    for (char c : word) {
      has_vowel |= IsVowel(c);
      switch (ClassOf(c)) {
        case CharClass::kUpper:
          ++words.upper;
          break;
        case CharClass::kLower:
          ++words.lower;
          break;
        default:
          ++words.digits;
          break;
      }
    }
    ++words.count;
    if (first == CharClass::kDigit) {
      ++words.digit_runs;
    } else if (word.size() >= 3 && has_vowel) {
      words.wordy_letters += word.size();
    }
    i = end;
  }
  return words;
}

bool IsHex(std::string_view token, bool& has_digit, bool& has_letter) {
  bool lower = false, upper = false;
  for (char c : token) {
    if (absl::ascii_isdigit(c)) {
      has_digit = true;
    } else if (c >= 'a' && c <= 'f') {
      lower = has_letter = true;
    } else if (c >= 'A' && c <= 'F') {
      upper = has_letter = true;
    } else {
      return false;
    }
  }
  return !(lower && upper);
}

bool IsUuid(std::string_view token) {
  if (token.size() != 36) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? token[i] != '-' : !absl::ascii_isxdigit(token[i])) return false;
  }
  return true;
}

// A ULID: 26 characters of Crockford's base32 in capitals, a 48-bit time
// first.
bool IsUlid(std::string_view token) {
  if (token.size() != 26 || token[0] < '0' || token[0] > '7') return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return absl::ascii_isdigit(c) ||
           (absl::ascii_isupper(c) && c != 'I' && c != 'L' && c != 'O' && c != 'U');
  });
}

// A digest written as "sha256-<base64>" (subresource integrity) or after
// "sha256:" (image digests, checksums).
bool IsDigest(std::string_view value, size_t begin, size_t end) {
  std::string_view token = value.substr(begin, end - begin);
  std::string_view before = value.substr(0, begin);
  for (std::string_view prefix : kDigestPrefixes) {
    if (StartsWithIgnoreCase(token, prefix) && token.size() > prefix.size() &&
        token[prefix.size()] == '-') {
      return true;
    }
    if (before.size() > prefix.size() && (before.back() == ':' || before.back() == '=') &&
        EndsWithIgnoreCase(before.substr(0, before.size() - 1), prefix)) {
      return true;
    }
  }
  return false;
}

bool IsSlugSeparator(char c) { return c == '-' || c == '_' || c == '+'; }

// Whether `part` is a lower-case word (with a vowel, and perhaps a number
// after it) of at least `least` letters.
bool IsLowerCaseWord(std::string_view part, size_t least) {
  size_t n = 0;
  bool vowel = false;
  while (n < part.size() && absl::ascii_islower(part[n])) vowel |= IsVowel(part[n++]);
  while (n < part.size() && absl::ascii_isdigit(part[n]) && n >= least) ++n;
  return n == part.size() && part.size() >= least && vowel;
}

// A slug or a snake_case name: it starts with a word ("orders" in
// "orders-7d4b9c8f6-x2kqz"), or has a longer word among its parts
// ("indexed" in "FMLAv2i64_indexed_OP2"). In random base64url, parts are
// rarely words.
bool IsSlug(std::string_view token) {
  if (token.find_first_of("-_") == std::string_view::npos) return false;
  size_t part = 0;
  for (size_t i = 0; i <= token.size(); ++i) {
    if (i < token.size() && token[i] != '-' && token[i] != '_') continue;
    if (IsLowerCaseWord(token.substr(part, i - part), part == 0 ? 3 : 4)) return true;
    part = i + 1;
  }
  return false;
}

// Where a path in the file system that starts at `i` ends, or `i` if none
// starts there: a '/' after a space, '=', ':' (a search path), a quote or the
// start of the value, but not "//" (a URL's host, which a URL's path
// follows). Its parts may be digests and build ids, in hex or base32, and
// are not taken for secrets; a mixed-case random part still is.
size_t FileSystemPathEnd(std::string_view value, size_t i) {
  if (value[i] != '/' || (i + 1 < value.size() && value[i + 1] == '/')) return i;
  if (i > 0 && std::string_view(" \t\r\n=:,;\"'(").find(value[i - 1]) == std::string_view::npos) {
    return i;
  }
  size_t end = value.find_first_of(" \t\r\n:,;\"'()", i);
  return end == std::string_view::npos ? value.size() : end;
}

bool IsSingleCase(std::string_view part) {
  bool upper = false, lower = false;
  for (char c : part) {
    upper |= absl::ascii_isupper(c);
    lower |= absl::ascii_islower(c);
  }
  return !(upper && lower);
}

// A part of a path that names something: "webhooks", "sendMessage". Parts of
// random base64 between its '/' are rarely words.
bool IsPathWord(std::string_view part) {
  if (part.empty()) return false;
  if (IsLowerCaseWord(part, 3)) return true;
  if (!absl::ascii_islower(part[0]) ||
      !std::all_of(part.begin(), part.end(), absl::ascii_isalpha)) {
    return false;
  }
  TokenWords words = WordsOf(part);
  return static_cast<double>(part.size()) >= kLeastPathWordLength * words.count &&
         words.wordy_letters == part.size();
}

bool HasPathWord(std::string_view token) {
  if (token.find('/') == std::string_view::npos) return false;
  size_t part = 0;
  for (size_t i = 0; i <= token.size(); ++i) {
    if (i < token.size() && token[i] != '/') continue;
    if (IsPathWord(token.substr(part, i - part))) return true;
    part = i + 1;
  }
  return false;
}

// Whether a quarter or more of the '/'-separated parts of `token` are words:
// a URL's path. Random base64 has a word among its parts now and then.
bool IsMostlyPath(std::string_view token) {
  size_t parts = 0, words = 0;
  size_t part = 0;
  for (size_t i = 0; i <= token.size(); ++i) {
    if (i < token.size() && token[i] != '/') continue;
    ++parts;
    if (IsPathWord(token.substr(part, i - part))) ++words;
    part = i + 1;
  }
  return words * 4 >= parts && words > 0;
}

// Hides the piece [begin, end) if it looks random, or the parts of it that do
// if it is a slug. In a file system path, pieces of one case are digests.
void JudgePiece(std::string_view value, size_t begin, size_t end, bool file_system_path,
                SecretSpans& spans) {
  std::string_view piece = value.substr(begin, end - begin);
  if (IsUuid(piece)) return;
  auto judge = [&](size_t b, size_t e) {
    std::string_view text = value.substr(b, e - b);
    if (LooksRandom(text) && !(file_system_path && IsSingleCase(text))) spans.Hide(b, e);
  };
  size_t separators = std::count_if(piece.begin(), piece.end(), IsSlugSeparator);
  bool slug = (separators >= kLeastSeparators &&
               static_cast<double>(separators) > kMostSeparators * piece.size()) ||
              IsSlug(piece);
  if (!slug) {
    judge(begin, end);
    return;
  }
  size_t part = begin;
  for (size_t i = begin; i <= end; ++i) {
    if (i < end && !IsSlugSeparator(value[i])) continue;
    judge(part, i);
    part = i + 1;
  }
}

// Hides the token [begin, end) if it looks random, or the parts of it that
// do if it is a path: a file system path, or one with a word among its parts
// (a URL's path). Random base64 holds '/' too, and is judged whole.
void JudgeToken(std::string_view value, size_t begin, size_t end, bool file_system_path,
                SecretSpans& spans) {
  std::string_view token = value.substr(begin, end - begin);
  if (IsDigest(value, begin, end) || IsUuid(token) || IsUlid(token)) return;
  // A long random blob is hidden whole: judged by its parts, the few that
  // its '/' and '+' cut into words would stay readable.
  if (!file_system_path && token.size() >= kLeastBlobLength && !IsMostlyPath(token) &&
      LooksRandom(token)) {
    spans.Hide(begin, end);
    return;
  }
  if (!file_system_path && !HasPathWord(token)) {
    JudgePiece(value, begin, end, false, spans);
    return;
  }
  size_t part = begin;
  for (size_t i = begin; i <= end; ++i) {
    if (i < end && value[i] != '/') continue;
    if (i > part) JudgePiece(value, part, i, file_system_path, spans);
    part = i + 1;
  }
}

}  // namespace

bool LooksRandom(std::string_view token) {
  while (!token.empty() && token.back() == '=') token.remove_suffix(1);
  if (token.size() < kLeastMixedLength) return false;
  bool has_digit = false, has_letter = false;
  if (IsHex(token, has_digit, has_letter)) {
    return has_digit && has_letter && token.size() >= kLeastHexLength &&
           Entropy(token) >= kLeastHexEntropy;
  }
  TokenWords words = WordsOf(token);
  size_t letters = words.upper + words.lower;
  bool both_cases = words.upper > 0 && words.lower > 0;
  if (letters == 0 || (!both_cases && words.digits == 0)) return false;
  if (token.size() < (both_cases ? kLeastMixedLength : kLeastSingleCaseLength)) return false;
  double alnum = static_cast<double>(letters + words.digits);
  double average_word = alnum / static_cast<double>(words.count);
  size_t alphabet = 36;
  if (both_cases) {
    if (average_word > kMostMixedWordLength) return false;
    if (static_cast<double>(words.wordy_letters) >
        kMostWordyLetters * static_cast<double>(letters)) {
      return false;
    }
    alphabet = 52 + (words.digits > 0 ? 10 : 0) + (words.symbols > 0 ? 2 : 0);
  } else if (words.digit_runs < kLeastSingleCaseDigitRuns ||
             average_word > kMostSingleCaseWordLength) {
    return false;
  }
  double most_entropy = std::log2(static_cast<double>(std::min(token.size(), alphabet)));
  return Entropy(token) >= kLeastEntropyShare * most_entropy;
}

void FindRandomTokens(std::string_view value, SecretSpans& spans) {
  std::vector<TextSpan> skipped = spans.Hidden();
  std::vector<TextSpan> kept = spans.Kept();
  skipped.insert(skipped.end(), kept.begin(), kept.end());
  std::sort(skipped.begin(), skipped.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  size_t next_skipped = 0;
  size_t path_end = 0;
  size_t i = 0;
  while (i < value.size()) {
    while (next_skipped < skipped.size() && skipped[next_skipped].end <= i) ++next_skipped;
    bool in_skipped = next_skipped < skipped.size() && skipped[next_skipped].begin <= i;
    if (in_skipped) {
      i = skipped[next_skipped].end;
      continue;
    }
    if (!IsTokenCharacter(value[i])) {
      ++i;
      continue;
    }
    size_t limit = next_skipped < skipped.size() ? skipped[next_skipped].begin : value.size();
    size_t end = i;
    while (end < limit && IsTokenCharacter(value[end])) ++end;
    // Base64 padding belongs to the token.
    size_t padded = end;
    while (padded < limit && padded - end < 2 && value[padded] == '=') ++padded;
    if (padded == limit || !absl::ascii_isalnum(value[padded])) end = padded;
    if (i >= path_end) path_end = FileSystemPathEnd(value, i);
    JudgeToken(value, i, end, i < path_end, spans);
    i = end;
  }
}

}  // namespace qvrpc
