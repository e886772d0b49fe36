// What the environment listing shows of one variable: name and value in, line out.

#include "qvrpc/qvrpc_internal_service/environment/secret_redaction.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The policy a host gets when it changes nothing.
RedactionPolicy DefaultPolicy() {
  DiagnosticsServiceOptions defaults;
  return {.marker = defaults.redaction_marker, .secret_name_marks = defaults.secret_name_marks};
}

struct TableCase {
  int line_number = 0;
  std::string kind;  // "secret" or "harmless"
  std::string variable_class;
  std::string name;
  std::string value;
  std::string line;
};

// "\n", "\r", "\t", "\\" and "\xNN" in a value line stand for their bytes.
bool Unescape(const std::string& text, std::string& bytes) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case '\\':
        bytes += '\\';
        break;
      case 'x':
        if (i + 2 >= text.size()) return false;
        bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Reads the table (format in its header); a malformed line fails the test.
std::vector<TableCase> ReadTable(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << "cannot read " << path;
  std::vector<TableCase> cases;
  std::string variable_class;
  std::string text;
  for (int number = 1; std::getline(file, text); ++number) {
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[' && text.back() == ']') {
      variable_class = text.substr(1, text.size() - 2);
    } else if (text.starts_with("secret ") || text.starts_with("harmless ")) {
      size_t space = text.find(' ');
      cases.push_back(
          {.line_number = number, .kind = text.substr(0, space), .variable_class = variable_class});
      EXPECT_TRUE(Unescape(text.substr(space + 1), cases.back().name))
          << path << ":" << number << ": bad escape";
    } else if (text.starts_with("  = ") && !cases.empty()) {
      EXPECT_TRUE(Unescape(text.substr(4), cases.back().value))
          << path << ":" << number << ": bad escape";
    } else if (text.starts_with("  > ") && !cases.empty()) {
      cases.back().line = text.substr(4);
    } else {
      ADD_FAILURE() << path << ":" << number << ": cannot read \"" << text << "\"";
    }
  }
  return cases;
}

TEST(SecretRedactionTest, EveryCaseOfTheTableShowsItsLine) {
  const std::vector<TableCase> cases = ReadTable(QVRPC_ENVIRONMENT_CASES);
  const RedactionPolicy policy = DefaultPolicy();
  std::map<std::string, std::map<std::string, int>> kinds_per_class;
  int secrets = 0;
  for (const TableCase& c : cases) {
    std::string where = std::string(QVRPC_ENVIRONMENT_CASES) + ":" + std::to_string(c.line_number) +
                        " [" + c.variable_class + "] " + c.name;
    std::string shown_whole = EscapedText(c.name) + "=" + EscapedText(c.value);
    // The table's own consistency: a secret's line hides something, a
    // harmless variable's line is the variable.
    if (c.kind == "secret") {
      EXPECT_THAT(c.line, HasSubstr(policy.marker)) << where;
      ++secrets;
    } else {
      EXPECT_EQ(c.line, shown_whole) << where;
    }
    EXPECT_EQ(RedactedLine(c.name, c.value, policy), c.line) << where;
    ++kinds_per_class[c.variable_class][c.kind];
  }
  int harmless = static_cast<int>(cases.size()) - secrets;
  EXPECT_GE(cases.size(), 150u);
  EXPECT_LE(std::abs(secrets - harmless), static_cast<int>(cases.size()) / 10)
      << secrets << " secrets, " << harmless << " harmless";
  for (const auto& [variable_class, kinds] : kinds_per_class) {
    EXPECT_GT(kinds.count("secret"), 0u) << "no secret in [" << variable_class << "]";
    EXPECT_GT(kinds.count("harmless"), 0u) << "no look-alike in [" << variable_class << "]";
  }
}

TEST(SecretRedactionTest, EveryLineIsOnePrintableLineJudgedOnTheRawValue) {
  struct Case {
    std::string name;
    std::string value;
    std::string line;
  };
  const Case kCases[] = {
      // A value cannot end its line and forge another; the forged secret is
      // still hidden, since it was judged before escaping.
      {"BUILD_NOTE", "ok\nADMIN_PASSWORD=forged", "BUILD_NOTE=ok\\nADMIN_PASSWORD=<redacted>"},
      {"PROGRESS", "50%\r100%", "PROGRESS=50%\\r100%"},
      {"COLUMNS_HINT", "a\tb", "COLUMNS_HINT=a\\tb"},
      // No terminal control reaches the reader: ESC, BEL, DEL, C1 controls.
      {"TITLE", "\x1b]0;pwned\x07", "TITLE=\\x1B]0;pwned\\x07"},
      {"RUBOUT", "x\x7f", "RUBOUT=x\\x7F"},
      {"NEXT_LINE",
       "a\xc2\x85"
       "b\xc2\x9b",
       "NEXT_LINE=a\\xC2\\x85b\\xC2\\x9B"},
      {"COLOURED", "\x1b[1mlabel:\x1b[0m Bearer 8f2Kq0vZ3xLm\x07",
       "COLOURED=\\x1B[1mlabel:\\x1B[0m Bearer <redacted>\\x07"},
      // "\xNN" always stands for one byte: a backslash is written twice.
      {"WINDOWS_PATH", "C:\\xE9t\xc3\xa9", "WINDOWS_PATH=C:\\\\xE9t\xc3\xa9"},
      {"LEGACY_TEXT", "caf\xe9", "LEGACY_TEXT=caf\\xE9"},
      // Names are escaped the same way, and judged before.
      {"FORGED\nADMIN_TOKEN", "x", "FORGED\\nADMIN_TOKEN=<redacted>"},
      {"N\xe4ME", "v", "N\\xE4ME=v"},
      {"", "nameless", "=nameless"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactedLine(c.name, c.value, DefaultPolicy()), c.line)
        << ::testing::PrintToString(c.name) << "=" << ::testing::PrintToString(c.value);
  }
}

