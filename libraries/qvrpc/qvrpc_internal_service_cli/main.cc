// qvrpc_internal_service_cli: asks the diagnostics service of a host process
// on this machine (gRPC, plaintext, localhost:1338) for one thing, prints it
// to standard error and exits 0, or 1 on any failure.

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "qvrpc/qvrpc_internal_service_cli/console_logger.h"
#include "qvrpc/qvrpc_internal_service_cli/qvrpc_service_client.h"
#include "qvrpc/qvrpc_internal_service_cli/rpc_error.h"

namespace qvrpc {
namespace {

constexpr char kDefaultTarget[] = "localhost:1338";

// Printed for a missing subcommand and for an unknown one alike: every
// accepted name is listed.
constexpr char kUsage[] =
    "usage: qvrpc_internal_service_cli "
    "get_threads|get_logging_config|get_environment|"
    "enable_http_request_logging|disable_http_request_logging";

/// A subcommand: one remote call through `client`, its report on success.
class Command {
 public:
  virtual grpc::Status Run(grpc::ClientContext* context,
                           const QVRPCServiceClient& client) const = 0;

 protected:
  ~Command() = default;
};

std::string_view LevelDisplayName(int level) {
  static constexpr std::string_view kNames[] = {
      "UNSPECIFIED", "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL",
  };
  if (level < 0 || level >= static_cast<int>(std::size(kNames))) return kNames[0];
  return kNames[level];
}

void PrintLoggingConfiguration(const v1alpha1::LoggingConfiguration& configuration) {
  Console().Print({"Logging configuration:\n"});
  Console().Print(
      {"\tHTTP Request Logging: ", LevelDisplayName(configuration.http_round_tripper_level())});
}

class GetThreads final : public Command {
 public:
  grpc::Status Run(grpc::ClientContext* context, const QVRPCServiceClient& client) const override {
    v1alpha1::GetThreadDumpResponse response;
    grpc::Status status =
        client.GetThreadDump(context, v1alpha1::GetThreadDumpRequest(), &response);
    if (!status.ok()) return status;
    Console().Print({"Thread dump:\n", response.thread_dump()});
    return grpc::Status::OK;
  }
};

class GetEnvironment final : public Command {
 public:
  grpc::Status Run(grpc::ClientContext* context, const QVRPCServiceClient& client) const override {
    v1alpha1::GetEnvironmentVariablesResponse response;
    grpc::Status status = client.GetEnvironmentVariables(
        context, v1alpha1::GetEnvironmentVariablesRequest(), &response);
    if (!status.ok()) return status;
    Console().Print({"Environment variables:\n", response.environment_variables()});
    return grpc::Status::OK;
  }
};

class GetLoggingConfig final : public Command {
 public:
  grpc::Status Run(grpc::ClientContext* context, const QVRPCServiceClient& client) const override {
    v1alpha1::GetLoggingConfigurationResponse response;
    grpc::Status status = client.GetLoggingConfiguration(
        context, v1alpha1::GetLoggingConfigurationRequest(), &response);
    if (!status.ok()) return status;
    PrintLoggingConfiguration(response.configuration());
    return grpc::Status::OK;
  }
};

// Sets the HTTP request logging level and reports the configuration that the
// service then has in force, which may differ from the one asked for.
grpc::Status UpdateHTTPRequestLogging(grpc::ClientContext* context,
                                      const QVRPCServiceClient& client, v1alpha1::LogLevel level) {
  v1alpha1::UpdateLoggingConfigurationRequest request;
  request.mutable_configuration()->set_http_round_tripper_level(level);
  v1alpha1::UpdateLoggingConfigurationResponse response;
  grpc::Status status = client.UpdateLoggingConfiguration(context, request, &response);
  if (!status.ok()) return status;
  PrintLoggingConfiguration(response.configuration());
  return grpc::Status::OK;
}

class EnableHTTPRequestLogging final : public Command {
 public:
  grpc::Status Run(grpc::ClientContext* context, const QVRPCServiceClient& client) const override {
    return UpdateHTTPRequestLogging(context, client, v1alpha1::LOG_LEVEL_DEBUG);
  }
};

class DisableHTTPRequestLogging final : public Command {
 public:
  grpc::Status Run(grpc::ClientContext* context, const QVRPCServiceClient& client) const override {
    return UpdateHTTPRequestLogging(context, client, v1alpha1::LOG_LEVEL_WARN);
  }
};

constexpr GetThreads kGetThreads;
constexpr GetLoggingConfig kGetLoggingConfig;
constexpr GetEnvironment kGetEnvironment;
constexpr EnableHTTPRequestLogging kEnableHTTPRequestLogging;
constexpr DisableHTTPRequestLogging kDisableHTTPRequestLogging;

struct CommandEntry {
  std::string_view name;
  const Command* command;
};

// Looked up in row order; names match as exact byte strings.
constexpr CommandEntry kCommands[] = {
    {"get_threads", &kGetThreads},
    {"get_logging_config", &kGetLoggingConfig},
    {"get_environment", &kGetEnvironment},
    {"enable_http_request_logging", &kEnableHTTPRequestLogging},
    {"disable_http_request_logging", &kDisableHTTPRequestLogging},
};

const Command* FindCommand(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return entry.command;
  }
  return nullptr;
}

/// Writes one record and ends the process with status 1 at once: no
/// destructors, no gRPC shutdown.
[[noreturn]] void ReportFatally(std::string_view message) {
  Console().Print({message});
  _exit(EXIT_FAILURE);
}

// Puts a stand-in on each of descriptors 0 to 2 that the process started
// without, so that none of them can become a socket that a library's stray
// write to "standard error" would send to the service. Returns whether
// standard error was open.
bool ReserveStandardDescriptors() {
  bool standard_error_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDERR_FILENO) standard_error_open = false;
    // The lowest free descriptor is taken, which is `fd` as lower ones are open.
    if (open("/dev/null", O_RDWR) < 0) epoll_create1(0);
  }
  return standard_error_open;
}

