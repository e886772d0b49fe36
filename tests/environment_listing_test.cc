// The listing within its limits: values and names past a few KiB cut with
// their sizes, never inside an escape or a redaction marker and never showing
// what the whole value hid; variables past the listing's budget named
// without their values.

#include "qvrpc/qvrpc_internal_service/environment/environment_listing.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RedactionPolicy DefaultPolicy() {
  DiagnosticsServiceOptions defaults;
  return {.marker = defaults.redaction_marker, .secret_name_marks = defaults.secret_name_marks};
}

// The bytes of /proc/self/environ for these "NAME=value" entries.
std::string Environ(const std::vector<std::string>& entries) {
  std::string environ;
  for (const std::string& entry : entries) absl::StrAppend(&environ, entry, std::string(1, '\0'));
  return environ;
}

TEST(EnvironmentListingTest, WithinItsLimitsEveryLineIsWhole) {
  const std::string at_limit(4096 - 2, 'v');  // After the escaped backslash
  const std::vector<std::string> entries = {
      "PATH=/usr/bin:/bin", "DATABASE_URL=postgres://app:hunter2@db:5432/app", "NOTE=two\nlines",
      absl::StrCat("AT_LIMIT=\\", at_limit), "EMPTY="};
  const RedactionPolicy policy = DefaultPolicy();
  EXPECT_EQ(ListEnvironment(Environ(entries), policy),
            absl::StrCat(RedactedLine("AT_LIMIT", "\\" + at_limit, policy), "\n",
                         "DATABASE_URL=postgres://app:<redacted>@db:5432/app\n", "EMPTY=\n",
                         "NOTE=two\\nlines\n", "PATH=/usr/bin:/bin\n"));
}

// Each case lists one variable with 20 bytes shown at most.
TEST(EnvironmentListingTest, ALongValueIsCutBetweenCharactersWithItsSize) {
  struct Case {
    std::string what;
    std::string entry;
    std::string line;
    std::string secret;  // Never shown, in part or whole.
  };
  const Case kCases[] = {
      {"plain", "V=abcdefghijklmnopqrstuvwxyz",
       "V=abcdefghijklmnopqrst\xe2\x80\xa6 (26 bytes, 6 not shown)"},
      {"an escape that fits", "V=abcdefghijklmnopqr\nxyz",
       "V=abcdefghijklmnopqr\\n\xe2\x80\xa6 (23 bytes, 3 not shown)"},
      {"an escape that would not", "V=abcdefghijklmnopqrs\nxyz",
       "V=abcdefghijklmnopqrs\xe2\x80\xa6 (24 bytes, 5 not shown)"},
      {"a control byte", "V=abcdefghijklmnopq\x01xyz",
       "V=abcdefghijklmnopq\xe2\x80\xa6 (24 bytes, 7 not shown)"},
      {"a byte that is not UTF-8", "V=abcdefghijklmnopq\xe9xyz",
       "V=abcdefghijklmnopq\xe2\x80\xa6 (24 bytes, 7 not shown)"},
      {"a character of three bytes", "V=abcdefghijklmnopqr\xe2\x82\xacxyz",
       "V=abcdefghijklmnopqr\xe2\x80\xa6 (24 bytes, 6 not shown)"},
      {"a marker across the cut", "NOTE=abcde postgres://u:hunter2@h/x",
       "NOTE=abcde postgres://u:\xe2\x80\xa6 (33 bytes, 14 not shown)", "hunter2"},
      {"a token found only whole", "NOTE=see-see-see-see aC6kN0qUE057A1ePKeesJ5bktoRcCEfW",
       "NOTE=see-see-see-see \xe2\x80\xa6 (26 bytes, 10 not shown)", "aC6"},
      {"a secret past the cut", "NOTE=abcdefghijklmnopqrstuvwxyz postgres://u:hunter2@h/x",
       "NOTE=abcdefghijklmnopqrst\xe2\x80\xa6 (54 bytes, 34 not shown)", "hunter2"},
      {"hidden whole", "DB_PASSWORD=abcdefghijklmnopqrstuvwxyz", "DB_PASSWORD=<redacted>", "abc"},
      {"a long name", "ABCDEFGHIJKLMNOPQRSTUVWXYZ=1",
       "ABCDEFGHIJKLMNOPQRST\xe2\x80\xa6 (26 bytes, 6 not shown)=1"},
  };
  for (const Case& c : kCases) {
    const std::string listing =
        ListEnvironment(Environ({c.entry}), DefaultPolicy(), {.shown_bytes = 20});
    EXPECT_EQ(listing, c.line + "\n") << c.what;
    if (!c.secret.empty()) {
      EXPECT_THAT(listing, Not(HasSubstr(c.secret))) << c.what;
    }
  }
}

TEST(EnvironmentListingTest, VariablesPastTheBudgetAreNamedWithoutTheirValues) {
  const std::string b(300, 'b');
  const std::string d(300, 'd');
  const std::string environ =
      Environ({"A=1", absl::StrCat("B=", b), "C=3", absl::StrCat("D=", d), "E=5"});
  struct Case {
    size_t listing_bytes;
    std::string listing;
  };
  const Case kCases[] = {
      {1000, absl::StrCat("A=1\nB=", b, "\nC=3\nD=", d, "\nE=5\n")},
      {200,
       "A=1\nB=\xe2\x80\xa6 (300 bytes, 300 not shown)\nC=3\nD=\xe2\x80\xa6 (300 bytes, 300 not "
       "shown)\nE=5\n(2 variables named without their values, to keep the listing within 200 "
       "bytes)\n"},
      {500, absl::StrCat("A=1\nB=", b,
                         "\nC=3\nD=\xe2\x80\xa6 (300 bytes, 300 not shown)\nE=5\n(1 variable named "
                         "without its value, to keep the listing within 500 bytes)\n")},
      {150,
       "A=1\nB=\xe2\x80\xa6 (300 bytes, 300 not shown)\nC=3\n(1 variable named without its value "
       "and the last 2 not named, to keep the listing within 150 bytes)\n"},
  };
  for (const Case& c : kCases) {
    const std::string listing =
        ListEnvironment(environ, DefaultPolicy(), {.listing_bytes = c.listing_bytes});
    EXPECT_EQ(listing, c.listing) << c.listing_bytes;
    EXPECT_LE(listing.size(), c.listing_bytes);
  }
}

}  // namespace
}  // namespace qvrpc::testing
