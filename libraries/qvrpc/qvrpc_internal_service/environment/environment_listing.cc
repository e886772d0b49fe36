/*
 * Builds a sorted text listing of the process's start environment, with each value redacted and
 * cut, and the whole held to a byte limit. EnvironmentListing reads the file into one string and
 * passes it to ListEnvironment, whose names and values are views into that string. LinesOf then
 * makes two forms of each line, with the value and without it. If all the full lines fit they are
 * returned as they are; otherwise names are placed first, the remaining room goes to values, and
 * ClosingLine reports what was dropped.
 */
#include "qvrpc/qvrpc_internal_service/environment/environment_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/environment/listing_cut.h"

namespace qvrpc {
namespace {

constexpr char kStartEnvironmentPath[] = "/proc/self/environ";

// The file's entries are "NAME=value" strings, each ended by a NUL.
absl::StatusOr<std::string> ReadStartEnvironment() {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts while
  // the file is open.
  int fd = open(kStartEnvironmentPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("cannot open ", kStartEnvironmentPath));
  }
  std::string contents;
  char buffer[16384];
  // A read may return less than the buffer holds, so the loop goes on until read returns 0; an
  // interrupted read is simply tried again.
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      int error = errno;
      close(fd);
      return absl::ErrnoToStatus(error, absl::StrCat("cannot read ", kStartEnvironmentPath));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

// One variable's line with its value (cut to the limit), and with its name
// only, whichever is shorter: the listing shows one of them.
struct VariableLines {
  std::string with_value;
  std::string named;
};

VariableLines LinesOf(std::string_view name, std::string_view value, const RedactionPolicy& policy,
                      const ListingLimits& limits) {
  const std::string listed_name = EscapedWithin(name, {}, limits.shown_bytes).text;
  // Redaction sees the raw name and the whole value; only its result is escaped and cut, so the
  // cut cannot change what is judged secret.
  const RedactedValue shown = RedactValue(name, value, policy);
  const CutText listed_value = EscapedWithin(shown.text, shown.markers, limits.shown_bytes);
  VariableLines lines;
  lines.with_value = absl::StrCat(listed_name, "=", listed_value.text, "\n");
  lines.named = absl::StrCat(
      listed_name, "=", NotShownMark(listed_value.whole_bytes, listed_value.whole_bytes), "\n");
  // A short value can be smaller than the mark that replaces it. Taking the full line then keeps
  // `named` no longer than `with_value`, which the unsigned subtraction in ListEnvironment relies
  // on.
  if (lines.named.size() >= lines.with_value.size()) lines.named = lines.with_value;
  return lines;
}

// With 2 and 3 this gives "(2 variables named without their values and the last 3 not named, ...".
// At least one count must be above 0 for the sentence to read well; the caller gets here only when
// the full lines exceed the limit, which ensures it.
std::string ClosingLine(size_t named, size_t left_out, size_t listing_bytes) {
  std::string line = "(";
  if (named > 0) {
    absl::StrAppend(
        &line, named,
        named == 1 ? " variable named without its value" : " variables named without their values");
  }
  if (named > 0 && left_out > 0) line += " and ";
  if (left_out > 0) {
    absl::StrAppend(&line, "the last ", left_out, named > 0 ? "" : " variables", " not named");
  }
  absl::StrAppend(&line, ", to keep the listing within ", listing_bytes, " bytes)\n");
  return line;
}

}  // namespace

absl::StatusOr<std::string> EnvironmentListing(const RedactionPolicy& policy,
                                               const ListingLimits& limits) {
  absl::StatusOr<std::string> start_environment = ReadStartEnvironment();
  if (!start_environment.ok()) return start_environment.status();
  return ListEnvironment(*start_environment, policy, limits);
}

std::string ListEnvironment(std::string_view start_environment, const RedactionPolicy& policy,
                            const ListingLimits& limits) {
  std::vector<std::pair<std::string_view, std::string_view>> variables;
  std::string_view entries = start_environment;
  while (!entries.empty()) {
    std::string_view entry = entries.substr(0, entries.find('\0'));
    // The last entry may lack its NUL; the min then stops remove_prefix from going past the end.
    entries.remove_prefix(std::min(entry.size() + 1, entries.size()));
    if (entry.empty()) continue;
    // Only the first '=' splits, so "A=b=c" is the name A with the value "b=c".
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      variables.emplace_back(entry, std::string_view());
    } else {
      variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  // Stable, so entries that repeat a name stay in the order the block holds them.
  std::stable_sort(variables.begin(), variables.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<VariableLines> lines;
  lines.reserve(variables.size());
  size_t whole = 0;
  for (const auto& [name, value] : variables) {
    lines.push_back(LinesOf(name, value, policy, limits));
    whole += lines.back().with_value.size();
  }
  std::string listing;
  if (whole <= limits.listing_bytes) {
    listing.reserve(whole);
    for (const VariableLines& line : lines) listing += line.with_value;
    return listing;
  }

  // Every variable that can be is named first, in order; then values are
  // shown in order wherever they still fit.
  const size_t budget =
      limits.listing_bytes -
      std::min(limits.listing_bytes,
               ClosingLine(lines.size(), lines.size(), limits.listing_bytes).size());
  size_t named = 0;
  size_t used = 0;
  // Stops at the first line that does not fit, even if a later one would, so the variables left
  // out are exactly the end of the sorted list, as the closing line says. The budget has already
  // set aside a closing line with both counts at their largest.
  while (named < lines.size() && used + lines[named].named.size() <= budget) {
    used += lines[named++].named.size();
  }
  std::vector<bool> with_value(named, false);
  size_t without_value = 0;
  for (size_t i = 0; i < named; ++i) {
    // The name's bytes are already in `used`, so only the difference is charged. With a budget of
    // 1000 and 900 used, a value needing 240 more is skipped, while a later one needing 50 still
    // fits and brings `used` to 950.
    const size_t more = lines[i].with_value.size() - lines[i].named.size();
    with_value[i] = used + more <= budget;
    if (with_value[i]) used += more;
    if (!with_value[i]) ++without_value;
  }
  listing.reserve(used + 256);
  for (size_t i = 0; i < named; ++i)
    listing += with_value[i] ? lines[i].with_value : lines[i].named;
  listing += ClosingLine(without_value, lines.size() - named, limits.listing_bytes);
  return listing;
}

}  // namespace qvrpc
