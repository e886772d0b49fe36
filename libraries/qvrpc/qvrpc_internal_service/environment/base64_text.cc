/*
 * Decodes base64 text to bytes and, for DecodedText, keeps the result only if it reads as text.
 * Both public functions go through one strict decoder, which gives nullopt at the first character
 * outside the alphabet.
 */
#include "qvrpc/qvrpc_internal_service/environment/base64_text.h"

#include <cstddef>
#include <cstdint>

namespace qvrpc {
namespace {

// The six bits a character stands for, or -1.
int SixBits(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::optional<std::string> Decoded(std::string_view token) {
  while (!token.empty() && token.back() == '=') token.remove_suffix(1);
  // Four characters carry three bytes; a remainder of one holds six bits, too few for a byte.
  if (token.size() % 4 == 1) return std::nullopt;
  // One '-' or '_' puts the whole token in the url alphabet, so a token that mixes '-' with '+' is
  // refused.
  bool url = token.find_first_of("-_") != std::string_view::npos;
  std::string bytes;
  bytes.reserve(token.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : token) {
    int six = SixBits(c, url);
    if (six < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(six);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

bool IsText(std::string_view bytes) {
  if (bytes.empty()) return false;
  size_t outside_ascii = 0;
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x80) {
      ++outside_ascii;
    } else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      return false;
    } else if (byte == 0x7f) {
      return false;
    }
  }
  // One byte of ten outside ASCII passes (10 <= 10); one of nine does not (10 > 9).
  return outside_ascii * 10 <= bytes.size();
}

}  // namespace

std::optional<std::string> DecodedBytes(std::string_view token) { return Decoded(token); }

std::optional<std::string> DecodedText(std::string_view token) {
  std::optional<std::string> bytes = Decoded(token);
  if (!bytes || !IsText(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace qvrpc
