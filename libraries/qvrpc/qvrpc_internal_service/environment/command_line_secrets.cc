/*
 * Finds passwords given as arguments in command-line text and marks their byte ranges in a
 * SecretSpans. CommandScanner splits the value into words, cuts them into commands at separators,
 * and walks each command from left to right, taking up the table rows of a program when it meets
 * its name. Other words are tried against the secret-name rule and then the rows in force; rows
 * that count words run after the walk. Matching is done on a word's unquoted text and hiding on
 * its raw bytes, with WalkWord linking the two.
 */
#include "qvrpc/qvrpc_internal_service/environment/command_line_secrets.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "qvrpc/qvrpc_internal_service/environment/harmless_values.h"

namespace qvrpc {
namespace {

constexpr size_t npos = std::string_view::npos;

// How an option gives its password.
enum class Form {
  kNextWord,       // "-a secret", and "--opt=secret" for a long option
  kGlued,          // "-psecret" only: a bare "-p" prompts, and the next word is no password
  kNextOrGlued,    // either
  kUserPassword,   // "-u user:secret", "-uuser:secret", "--user=user:secret"
  kPassArgument,   // "-passin pass:secret"; "env:", "file:" and "fd:" name where it is
  kNthWord,        // the nth word after the program (or subcommand) that is no option
  kBatchLastWord,  // "htpasswd -b file user secret": with -b, the last word
};

// One row of the table below. `option` is matched against the start of a word, and its length
// matters: a two-character option may have its value glued on, a longer one takes it after '='.
// kNthWord rows leave `option` empty because they count words, while kBatchLastWord reads its
// second character as the flag letter.
struct PasswordOption {
  std::string_view programs;    // names separated by spaces; "*" is every program
  std::string_view subcommand;  // a word that must come first, or empty
  std::string_view option;
  Form form;
  char separator = ':';  // kUserPassword: what ends the user
  int nth = 0;           // kNthWord
};

// Names are split at single spaces, so a literal that goes on in the next line must end in one, or
// two names would join.
constexpr std::string_view kMysqlPrograms =
    "mysql mysqldump mysqladmin mysqlimport mysqlcheck mysqlshow mysqlpump mysqlslap mysqlbinlog "
    "mysqlsh mycli mariadb mariadb-dump mariadb-admin mariadb-import mariadb-check mariadb-show";
// These take `-p` as a password under `login` alone: in `docker run -p 8080:80` it publishes a
// port.
constexpr std::string_view kContainerPrograms =
    "docker podman nerdctl buildah helm oras crane regctl skopeo";
constexpr std::string_view kMongoPrograms =
    "mongosh mongo mongodump mongorestore mongoexport mongoimport mongostat mongotop mongofiles";
constexpr std::string_view kLdapPrograms =
    "ldapsearch ldapadd ldapmodify ldapdelete ldapwhoami ldappasswd ldapcompare ldapmodrdn "
    "ldapexop";
constexpr std::string_view kSambaPrograms = "smbclient rpcclient net smbcacls smbget smbtree";
constexpr std::string_view kSnmpPrograms =
    "snmpwalk snmpget snmpset snmpbulkwalk snmpbulkget snmpgetnext snmptrap snmptable";

// The password options of the common tools. Long options whose names hold a
// secret word ("--password", "--api-key") need no row: every program's are
// found by their names.
constexpr PasswordOption kPasswordOptions[] = {
    {"curl", "", "-u", Form::kUserPassword},
    {"curl", "", "--user", Form::kUserPassword},
    {"curl", "", "-U", Form::kUserPassword},
    {"curl", "", "--proxy-user", Form::kUserPassword},
    {"curl", "", "--oauth2-bearer", Form::kNextWord},
    {"http https", "", "-a", Form::kUserPassword},
    {"http https", "", "--auth", Form::kUserPassword},
    {"etcdctl", "", "--user", Form::kUserPassword},
    {kMysqlPrograms, "", "-p", Form::kGlued},
    {"sshpass", "", "-p", Form::kNextOrGlued},
    {"redis-cli valkey-cli keydb-cli", "", "-a", Form::kNextWord},
    {"*", "", "--requirepass", Form::kNextWord},
    {"*", "", "--masterauth", Form::kNextWord},
    {kContainerPrograms, "login", "-p", Form::kNextWord},
    {"az", "login", "-p", Form::kNextWord},
    {kMongoPrograms, "", "-p", Form::kNextWord},
    {"cqlsh cypher-shell twine psexec rdesktop ncftp useradd usermod", "", "-p", Form::kNextWord},
    {"*", "", "-storepass", Form::kNextWord},
    {"*", "", "-keypass", Form::kNextWord},
    {"*", "", "-srcstorepass", Form::kNextWord},
    {"*", "", "-deststorepass", Form::kNextWord},
    {"*", "", "-srckeypass", Form::kNextWord},
    {"*", "", "-destkeypass", Form::kNextWord},
    {"keytool", "", "-new", Form::kNextWord},
    {"*", "", "-passin", Form::kPassArgument},
    {"*", "", "-passout", Form::kPassArgument},
    {"openssl", "", "-pass", Form::kPassArgument},
    {"openssl", "", "-password", Form::kPassArgument},
    {"openssl", "", "-k", Form::kNextWord},
    {kLdapPrograms, "", "-w", Form::kNextOrGlued},
    {"ldappasswd", "", "-s", Form::kNextWord},
    {"ldappasswd", "", "-a", Form::kNextWord},
    {"sqlcmd bcp osql", "", "-P", Form::kNextOrGlued},
    {"mosquitto_pub mosquitto_sub mosquitto_rr ipmitool", "", "-P", Form::kNextWord},
    {"zip unzip", "", "-P", Form::kNextWord},
    {"7z 7za 7zr rar unrar", "", "-p", Form::kGlued},
    {kSambaPrograms, "", "-U", Form::kUserPassword, '%'},
    {kSambaPrograms, "", "--user", Form::kUserPassword, '%'},
    {"lftp", "", "-u", Form::kUserPassword, ','},
    {"xfreerdp wlfreerdp sdl-freerdp", "", "/p:", Form::kGlued},
    {kSnmpPrograms, "", "-c", Form::kNextWord},
    {kSnmpPrograms, "", "-A", Form::kNextWord},
    {kSnmpPrograms, "", "-X", Form::kNextWord},
    {"ssh-keygen", "", "-N", Form::kNextWord},
    {"ssh-keygen", "", "-P", Form::kNextWord},
    {"nmcli", "", "password", Form::kNextWord},
    {"aws", "configure", "aws_secret_access_key", Form::kNextWord},
    {"aws", "configure", "aws_session_token", Form::kNextWord},
    {"gh", "secret", "-b", Form::kNextWord},
    {"gh", "secret", "--body", Form::kNextWord},
    {"doctl", "", "-t", Form::kNextWord},
    {"vault cargo", "login", "", Form::kNthWord, ':', 1},
    {"rabbitmqctl", "add_user", "", Form::kNthWord, ':', 2},
    {"rabbitmqctl", "change_password", "", Form::kNthWord, ':', 2},
    {"wpa_passphrase", "", "", Form::kNthWord, ':', 2},
    {"htpasswd", "", "-b", Form::kBatchLastWord},
};

// The first or last word of a long option's name that makes it a flag, or
// names where the secret is, rather than taking it: "--no-password",
// "--password-stdin", "--token-file".
constexpr std::string_view kFlagFirstWords[] = {"NO", "ASK", "PROMPT", "WITH", "SKIP", "REQUIRE"};
constexpr std::string_view kFlagLastWords[] = {"STDIN", "FILE",    "FD",     "ENV",     "PROMPT",
                                               "CMD",   "COMMAND", "HELPER", "PROCESS", "PATH"};
// Programs that other programs run ("sshpass -p pw ssh -p 22 host",
// "sudo -u app mysql"): the options after them are theirs.
constexpr std::string_view kOtherPrograms[] = {
    "ssh",     "scp",     "sftp",    "rsync",  "sudo",    "doas", "env",   "exec", "nohup",
    "timeout", "nice",    "sh",      "bash",   "zsh",     "dash", "xargs", "time", "git",
    "psql",    "pg_dump", "kubectl", "python", "python3", "node", "java",
};
// A subcommand comes within this many words of its program ("docker
// --config /etc/docker login").
constexpr size_t kSubcommandReach = 4;
// Wrapped commands run only this deep.
constexpr int kDeepestCommand = 2;

// `text` points into the scanned value or into the deque given to SplitWords, so a Word must not
// outlive either of them.
struct Word {
  size_t begin = 0;  // raw bytes [begin, end)
  size_t end = 0;
  std::string_view text;  // as the program gets it
  bool separator = false;
  bool quoted = false;  // one quoted string, holding a space
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// With parentheses and backquotes here, `$(mysql -ppw)` gives the word `$`, a separator, and then
// a command that starts at `mysql`.
bool IsSeparator(char c) {
  return c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '\n' || c == '\r' ||
         c == '`';
}

// Walks the raw bytes of the word at `begin` as the shell reads them,
// calling `emit(raw_position)` for each character the program gets.
// Returns where the word ends.
template <typename Emit>
size_t WalkWord(std::string_view value, size_t begin, Emit emit) {
  size_t i = begin;
  while (i < value.size() && !IsBlank(value[i]) && !IsSeparator(value[i])) {
    char c = value[i];
    // Single quotes have no escapes: a backslash inside is a character like the others. An
    // unclosed quote runs to the end of the text.
    if (c == '\'') {
      for (++i; i < value.size() && value[i] != '\''; ++i) emit(i);
      if (i < value.size()) ++i;
    } else if (c == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // Within double quotes a backslash is dropped only before one of these four characters;
        // before another it reaches the program and is emitted itself.
        if (value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"\\$`").find(value[i + 1]) != npos) {
          ++i;
        }
        emit(i);
      }
      if (i < value.size()) ++i;
    } else if (c == '\\' && i + 1 < value.size()) {
      emit(i + 1);
      i += 2;
    } else {
      emit(i);
      ++i;
    }
  }
  return i;
}

bool IsPlainCharacter(char c) {
  return !IsBlank(c) && !IsSeparator(c) && c != '\'' && c != '"' && c != '\\';
}

// The words of [begin, end) of `value`. A word without quotes or
// backslashes is its own text; the text of the others is kept in `texts`.
std::vector<Word> SplitWords(std::string_view value, size_t begin, size_t end,
                             std::deque<std::string>& texts) {
  std::vector<Word> words;
  // Cut at `end` but not at `begin`, so positions remain those of the whole value, and an unclosed
  // quote in an inner command cannot carry its word past that command.
  std::string_view part = value.substr(0, end);
  size_t i = begin;
  while (i < end) {
    if (IsBlank(part[i])) {
      ++i;
      continue;
    }
    if (IsSeparator(part[i])) {
      // A run such as `&&` becomes one separator word, which keeps empty commands out of the list.
      if (words.empty() || !words.back().separator) words.push_back({i, i + 1, "", true});
      ++i;
      continue;
    }
    Word word;
    word.begin = i;
    size_t plain = i;
    while (plain < end && IsPlainCharacter(part[plain])) ++plain;
    if (plain == end || IsBlank(part[plain]) || IsSeparator(part[plain])) {
      word.end = plain;
      word.text = part.substr(i, plain - i);
    } else {
      // A deque leaves its elements in place as it grows. In a vector, short strings would move
      // along with their characters, and the `text` views of earlier words would dangle.
      std::string& text = texts.emplace_back();
      word.end = WalkWord(part, i, [&](size_t raw) { text += part[raw]; });
      word.text = text;
      char first = part[i];
      // The length test keeps a lone quote character from counting as both the opening and the
      // closing one; Scan relies on this when it strips a byte from each end.
      word.quoted = (first == '\'' || first == '"') && word.end - word.begin >= 2 &&
                    part[word.end - 1] == first && text.find(' ') != std::string::npos;
    }
    i = word.end;
    words.push_back(word);
  }
  return words;
}

std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == npos ? path : path.substr(slash + 1);
}

