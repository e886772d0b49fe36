// What the service sends when a text would not fit in one answer.

#include "qvrpc/qvrpc_internal_service/answer_limit.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {
namespace {

using ::testing::EndsWith;

TEST(WithinAnswerLimitTest, TextThatFitsIsUnchanged) {
  const std::string text(kAnswerTextBytes, 'x');
  EXPECT_EQ(WithinAnswerLimit(text), text);
}

// Lines are kept whole; where no line ends near the limit the cut falls
// between two characters. Either way the last line counts what is missing.
TEST(WithinAnswerLimitTest, LongerTextIsCutWithANote) {
  std::string lines;
  while (lines.size() < 5 * 1024 * 1024) lines += std::string(999, 'l') + "\n";
  std::string one_line;
  while (one_line.size() < 5 * 1024 * 1024) one_line += "\xe2\x82\xac";
  for (const std::string* text : {&lines, &one_line}) {
    const std::string cut = WithinAnswerLimit(*text);
    EXPECT_LE(cut.size(), kAnswerTextBytes);
    EXPECT_EQ(ValidUtf8(cut), cut);
    const size_t last_line = cut.rfind('\n', cut.size() - 2) + 1;
    const size_t kept = text == &lines ? last_line : last_line - 1;
    EXPECT_EQ(cut.substr(0, kept), text->substr(0, kept));
    EXPECT_THAT(cut, EndsWith(absl::StrCat("\n(", text->size() - kept,
                                           " more bytes left out: the client takes at most "
                                           "4194304 bytes in one answer)\n")));
  }
}

}  // namespace
}  // namespace qvrpc
