#include "qvrpc/qvrpc_internal_service/environment/credential_lines.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "absl/strings/ascii.h"

namespace qvrpc {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kPgpassFields = 5;
constexpr size_t kMostPgpassColons = 5;
constexpr size_t kDesHashLength = 13;
constexpr size_t kBsdiHashLength = 20;
// DES crypt encodes 64 bits in 11 characters of six bits, so that the last
// character's two low bits are zero: it is one of these.
constexpr std::string_view kDesLastCharacters = "./26AEIMQUYcgkosw";

bool IsCryptCharacter(char c) { return absl::ascii_isalnum(c) || c == '.' || c == '/'; }

bool IsUserCharacter(char c) {
  return absl::ascii_isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@';
}

bool IsHostField(std::string_view field) {
  return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
    return absl::ascii_isalnum(c) || std::string_view(".-_*[]%:\\").find(c) != npos;
  });
}

bool IsPortField(std::string_view field) {
  return field == "*" || (!field.empty() && field.size() <= 5 &&
                          std::all_of(field.begin(), field.end(), absl::ascii_isdigit));
}

// "host:port:db:user:password", the password running to the end of the line.
void ScanPgpassLine(std::string_view value, size_t begin, size_t end, SecretSpans& spans) {
  std::vector<size_t> colons;
  // A password's own colons should be escaped, and are not always; a line
  // of more fields is /etc/passwd's or /etc/shadow's.
  for (size_t i = begin; i < end && colons.size() < kMostPgpassColons + 1; ++i) {
    if (value[i] == '\\') {
      ++i;
    } else if (value[i] == ':') {
      colons.push_back(i);
    } else if (value[i] == ' ' && colons.size() < 2) {
      return;
    }
  }
  if (colons.size() < kPgpassFields - 1 || colons.size() > kMostPgpassColons) return;
  std::string_view host = value.substr(begin, colons[0] - begin);
  // A host has a letter, a dot or a wildcard: "2024:01:01:12:00" is a time.
  if (!IsHostField(host) || std::none_of(host.begin(), host.end(), [](char c) {
        return absl::ascii_isalpha(c) || c == '.' || c == '*' || c == '\\';
      })) {
    return;
  }
  if (!IsPortField(value.substr(colons[0] + 1, colons[1] - colons[0] - 1))) return;
  if (colons[2] == colons[1] + 1 || colons[3] == colons[2] + 1) return;
  // Hex pairs joined by colons are a fingerprint or an address.
  auto hex_pair = [&](size_t from, size_t to) {
    return to == from + 2 && absl::ascii_isxdigit(value[from]) &&
           absl::ascii_isxdigit(value[from + 1]);
  };
  if (hex_pair(colons[1] + 1, colons[2]) && hex_pair(colons[2] + 1, colons[3])) return;
  size_t password = colons[3] + 1;
  if (colons.size() > kPgpassFields - 1 && colons[4] == password) return;
  if (password < end) spans.Hide(password, end);
}

bool MixesClasses(std::string_view text) {
  int classes = 0;
  classes += std::any_of(text.begin(), text.end(), absl::ascii_isupper);
  classes += std::any_of(text.begin(), text.end(), absl::ascii_islower);
  classes += std::any_of(text.begin(), text.end(),
                         [](char c) { return absl::ascii_isdigit(c) || c == '.' || c == '/'; });
  return classes >= 2;
}

// A capital or a digit, as random salts and hashes have, and not the "//"
// of a URL ("http://python.org/" is 13 characters of crypt's alphabet too).
bool LooksHashed(std::string_view hash) {
  return !hash.starts_with("//") && std::any_of(hash.begin(), hash.end(), [](char c) {
    return absl::ascii_isupper(c) || absl::ascii_isdigit(c);
  });
}

bool IsDesHash(std::string_view hash) {
  return hash.size() == kDesHashLength && LooksHashed(hash) &&
         std::all_of(hash.begin(), hash.end(), IsCryptCharacter) &&
         kDesLastCharacters.find(hash.back()) != npos && MixesClasses(hash);
}

bool IsBsdiHash(std::string_view hash) {
  return hash.size() == kBsdiHashLength && hash[0] == '_' && LooksHashed(hash) &&
         std::all_of(hash.begin() + 1, hash.end(), IsCryptCharacter) && MixesClasses(hash);
}

// "user:hash" or "user:hash:..." (shadow's later fields).
void ScanHashLine(std::string_view value, size_t begin, size_t end, SecretSpans& spans) {
  while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
  size_t colon = begin;
  while (colon < end && IsUserCharacter(value[colon])) ++colon;
  if (colon == begin || colon == end || value[colon] != ':') return;
  size_t hash = colon + 1;
  if (hash < end && (value[hash] == '!' || value[hash] == '*')) ++hash;
  size_t hash_end = hash;
  while (hash_end < end && value[hash_end] != ':' && value[hash_end] != ' ') ++hash_end;
  std::string_view text = value.substr(hash, hash_end - hash);
  if (IsDesHash(text) || IsBsdiHash(text)) spans.Hide(hash, hash_end);
}

}  // namespace

void FindCredentialLines(std::string_view value, SecretSpans& spans) {
  for (size_t begin = 0; begin < value.size();) {
    size_t end = value.find('\n', begin);
    if (end == npos) end = value.size();
    size_t text_end = end > begin && value[end - 1] == '\r' ? end - 1 : end;
    if (value.substr(begin, text_end - begin).find(':') != npos) {
      ScanPgpassLine(value, begin, text_end, spans);
      ScanHashLine(value, begin, text_end, spans);
    }
    begin = end + 1;
  }
}

}  // namespace qvrpc
