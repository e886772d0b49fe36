#ifndef QVRPC_TESTS_CLI_SUPPORT_H_
#define QVRPC_TESTS_CLI_SUPPORT_H_

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "process_runner.h"

namespace qvrpc::testing {

// What an operator sees of the program, stated independently of its code.

inline constexpr char kThreadDump[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetThreadDump";
inline constexpr char kEnvironment[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetEnvironmentVariables";
inline constexpr char kGetLogging[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetLoggingConfiguration";
inline constexpr char kUpdateLogging[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/UpdateLoggingConfiguration";

inline constexpr char kUsage[] =
    "usage: qvrpc_internal_service_cli get_threads|get_logging_config|get_environment|"
    "enable_http_request_logging|disable_http_request_logging";

inline constexpr char kPortTaken[] =
    "cannot listen on localhost:1338: another process holds the port. Stop it, or run the "
    "tests through tests/in_private_network.sh, which gives them a loopback of their own.";

/// Whether `s` starts with "YYYY/MM/DD HH:MM:SS ".
inline bool IsTimestamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok =
        kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

/// The output with each line-leading timestamp replaced by "TS ".
inline std::string Masked(const std::string& output) {
  std::string masked;
  size_t line = 0;
  while (line < output.size()) {
    size_t end = output.find('\n', line);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view text(output.data() + line, end - line);
    if (IsTimestamp(text)) {
      masked += "TS ";
      text.remove_prefix(20);
    }
    masked += text;
    line = end;
  }
  return masked;
}

inline size_t LineCount(const std::string& output) {
  return static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
}

/// Runs the program with these arguments after its name; standard output
/// must stay empty and the run must end by itself.
inline ProcessResult RunCli(std::vector<std::string> arguments, ProcessOptions options = {}) {
  arguments.insert(arguments.begin(), "qvrpc_internal_service_cli");
  ProcessResult result = RunProcess(QVRPC_CLI_PATH, arguments, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.standard_output, "");
  return result;
}

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_CLI_SUPPORT_H_
