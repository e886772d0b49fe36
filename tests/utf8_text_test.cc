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
  }
}

}  // namespace
}  // namespace qvrpc