TEST(SecretRedactionTest, TheHostsPolicyDecidesWhatElseIsHidden) {
  struct Case {
    RedactionPolicy policy;
    std::string name;
    std::string value;
    std::string line;
  };
  auto patterns = [](std::vector<std::string> patterns) {
    absl::StatusOr<ValuePatterns> compiled = ValuePatterns::Compile(patterns);
    EXPECT_TRUE(compiled.ok()) << compiled.status();
    return compiled.value_or(ValuePatterns());
  };
  const Case kCases[] = {
      // Marks are extra words or word sequences, in order, in any case.
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}},
       "BANK_ACCOUNT_NUMBER",
       "1",
       "BANK_ACCOUNT_NUMBER=<redacted>"},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}},
       "payoutAccountNumber",
       "1",
       "payoutAccountNumber=<redacted>"},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}}, "NUMBER_ACCOUNT", "1", "NUMBER_ACCOUNT=1"},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}},
       "ACCOUNT_NUMBER_LENGTH",
       "1",
       "ACCOUNT_NUMBER_LENGTH=1"},
      {{.secret_name_marks = {"iban"}}, "PAYOUT_IBAN", "DE89", "PAYOUT_IBAN=<redacted>"},
      {{.secret_name_marks = {"iban"}},
       "TRANSFER",
       "iban=DE89;bic=X",
       "TRANSFER=iban=<redacted>;bic=X"},
      {{.secret_name_marks = {""}}, "HOME", "/root", "HOME=/root"},
      {{.secret_name_marks = {"AUTH"}}, "SSH_AUTH_SOCK", "/s", "SSH_AUTH_SOCK=/s"},
      {{.secret_name_marks = {"SOCK"}}, "SSH_AUTH_SOCK", "/s", "SSH_AUTH_SOCK=<redacted>"},
      // Names the host lists are shown or hidden whatever they hold; hidden wins.
      {{.names_shown = {"ORDERS_DB"}},
       "ORDERS_DB",
       "postgres://a:pw@db",
       "ORDERS_DB=postgres://a:pw@db"},
      {{.names_shown = {"ORDERS_DB"}},
       "orders_db",
       "postgres://a:pw@db",
       "orders_db=postgres://a:<redacted>@db"},
      {{.names_shown = {"API_TOKEN"}}, "API_TOKEN", "t", "API_TOKEN=t"},
      {{.names_hidden = {"HOME"}}, "HOME", "/root", "HOME=<redacted>"},
      {{.names_hidden = {"HOME"}}, "HOMEDIR", "/root", "HOMEDIR=/root"},
      {{.names_hidden = {"HOME"}, .names_shown = {"HOME"}}, "HOME", "/root", "HOME=<redacted>"},
      // Names only: every value hidden, empty ones too, but those listed as shown.
      {{.hide_every_value = true}, "HOME", "/root", "HOME=<redacted>"},
      {{.hide_every_value = true}, "EMPTY", "", "EMPTY=<redacted>"},
      {{.names_shown = {"HOME"}, .hide_every_value = true}, "HOME", "/root", "HOME=/root"},
      // The marker is the host's, says nothing about what it hides, and is escaped.
      {{.marker = "***"}, "PASSWORD", "longer than the marker", "PASSWORD=***"},
      {{.marker = "***"}, "DB", "postgres://a:pw@db", "DB=postgres://a:***@db"},
      {{.marker = "[\nhidden]"}, "PASSWORD", "p", "PASSWORD=[\\nhidden]"},
      // The host's value patterns: each match, or its first group.
      {{.value_patterns = patterns({"acct-[0-9]{8}"})},
       "LEDGER",
       "from acct-12345678 to acct-87654321",
       "LEDGER=from <redacted> to <redacted>"},
      {{.value_patterns = patterns({"pin=([0-9]+)"})},
       "KIOSK",
       "pin=4471;door=2",
       "KIOSK=pin=<redacted>;door=2"},
      {{.value_patterns = patterns({"(?i)internal-[a-z]+"})},
       "NOTE",
       "see INTERNAL-ops",
       "NOTE=see <redacted>"},
      {{.value_patterns = patterns({"x*"})},
       "EMPTY_MATCHES",
       "ab",
       "EMPTY_MATCHES=<redacted>a<redacted>b<redacted>"},
      {{.value_patterns = patterns({"acct-[0-9]{8}"})}, "PLAIN", "acct-1234", "PLAIN=acct-1234"},
      // The host's patterns hide what they match inside public material too.
      {{.value_patterns = patterns({"A035C8C1"})},
       "RELEASE_FPR",
       "A035C8C19219BA821ECEA86B64E628F8D684696D",
       "RELEASE_FPR=<redacted>9219BA821ECEA86B64E628F8D684696D"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactedLine(c.name, c.value, c.policy), c.line) << c.name << "=" << c.value;
  }
}