// Two spaces in a row would give an empty name. In the table that would make a program of a word
// such as `/etc/`, whose Basename is empty.
std::vector<std::string_view> SplitNames(std::string_view names) {
  std::vector<std::string_view> split;
  for (size_t i = 0; i < names.size();) {
    size_t space = names.find(' ', i);
    if (space == npos) space = names.size();
    split.push_back(names.substr(i, space - i));
    i = space + 1;
  }
  return split;
}

bool IsOneOf(std::string_view name, std::string_view names) {
  std::vector<std::string_view> split = SplitNames(names);
  return std::find(split.begin(), split.end(), name) != split.end();
}

// The table's program names, sorted, made once.
const std::vector<std::string_view>& ProgramNames() {
  // Built on first use and never destroyed, so it stays valid during program exit. The views point
  // into string constants. A program with several rows appears several times, which binary search
  // does not mind.
  static const std::vector<std::string_view>* const names = [] {
    auto* all = new std::vector<std::string_view>;
    for (const PasswordOption& row : kPasswordOptions) {
      if (row.programs == "*") continue;
      for (std::string_view name : SplitNames(row.programs)) all->push_back(name);
    }
    std::sort(all->begin(), all->end());
    return all;
  }();
  return *names;
}

bool IsProgram(std::string_view name) {
  const std::vector<std::string_view>& names = ProgramNames();
  return std::binary_search(names.begin(), names.end(), name);
}

