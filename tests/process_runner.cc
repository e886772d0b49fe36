/*
 * Runs a program to its end and gathers its output, exit status and running time, under one
 * deadline. The argument and environment arrays are built first, then a forked child sets up its
 * descriptors and signals and calls execve. The parent drains the pipes until each is at end of
 * file, and only then reaps the child. Whichever of the two stages meets the deadline kills the
 * child with SIGKILL, and output read before that is kept.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace qvrpc::testing {
namespace {

// An override "NAME=value" replaces or adds a variable, and a bare "NAME" removes it. The key ends
// at the first '=', so "A=b=c" is stored whole under "A".
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> merged;
  auto add = [&merged](const std::string& entry) {
    merged[entry.substr(0, entry.find('='))] = entry;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) add(*entry);
  for (const std::string& entry : overrides) {
    if (entry.find('=') == std::string::npos) {
      merged.erase(entry);
    } else {
      add(entry);
    }
  }
  std::vector<std::string> result;
  for (auto& [name, entry] : merged) result.push_back(entry);
  return result;
}

// The pointers lead into the strings themselves, so the vector passed in must outlive the result
// and stay unchanged.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = MergedEnvironment(options.environment);
  std::vector<char*> argv_pointers = NullTerminated(arguments);
  std::vector<char*> envp_pointers = NullTerminated(environment);

  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  // -1 captures standard error, -2 closes it in the child, and another value is the descriptor it
  // goes to.
  bool capture_error = options.standard_error == -1;
  if (capture_error && pipe2(err_pipe, O_CLOEXEC) != 0) return {};

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    if (capture_error) {
      dup2(err_pipe[1], STDERR_FILENO);
    } else if (options.standard_error == -2) {
      close(STDERR_FILENO);
    } else {
      dup2(options.standard_error, STDERR_FILENO);
    }
    if (options.close_input_and_output) {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
    }
    sigset_t mask;
    sigemptyset(&mask);
    if (options.ignore_sigpipe) {
      signal(SIGPIPE, SIG_IGN);
      sigaddset(&mask, SIGPIPE);
    } else {
      signal(SIGPIPE, SIG_DFL);
    }
    // Ignored signals and the signal mask survive execve, so both are set here whatever the caller
    // had.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(path.c_str(), argv_pointers.data(), envp_pointers.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees a
    // failed execve as exit code 127.
    _exit(127);
  }
  if (options.pid != nullptr) *options.pid = pid;
  // While the parent held a write end, its own read could not reach end of file.
  close(out_pipe[1]);
  if (capture_error) close(err_pipe[1]);

  ProcessResult result;
  std::vector<pollfd> fds = {{out_pipe[0], POLLIN, 0}};
  if (capture_error) fds.push_back({err_pipe[0], POLLIN, 0});
  auto deadline = start + options.timeout;
  size_t open_count = fds.size();
  char buffer[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors, so closing one keeps index 0 as standard output.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.standard_output : result.standard_error).append(buffer, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }

  int status = 0;
  while (true) {
    // End of file does not prove an exit, since a child may close its outputs and run on. Hence
    // the polling until the deadline, and a blocking wait only after SIGKILL.
    pid_t done = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      continue;
    }
    usleep(1000);
  }
  if (options.pid != nullptr) *options.pid = 0;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qvrpc::testing
