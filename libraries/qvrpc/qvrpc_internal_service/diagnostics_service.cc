#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"
#include "qvrpc/qvrpc_internal_service/caller_policy.h"
#include "qvrpc/qvrpc_internal_service/channel_handoff.h"
#include "qvrpc/qvrpc_internal_service/connection_acceptor.h"
#include "qvrpc/qvrpc_internal_service/environment_listing.h"
#include "qvrpc/qvrpc_internal_service/listening_sockets.h"
#include "qvrpc/qvrpc_internal_service/refusal_thread.h"
#include "qvrpc/qvrpc_internal_service/thread_dump.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {

// Requests are a few bytes; anything much larger is refused by gRPC itself.
constexpr int kMaxRequestBytes = 4096;
// Calls at once on one connection.
constexpr int kMaxStreamsPerConnection = 4;

class DiagnosticsService::Implementation final : public v1alpha1::QVRPCService::Service {
 public:
  explicit Implementation(DiagnosticsServiceOptions options)
      : options_(std::move(options)), level_(options_.initial_http_request_logging_level) {}

  grpc::Status GetThreadDump(grpc::ServerContext*, const v1alpha1::GetThreadDumpRequest*,
                             v1alpha1::GetThreadDumpResponse* response) override {
    response->set_thread_dump(
        ValidUtf8(CaptureThreadDump({.signal = options_.sampling_signal,
                                     .answer_timeout = options_.sampling_timeout,
                                     .use_perf_events = options_.use_perf_events,
                                     .signal_fallback = options_.sampling_signal_fallback})));
    return grpc::Status::OK;
  }

  grpc::Status GetEnvironmentVariables(
      grpc::ServerContext*, const v1alpha1::GetEnvironmentVariablesRequest*,
      v1alpha1::GetEnvironmentVariablesResponse* response) override {
    using Listing = DiagnosticsServiceOptions::EnvironmentListing;
    if (options_.environment_listing == Listing::kRefused) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "the host has turned the environment listing off");
    }
    absl::StatusOr<std::string> listing = EnvironmentListing(
        {.marker = options_.redaction_marker,
         .secret_name_marks = options_.secret_name_marks,
         .names_hidden = options_.environment_names_hidden,
         .names_shown = options_.environment_names_shown,
         .hide_every_value = options_.environment_listing == Listing::kNamesOnly});
    if (!listing.ok()) {
      return grpc::Status(static_cast<grpc::StatusCode>(listing.status().code()),
                          std::string(listing.status().message()));
    }
    response->set_environment_variables(ValidUtf8(*listing));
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
  absl::StatusOr<ListeningSockets> sockets =
      Listen(options.listen_address, /*loopback_only=*/!options.admit_any_user);
  if (!sockets.ok()) return sockets.status();
  std::unique_ptr<DiagnosticsService> service(new DiagnosticsService);
  service->port_ = sockets->port;
  service->acceptor_ = std::make_unique<ConnectionAcceptor>(
      *std::move(sockets),
      CallerPolicy{.host_uid = geteuid(),
                   .admitted_uids = options.admitted_uids,
                   .admit_any_user = options.admit_any_user},
      ConnectionBudgets{.max_connections = options.max_connections,
                        .max_refused_connections = options.max_refused_connections,
                        .handshake_timeout = options.handshake_timeout});
  grpc::ResourceQuota quota("qvrpc_diagnostics_service");
  quota.Resize(options.max_memory_bytes);
  quota.SetMaxThreads(options.max_threads);

  // The server does not listen: the acceptor hands it its connections.
  grpc::ServerBuilder builder;
  builder.SetResourceQuota(quota);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(options.idle_timeout.count()));
  int max_connections = options.max_connections;
  service->implementation_ = std::make_unique<Implementation>(std::move(options));
  builder.RegisterService(service->implementation_.get());
  service->server_ = builder.BuildAndStart();
  if (service->server_ == nullptr) {
    return absl::InternalError("cannot start the diagnostics service's gRPC server");
  }
  grpc::Server* server = service->server_.get();
  service->handoff_ = std::make_unique<ChannelHandoff>(
      [server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); }, max_connections);
  service->refusals_ = std::make_unique<RefusalThread>(RefusalLimits{});
  if (absl::Status refusing = service->refusals_->Start(); !refusing.ok()) return refusing;
  ChannelHandoff* handoff = service->handoff_.get();
  RefusalThread* refusals = service->refusals_.get();
  absl::Status accepting = service->acceptor_->Start(
      [handoff](int fd) { handoff->Add(fd); },
      [refusals](int fd, absl::Status refusal) { refusals->Refuse(fd, std::move(refusal)); });
  if (!accepting.ok()) return accepting;
  return service;
}

DiagnosticsService::~DiagnosticsService() { Stop(); }

void DiagnosticsService::Stop() {
  if (acceptor_ != nullptr) acceptor_->Stop();
  if (refusals_ != nullptr) refusals_->Stop();
  // No hand-over may be in progress once the server shuts down.
  if (handoff_ != nullptr) handoff_->Stop();
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
  }
}

v1alpha1::LogLevel DiagnosticsService::http_request_logging_level() const {
  return implementation_->level();
}

}  // namespace qvrpc
