#include "qvrpc/qvrpc_internal_service/utf8_text.h"

#include <string>

#include "gtest/gtest.h"

namespace qvrpc {
namespace {

TEST(ValidUtf8Test, KeepsWellFormedTextAndEscapesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"", ""},
      {"plain ASCII\n\t", "plain ASCII\n\t"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf\\xE9"},                       // Latin-1
      {"\xc3", "\\xC3"},                             // cut short at the end
      {"\xe2\x82x", "\\xE2\\x82x"},                  // cut short before ASCII
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},      // U+10FFFF itself
      {"\xff\xfe", "\\xFF\\xFE"},
      {"\x80x", "\\x80x"},  // a lone continuation byte
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ValidUtf8(c.in), c.out) << "for " << testing::PrintToString(c.in);
    EXPECT_EQ(ValidUtf8Size(c.in), c.out.size()) << "for " << testing::PrintToString(c.in);
  }
}

TEST(EscapedTextTest, WritesOneUnambiguousPrintableLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"", ""},
      {"plain=value with spaces", "plain=value with spaces"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"one\nADMIN_PASSWORD=forged", "one\\nADMIN_PASSWORD=forged"},
      {"cr\rlf\ttab", "cr\\rlf\\ttab"},
      {"\x1b[31mred\x07", "\\x1B[31mred\\x07"},  // ESC and BEL
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"c1\xc2\x85\xc2\x9b", "c1\\xC2\\x85\\xC2\\x9B"},  // NEL and CSI
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                  // U+00A0 is printable
      {"caf\xe9", "caf\\xE9"},
      {"literal \\xE9", "literal \\\\xE9"},  // not to be read as the byte 0xE9
      {"back\\slash", "back\\\\slash"},
      // Invisible and format characters, and the line and paragraph
      // separators: a right-to-left override would reorder the line as read.
      {"user\xe2\x80\xaetxt.exe", "user\\u{202E}txt.exe"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u{2028}b\\u{2029}c"},
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero\\u{200B}width\\u{FEFF}"},
      {"\xe2\x81\xa6isolate\xe2\x81\xa9", "\\u{2066}isolate\\u{2069}"},
      {"soft\xc2\xadhyphen", "soft\\u{00AD}hyphen"},
      {"tag\xf3\xa0\x80\x81", "tag\\u{E0001}"},
      {"\xe2\x80\x8d\xe2\x80\x8c", "\\u{200D}\\u{200C}"},  // joiners
      // Printable neighbours stay as they are.
      {"\xe2\x80\x94 \xe2\x80\xa6 \xe2\x80\xaf", "\xe2\x80\x94 \xe2\x80\xa6 \xe2\x80\xaf"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EscapedText(c.in), c.out) << "for " << testing::PrintToString(c.in);
  }
}

// A prefix ends between characters, and its escaped text is the start of
// the whole one's.
TEST(EscapedPrefixLengthTest, CutsBetweenCharactersAndNeverInsideAnEscape) {
  struct Case {
    std::string in;
    size_t max_bytes;
    size_t prefix;
  };
  const Case kCases[] = {
      {"", 5, 0},
      {"abcdef", 4, 4},
      {"abcdef", 10, 6},
      {"ab\ncd", 3, 2},  // "\\" takes two
      {"ab\ncd", 4, 3},
      {"ab\x01"
       "cd",
       5, 2},  // "\x01" takes four
      {"ab\x01"
       "cd",
       6, 3},
      {"ab\xe2\x82\xac", 4, 2},  // a character of three bytes
      {"ab\xe2\x82\xac", 5, 5},
      {"ab\xc2\x85", 9, 2},  // NEL: "\xC2\x85" takes eight
      {"ab\xc2\x85", 10, 4},
      {"ab\xe2\x82", 6, 3},  // cut short: each byte an escape of its own
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const size_t prefix = EscapedPrefixLength(c.in, c.max_bytes);
    EXPECT_EQ(prefix, c.prefix) << c.max_bytes;
    const std::string escaped = EscapedText(c.in.substr(0, prefix));
    EXPECT_LE(escaped.size(), c.max_bytes);
    EXPECT_EQ(EscapedText(c.in).compare(0, escaped.size(), escaped), 0);
  }
}

}  // namespace
}  // namespace qvrpc
