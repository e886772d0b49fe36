#include "qvrpc/qvrpc_internal_service/utf8_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "absl/strings/str_format.h"

namespace qvrpc {
namespace {

// The length of the well-formed sequence at the start of `text`, or 0. The
// ranges are those of Unicode's table of well-formed byte sequences: no
// overlong forms, no surrogates, nothing above U+10FFFF.
size_t SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  auto in = [&](size_t i, uint8_t low, uint8_t high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  uint8_t lead = byte(0);
  if (lead <= 0x7f) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    uint8_t low = lead == 0xe0 ? 0xa0 : 0x80;
    uint8_t high = lead == 0xed ? 0x9f : 0xbf;
    return in(1, low, high) && in(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    uint8_t low = lead == 0xf0 ? 0x90 : 0x80;
    uint8_t high = lead == 0xf4 ? 0x8f : 0xbf;
    return in(1, low, high) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// The code point of the well-formed sequence at the start of `text`.
uint32_t CodePoint(std::string_view text, size_t length) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
  switch (length) {
    case 2:
      return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3:
      return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    case 4:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) |
             (byte(3) & 0x3f);
    default:
      return byte(0);
  }
}

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// Characters that show nothing, or change how the text around them shows:
// Unicode's format characters (Cf: bidirectional controls, zero-width
// characters, the byte order mark, tags), the line and paragraph separators
// (Zl, Zp), and the Hangul fillers, letters that render as blanks.
constexpr CodePointRange kInvisibleCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool IsInvisible(uint32_t code_point) {
  return std::any_of(std::begin(kInvisibleCharacters), std::end(kInvisibleCharacters),
                     [&](const CodePointRange& range) {
                       return code_point >= range.first && code_point <= range.last;
                     });
}

// How EscapedText writes one character, or one byte that is not part of a
// well-formed sequence.
struct EscapedSequence {
  enum class Form { kAsIs, kShort, kBytes, kCodePoint };
  size_t length = 1;  // Bytes of the text.
  Form form = Form::kAsIs;
  char short_form = 0;     // For kShort: the letter after the backslash.
  uint32_t code_point = 0;  // For kCodePoint: written \u{XXXX}.

  size_t EscapedSize() const {
    switch (form) {
      case Form::kShort:
        return 2;
      case Form::kBytes:
        return 4 * length;
      case Form::kCodePoint:
        // "\u{" and "}" around at least four hex digits.
        return 4 + std::max<size_t>(4, code_point > 0xFFFFF ? 6 : code_point > 0xFFFF ? 5 : 4);
      default:
        return length;
    }
  }
};

EscapedSequence FirstSequence(std::string_view text) {
  using Form = EscapedSequence::Form;
  const size_t length = SequenceLength(text);
  const auto lead = static_cast<uint8_t>(text[0]);
  if (length == 0) return {1, Form::kBytes};
  switch (lead) {
    case '\\':
      return {1, Form::kShort, '\\'};
    case '\n':
      return {1, Form::kShort, 'n'};
    case '\r':
      return {1, Form::kShort, 'r'};
    case '\t':
      return {1, Form::kShort, 't'};
    default:
      break;
  }
  if (lead < 0x20 || lead == 0x7f || (lead == 0xc2 && static_cast<uint8_t>(text[1]) <= 0x9f)) {
    return {length, Form::kBytes};
  }
  if (length > 1 && IsInvisible(CodePoint(text, length))) {
    return {length, Form::kCodePoint, 0, CodePoint(text, length)};
  }
  return {length, Form::kAsIs};
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    size_t length = SequenceLength(text);
    if (length == 0) {
      absl::StrAppendFormat(&valid, "\\x%02X", static_cast<uint8_t>(text[0]));
      length = 1;
    } else {
      valid.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return valid;
}

size_t ValidUtf8Size(std::string_view text) {
  size_t size = 0;
  while (!text.empty()) {
    const size_t length = SequenceLength(text);
    size += length == 0 ? 4 : length;
    text.remove_prefix(std::max<size_t>(length, 1));
  }
  return size;
}

std::string EscapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const EscapedSequence sequence = FirstSequence(text);
    switch (sequence.form) {
      case EscapedSequence::Form::kAsIs:
        escaped.append(text.substr(0, sequence.length));
        break;
      case EscapedSequence::Form::kShort:
        escaped += '\\';
        escaped += sequence.short_form;
        break;
      case EscapedSequence::Form::kBytes:
        for (char byte : text.substr(0, sequence.length)) {
          absl::StrAppendFormat(&escaped, "\\x%02X", static_cast<uint8_t>(byte));
        }
        break;
      case EscapedSequence::Form::kCodePoint:
        absl::StrAppendFormat(&escaped, "\\u{%04X}", sequence.code_point);
        break;
    }
    text.remove_prefix(sequence.length);
  }
  return escaped;
}

size_t EscapedPrefixLength(std::string_view text, size_t max_bytes) {
  size_t prefix = 0;
  size_t escaped = 0;
  while (prefix < text.size()) {
    const EscapedSequence sequence = FirstSequence(text.substr(prefix));
    if (escaped + sequence.EscapedSize() > max_bytes) break;
    escaped += sequence.EscapedSize();
    prefix += sequence.length;
  }
  return prefix;
}

}  // namespace qvrpc