// SIGPIPE's disposition and mask are inherited across exec; a broken pipe on
// standard error must end the process through the default action.
void RestoreDefaultBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

void DropLibraryLog(gpr_log_func_args*) {}

}  // namespace
}  // namespace qvrpc

int main(int argc, char** argv) {
  using namespace qvrpc;

  if (!ReserveStandardDescriptors()) Console().Disable();
  RestoreDefaultBrokenPipe();
  // The records are the program's only output. protobuf logs a line of its
  // own for a text that is not UTF-8, and gRPC one for some malformed
  // responses; the client reports those failures as statuses instead.
  google::protobuf::SetLogHandler(nullptr);
  gpr_set_log_function(DropLibraryLog);
  // Debian's Abseil checks every absl::Mutex (which gRPC uses throughout) for
  // lock-order cycles, a debugging aid worth a tenth of this process's CPU.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  if (argc < 2) ReportFatally(kUsage);
  const Command* command = FindCommand(argv[1]);
  if (command == nullptr) ReportFatally(kUsage);

  // Plaintext, and settings that the C++ channel's defaults get wrong here: it
  // would route localhost through http_proxy/https_proxy/grpc_proxy, offer
  // gzip and deflate responses, and its retry layer aborts the process on
  // trailers that lack grpc-status (the program never retries anyway).
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  arguments.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(kDefaultTarget, grpc::InsecureChannelCredentials(), arguments);
  if (channel == nullptr) {
    ReportFatally(absl::StrCat("error dialing ", kDefaultTarget, ": no channel was created"));
  }

  QVRPCServiceClient client = NewQVRPCServiceClient(*channel);
  grpc::ClientContext background;
  grpc::Status status = command->Run(&background, client);
  if (!status.ok()) ReportFatally(absl::StrCat("error running command: ", RpcErrorText(status)));

  // The report is on standard error already (no stdio buffers are used), so
  // leave without tearing down the channel and gRPC's threads, a path that can
  // wait on or race with them. A report that could not be written in full is
  // a failure, though nothing more can be said about it.
  _exit(Console().ok() ? EXIT_SUCCESS : EXIT_FAILURE);
}
