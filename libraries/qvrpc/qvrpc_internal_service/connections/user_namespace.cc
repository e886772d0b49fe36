/*
 * Works out which uid, if any, stands for users outside this process's user namespace, by checking
 * the uid map first and the kernel's overflow uid second.
 */
#include "qvrpc/qvrpc_internal_service/connections/user_namespace.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

namespace qvrpc {
namespace {

constexpr uid_t kDefaultOverflowUid = 65534;

std::optional<std::string> ReadSmallFile(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

bool MapsEveryUidToItself(absl::string_view uid_map) {
  // One line "0 0 4294967295": inside, outside, count.
  std::vector<absl::string_view> fields =
      absl::StrSplit(uid_map, absl::ByAnyChar(" \t\n"), absl::SkipEmpty());
  uint64_t inside, outside, count;
  // The size check comes first because it guards the indexing. A map of several ranges has six or
  // more fields and fails, and "0 1000 1" fails on its outside start of 1000.
  return fields.size() == 3 && absl::SimpleAtoi(fields[0], &inside) &&
         absl::SimpleAtoi(fields[1], &outside) && absl::SimpleAtoi(fields[2], &count) &&
         inside == 0 && outside == 0 && count == 4294967295u;
}

std::optional<uid_t> UnmappedOwnerUid() {
  std::optional<std::string> map = ReadSmallFile("/proc/self/uid_map");
  if (map && MapsEveryUidToItself(*map)) return std::nullopt;
  uid_t overflow = kDefaultOverflowUid;
  if (std::optional<std::string> text = ReadSmallFile("/proc/sys/kernel/overflowuid")) {
    uint32_t value;
    // `overflow` changes only after a successful parse, so unreadable or malformed text leaves the
    // default in place.
    if (absl::SimpleAtoi(absl::StripAsciiWhitespace(*text), &value)) overflow = value;
  }
  return overflow;
}

}  // namespace qvrpc
