#include "qvrpc/qvrpc_internal_service/host/process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace qvrpc {
namespace {

// v1 writes "no limit" as the page counter's maximum, rounded to pages;
// anything this large is no limit.
constexpr uint64_t kUnlimitedFrom = uint64_t{1} << 62;

std::string Parent(const std::string& directory) {
  size_t slash = directory.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : directory.substr(0, slash);
}

// Unescapes mountinfo's octal escapes (\040 for a space) in a path field.
std::string MountPath(absl::string_view field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        path.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    path.push_back(field[i]);
  }
  return path;
}

// The group directories from the process's own up to its mount's root,
// innermost first; `v2` says which hierarchy they are in.
std::vector<std::string> GroupChain(absl::string_view controller, bool* v2) {
  std::vector<std::string> chain;
  std::optional<std::string> cgroup = ReadSmallFile("/proc/self/cgroup");
  std::optional<std::string> mountinfo = cgroup ? ReadSmallFile("/proc/self/mountinfo") : cgroup;
  if (!cgroup || !mountinfo) return chain;
  std::optional<CgroupLocation> location = LocateCgroup(*cgroup, *mountinfo, controller);
  if (!location) return chain;
  *v2 = location->v2;
  // The mount's own directory is the namespace's root group: v2 has no
  // limit files there, and v1's say no limit.
  for (std::string at = location->directory; at.size() >= location->mount_point.size() && at != "/";
       at = Parent(at)) {
    chain.push_back(at);
    if (at == location->mount_point) break;
  }
  return chain;
}

std::optional<uint64_t> ReadLimitFile(const std::string& path, bool* valid) {
  std::optional<std::string> text = ReadSmallFile(path);
  if (!text) {
    *valid = false;
    return std::nullopt;
  }
  return ParseCgroupLimit(*text, valid);
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  const int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    return std::nullopt;
  }
  return text;
}

std::optional<uint64_t> MemoryHeadroom::bytes() const {
  if (cgroup_headroom && address_space_headroom) {
    return std::min(*cgroup_headroom, *address_space_headroom);
  }
  return cgroup_headroom ? cgroup_headroom : address_space_headroom;
}

