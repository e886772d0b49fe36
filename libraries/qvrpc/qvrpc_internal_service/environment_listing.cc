#include "qvrpc/qvrpc_internal_service/environment_listing.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"

extern char** environ;

namespace qvrpc {

std::string EnvironmentListing(const std::vector<std::string>& secret_marks,
                               const std::string& redaction_marker) {
  std::vector<std::string> upper_marks;
  for (const std::string& mark : secret_marks) upper_marks.push_back(absl::AsciiStrToUpper(mark));

  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    size_t equals = variable.find('=');
    std::string name(variable.substr(0, equals));
    std::string value(equals == std::string_view::npos ? "" : variable.substr(equals + 1));
    std::string upper_name = absl::AsciiStrToUpper(name);
    bool secret = std::any_of(upper_marks.begin(), upper_marks.end(), [&](const std::string& m) {
      return !m.empty() && upper_name.find(m) != std::string::npos;
    });
    variables.emplace_back(std::move(name), secret ? redaction_marker : std::move(value));
  }
  std::stable_sort(variables.begin(), variables.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string listing;
  for (const auto& [name, value] : variables) {
    listing += name;
    listing += '=';
    listing += value;
    listing += '\n';
  }
  return listing;
}

}  // namespace qvrpc