TEST(SecretRedactionTest, AHostPatternThatDoesNotCompileIsAnError) {
  absl::StatusOr<ValuePatterns> patterns = ValuePatterns::Compile({"ok-[0-9]+", "broken(["});
  ASSERT_FALSE(patterns.ok());
  EXPECT_EQ(patterns.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(patterns.status().message()),
              HasSubstr("secret_value_patterns[1] \"broken([\""));
}

// Values of 128 KiB in every shape the scanners read, and shapes built to
// make a careless scanner rescan: each is listed, and shows no secret.
TEST(SecretRedactionTest, LargeValuesOfEveryShapeAreListed) {
  constexpr size_t kSize = 128 << 10;
  auto repeated = [&](const std::string& piece) {
    std::string value;
    while (value.size() < kSize) value += piece;
    return value;
  };
  struct Case {
    std::string what;
    std::string value;
    std::string secret;  // must not appear in the line
  };
  const Case kCases[] = {
      {"URL list", repeated("https://u:Hx7pw@h.example/p?token=Tk9q&x=1,"), "Hx7pw"},
      {"key/value", repeated("host=db password=Pq8zw "), "Pq8zw"},
      {"JSON", absl::StrCat("[", repeated("{\"secret\":\"Js9kq\",\"n\":1},"), "]"), "Js9kq"},
      {"dotenv", repeated("A=1\nAPI_KEY=Dv4ll\n"), "Dv4ll"},
      {"headers", repeated("Authorization: Bearer Hd8Kq2mZ9x\r\n"), "Hd8Kq2mZ9x"},
      {"netrc", repeated("machine m login l password Nr5ty\n"), "Nr5ty"},
      {"random tokens", repeated("aC6kN0qUE057A1ePKeesJ5bktoRcCEfW "), "aC6kN0qUE057A1ePKees"},
      {"one random token", absl::StrCat(std::string(kSize / 2, 'a'), repeated("Z9")), ""},
      {"token prefixes", repeated("ghp_"), ""},
      {"at signs", absl::StrCat("u:", repeated("@")), ""},
      {"colons and at signs", repeated(":@"), ""},
      {"open braces", repeated("k={"), ""},
      {"open quotes", repeated("k=\""), ""},
      {"open brackets", repeated("\"k\":["), ""},
      {"JWT starts", repeated("eyJ."), ""},
      {"PEM starts", repeated("-----BEGIN "), ""},
      {"hash starts", repeated("$6$"), ""},
      {"base64 of text", repeated("c2VjcmV0PUJhSzY0S2V5 "), "c2VjcmV0PUJhSzY0S2V5"},
      {"separators", repeated(";&, "), ""},
      {"command lines", repeated("sshpass -p Cl9pw ssh -p 22 h; curl -u a:Cu9pw x | "), "Cl9pw"},
      {"quoted command lines", repeated("bash -c 'mysql -pQm9pw -e \"x\"' "), "Qm9pw"},
      {"unclosed quotes", repeated("-p '"), ""},
      {"XML", repeated("<db><password>Xm9pw</password></db>"), "Xm9pw"},
      {"open tags", repeated("<password a=\""), ""},
      {".pgpass lines", repeated("db:5432:app:app:Pg9pw\n"), "Pg9pw"},
      {"crypt lines", repeated("u:abJnggxhB/yWI\n"), "abJnggxhB/yWI"},
      {"recovery codes", repeated("7fe0f-dab36 "), "dab36"},
      {"dashes", repeated("---BEGIN X"), ""},
      {"public keys",
       repeated(
           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAmMLg2+dhcJ50JkWxyq+ZmVfwvOD6diEYCilzPL9/zZ "),
       ""},
  };
  for (const Case& c : kCases) {
    std::string line = RedactedLine("LARGE", c.value, DefaultPolicy());
    EXPECT_TRUE(line.starts_with("LARGE=")) << c.what;
    if (!c.secret.empty()) {
      EXPECT_THAT(line, Not(HasSubstr(c.secret))) << c.what;
    }
  }
}

}  // namespace
}  // namespace qvrpc::testing
