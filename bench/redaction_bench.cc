// The environment listing's costs and error rates (not a test; run by hand).
//
//   bench_redaction listing         10,000 variables listed from /proc/self/environ
//   bench_redaction shapes          one value of each shape at 32, 64 and 128 KiB
//   bench_redaction corpus FILE     NAME=value lines that hold no secret
//                                   (bench/harmless_corpus.sh): those the listing
//                                   changes, and their share
//   bench_redaction random          random tokens of each alphabet and length:
//                                   the share the listing hides
//
// `listing` runs itself again with an environment of 10,000 variables, so that
// the listing reads, sorts and redacts what execve put there.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"
#include "qvrpc/qvrpc_internal_service/environment/environment_listing.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_redaction.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVariables = 10000;
constexpr int kRounds = 5;

qvrpc::RedactionPolicy DefaultPolicy() {
  qvrpc::DiagnosticsServiceOptions defaults;
  return {.marker = defaults.redaction_marker, .secret_name_marks = defaults.secret_name_marks};
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best of `rounds` runs of `work`, in milliseconds.
double BestOf(int rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point start = Clock::now();
    work();
    best = std::min(best, MillisecondsSince(start));
  }
  return best;
}

// Variables of the kinds services carry, with secrets among them.
std::vector<std::string> ServiceVariables(int count) {
  const std::vector<std::string> kinds = {
      "DATABASE_URL_%=postgresql://app:Wq7x9k@pg-%.internal:5432/orders?sslmode=require",
      "FEATURE_%_ENABLED=true",
      "SERVICE_%_HOST=10.0.%.12",
      "API_TOKEN_%=ghp_KxisKsk3ujuxDSTw7VmODUyMEkLJIRkHLIog",
      "JAVA_OPTS_%=-Xms512m -Djavax.net.ssl.keyStorePassword=changeit -XX:+UseG1GC",
      "PATH_%=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOSTNAME_%=checkout-api-7c9f5b8d64-q2xkz",
      "CONFIG_%={\"region\":\"eu-central-1\",\"password\":\"Sp!ng\",\"replicas\":3}",
      "GIT_COMMIT_%=a8d654e10cf0eab267a3e4f5c4c8185462031efd",
      "CACHE_%=lipDTf6JrLU4XxRhFPGzbyi4",
  };
  std::vector<std::string> variables;
  for (int i = 0; i < count; ++i) {
    std::string variable = kinds[i % kinds.size()];
    for (size_t at; (at = variable.find('%')) != std::string::npos;) {
      variable.replace(at, 1, std::to_string(i));
    }
    variables.push_back(variable);
  }
  return variables;
}

int ListingChild() {
  qvrpc::RedactionPolicy policy = DefaultPolicy();
  size_t bytes = 0;
  double best = BestOf(kRounds, [&] {
    absl::StatusOr<std::string> listing = qvrpc::EnvironmentListing(policy);
    if (!listing.ok()) std::abort();
    bytes = listing->size();
  });
  std::printf("listing of %d variables (%zu bytes): %.1f ms (best of %d)\n", kVariables, bytes,
              best, kRounds);
  return 0;
}

int Listing(const char* self) {
  std::vector<std::string> variables = ServiceVariables(kVariables);
  variables.push_back("QVRPC_BENCH_CHILD=1");
  std::vector<char*> environment;
  for (std::string& v : variables) environment.push_back(v.data());
  environment.push_back(nullptr);
  char* arguments[] = {const_cast<char*>(self), const_cast<char*>("listing"), nullptr};
  execve("/proc/self/exe", arguments, environment.data());
  std::perror("execve");
  return 1;
}

std::string Repeated(std::string_view piece, size_t size) {
  std::string value;
  while (value.size() < size) value.append(piece);
  value.resize(size);
  return value;
}

std::string RandomText(std::string_view alphabet, size_t size, std::mt19937& random) {
  std::string text;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (size_t i = 0; i < size; ++i) text += alphabet[pick(random)];
  return text;
}

