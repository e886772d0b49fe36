#ifndef QVRPC_TESTS_PROCESS_RUNNER_H_
#define QVRPC_TESTS_PROCESS_RUNNER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace qvrpc::testing {

struct ProcessOptions {
  /// "NAME=value" entries added to (or replacing in) the test's environment;
  /// a bare "NAME" removes that variable.
  std::vector<std::string> environment;
  /// If >= 0, the child's standard error is this descriptor instead of a
  /// pipe that RunProcess reads; -2 starts the child with it closed.
  int standard_error = -1;
  /// Starts the child with SIGPIPE ignored and blocked, as a careless parent would.
  bool ignore_sigpipe = false;
  /// Starts the child with standard input and standard output closed.
  bool close_input_and_output = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  /// If set, receives the child's pid once it runs, so that another thread
  /// can signal it; reset to 0 once it has been waited for.
  std::atomic<pid_t>* pid = nullptr;
};

struct ProcessResult {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;  // The signal that ended the process, if it did not exit.
  bool timed_out = false;
  std::string standard_error;
  std::string standard_output;
  std::chrono::milliseconds elapsed{0};
};

/// Runs `path` with exactly `argv` (which may be empty), standard input from
/// /dev/null, and waits for it, killing it after the timeout.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_PROCESS_RUNNER_H_