std::optional<std::string> CgroupPathOf(absl::string_view proc_cgroup,
                                        absl::string_view controller) {
  for (absl::string_view line : absl::StrSplit(proc_cgroup, '\n')) {
    // "hierarchy-id:controller,controller:path"; the path may hold colons.
    std::vector<absl::string_view> fields = absl::StrSplit(line, absl::MaxSplits(':', 2));
    if (fields.size() != 3) continue;
    if (controller.empty()) {
      if (fields[0] == "0" && fields[1].empty()) return std::string(fields[2]);
      continue;
    }
    for (absl::string_view name : absl::StrSplit(fields[1], ',')) {
      if (name == controller) return std::string(fields[2]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> CgroupDirectoryOf(absl::string_view mountinfo,
                                             absl::string_view controller,
                                             absl::string_view cgroup_path) {
  for (absl::string_view line : absl::StrSplit(mountinfo, '\n')) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    size_t separator = line.find(" - ");
    if (separator == absl::string_view::npos) continue;
    std::vector<absl::string_view> before = absl::StrSplit(line.substr(0, separator), ' ');
    std::vector<absl::string_view> after = absl::StrSplit(line.substr(separator + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    bool wanted = false;
    if (controller.empty()) {
      wanted = after[0] == "cgroup2";
    } else if (after[0] == "cgroup") {
      for (absl::string_view option : absl::StrSplit(after[2], ',')) {
        if (option == controller) wanted = true;
      }
    }
    if (!wanted) continue;
    const std::string root = MountPath(before[3]);
    const std::string mount_point = MountPath(before[4]);
    absl::string_view relative = cgroup_path;
    if (root != "/") {
      if (!absl::ConsumePrefix(&relative, root)) continue;
      if (!relative.empty() && relative[0] != '/') continue;
    }
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    return relative.empty() || relative == "/" ? mount_point : absl::StrCat(mount_point, relative);
  }
  return std::nullopt;
}

std::optional<CgroupLocation> LocateCgroup(absl::string_view proc_cgroup,
                                           absl::string_view mountinfo,
                                           absl::string_view controller) {
  CgroupLocation location;
  std::optional<std::string> path = CgroupPathOf(proc_cgroup, controller);
  absl::string_view hierarchy = controller;
  if (!path) {
    path = CgroupPathOf(proc_cgroup, "");
    hierarchy = "";
    location.v2 = true;
  }
  if (!path) return std::nullopt;
  std::optional<std::string> directory = CgroupDirectoryOf(mountinfo, hierarchy, *path);
  if (!directory) return std::nullopt;
  location.directory = *directory;
  // The mount point: the directory less the path's part below the mount's root.
  for (absl::string_view line : absl::StrSplit(mountinfo, '\n')) {
    size_t separator = line.find(" - ");
    if (separator == absl::string_view::npos) continue;
    std::vector<absl::string_view> before = absl::StrSplit(line.substr(0, separator), ' ');
    if (before.size() < 5) continue;
    const std::string mount_point = MountPath(before[4]);
    if (absl::StartsWith(location.directory, mount_point) &&
        (location.directory.size() == mount_point.size() ||
         location.directory[mount_point.size()] == '/') &&
        CgroupDirectoryOf(line, hierarchy, *path) == location.directory) {
      location.mount_point = mount_point;
      return location;
    }
  }
  return std::nullopt;
}

std::optional<PidsLimit> ReadPidsLimit() {
  std::optional<PidsLimit> tightest;
  bool v2 = false;
  for (const std::string& group : GroupChain("pids", &v2)) {
    bool valid = false;
    std::optional<uint64_t> max = ReadLimitFile(group + "/pids.max", &valid);
    if (!valid || !max) continue;
    std::optional<std::string> current = ReadSmallFile(group + "/pids.current");
    long in_use = 0;
    if (!current || !absl::SimpleAtoi(absl::StripAsciiWhitespace(*current), &in_use)) continue;
    const long limit = static_cast<long>(*max);
    if (!tightest || limit - in_use < tightest->limit - tightest->in_use) {
      tightest = PidsLimit{limit, in_use};
    }
  }
  return tightest;
}

std::optional<uint64_t> ParseCgroupLimit(absl::string_view text, bool* valid) {
  text = absl::StripAsciiWhitespace(text);
  *valid = true;
  if (text == "max") return std::nullopt;
  uint64_t value = 0;
  if (!absl::SimpleAtoi(text, &value)) {
    *valid = false;
    return std::nullopt;
  }
  if (value >= kUnlimitedFrom) return std::nullopt;
  return value;
}

std::optional<uint64_t> FindStatValue(absl::string_view text, absl::string_view key) {
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    absl::string_view rest = line;
    if (!absl::ConsumePrefix(&rest, key) || rest.empty() ||
        (rest[0] != ' ' && rest[0] != ':' && rest[0] != '\t')) {
      continue;
    }
    rest = absl::StripLeadingAsciiWhitespace(rest.substr(1));
    rest = rest.substr(0, rest.find_first_of(" \t"));
    uint64_t value = 0;
    if (absl::SimpleAtoi(rest, &value)) return value;
  }
  return std::nullopt;
}

std::optional<uint64_t> TightestHeadroom(const std::vector<CgroupMemory>& chain,
                                         uint64_t reclaimable,
                                         std::optional<uint64_t>* limit_of_tightest) {
  std::optional<uint64_t> tightest;
  for (const CgroupMemory& group : chain) {
    if (!group.limit) continue;
    const uint64_t used = group.usage > reclaimable ? group.usage - reclaimable : 0;
    const uint64_t headroom = *group.limit > used ? *group.limit - used : 0;
    if (!tightest || headroom < *tightest) {
      tightest = headroom;
      *limit_of_tightest = group.limit;
    }
  }
  return tightest;
}

MemoryHeadroom ReadMemoryHeadroom() {
  MemoryHeadroom headroom;
  // cgroup v2 where the process is in a group with the memory controller,
  // else v1's memory hierarchy.
  std::vector<CgroupMemory> chain;
  uint64_t reclaimable = 0;
  bool v2 = false;
  std::vector<std::string> groups = GroupChain("memory", &v2);
  const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
  const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
  for (const std::string& group : groups) {
    bool valid = false;
    CgroupMemory memory;
    memory.limit = ReadLimitFile(group + limit_file, &valid);
    if (!valid) continue;  // No memory controller here (the v2 root, or v2 without it).
    std::optional<std::string> usage = ReadSmallFile(group + usage_file);
    if (!usage || !absl::SimpleAtoi(absl::StripAsciiWhitespace(*usage), &memory.usage)) {
      if (memory.limit) {
        headroom.error = absl::StrCat("cannot read ", group, usage_file, ": ", strerror(errno));
      }
      continue;
    }
    if (chain.empty()) {
      std::optional<std::string> stat = ReadSmallFile(group + "/memory.stat");
      if (stat) {
        reclaimable =
            FindStatValue(*stat, v2 ? "inactive_file" : "total_inactive_file").value_or(0);
      }
    }
    chain.push_back(memory);
  }
  headroom.cgroup_headroom = TightestHeadroom(chain, reclaimable, &headroom.cgroup_limit);

  rlimit address_space{};
  if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    headroom.address_space_limit = address_space.rlim_cur;
    std::optional<std::string> status = ReadSmallFile("/proc/self/status");
    std::optional<uint64_t> size_kib = status ? FindStatValue(*status, "VmSize") : std::nullopt;
    if (size_kib) {
      const uint64_t used = *size_kib * 1024;
      headroom.address_space_headroom =
          address_space.rlim_cur > used ? address_space.rlim_cur - used : 0;
    } else {
      headroom.address_space_headroom = 0;
      headroom.error = absl::StrCat("cannot read /proc/self/status: ", strerror(errno));
    }
  }
  return headroom;
}

bool ForEachDirectoryEntry(int directory, absl::FunctionRef<void(const char* name)> entry) {
  if (directory < 0 || lseek(directory, 0, SEEK_SET) != 0) return false;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      auto* record = reinterpret_cast<const struct dirent64*>(buffer + at);
      const char* name = record->d_name;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
        entry(name);
      }
      at += record->d_reclen;
    }
  }
}

