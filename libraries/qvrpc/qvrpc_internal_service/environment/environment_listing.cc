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

namespace qvrpc {
namespace {

constexpr char kStartEnvironmentPath[] = "/proc/self/environ";

// The file's entries are "NAME=value" strings, each ended by a NUL.
absl::StatusOr<std::string> ReadStartEnvironment() {
  int fd = open(kStartEnvironmentPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return absl::ErrnoToStatus(errno, absl::StrCat("cannot open ", kStartEnvironmentPath));
  }
  std::string contents;
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

}  // namespace

absl::StatusOr<std::string> EnvironmentListing(const RedactionPolicy& policy) {
  absl::StatusOr<std::string> start_environment = ReadStartEnvironment();
  if (!start_environment.ok()) return start_environment.status();

  std::vector<std::pair<std::string_view, std::string_view>> variables;
  std::string_view entries = *start_environment;
  while (!entries.empty()) {
    std::string_view entry = entries.substr(0, entries.find('\0'));
    entries.remove_prefix(std::min(entry.size() + 1, entries.size()));
    if (entry.empty()) continue;
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      variables.emplace_back(entry, std::string_view());
    } else {
      variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  std::stable_sort(variables.begin(), variables.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string listing;
  for (const auto& [name, value] : variables) {
    listing += RedactedLine(name, value, policy);
    listing += '\n';
  }
  return listing;
}

}  // namespace qvrpc