int Shapes() {
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
  };
  std::mt19937 random(16);
  const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::vector<Shape> kShapes = {
      {"random base64 blob", [&](size_t n) { return RandomText(kBase64, n, random); }},
      {"random tokens, spaced",
       [&](size_t n) { return Repeated("aC6kN0qUE057A1ePKeesJ5bktoRcCEfW ", n); }},
      {"prose", [](size_t n) { return Repeated("the quick brown fox jumps over the dog ", n); }},
      {"URL list",
       [](size_t n) { return Repeated("https://u:Hx7pw@h.example/p?token=Tk9q&x=1,", n); }},
      {"libpq key/value", [](size_t n) { return Repeated("host=db password=Pq8zw ", n); }},
      {"JSON", [](size_t n) { return Repeated("{\"secret\":\"Js9kq\",\"n\":1},", n); }},
      {"dotenv", [](size_t n) { return Repeated("A=1\nAPI_KEY=Dv4ll\n", n); }},
      {"headers", [](size_t n) { return Repeated("Authorization: Bearer Hd8Kq2mZ9x\r\n", n); }},
      {"command lines",
       [](size_t n) { return Repeated("sshpass -p Cl9pw ssh -p 22 h; curl -u a:Cu9pw x | ", n); }},
      {"XML", [](size_t n) { return Repeated("<db><password>Xm9pw</password></db>", n); }},
      {".pgpass lines", [](size_t n) { return Repeated("db:5432:app:app:Pg9pw\n", n); }},
      {"netrc", [](size_t n) { return Repeated("machine m login l password Nr5ty\n", n); }},
      {"PATH", [](size_t n) { return Repeated("/usr/local/lib/x86_64-linux-gnu:", n); }},
      {"PEM private key",
       [&](size_t n) {
         return "-----BEGIN PRIVATE KEY-----\n" + RandomText(kBase64, n, random) +
                "\n-----END PRIVATE KEY-----";
       }},
      {"base64 of dotenv",
       [](size_t n) { return Repeated("REJfUEFTU1dPUkQ9Unc3IWtxMkx6eAo= ", n); }},
      {"token prefixes", [](size_t n) { return Repeated("ghp_", n); }},
      {"at signs after a colon", [](size_t n) { return "u:" + Repeated("@", n); }},
      {"colons and at signs", [](size_t n) { return Repeated(":@", n); }},
      {"URL schemes", [](size_t n) { return Repeated("a://", n); }},
      {"open braces", [](size_t n) { return Repeated("k={", n); }},
      {"open quotes", [](size_t n) { return Repeated("k=\"", n); }},
      {"open brackets", [](size_t n) { return Repeated("\"k\":[", n); }},
      {"JWT starts", [](size_t n) { return Repeated("eyJ.", n); }},
      {"PEM starts", [](size_t n) { return Repeated("-----BEGIN ", n); }},
      {"hash starts", [](size_t n) { return Repeated("$6$", n); }},
      {"separators", [](size_t n) { return Repeated(";&, ", n); }},
      {"one long word", [](size_t n) { return std::string(n, 'a'); }},
  };
  qvrpc::RedactionPolicy policy = DefaultPolicy();
  std::printf("%-24s %10s %10s %10s %12s\n", "shape", "32 KiB", "64 KiB", "128 KiB", "ns/byte@128");
  for (const Shape& shape : kShapes) {
    std::printf("%-24s", shape.name);
    double at_128 = 0;
    for (size_t kib : {32, 64, 128}) {
      std::string value = shape.make(kib << 10);
      double ms = BestOf(kRounds, [&] { qvrpc::RedactedLine("LARGE", value, policy); });
      std::printf(" %8.2fms", ms);
      at_128 = ms;
    }
    std::printf(" %12.1f\n", at_128 * 1e6 / (128 << 10));
  }
  return 0;
}

int Corpus(const char* path) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  qvrpc::RedactionPolicy policy = DefaultPolicy();
  long total = 0, changed = 0;
  std::string line;
  while (std::getline(file, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string_view name(line.data(), equals);
    std::string_view value = std::string_view(line).substr(equals + 1);
    ++total;
    std::string shown = qvrpc::RedactedLine(name, value, policy);
    if (shown != qvrpc::EscapedText(name) + "=" + qvrpc::EscapedText(value)) {
      ++changed;
      std::printf("hidden: %s\n    as: %s\n", line.c_str(), shown.c_str());
    }
  }
  std::printf("%ld of %ld harmless variables changed (%.3f%%)\n", changed, total,
              total ? 100.0 * changed / total : 0.0);
  return 0;
}

int Random() {
  struct Alphabet {
    const char* name;
    std::string characters;
  };
  const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::vector<Alphabet> kAlphabets = {
      {"hex", "0123456789abcdef"},
      {"base62", kLetters + "0123456789"},
      {"base64", kLetters + "0123456789+/"},
      {"base64url", kLetters + "0123456789-_"},
      {"base36 (lower)", "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"base32 (upper)", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
      {"letters", kLetters},
  };
  constexpr int kTokens = 1000;
  std::mt19937 random(1616);
  qvrpc::RedactionPolicy policy = DefaultPolicy();
  std::printf("%-16s", "alphabet");
  const size_t kLengths[] = {16, 20, 24, 32, 40, 64};
  for (size_t length : kLengths) std::printf(" %6zu", length);
  std::printf("   (share hidden, alone / in a URL path)\n");
  for (const Alphabet& alphabet : kAlphabets) {
    std::printf("%-16s", alphabet.name);
    for (size_t length : kLengths) {
      int hidden = 0, hidden_in_url = 0;
      for (int i = 0; i < kTokens; ++i) {
        std::string token = RandomText(alphabet.characters, length, random);
        hidden += qvrpc::RedactedLine("VALUE", token, policy) == "VALUE=<redacted>";
        hidden_in_url += qvrpc::RedactedLine("HOOK", "https://hooks.example/v1/" + token, policy) ==
                         "HOOK=https://hooks.example/v1/<redacted>";
      }
      std::printf(" %3d/%-3d", hidden * 100 / kTokens, hidden_in_url * 100 / kTokens);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "listing") return getenv("QVRPC_BENCH_CHILD") ? ListingChild() : Listing(argv[0]);
  if (mode == "shapes") return Shapes();
  if (mode == "corpus" && argc > 2) return Corpus(argv[2]);
  if (mode == "random") return Random();
  std::fprintf(stderr, "usage: bench_redaction listing | shapes | corpus FILE | random\n");
  return 2;
}
