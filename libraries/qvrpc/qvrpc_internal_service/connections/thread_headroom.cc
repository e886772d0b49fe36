#include "qvrpc/qvrpc_internal_service/connections/thread_headroom.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace qvrpc {
namespace {

// The files read here are a few lines, and mountinfo a few hundred.
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

bool HasWord(absl::string_view list, absl::string_view word) {
  for (absl::string_view item : absl::StrSplit(list, ',')) {
    if (item == word) return true;
  }
  return false;
}

// Where the hierarchy that mountinfo's line shows as `fstype` (with
// `super_option` among its options, if not empty) holds the cgroup `path`.
std::optional<std::string> MountedDirectory(absl::string_view mountinfo, absl::string_view path,
                                            absl::string_view fstype,
                                            absl::string_view super_option) {
  for (absl::string_view line : absl::StrSplit(mountinfo, '\n')) {
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < separator + 4) continue;  // Type, source, options.
    if (fields[separator + 1] != fstype) continue;
    if (!super_option.empty() && !HasWord(fields[separator + 3], super_option)) continue;
    absl::string_view root = fields[3];
    absl::string_view mount_point = fields[4];
    absl::string_view within = path;
    if (root != "/") {
      if (!absl::ConsumePrefix(&within, root)) continue;
      if (!within.empty() && within[0] != '/') continue;
    }
    std::string directory(mount_point);
    if (within != "/") absl::StrAppend(&directory, within);
    return directory;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PidsCgroupDirectory(absl::string_view cgroup,
                                               absl::string_view mountinfo) {
  std::optional<std::string> unified;
  for (absl::string_view line : absl::StrSplit(cgroup, '\n')) {
    std::vector<absl::string_view> fields = absl::StrSplit(line, absl::MaxSplits(':', 2));
    if (fields.size() != 3) continue;
    if (HasWord(fields[1], "pids")) {
      return MountedDirectory(mountinfo, fields[2], "cgroup", "pids");
    }
    if (fields[0] == "0" && fields[1].empty()) {
      unified = MountedDirectory(mountinfo, fields[2], "cgroup2", "");
    }
  }
  return unified;
}

std::optional<int64_t> ParsePidsMax(absl::string_view text) {
  int64_t value = 0;
  if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(text), &value)) return std::nullopt;
  return value;
}

std::optional<ThreadLimit> TightestThreadLimit() {
  std::optional<ThreadLimit> tightest;
  auto consider = [&tightest](ThreadLimit limit) {
    if (!tightest || limit.free() < tightest->free()) tightest = std::move(limit);
  };
  std::optional<std::string> cgroup = ReadFile("/proc/self/cgroup");
  std::optional<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  std::optional<std::string> directory;
  if (cgroup && mountinfo) directory = PidsCgroupDirectory(*cgroup, *mountinfo);
  // An ancestor's limit binds its descendants too; the hierarchy's root has none.
  while (directory && !directory->empty()) {
    std::optional<std::string> max = ReadFile(*directory + "/pids.max");
    if (!max) break;
    std::optional<int64_t> limit = ParsePidsMax(*max);
    std::optional<std::string> current = ReadFile(*directory + "/pids.current");
    std::optional<int64_t> in_use = current ? ParsePidsMax(*current) : std::nullopt;
    if (limit && in_use) consider({.name = "pids.max", .limit = *limit, .in_use = *in_use});
    directory->resize(directory->rfind('/'));
  }
  rlimit nproc{};
  if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    int64_t threads = 0;
    if (std::optional<std::string> status = ReadFile("/proc/self/status")) {
      size_t line = status->find("\nThreads:");
      if (line != std::string::npos) {
        absl::string_view rest = absl::string_view(*status).substr(line + 9);
        absl::SimpleAtoi(absl::StripAsciiWhitespace(rest.substr(0, rest.find('\n'))), &threads);
      }
    }
    consider(
        {.name = "RLIMIT_NPROC", .limit = static_cast<int64_t>(nproc.rlim_cur), .in_use = threads});
  }
  return tightest;
}

absl::Status CheckThreadHeadroom(int needed, absl::string_view purpose) {
  std::optional<ThreadLimit> limit = TightestThreadLimit();
  if (!limit || limit->free() >= needed) return absl::OkStatus();
  return absl::ResourceExhaustedError(
      absl::StrCat("the process is ", limit->free() == 0 ? "at" : "near", " its thread limit (",
                   limit->name, " ", limit->limit, ", ", limit->in_use, " in use): ", purpose,
                   " needs ", needed, " threads"));
}

absl::Status SayWhenAtThreadLimit(const absl::Status& failure) {
  // What is free may have changed since the failure; a few left is as good as none.
  constexpr int64_t kAtLimit = 2;
  std::optional<ThreadLimit> limit = TightestThreadLimit();
  if (!limit || limit->free() > kAtLimit) return failure;
  return absl::ResourceExhaustedError(absl::StrCat("the process is at its thread limit (",
                                                   limit->name, " ", limit->limit, ", ",
                                                   limit->in_use, " in use): ", failure.message()));
}

absl::Status ThreadStartError(int error, absl::string_view what) {
  return SayWhenAtThreadLimit(absl::ResourceExhaustedError(
      absl::StrCat("cannot start ", what, ": ", strerror(error),
                   error == EAGAIN ? " (the process or its user is at a thread limit: pids.max, "
                                     "RLIMIT_NPROC or kernel.threads-max)"
                                   : "")));
}

}  // namespace qvrpc
