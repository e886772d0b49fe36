// What the environment listing shows of one variable: name and value in, line out.

#include "qvrpc/qvrpc_internal_service/secret_redaction.h"

#include <string>

#include "gtest/gtest.h"
#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

namespace qvrpc::testing {
namespace {

struct Case {
  std::string name;
  std::string value;
  std::string line;
};

// The policy a host gets when it changes nothing.
RedactionPolicy DefaultPolicy() {
  DiagnosticsServiceOptions defaults;
  return {.marker = defaults.redaction_marker, .secret_name_marks = defaults.secret_name_marks};
}

TEST(SecretRedactionTest, EachRuleHidesItsSecretsAndShowsTheRest) {
  const Case kCases[] = {
      // A listing as a host started with a realistic environment showed it.
      {"DATABASE_URL", "postgres://app:hunter2@db:5432/app",
       "DATABASE_URL=postgres://app:<redacted>@db:5432/app"},
      {"REDIS_URL", "redis://:s3cr3tpw@cache:6379/0", "REDIS_URL=redis://:<redacted>@cache:6379/0"},
      {"HTTP_PROXY", "http://u:proxypw@proxy:3128", "HTTP_PROXY=http://u:<redacted>@proxy:3128"},
      {"ENCRYPTION_KEY", "ek", "ENCRYPTION_KEY=<redacted>"},
      {"SIGNING_KEY", "sk", "SIGNING_KEY=<redacted>"},
      {"MYSQL_PWD", "pw2", "MYSQL_PWD=<redacted>"},
      {"PASSPHRASE", "pp", "PASSPHRASE=<redacted>"},
      {"JWT", "eyJhbGciOi.x.y", "JWT=<redacted>"},
      {"SESSION_COOKIE", "c1", "SESSION_COOKIE=<redacted>"},
      {"STRIPE_APIKEY", "sk_live_1", "STRIPE_APIKEY=<redacted>"},
      {"SSH_AUTH_SOCK", "/tmp/ssh-XYZ/agent.77", "SSH_AUTH_SOCK=/tmp/ssh-XYZ/agent.77"},

      // Secret words among the name's words.
      {"PASSWORD", "p", "PASSWORD=<redacted>"},
      {"DB_PASSWD", "p", "DB_PASSWD=<redacted>"},
      {"SMTP_PASS", "p", "SMTP_PASS=<redacted>"},
      {"APP_SECRET", "s", "APP_SECRET=<redacted>"},
      {"GITHUB_TOKEN", "t", "GITHUB_TOKEN=<redacted>"},
      {"AWS_ACCESSKEY", "a", "AWS_ACCESSKEY=<redacted>"},
      {"AWS_SECRETKEY", "s", "AWS_SECRETKEY=<redacted>"},
      {"TLS_PRIVATEKEY", "k", "TLS_PRIVATEKEY=<redacted>"},
      {"PRIVATE_NOTES", "n", "PRIVATE_NOTES=<redacted>"},
      {"GOOGLE_CREDENTIALS", "c", "GOOGLE_CREDENTIALS=<redacted>"},
      {"DB_CREDENTIAL", "c", "DB_CREDENTIAL=<redacted>"},
      {"PASSWORD_SALT", "s", "PASSWORD_SALT=<redacted>"},
      {"WEBHOOK_SIGNATURE", "s", "WEBHOOK_SIGNATURE=<redacted>"},
      {"SENTRY_DSN", "https://k@o1.ingest.example/1", "SENTRY_DSN=<redacted>"},
      {"AUTH", "a", "AUTH=<redacted>"},
      {"HTTP_AUTHORIZATION", "Basic dTpw", "HTTP_AUTHORIZATION=<redacted>"},
      {"PROXY_AUTH_HEADER", "Bearer xyz", "PROXY_AUTH_HEADER=<redacted>"},
      {"AUTH_TOKEN_FILE", "t", "AUTH_TOKEN_FILE=<redacted>"},
      {"DB_PWD", "p", "DB_PWD=<redacted>"},
      {"API_KEYS", "k1,k2", "API_KEYS=<redacted>"},
      // Any case, and words split at '-', '.' and case changes.
      {"dbPassword", "p", "dbPassword=<redacted>"},
      {"DBPassword", "p", "DBPassword=<redacted>"},
      {"apiKey", "k", "apiKey=<redacted>"},
      {"x-api-key", "k", "x-api-key=<redacted>"},
      {"app.secret", "s", "app.secret=<redacted>"},
      {"qv_test_api_key", "k", "qv_test_api_key=<redacted>"},
      // A secret's empty value is hidden too.
      {"PASSWORD", "", "PASSWORD=<redacted>"},

      // Words, not substrings; paths, sockets and directories stay readable.
      {"KEYBOARD_LAYOUT", "us", "KEYBOARD_LAYOUT=us"},
      {"MONKEY_COUNT", "3", "MONKEY_COUNT=3"},
      {"PASSENGER_MODE", "on", "PASSENGER_MODE=on"},
      {"TOKENIZER_THREADS", "4", "TOKENIZER_THREADS=4"},
      {"GIT_AUTHOR_NAME", "Ann", "GIT_AUTHOR_NAME=Ann"},
      {"XAUTHORITY", "/run/user/0/Xauthority", "XAUTHORITY=/run/user/0/Xauthority"},
      {"KRB5_AUTH_FILE", "/etc/krb5.auth", "KRB5_AUTH_FILE=/etc/krb5.auth"},
      {"PWD", "/srv/app", "PWD=/srv/app"},
      {"OLDPWD", "/srv", "OLDPWD=/srv"},
      {"Database_Url", "postgres://db/app", "Database_Url=postgres://db/app"},
      {"EMPTY", "", "EMPTY="},
      {"GREETING", "a=b", "GREETING=a=b"},
      {"LS_COLORS", "rs=0:di=01;34:ln=01;36", "LS_COLORS=rs=0:di=01;34:ln=01;36"},

      // URL passwords, whatever the name: the rest stays readable.
      {"Database_Url", "postgres://app:hunter2@db/app",
       "Database_Url=postgres://app:<redacted>@db/app"},
      {"DB", "postgres://app:p%40ss%3Aw0rd@db/app", "DB=postgres://app:<redacted>@db/app"},
      {"DB", "postgres://app:p@ss@db/app", "DB=postgres://app:<redacted>@db/app"},
      {"DB", "jdbc:postgresql://app:pw@db/app?ssl=true",
       "DB=jdbc:postgresql://app:<redacted>@db/app?ssl=true"},
      {"MIRRORS", "http://a:pw1@h1,http://h2,http://b:pw2@h3/x",
       "MIRRORS=http://a:<redacted>@h1,http://h2,http://b:<redacted>@h3/x"},
      {"DB", "postgres://app:@db/app", "DB=postgres://app:<redacted>@db/app"},
      {"HOMEPAGE", "https://example.com/x", "HOMEPAGE=https://example.com/x"},
      {"MIRROR", "https://anon@example.com:8443/x", "MIRROR=https://anon@example.com:8443/x"},
      {"PAGE", "https://example.com/@team:x", "PAGE=https://example.com/@team:x"},

      // Secret fields of "key=value;" connection strings.
      {"SQLSERVER", "Server=db;Database=app;User Id=sa;Password=hunter2;",
       "SQLSERVER=Server=db;Database=app;User Id=sa;Password=<redacted>;"},
      {"MYSQL", "Server=db;Uid=app;Pwd=pw3", "MYSQL=Server=db;Uid=app;Pwd=<redacted>"},
      {"STORAGE",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=ab+/c==;EndpointSuffix=core.x",
       "STORAGE=DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=<redacted>;"
       "EndpointSuffix=core.x"},
      {"JAVA_OPTS", "-Dstore.password=changeit", "JAVA_OPTS=-Dstore.password=<redacted>"},
      {"SQLSERVER", "Server=db;Database=app", "SQLSERVER=Server=db;Database=app"},

      // Private keys, JSON Web Tokens and API tokens are hidden whole.
      {"TLS", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----",
       "TLS=<redacted>"},
      {"SSH", "-----BEGIN OPENSSH PRIVATE KEY-----\\nb3Bl\\n-----END OPENSSH PRIVATE KEY-----",
       "SSH=<redacted>"},
      {"TLS", "x -----BEGIN PRIVATE KEY----- y", "TLS=<redacted>"},
      {"CA", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "CA=-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"ID", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "ID=<redacted>"},
      {"HEADER", "Bearer eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "HEADER=<redacted>"},
      {"NOTE", "eyJust.kidding", "NOTE=eyJust.kidding"},
      {"NOTE", "keyJa.b.c", "NOTE=keyJa.b.c"},
      {"A", "ghp_abc", "A=<redacted>"},
      {"A", "github_pat_11AB", "A=<redacted>"},
      {"A", "glpat-abc", "A=<redacted>"},
      {"A", "xoxb-1-2", "A=<redacted>"},
      {"A", "xoxp-1-2", "A=<redacted>"},
      {"A", "sk_live_abc", "A=<redacted>"},
      {"A", "sk_test_abc", "A=<redacted>"},
      {"A", "see ghp_abc", "A=see ghp_abc"},
      {"A", "sk_other", "A=sk_other"},
  };
  RedactionPolicy policy = DefaultPolicy();
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactedLine(c.name, c.value, policy), c.line) << c.name << "=" << c.value;
  }
}

TEST(SecretRedactionTest, TheHostsPolicyDecidesWhatElseIsHidden) {
  struct PolicyCase {
    RedactionPolicy policy;
    Case variable;
  };
  const PolicyCase kCases[] = {
      // Marks are extra words or word sequences, in order, in any case.
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}},
       {"BANK_ACCOUNT_NUMBER", "1", "BANK_ACCOUNT_NUMBER=<redacted>"}},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}},
       {"accountNumber", "1", "accountNumber=<redacted>"}},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}}, {"NUMBER_ACCOUNT", "1", "NUMBER_ACCOUNT=1"}},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}}, {"ACCOUNT_NUMBERS", "1", "ACCOUNT_NUMBERS=1"}},
      {{.secret_name_marks = {"iban"}}, {"PAYOUT_IBAN", "DE1", "PAYOUT_IBAN=<redacted>"}},
      {{.secret_name_marks = {""}}, {"HOME", "/root", "HOME=/root"}},
      {{.secret_name_marks = {"AUTH"}}, {"SSH_AUTH_SOCK", "/s", "SSH_AUTH_SOCK=/s"}},
      {{.secret_name_marks = {"SOCK"}}, {"SSH_AUTH_SOCK", "/s", "SSH_AUTH_SOCK=<redacted>"}},
      {{.secret_name_marks = {"ACCOUNT_NUMBER"}},
       {"BANK", "Account Number=7;Bank=x", "BANK=Account Number=<redacted>;Bank=x"}},
      // Names the host lists are shown or hidden whatever they hold; hidden wins.
      {{.names_shown = {"DATABASE_URL"}},
       {"DATABASE_URL", "postgres://a:pw@db", "DATABASE_URL=postgres://a:pw@db"}},
      {{.names_shown = {"DATABASE_URL"}},
       {"database_url", "postgres://a:pw@db", "database_url=postgres://a:<redacted>@db"}},
      {{.names_shown = {"API_TOKEN"}}, {"API_TOKEN", "t", "API_TOKEN=t"}},
      {{.names_hidden = {"HOME"}}, {"HOME", "/root", "HOME=<redacted>"}},
      {{.names_hidden = {"HOME"}}, {"HOMEDIR", "/root", "HOMEDIR=/root"}},
      {{.names_hidden = {"HOME"}, .names_shown = {"HOME"}}, {"HOME", "/root", "HOME=<redacted>"}},
      // Names only: every value hidden, empty ones too, but those listed as shown.
      {{.hide_every_value = true}, {"HOME", "/root", "HOME=<redacted>"}},
      {{.hide_every_value = true}, {"EMPTY", "", "EMPTY=<redacted>"}},
      {{.names_shown = {"HOME"}, .hide_every_value = true}, {"HOME", "/root", "HOME=/root"}},
      // The marker is the host's, and says nothing about what it hides.
      {{.marker = "***"}, {"PASSWORD", "longer than the marker", "PASSWORD=***"}},
      {{.marker = "***"}, {"DB", "postgres://a:pw@db", "DB=postgres://a:***@db"}},
  };
  for (const PolicyCase& c : kCases) {
    EXPECT_EQ(RedactedLine(c.variable.name, c.variable.value, c.policy), c.variable.line)
        << c.variable.name << "=" << c.variable.value;
  }
}

}  // namespace
}  // namespace qvrpc::testing
