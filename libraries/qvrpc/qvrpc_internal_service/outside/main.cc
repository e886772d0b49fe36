// qvrpc_outside_dump PID: a thread dump of a host process made from outside
// it, for a host whose diagnostics service cannot make its own. The dump
// goes to standard output; a failure is one line on standard error and
// exit status 1.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "qvrpc/qvrpc_internal_service/outside/outside_dump.h"

namespace {

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "qvrpc_outside_dump: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  pid_t pid = 0;
  if (argc != 2 || !absl::SimpleAtoi(argv[1], &pid) || pid <= 0) {
    Fatal("usage: qvrpc_outside_dump PID (the process to dump, a positive number)");
  }
  absl::StatusOr<std::string> dump = qvrpc::DumpThreadsFromOutside(pid);
  if (!dump.ok()) Fatal(std::string(dump.status().message()));
  if (std::fwrite(dump->data(), 1, dump->size(), stdout) != dump->size() ||
      std::fflush(stdout) != 0) {
    Fatal("cannot write the dump to standard output");
  }
  return 0;
}
