/*
 * Turns the kernel's text listing of file locks into entries and finds the held lock that a
 * blocked request waits behind. Both ways into /proc/locks text hand their lines in order to
 * AddLine, which parses each one and carries the index of the current held lock on to the next,
 * since a request is tied to its lock only by coming after it. BlockingFileLock then searches the
 * resulting list, so the index it returns is good only for that same vector.
 */
#include "qvrpc/qvrpc_internal_service/thread_dump/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace qvrpc {
namespace {

FileLockEntry::Kind KindOf(absl::string_view word) {
  if (word == "FLOCK") return FileLockEntry::Kind::kFlock;
  if (word == "POSIX") return FileLockEntry::Kind::kPosix;
  if (word == "OFDLCK") return FileLockEntry::Kind::kOpenFileDescription;
  return FileLockEntry::Kind::kOther;
}

// "fe:00:11001942": major and minor in hex, the inode in decimal.
bool ParseFileId(absl::string_view text, FileLockEntry& entry) {
  std::vector<absl::string_view> parts = absl::StrSplit(text, ':');
  return parts.size() == 3 && absl::SimpleHexAtoi(parts[0], &entry.device_major) &&
         absl::SimpleHexAtoi(parts[1], &entry.device_minor) &&
         absl::SimpleAtoi(parts[2], &entry.inode);
}

FileId IdOf(const FileLockEntry& entry) {
  return {entry.device_major, entry.device_minor, entry.inode};
}

// Adds one line of /proc/locks; `root` is the index of the last held lock
// kept, or nullopt where that lock was not kept.
void AddLine(absl::string_view line, const std::set<FileId>& files,
             std::vector<FileLockEntry>& locks, std::optional<size_t>& root) {
  std::optional<FileLockEntry> entry = ParseFileLockLine(line);
  if (!entry) return;
  const bool wanted = files.empty() || files.count(IdOf(*entry)) != 0;
  if (!entry->blocked) {
    // Cleared even where this lock is not wanted, or the requests listed under it would be
    // attached to the lock kept before it. With a kept lock at index 0 and two requests under it,
    // both get holder 0, even if the second waits behind the first.
    root.reset();
    if (!wanted) return;
    // The size before the push is the new entry's index, which stays good while the vector grows;
    // a pointer would not.
    root = locks.size();
    locks.push_back(*entry);
    return;
  }
  // A request is listed under the lock it waits behind, so on that lock's
  // file: a request under a lock not kept is on a file not wanted.
  if (!wanted || !root) return;
  entry->holder = root;
  locks.push_back(*entry);
}

bool SameRange(const FileLockEntry& entry, const FileLockRequest& request) {
  return !request.range_known || (entry.start == request.start && entry.end == request.end);
}

}  // namespace

std::optional<FileLockEntry> ParseFileLockLine(absl::string_view line) {
  absl::ConsumePrefix(&line, "lock:");
  std::vector<absl::string_view> fields =
      absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
  // "N:" ["->"] KIND ADVISORY|MANDATORY READ|WRITE PID MAJ:MIN:INODE START END
  FileLockEntry entry;
  size_t at = 0;
  if (fields.empty() || !absl::EndsWith(fields[at++], ":")) return std::nullopt;
  if (at < fields.size() && fields[at] == "->") {
    entry.blocked = true;
    ++at;
  }
  // Exactly seven fields must remain, which keeps the fixed offsets below in bounds. "1: FLOCK
  // ADVISORY WRITE 1234 fe:00:42 0 EOF" has eight fields with at = 1; a request with its arrow has
  // nine with at = 2.
  if (fields.size() - at != 7) return std::nullopt;
  entry.kind = KindOf(fields[at]);
  const absl::string_view access = fields[at + 2];
  if (access != "READ" && access != "WRITE") return std::nullopt;
  entry.exclusive = access == "WRITE";
  if (!absl::SimpleAtoi(fields[at + 3], &entry.pid) || !ParseFileId(fields[at + 4], entry) ||
      !absl::SimpleAtoi(fields[at + 5], &entry.start)) {
    return std::nullopt;
  }
  if (fields[at + 6] != "EOF") {
    int64_t end = 0;
    if (!absl::SimpleAtoi(fields[at + 6], &end)) return std::nullopt;
    entry.end = end;
  }
  return entry;
}

std::vector<FileLockEntry> ParseFileLocks(absl::string_view text, const std::set<FileId>& files) {
  std::vector<FileLockEntry> locks;
  std::optional<size_t> root;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    AddLine(line, files, locks, root);
  }
  return locks;
}

std::vector<FileLockEntry> ReadFileLocks(const std::set<FileId>& files) {
  std::vector<FileLockEntry> locks;
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return locks;
  // Parsed a line at a time as it is read: the machine's locks may be many,
  // those on the files wanted few.
  std::optional<size_t> root;
  std::string pending;
  char buffer[4096];
  size_t total = 0;
  while (total < kMaxFileLocksBytes) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both stop here, keeping the locks parsed so far.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      AddLine(absl::string_view(pending).substr(start, end - start), files, locks, root);
    }
    // The tail after the last newline is the start of a line that the next read continues. Erasing
    // once per read, not once per line, moves that tail only once.
    pending.erase(0, start);
  }
  close(fd);
  return locks;
}

std::vector<FileLockEntry> ParseHeldFileLocks(absl::string_view fdinfo) {
  std::vector<FileLockEntry> held;
  for (absl::string_view line : absl::StrSplit(fdinfo, '\n', absl::SkipEmpty())) {
    if (!absl::StartsWith(line, "lock:")) continue;
    std::optional<FileLockEntry> entry = ParseFileLockLine(line);
    if (entry && !entry->blocked) held.push_back(*entry);
  }
  return held;
}

std::optional<size_t> BlockingFileLock(const std::vector<FileLockEntry>& locks, const FileId& file,
                                       const FileLockRequest& request, pid_t pid) {
  std::optional<size_t> found;
  for (const FileLockEntry& entry : locks) {
    if (!entry.blocked || !entry.holder || IdOf(entry) != file || entry.kind != request.kind ||
        entry.exclusive != request.exclusive || !SameRange(entry, request)) {
      continue;
    }
    if (entry.pid != -1 && entry.pid != pid) continue;
    // Several threads may have made the same request, which is no ambiguity while they share a
    // root: holders 2 and 2 give 2, holders 2 and 5 give nullopt.
    if (found && *found != *entry.holder) return std::nullopt;
    found = entry.holder;
  }
  return found;
}

bool SameFileLock(const FileLockEntry& a, const FileLockEntry& b) {
  // The pid counts too; where the kernel records none, -1 equals -1 and the locks can still match.
  // The holder is left out, as it is an index into one particular list.
  return a.kind == b.kind && a.exclusive == b.exclusive && a.pid == b.pid && IdOf(a) == IdOf(b) &&
         a.start == b.start && a.end == b.end;
}

}  // namespace qvrpc
