#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"
#include "qvrpc/qvrpc_internal_service/environment_listing.h"
#include "qvrpc/qvrpc_internal_service/thread_dump.h"

namespace qvrpc {

// Requests are a few bytes; anything much larger is refused by gRPC itself.
constexpr int kMaxRequestBytes = 4096;

class DiagnosticsService::Implementation final : public v1alpha1::QVRPCService::Service {
 public:
  explicit Implementation(DiagnosticsServiceOptions options)
      : options_(std::move(options)), level_(options_.initial_http_request_logging_level) {}

  grpc::Status GetThreadDump(grpc::ServerContext*, const v1alpha1::GetThreadDumpRequest*,
                             v1alpha1::GetThreadDumpResponse* response) override {
    response->set_thread_dump(
        CaptureThreadDump({.signal = options_.sampling_signal,
                           .answer_timeout = options_.sampling_timeout,
                           .use_perf_events = options_.use_perf_events,
                           .signal_fallback = options_.sampling_signal_fallback}));
    return grpc::Status::OK;
  }

  grpc::Status GetEnvironmentVariables(
      grpc::ServerContext*, const v1alpha1::GetEnvironmentVariablesRequest*,
      v1alpha1::GetEnvironmentVariablesResponse* response) override {
    response->set_environment_variables(
        EnvironmentListing(options_.secret_name_marks, options_.redaction_marker));
    return grpc::Status::OK;
  }

  grpc::Status GetLoggingConfiguration(
      grpc::ServerContext*, const v1alpha1::GetLoggingConfigurationRequest*,
      v1alpha1::GetLoggingConfigurationResponse* response) override {
    response->mutable_configuration()->set_http_round_tripper_level(level());
    return grpc::Status::OK;
  }

  grpc::Status UpdateLoggingConfiguration(
      grpc::ServerContext*, const v1alpha1::UpdateLoggingConfigurationRequest* request,
      v1alpha1::UpdateLoggingConfigurationResponse* response) override {
    int requested = request->configuration().http_round_tripper_level();
    if (requested == v1alpha1::LOG_LEVEL_UNSPECIFIED || !v1alpha1::LogLevel_IsValid(requested)) {
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          absl::StrCat("http_round_tripper_level must be a level from LOG_LEVEL_DEBUG (1) to "
                       "LOG_LEVEL_FATAL (7), not ",
                       requested));
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto level = static_cast<v1alpha1::LogLevel>(requested);
    level_ = options_.apply_http_request_logging_level
                 ? options_.apply_http_request_logging_level(level)
                 : level;
    response->mutable_configuration()->set_http_round_tripper_level(level_);
    return grpc::Status::OK;
  }

  v1alpha1::LogLevel level() const {
    std::lock_guard<std::mutex> lock(mu_);
    return level_;
  }

 private:
  const DiagnosticsServiceOptions options_;
  mutable std::mutex mu_;
  v1alpha1::LogLevel level_;  // Guarded by mu_.
};

absl::StatusOr<std::unique_ptr<DiagnosticsService>> DiagnosticsService::Start(
    DiagnosticsServiceOptions options) {
  if (options.sampling_signal_fallback) {
    if (absl::Status sampler = InstallThreadSampler(options.sampling_signal); !sampler.ok()) {
      return sampler;
    }
  }
  std::unique_ptr<DiagnosticsService> service(new DiagnosticsService);
  std::string address = options.listen_address;
  service->implementation_ = std::make_unique<Implementation>(std::move(options));

  grpc::ServerBuilder builder;
  // A port held by another process is an error, not a shared port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &service->port_);
  builder.RegisterService(service->implementation_.get());
  service->server_ = builder.BuildAndStart();
  if (service->server_ == nullptr || service->port_ == 0) {
    return absl::UnavailableError(absl::StrCat("cannot listen on ", address));
  }
  return service;
}

DiagnosticsService::~DiagnosticsService() { Stop(); }

void DiagnosticsService::Stop() {
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

v1alpha1::LogLevel DiagnosticsService::http_request_logging_level() const {
  return implementation_->level();
}

}  // namespace qvrpc
