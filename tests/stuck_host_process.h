#ifndef QVRPC_TESTS_STUCK_HOST_PROCESS_H_
#define QVRPC_TESTS_STUCK_HOST_PROCESS_H_

// A stuck host run as a process of its own: it prints what it made as "role
// value" lines, then "ready 0", and stays stuck until it is killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"

namespace qvrpc::testing {

class StuckHostProcess {
 public:
  StuckHostProcess() = default;
  StuckHostProcess(const StuckHostProcess&) = delete;
  StuckHostProcess& operator=(const StuckHostProcess&) = delete;
  ~StuckHostProcess() { Stop(); }

  /// Starts `path` and reads its facts up to "ready 0". False (with a test
  /// failure) where the host did not get there.
  bool Start(const char* path) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(out[0]);
      dup2(out[1], STDOUT_FILENO);
      // Named as a shell would start it, by its file's name alone.
      const char* slash = strrchr(path, '/');
      execl(path, slash != nullptr ? slash + 1 : path, nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.find("ready 0\n") == std::string::npos &&
           (n = read(out[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, n);
    }
    close(out[0]);
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
      int64_t value = 0;
      if (fields.size() == 2 && absl::SimpleAtoi(fields[1], &value)) {
        facts_.emplace(std::string(fields[0]), value);
      }
    }
    EXPECT_EQ(facts_.count("ready"), 1u) << text;
    return facts_.count("ready") == 1;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  /// The value the host printed for `role`, -1 (with a test failure) if none.
  int64_t Fact(const std::string& role) const {
    auto it = facts_.find(role);
    EXPECT_NE(it, facts_.end()) << role;
    return it == facts_.end() ? -1 : it->second;
  }

  std::vector<int64_t> Facts(const std::string& role) const {
    std::vector<int64_t> values;
    auto [begin, end] = facts_.equal_range(role);
    for (auto it = begin; it != end; ++it) values.push_back(it->second);
    return values;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::multimap<std::string, int64_t> facts_;
};

/// The dump's entry (a thread, or a group sharing a stack) that holds the
/// header of thread `tid`.
inline std::string DumpEntryOf(const std::string& dump, int64_t tid) {
  size_t header = dump.find(absl::StrCat("\nThread ", tid, " "));
  if (header == std::string::npos) return "";
  size_t start = dump.rfind("\n\n", header);
  size_t end = dump.find("\n\n", header + 1);
  start = start == std::string::npos ? 0 : start + 2;
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_STUCK_HOST_PROCESS_H_
