#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_DIAGNOSTICS_SERVICE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_DIAGNOSTICS_SERVICE_H_

#include <grpcpp/server.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.pb.h"

namespace qvrpc {

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

struct DiagnosticsServiceOptions {
  /// Where to listen; loopback only unless the host decides otherwise.
  std::string listen_address = "localhost:1338";
  /// Environment variables whose names contain one of these, in any case,
  /// are listed with `redaction_marker` instead of their values.
  std::vector<std::string> secret_name_marks = {"PASSWORD", "PASSWD",      "SECRET",     "TOKEN",
                                                "API_KEY",  "PRIVATE_KEY", "CREDENTIAL", "AUTH"};
  std::string redaction_marker = "<redacted>";
  /// The HTTP request logging level in force when the service starts.
  v1alpha1::LogLevel initial_http_request_logging_level = v1alpha1::LOG_LEVEL_WARN;
  /// Applies a new HTTP request logging level in the host and returns the
  /// level then in force (the host may clamp it). Called with a valid level
  /// (DEBUG to FATAL), one call at a time. If unset, the level is only kept.
  std::function<v1alpha1::LogLevel(v1alpha1::LogLevel)> apply_http_request_logging_level;
  /// The signal that samples thread stacks; the host must not use it.
  int sampling_signal = SIGRTMIN + 6;
  /// How long a thread may take to answer the sampling signal.
  std::chrono::milliseconds sampling_timeout{100};
};

/// The diagnostics service of a host process: thread dump, environment and the
/// HTTP request logging switch, served over gRPC on its own threads.
class DiagnosticsService {
 public:
  /// Starts serving. Fails if the address cannot be bound or the sampling
  /// signal is taken.
  static absl::StatusOr<std::unique_ptr<DiagnosticsService>> Start(
      DiagnosticsServiceOptions options);

  ~DiagnosticsService();

  /// Stops serving, letting calls in progress finish for up to a second.
  void Stop();

  /// The port bound (useful with port 0).
  int port() const { return port_; }

  v1alpha1::LogLevel http_request_logging_level() const;

  class Implementation;

 private:
  DiagnosticsService() = default;

  std::unique_ptr<Implementation> implementation_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_DIAGNOSTICS_SERVICE_H_
