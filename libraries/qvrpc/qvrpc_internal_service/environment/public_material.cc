#include "qvrpc/qvrpc_internal_service/environment/public_material.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/base64_text.h"

namespace qvrpc {
namespace {

constexpr size_t npos = std::string_view::npos;

// An SSH key's base64 starts with the length of its type's name: "AAAA".
constexpr std::string_view kSshBlobStart = "AAAA";
constexpr size_t kLeastSshBlob = 64;
// Enough base64 to hold the length and name of a key's type.
constexpr size_t kSshPrefixCharacters = 64;
constexpr size_t kLongestSshType = 48;
// DER: a SEQUENCE, its length, and the tag of its first element.
constexpr uint8_t kDerSequence = 0x30;
constexpr size_t kLeastDerBase64 = 64;
constexpr std::string_view kSha256Fingerprint = "SHA256:";
constexpr size_t kSha256Base64 = 43;
constexpr size_t kLeastFingerprintPairs = 16;
constexpr std::string_view kMd5Fingerprint = "MD5:";
constexpr std::string_view kAgeRecipientStart = "age1";
constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kLeastAgeRecipient = 62;
constexpr size_t kVerifierHashDigits = 8;
// The algorithm byte, then the key; unpadded base64 of 43 characters
// holds one byte less.
constexpr size_t kEd25519KeyBytes = 33;
constexpr std::string_view kJwkType = "\"kty\"";
constexpr std::string_view kPrivateJwkMembers[] = {"d", "p", "q", "dp", "dq", "qi", "k", "oth"};

bool IsBase64Character(char c) {
  return absl::ascii_isalnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

bool IsWordEnd(char c) {
  return absl::ascii_isspace(c) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '\0';
}

// The name of the key type that an SSH public key's base64 starts with.
std::optional<std::string> SshKeyType(std::string_view blob) {
  if (!blob.starts_with(kSshBlobStart) || blob.size() < kLeastSshBlob) return std::nullopt;
  std::optional<std::string> bytes = DecodedBytes(blob.substr(0, kSshPrefixCharacters));
  if (!bytes || bytes->size() < 4) return std::nullopt;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>((*bytes)[i]);
  if (length == 0 || length > kLongestSshType || bytes->size() < 4 + length) return std::nullopt;
  std::string type = bytes->substr(4, length);
  bool printable = std::all_of(type.begin(), type.end(), [](char c) {
    return absl::ascii_islower(c) || absl::ascii_isdigit(c) || c == '-' || c == '@' || c == '.';
  });
  if (!printable) return std::nullopt;
  return type;
}

// Base64 of DER whose outer SEQUENCE starts with a SEQUENCE: a certificate
// (its to-be-signed part), a request, a revocation list or a public key
// (its algorithm). Private keys start with an INTEGER, their version.
bool IsPublicDer(std::string_view token) {
  if (token.size() < kLeastDerBase64) return false;
  std::optional<std::string> bytes = DecodedBytes(token.substr(0, 8));
  if (!bytes || bytes->size() < 4 || static_cast<uint8_t>((*bytes)[0]) != kDerSequence) {
    return false;
  }
  auto length = static_cast<uint8_t>((*bytes)[1]);
  size_t first = length < 0x80 ? 2 : 2 + (length & 0x7f);
  if (length == 0x80 || first >= bytes->size()) return false;
  return static_cast<uint8_t>((*bytes)[first]) == kDerSequence;
}

bool IsUpperHex(char c) { return absl::ascii_isdigit(c) || (c >= 'A' && c <= 'F'); }

// 40 or 16 hex digits in capitals, or ten groups of four joined by spaces.
size_t GpgFingerprintEnd(std::string_view value, size_t i) {
  size_t digits = 0;
  size_t end = i;
  bool letter = false, digit = false;
  while (end < value.size()) {
    if (IsUpperHex(value[end])) {
      letter |= absl::ascii_isalpha(value[end]);
      digit |= absl::ascii_isdigit(value[end]);
      ++digits;
      ++end;
    } else if (value[end] == ' ' && digits % 4 == 0 && digits > 0 && digits < 40) {
      size_t next = end + 1;
      if (next < value.size() && value[next] == ' ') ++next;
      if (next + 4 > value.size() ||
          !std::all_of(value.begin() + next, value.begin() + next + 4, IsUpperHex)) {
        break;
      }
      end = next;
    } else {
      break;
    }
  }
  if (end < value.size() && !IsWordEnd(value[end])) return i;
  return (digits == 40 || (digits == 16 && end - i == 16)) && letter && digit ? end : i;
}

// "aa:bb:...", 16 pairs or more.
size_t ColonHexEnd(std::string_view value, size_t i) {
  size_t pairs = 0;
  size_t end = i;
  while (end + 1 < value.size() && absl::ascii_isxdigit(value[end]) &&
         absl::ascii_isxdigit(value[end + 1])) {
    ++pairs;
    end += 2;
    if (end + 2 < value.size() && value[end] == ':' && absl::ascii_isxdigit(value[end + 1])) {
      ++end;
    } else {
      break;
    }
  }
  return pairs >= kLeastFingerprintPairs ? end : i;
}

bool IsAgeRecipient(std::string_view word) {
  return word.starts_with(kAgeRecipientStart) && word.size() >= kLeastAgeRecipient &&
         std::all_of(word.begin() + kAgeRecipientStart.size(), word.end(),
                     [](char c) { return kBech32.find(c) != npos; });
}

// "name+hash+key": a signed note's verifier key.
bool IsVerifierKey(std::string_view word) {
  // The key's base64 may hold '+' too: the hash is the first eight hex
  // digits between two '+'.
  size_t key_plus = npos;
  for (size_t plus = word.find('+'); plus != npos; plus = word.find('+', plus + 1)) {
    std::string_view hash = word.substr(plus + 1, kVerifierHashDigits);
    if (hash.size() == kVerifierHashDigits &&
        std::all_of(hash.begin(), hash.end(), absl::ascii_isxdigit) &&
        plus + 1 + kVerifierHashDigits < word.size() &&
        word[plus + 1 + kVerifierHashDigits] == '+') {
      key_plus = plus + 1 + kVerifierHashDigits;
      break;
    }
  }
  if (key_plus == npos) return false;
  // A signer's key, which is secret, starts "PRIVATE+KEY+".
  if (word.starts_with("PRIVATE+")) return false;
  std::optional<std::string> key = DecodedBytes(word.substr(key_plus + 1));
  return key && key->size() + 1 >= kEd25519KeyBytes && key->size() <= kEd25519KeyBytes &&
         (*key)[0] == 1;
}

// Whether the JSON in `value` holds keys, none of them private.
bool IsPublicJwk(std::string_view value) {
  if (value.find(kJwkType) == npos) return false;
  for (std::string_view member : kPrivateJwkMembers) {
    std::string quoted(1, '"');
    quoted.append(member);
    quoted.push_back('"');
    for (size_t at = value.find(quoted); at != npos; at = value.find(quoted, at + 1)) {
      size_t after = at + quoted.size();
      while (after < value.size() && absl::ascii_isspace(value[after])) ++after;
      if (after < value.size() && value[after] == ':') return false;
    }
  }
  return true;
}

}  // namespace

void FindPublicMaterial(std::string_view value, SecretSpans& spans) {
  size_t first = value.find_first_not_of(" \t\r\n");
  if (first != npos && (value[first] == '{' || value[first] == '[') && IsPublicJwk(value)) {
    spans.Show(0, value.size());
    return;
  }
  size_t previous_begin = npos, previous_end = npos;
  for (size_t i = 0; i < value.size();) {
    if (IsWordEnd(value[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < value.size() && !IsWordEnd(value[end])) ++end;
    std::string_view word = value.substr(i, end - i);
    if (size_t gpg = GpgFingerprintEnd(value, i); gpg > i) {
      spans.Show(i, gpg);
      end = std::max(end, gpg);
    } else if (size_t colon_hex = ColonHexEnd(value, i); colon_hex > i) {
      spans.Show(i, colon_hex);
    } else if (word.starts_with(kMd5Fingerprint) &&
               ColonHexEnd(value, i + kMd5Fingerprint.size()) > i + kMd5Fingerprint.size()) {
      spans.Show(i, ColonHexEnd(value, i + kMd5Fingerprint.size()));
    } else if (word.starts_with(kSha256Fingerprint) &&
               word.size() >= kSha256Fingerprint.size() + kSha256Base64 &&
               std::all_of(word.begin() + kSha256Fingerprint.size(),
                           word.begin() + kSha256Fingerprint.size() + kSha256Base64,
                           IsBase64Character)) {
      spans.Show(i, i + kSha256Fingerprint.size() + kSha256Base64);
    } else if (IsAgeRecipient(word) || IsVerifierKey(word)) {
      spans.Show(i, end);
    } else if (std::optional<std::string> type = SshKeyType(word)) {
      spans.Show(i, end);
      // known_hosts: the hashed host names before the type.
      if (previous_begin != npos &&
          value.substr(previous_begin, previous_end - previous_begin) == *type) {
        size_t hosts_end = previous_begin;
        while (hosts_end > 0 && absl::ascii_isspace(value[hosts_end - 1])) --hosts_end;
        size_t hosts = hosts_end;
        while (hosts > 0 && !absl::ascii_isspace(value[hosts - 1])) --hosts;
        if (value.substr(hosts, hosts_end - hosts).starts_with("|1|")) spans.Show(hosts, hosts_end);
      }
    } else if (IsPublicDer(word)) {
      size_t der_end = i;
      while (der_end < end && (IsBase64Character(value[der_end]) || value[der_end] == '=')) {
        ++der_end;
      }
      spans.Show(i, der_end);
    }
    previous_begin = i;
    previous_end = end;
    i = end;
  }
}

}  // namespace qvrpc