// A lone `-`, the usual sign for standard input, counts as a plain word.
bool IsOption(const Word& word) { return word.text.size() > 1 && word.text[0] == '-'; }

template <typename Range>
bool Contains(const Range& range, std::string_view item) {
  return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

// Holds references to the caller's marks and spans and a view of the value, so it lives for one
// call only.
class CommandScanner {
 public:
  CommandScanner(std::string_view value, const SecretMarks& marks, SecretSpans& spans)
      : value_(value), marks_(marks), spans_(spans) {}

  // Scans [begin, end) as commands, then opens its quoted words, as in `sh -c "mysql -ppw"`.
  // Offsets are those of the whole value at either depth, so spans need no shifting.
  void Scan(size_t begin, size_t end, int depth) {
    std::deque<std::string> texts;
    std::vector<Word> words = SplitWords(value_, begin, end, texts);
    size_t command = 0;
    // Runs one past the last word so that the end closes the last command as a separator would: `a
    // ; b` gives the commands [0, 1) and [2, 3).
    for (size_t i = 0; i <= words.size(); ++i) {
      if (i < words.size() && !words[i].separator) continue;
      ScanCommand(words, command, i);
      command = i + 1;
    }
    // With a limit of 2, depths 0 and 1 are scanned, and a quoted word found at depth 1 is not
    // opened. This bounds the recursion.
    if (depth + 1 >= kDeepestCommand) return;
    for (const Word& word : words) {
      if (word.quoted) Scan(word.begin + 1, word.end - 1, depth + 1);
    }
  }

 private:
  // Hides the characters of `word` from the `from`th on.
  void HideFrom(const Word& word, size_t from) {
    // `from` counts characters as the program gets them, while spans need raw positions, so the
    // word is walked again. For `-p"a b"` and `from` 2, the first two characters are skipped and
    // `a b` is hidden between its quotes.
    size_t n = 0;
    size_t first = npos;
    size_t last = npos;
    WalkWord(value_, word.begin, [&](size_t raw) {
      if (n++ >= from) {
        if (first == npos) first = raw;
        last = raw;
      }
    });
    if (first == npos) {
      // An empty password: the marker still stands for it.
      size_t at = word.end > word.begin + 1 ? word.end - 1 : word.end;
      spans_.Hide(at, at);
      return;
    }
    spans_.Hide(first, last + 1);
  }

  // Cuts at the first separator, so `alice:a:b` hides `a:b`. Without a separator there is only a
  // user, and nothing is hidden. With `-ualice:pw`, `from` is 2, the colon is at 7 and hiding
  // starts at 8.
  void HideUserPassword(const Word& word, size_t from, char separator) {
    size_t cut = word.text.find(separator, from);
    if (cut != npos) HideFrom(word, cut + 1);
  }

  void ScanCommand(const std::vector<Word>& words, size_t begin, size_t end) {
    std::vector<const PasswordOption*> rows;
    for (const PasswordOption& row : kPasswordOptions) {
      if (row.programs == "*") rows.push_back(&row);
    }
    // The "*" rows stay at the front for the whole command; shrinking the list to this size drops
    // only the rows of the program before.
    const size_t every_program = rows.size();
    size_t program_at = npos;
    for (size_t i = begin; i < end; ++i) {
      std::string_view name = Basename(words[i].text);
      if (!IsOption(words[i]) && IsProgram(name)) {
        program_at = i;
        // A later program replaces an earlier one. In `sshpass -p pw mysql -ppw2`, `-p` takes the
        // next word until `mysql` is met, and from there only a glued value.
        rows.resize(every_program);
        for (const PasswordOption& row : kPasswordOptions) {
          if (row.programs != "*" && IsOneOf(name, row.programs)) rows.push_back(&row);
        }
        continue;
      }
      // In `sshpass -p pw ssh -p 22 host` this ends the sshpass rows at `ssh`, so the port 22
      // stays visible. The "*" rows and the name rule still hold.
      if (program_at != npos && !IsOption(words[i]) && Contains(kOtherPrograms, name)) {
        program_at = npos;
        rows.resize(every_program);
        continue;
      }
      // Null at the end of the command, so an option before a separator, as in `mysql --password;
      // ls`, does not take a word of the next command.
      const Word* next = i + 1 < end ? &words[i + 1] : nullptr;
      ScanNamedOption(words[i], next, i + 2 < end ? &words[i + 2] : nullptr);
      for (const PasswordOption* row : rows) {
        // The subcommand must stand before this word and within reach of the program. In `docker
        // --config /etc/docker login -p pw`, `-p` is word 4 and words 1 to 3 are searched, which
        // finds `login`.
        if (!row->subcommand.empty() &&
            (program_at == npos ||
             !HasWord(words, program_at + 1, std::min(i, program_at + 1 + kSubcommandReach),
                      row->subcommand))) {
          continue;
        }
        ScanOption(*row, words[i], next);
      }
    }
    if (program_at == npos) return;
    // These forms depend on the count of plain words or on the last one, so they need the whole
    // command. They apply to the last program met.
    for (size_t r = every_program; r < rows.size(); ++r) {
      if (rows[r]->form == Form::kNthWord) ScanNthWord(*rows[r], words, program_at + 1, end);
      if (rows[r]->form == Form::kBatchLastWord) ScanBatch(*rows[r], words, program_at + 1, end);
    }
  }

  static bool HasWord(const std::vector<Word>& words, size_t begin, size_t end,
                      std::string_view text) {
    for (size_t i = begin; i < end; ++i) {
      if (words[i].text == text) return true;
    }
    return false;
  }

  // Applies one row to one word. The match is by prefix, so each form must check what follows the
  // option: `--user-agent` starts with `--user`, but is neither exact nor followed by '=', and
  // hides nothing.
  void ScanOption(const PasswordOption& row, const Word& word, const Word* next) {
    std::string_view text = word.text;
    if (row.option.empty() || !text.starts_with(row.option)) return;
    bool exact = text.size() == row.option.size();
    bool long_option = row.option.size() > 2;
    bool with_equals = long_option && !exact && text[row.option.size()] == '=';
    bool glued = !exact && !long_option;
    switch (row.form) {
      case Form::kNextWord:
        if (exact && next) HideFrom(*next, 0);
        if (with_equals) HideFrom(word, row.option.size() + 1);
        return;
      case Form::kGlued:
        // A bare option is left alone because the program will prompt. `/p:` has three characters
        // and so counts as long; its colon is what lets `/p:secret` be hidden from character 3.
        if (!exact && (glued || row.option.ends_with(':'))) HideFrom(word, row.option.size());
        return;
      case Form::kNextOrGlued:
        if (exact && next) HideFrom(*next, 0);
        if (glued) HideFrom(word, row.option.size());
        return;
      case Form::kUserPassword:
        if (exact && next) HideUserPassword(*next, 0, row.separator);
        if (with_equals) HideUserPassword(word, row.option.size() + 1, row.separator);
        if (glued) HideUserPassword(word, row.option.size(), row.separator);
        return;
      case Form::kPassArgument:
        // Skips the five characters of `pass:`, leaving the prefix readable. Other sources, such
        // as `env:NAME`, stay whole.
        if (exact && next && next->text.starts_with("pass:")) HideFrom(*next, 5);
        return;
      case Form::kNthWord:
      case Form::kBatchLastWord:
        return;
    }
  }

  // "--password pw", "--api-key=k": any program's option whose name is secret.
  void ScanNamedOption(const Word& word, const Word* next, const Word* after_next) {
    std::string_view text = word.text;
    if (text.size() < 3 || text[0] != '-') return;
    size_t dashes = text.starts_with("--") ? 2 : 1;
    size_t equals = text.find('=');
    // The characters before `dashes` are all '-', so `equals` cannot be smaller and the length
    // cannot wrap. For `--api-key=k`, `equals` is 9 and the name is the 7 characters `api-key`.
    std::string_view name = text.substr(dashes, equals == npos ? npos : equals - dashes);
    if (name.size() < 3 || !absl::ascii_isalpha(name[0])) return;
    std::vector<std::string> name_words = NameWords(name);
    if (name_words.empty() || Contains(kFlagFirstWords, name_words.front()) ||
        Contains(kFlagLastWords, name_words.back())) {
      return;
    }
    NameJudgement judgement = JudgeName(name, NameUse::kField, marks_);
    if (!judgement.secret) return;
    if (equals != npos) {
      if (!IsHarmless(text.substr(equals + 1), judgement)) HideFrom(word, equals + 1);
      return;
    }
    // A following word that starts with '-' is read as the next option, as in `--password
    // --verbose`; a value with a leading '-' is taken only after '='.
    if (next == nullptr || next->separator || IsOption(*next)) return;
    // "--secret dbPassword S3cr3t": the option marks a key and its value
    // secret, and the key is a name.
    if (name_words.size() == 1 && name_words[0] == "SECRET" && after_next != nullptr &&
        !after_next->separator && !IsOption(*after_next) &&
        JudgeName(next->text, NameUse::kField, marks_).secret &&
        std::all_of(next->text.begin(), next->text.end(), [](char c) {
          return absl::ascii_isalnum(c) || c == '_' || c == '.' || c == '-';
        })) {
      HideFrom(*after_next, 0);
      return;
    }
    if (!IsHarmless(next->text, judgement)) HideFrom(*next, 0);
  }

  // A setting, or under a name that is not a password's, a plain word
  // ("--key-bindings emacs").
  static bool IsHarmless(std::string_view text, const NameJudgement& judgement) {
    // Not harmless, so that the place of an empty value, as in `--password ""`, is still marked.
    if (text.empty()) return false;
    if (IsHarmlessUnder(judgement, text)) return true;
    // Passwords can be plain words too, so this exception is closed to names judged as passwords.
    // For the rest, more than 16 characters or a single digit or capital ends it.
    return !judgement.password && text.size() <= 16 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return absl::ascii_islower(c) || c == '-'; });
  }

  // Counts plain words after the program, or after its subcommand if the row names one. In
  // `rabbitmqctl add_user bob pw` counting starts after `add_user`: `bob` is 1, `pw` is 2 and is
  // hidden. If the subcommand is not within reach, nothing is.
  void ScanNthWord(const PasswordOption& row, const std::vector<Word>& words, size_t begin,
                   size_t end) {
    size_t i = begin;
    if (!row.subcommand.empty()) {
      size_t reach = std::min(end, i + kSubcommandReach);
      while (i < reach && words[i].text != row.subcommand) ++i;
      if (i == reach) return;
      ++i;
    }
    int n = 0;
    for (; i < end; ++i) {
      if (IsOption(words[i])) continue;
      if (++n == row.nth) {
        // A `name=value` word in this place is left visible and ends the search, so no later word
        // is hidden instead.
        if (words[i].text.find('=') == npos) HideFrom(words[i], 0);
        return;
      }
    }
  }

  void ScanBatch(const PasswordOption& row, const std::vector<Word>& words, size_t begin,
                 size_t end) {
    bool batch = false;
    size_t last = npos;
    int plain = 0;
    for (size_t i = begin; i < end; ++i) {
      std::string_view text = words[i].text;
      if (IsOption(words[i])) {
        // Short flags can be joined, so the letter is looked for anywhere in a single-dash word:
        // `-nb` counts as batch. Long options are left out because their names may hold the letter
        // by chance.
        batch |= !text.starts_with("--") && text.find(row.option[1]) != npos;
      } else {
        last = i;
        ++plain;
      }
    }
    // Without the batch flag the password is prompted for, and the last word is a user. Two plain
    // words are the least that can hold one: `htpasswd -nb user pw` has just those, and `pw` is
    // hidden.
    if (batch && plain >= 2) HideFrom(words[last], 0);
  }

  std::string_view value_;
  const SecretMarks& marks_;
  SecretSpans& spans_;
};

}  // namespace

void FindCommandLineSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans) {
  // A single word cannot hold a program and its option, so a value without blanks is passed over,
  // even one like `--password=x`.
  if (value.find_first_of(" \t") == npos) return;
  CommandScanner(value, marks, spans).Scan(0, value.size(), 0);
}

}  // namespace qvrpc
