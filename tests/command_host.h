#ifndef QVRPC_TESTS_COMMAND_HOST_H_
#define QVRPC_TESTS_COMMAND_HOST_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvrpc::testing {

/// A test host driven line by line: `arguments` (its path first) with the
/// "NAME=value" `environment` entries added, "ready" as its first line on
/// standard output, then one answer line for each command line sent to its
/// standard input; "ping" answers "pong" and "quit" ends it.
class CommandHost {
 public:
  explicit CommandHost(std::vector<std::string> arguments,
                       std::vector<std::string> environment = {}) {
    // A host that has died must fail the test, not end it on the next command.
    signal(SIGPIPE, SIG_IGN);
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& part : arguments) argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      for (std::string& entry : environment) putenv(entry.data());
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    ready_ = ReadLine() == "ready";
  }
  ~CommandHost() { Finish(); }
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  /// Sends one command; the host's answer, empty if it has gone.
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return ReadLine();
  }

  bool alive() { return waitpid(pid_, nullptr, WNOHANG) == 0 && Ask("ping") == "pong"; }

  /// Stops the host (killed after 10 s); its exit status, or 128 + the
  /// signal that ended it.
  int Finish() {
    if (pid_ <= 0) return status_;
    Ask("quit");
    close(input_);
    close(output_);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  std::string ReadLine() {
    std::string line;
    char byte;
    while (read(output_, &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_COMMAND_HOST_H_
