/*
 * Reads what Linux reports under /proc/self/task about this process's threads and turns the text
 * into values. The per-thread readers share one path: build the file's path from the thread id,
 * read it whole, then pass the text to a parser that does no I/O and can be run on fixed strings.
 * Nullopt covers both a file that could not be read, as when the thread has ended, and text that
 * did not parse. The two listing functions walk the task directory and sort what they find by id.
 * No state is kept between calls, so values from separate calls describe different moments.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "qvrpc/qvrpc_internal_service/host/process_limits.h"

namespace qvrpc {

// The name is what lies between the first '(' and the last ')', and fields are counted after it.
// For "12 (a) b) S 1 ..." the name is "a) b" and fields[0] is "S".
std::optional<ThreadStat> ParseThreadStat(absl::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == absl::string_view::npos || close == absl::string_view::npos || close < open) {
    return std::nullopt;
  }
  // After the name: state is the 1st field, utime the 12th, stime the 13th,
  // starttime the 20th and processor the 37th.
  std::vector<absl::string_view> fields =
      absl::StrSplit(text.substr(close + 1), ' ', absl::SkipEmpty());
  ThreadStat stat;
  // The 13 fields up to stime are required. The indexes count from zero, so the 12th field is
  // fields[11].
  if (fields.size() < 13 || fields[0].size() != 1 ||
      !absl::SimpleAtoi(fields[11], &stat.user_ticks) ||
      !absl::SimpleAtoi(fields[12], &stat.system_ticks)) {
    return std::nullopt;
  }
  // Text with fewer than 20 fields is accepted and leaves start_ticks at 0, but a start time that
  // is present and malformed rejects the whole text.
  if (fields.size() >= 20 && !absl::SimpleAtoi(fields[19], &stat.start_ticks)) return std::nullopt;
  // SimpleAtoi leaves its output unspecified on failure, so -1 has to be stored again. Unlike the
  // start time, a bad processor field does not reject the text.
  if (fields.size() >= 37 && !absl::SimpleAtoi(fields[36], &stat.processor)) stat.processor = -1;
  stat.state = fields[0][0];
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  return stat;
}

// The letters are case-sensitive: 'T' is a stop by a signal, 't' a stop under a tracer. 'D' is the
// kernel's uninterruptible sleep, which is often but not always I/O. The results are string
// literals, so callers may keep the pointer and must not free it.
const char* ThreadStateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "waiting on I/O";
    case 'T':
      return "stopped";
    case 't':
      return "traced";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

std::optional<std::string> ReadProcFile(const char* path) { return ReadSmallFile(path); }

namespace {

// The file `name` of thread `tid`'s directory in /proc/self/task.
std::optional<std::string> ReadTaskFile(pid_t tid, const char* name) {
  // The fixed part, a pid_t of at most 11 characters and a short name such as "schedstat" fit in
  // 64 bytes; snprintf would cut a longer path.
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", tid, name);
  return ReadProcFile(path);
}

}  // namespace

std::optional<ThreadStat> ReadThreadStat(pid_t tid) {
  std::optional<std::string> text = ReadTaskFile(tid, "stat");
  if (!text) return std::nullopt;
  return ParseThreadStat(*text);
}

std::optional<SchedStat> ParseSchedStat(absl::string_view text) {
  std::vector<absl::string_view> fields =
      absl::StrSplit(absl::StripTrailingAsciiWhitespace(text), ' ', absl::SkipEmpty());
  SchedStat stat;
  // Exactly three numbers are accepted, so empty or longer text gives nullopt rather than a partly
  // filled result.
  if (fields.size() != 3 || !absl::SimpleAtoi(fields[0], &stat.run_ns) ||
      !absl::SimpleAtoi(fields[1], &stat.wait_ns) || !absl::SimpleAtoi(fields[2], &stat.slices)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<SchedStat> ReadSchedStat(pid_t tid) {
  std::optional<std::string> text = ReadTaskFile(tid, "schedstat");
  if (!text) return std::nullopt;
  return ParseSchedStat(*text);
}

std::optional<uint64_t> ParseSignalMask(absl::string_view status, absl::string_view field) {
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    // Requiring the colon right after `field` makes the whole label match: "Sig" does not select
    // the line "SigBlk:".
    if (!absl::ConsumePrefix(&line, field) || !absl::ConsumePrefix(&line, ":")) continue;
    uint64_t mask = 0;
    // The mask is hexadecimal with signal n at bit n-1, so "0000000000000200" has bit 9 set and
    // means signal 10. An empty mask returns 0, which is distinct from nullopt.
    if (!absl::SimpleHexAtoi(absl::StripAsciiWhitespace(line), &mask)) return std::nullopt;
    return mask;
  }
  return std::nullopt;
}

std::optional<uint64_t> ReadThreadSignalMask(pid_t tid, absl::string_view field) {
  std::optional<std::string> text = ReadTaskFile(tid, "status");
  if (!text) return std::nullopt;
  return ParseSignalMask(*text, field);
}

std::optional<int64_t> ParseLastRan(absl::string_view sched) {
  // The first line holds the thread's name, which may hold anything.
  size_t first_line = sched.find('\n');
  if (first_line == absl::string_view::npos) return std::nullopt;
  for (absl::string_view line : absl::StrSplit(sched.substr(first_line + 1), '\n')) {
    if (!absl::ConsumePrefix(&line, "se.exec_start")) continue;
    size_t colon = line.find(':');
    if (colon == absl::string_view::npos) return std::nullopt;
    // Milliseconds, a point, six digits of nanoseconds.
    absl::string_view value = absl::StripAsciiWhitespace(line.substr(colon + 1));
    size_t point = value.find('.');
    int64_t ms = 0;
    int64_t ns = 0;
    // The fraction must have exactly six digits because it is added below as a plain count of
    // nanoseconds; "123.5" would otherwise count as 5 ns instead of half a millisecond.
    if (point == absl::string_view::npos || value.size() - point - 1 != 6 ||
        !absl::SimpleAtoi(value.substr(0, point), &ms) ||
        !absl::SimpleAtoi(value.substr(point + 1), &ns) || ms < 0 || ns < 0) {
      return std::nullopt;
    }
    // For "123.000045", ms is 123 and ns is 45, giving 123000045.
    return ms * 1'000'000 + ns;
  }
  return std::nullopt;
}

std::optional<int64_t> ReadLastRan(pid_t tid) {
  std::optional<std::string> text = ReadTaskFile(tid, "sched");
  if (!text) return std::nullopt;
  return ParseLastRan(*text);
}

absl::StatusOr<std::vector<pid_t>> ListThreadIdsAt(int task_directory) {
  std::vector<pid_t> tids;
  const bool listed = ForEachDirectoryEntry(task_directory, [&tids](const char* name) {
    pid_t tid = 0;
    // Names that are not numbers, such as "." and "..", fail to parse and are skipped.
    if (absl::SimpleAtoi(name, &tid)) tids.push_back(tid);
  });
  // A failed listing returns an error and drops the ids gathered so far, so a caller does not take
  // a partial list for the full one.
  if (!listed) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot read /proc/self/task: ", strerror(errno)));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> threads;
  DIR* dir = opendir("/proc/self/task");
  // Failure to open the directory gives an empty list, not an error as in ListThreadIdsAt.
  if (dir == nullptr) return threads;
  while (dirent* entry = readdir(dir)) {
    ThreadInfo thread;
    if (!absl::SimpleAtoi(entry->d_name, &thread.tid)) continue;
    std::optional<ThreadStat> stat = ReadThreadStat(thread.tid);
    // The thread may end between readdir returning its entry and this read of its file.
    if (!stat) continue;
    thread.stat = *stat;
    thread.name = stat->name;
    threads.push_back(std::move(thread));
  }
  closedir(dir);
  // readdir promises no order, so the ascending order comes from this sort.
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return threads;
}

}  // namespace qvrpc
