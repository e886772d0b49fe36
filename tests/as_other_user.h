#ifndef QVRPC_TESTS_AS_OTHER_USER_H_
#define QVRPC_TESTS_AS_OTHER_USER_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_runner.h"

namespace qvrpc::testing {

/// Runs an executable as uid and gid 65534 with no supplementary groups,
/// through setpriv (root only). The executable is run from a copy in a
/// directory of its own under /tmp, since the build tree may lie where that
/// user cannot reach (a home directory of mode 700).
class AsOtherUser {
 public:
  AsOtherUser() {
    char pattern[] = "/tmp/qvrpc-other-user-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      directory_ = pattern;
      chmod(pattern, 0755);
    }
  }
  ~AsOtherUser() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;

  /// The path of the copy of `executable`, made on first use.
  std::string Copy(const std::string& executable) {
    std::filesystem::path copy =
        std::filesystem::path(directory_) / std::filesystem::path(executable).filename();
    std::error_code ignored;
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(executable, copy, ignored);
    return copy.string();
  }

  ProcessResult Run(const std::string& executable, const std::vector<std::string>& arguments,
                    const ProcessOptions& options = {}) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     Copy(executable)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess("/usr/bin/setpriv", argv, options);
  }

 private:
  std::string directory_;
};

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_AS_OTHER_USER_H_