std::optional<long> CountOpenDescriptors(int fd_directory) {
  long count = 0;
  if (!ForEachDirectoryEntry(fd_directory, [&count](const char*) { ++count; })) {
    return std::nullopt;
  }
  return count;
}

std::optional<long> ReadThreadCount() {
  std::optional<std::string> status = ReadSmallFile("/proc/self/status");
  std::optional<uint64_t> threads = status ? FindStatValue(*status, "Threads") : std::nullopt;
  if (!threads) return std::nullopt;
  return static_cast<long>(*threads);
}

ProcessLimits ReadProcessLimits(int fd_directory, MemoryHeadroom memory) {
  ProcessLimits limits;
  limits.descriptors_open = CountOpenDescriptors(fd_directory);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limits.descriptor_limit = static_cast<long>(limit.rlim_cur);
  }
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && geteuid() != 0) {
    limits.nproc_limit = static_cast<long>(limit.rlim_cur);
  }
  if (std::optional<std::string> status = ReadSmallFile("/proc/self/status")) {
    if (auto threads = FindStatValue(*status, "Threads")) limits.threads = *threads;
    if (auto rss = FindStatValue(*status, "VmRSS")) limits.rss_bytes = *rss * 1024;
  }
  if (std::optional<PidsLimit> pids = ReadPidsLimit()) {
    limits.pids_limit = pids->limit;
    limits.pids_current = pids->in_use;
  }
  limits.memory = std::move(memory);
  // Field 22 of stat is the start, in clock ticks after boot.
  std::optional<std::string> stat = ReadSmallFile("/proc/self/stat");
  const long ticks = sysconf(_SC_CLK_TCK);
  if (stat && ticks > 0) {
    size_t close_paren = stat->rfind(')');
    std::vector<absl::string_view> fields =
        absl::StrSplit(absl::string_view(*stat).substr(close_paren + 2), ' ');
    uint64_t start_ticks = 0;
    timespec boot_clock{}, real_clock{};
    if (fields.size() > 19 && absl::SimpleAtoi(fields[19], &start_ticks) &&
        clock_gettime(CLOCK_BOOTTIME, &boot_clock) == 0 &&
        clock_gettime(CLOCK_REALTIME, &real_clock) == 0) {
      const double since_boot = boot_clock.tv_sec + boot_clock.tv_nsec / 1e9;
      const double age = since_boot - static_cast<double>(start_ticks) / ticks;
      limits.started_at = real_clock.tv_sec - static_cast<int64_t>(age);
    }
  }
  return limits;
}

}  // namespace qvrpc
