#include "qvrpc/qvrpc_internal_service/diagnostics_service.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"
#include "qvrpc/qvrpc_internal_service/answer_limit.h"
#include "qvrpc/qvrpc_internal_service/connections/caller_policy.h"
#include "qvrpc/qvrpc_internal_service/connections/channel_handoff.h"
#include "qvrpc/qvrpc_internal_service/connections/connection_acceptor.h"
#include "qvrpc/qvrpc_internal_service/connections/descriptor_headroom.h"
#include "qvrpc/qvrpc_internal_service/connections/fork_safety.h"
#include "qvrpc/qvrpc_internal_service/connections/listening_sockets.h"
#include "qvrpc/qvrpc_internal_service/connections/refusal_thread.h"
#include "qvrpc/qvrpc_internal_service/connections/thread_headroom.h"
#include "qvrpc/qvrpc_internal_service/connections/user_namespace.h"
#include "qvrpc/qvrpc_internal_service/environment/environment_listing.h"
#include "qvrpc/qvrpc_internal_service/environment/value_patterns.h"
#include "qvrpc/qvrpc_internal_service/host/descriptor_reserve.h"
#include "qvrpc/qvrpc_internal_service/thread_dump/thread_dump.h"
#include "qvrpc/qvrpc_internal_service/utf8_text.h"

namespace qvrpc {

// Requests are a few bytes; anything much larger is refused by gRPC itself.
constexpr int kMaxRequestBytes = 4096;
// Calls at once on one connection.
constexpr int kMaxStreamsPerConnection = 4;
// Free descriptors needed to start: gRPC's first start takes seven, the
// service a few, and the rest is room for the first callers.
constexpr int kDescriptorsToStart = 32;
// The service's threads besides gRPC's and the hand-off threads: the accept
// thread, the refusal thread, and the one that releases the thread dump's
// session.
constexpr int kOwnThreads = 3;

namespace {

// The process in which a service last started gRPC.
std::atomic<pid_t> g_grpc_process{0};

// gRPC's threads do not survive fork, and its poller is shared with the
// parent: a server started in the child accepts but never answers.
absl::Status CheckNotInForkedChildOfService() {
  pid_t started_in = g_grpc_process.load();
  if (started_in == 0 || !IsForkedChildOf(started_in) || !grpc_is_initialized()) {
    return absl::OkStatus();
  }
  return absl::FailedPreconditionError(
      "this process was forked from one whose diagnostics service runs gRPC, which cannot "
      "serve again in a forked child: start the service before any other in the process tree "
      "does (as pre-fork servers start theirs in each worker), or in a program started by exec");
}

// Threads that serve calls, held from Start: every call runs on one of them,
// so that none is started for a call. gRPC's synchronous server starts a
// thread whenever a call leaves fewer than its minimum of threads waiting
// for calls, if its thread quota allows: with the minimum, the maximum and
// the quota all this one number, it never does. The last thread waiting
// answers a call that finds no other with ResourceExhausted, and keeps
// reading the connections meanwhile, so calls at once are one fewer.
int CallThreads(const DiagnosticsServiceOptions& options) {
  return std::max(1, std::min(options.max_threads, options.max_connections)) + 1;
}

// The threads gRPC starts for itself when it first starts in the process
// (gRPC 1.51: its event engine's pool, one for each core between 2 and 32,
// and that engine's timer thread; two executors; the timer manager's
// first thread), and the timer thread FireOneTimer starts.
int GrpcLibraryThreads() {
  long cores = sysconf(_SC_NPROCESSORS_CONF);
  return static_cast<int>(std::clamp(cores, 2L, 32L)) + 5;
}

// gRPC's timer manager starts another thread when its only one runs a
// timer's work, which a call's first timer would otherwise do: have it
// happen now. Timers run on those threads alone, never on the caller's.
void FireOneTimer() {
  grpc::CompletionQueue queue;
  grpc::Alarm alarm;
  alarm.Set(&queue, std::chrono::system_clock::now() + std::chrono::milliseconds(1), &alarm);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace

class DiagnosticsService::Implementation final : public v1alpha1::QVRPCService::Service {
 public:
  Implementation(DiagnosticsServiceOptions options, DescriptorReserve* descriptors)
      : options_(std::move(options)),
        descriptors_(descriptors),
        level_(options_.initial_http_request_logging_level) {}

  grpc::Status GetThreadDump(grpc::ServerContext*, const v1alpha1::GetThreadDumpRequest*,
                             v1alpha1::GetThreadDumpResponse* response) override {
    absl::StatusOr<std::string> dump =
        DumpThreads({.signal = options_.sampling_signal,
                     .answer_timeout = options_.sampling_timeout,
                     .use_perf_events = options_.use_perf_events,
                     .signal_fallback = options_.sampling_signal_fallback,
                     .session_idle_release = options_.symbol_session_idle_release,
                     .descriptors = descriptors_});
    if (!dump.ok()) {
      return grpc::Status(static_cast<grpc::StatusCode>(dump.status().code()),
                          std::string(dump.status().message()));
    }
    response->set_thread_dump(WithinAnswerLimit(ValidUtf8(*dump)));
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
    // The environment is read from /proc, which takes a descriptor.
    DescriptorLoan loan(descriptors_, 2);
    absl::StatusOr<ValuePatterns> patterns = ValuePatterns::Compile(options_.secret_value_patterns);
    if (!patterns.ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, std::string(patterns.status().message()));
    }
    absl::StatusOr<std::string> listing =
        EnvironmentListing({.marker = options_.redaction_marker,
                            .secret_name_marks = options_.secret_name_marks,
                            .names_hidden = options_.environment_names_hidden,
                            .names_shown = options_.environment_names_shown,
                            .hide_every_value = options_.environment_listing == Listing::kNamesOnly,
                            .value_patterns = *std::move(patterns)});
    if (!listing.ok()) {
      return grpc::Status(static_cast<grpc::StatusCode>(listing.status().code()),
                          std::string(listing.status().message()));
    }
    response->set_environment_variables(WithinAnswerLimit(ValidUtf8(*listing)));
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
    // Readers never take this lock, so a slow host callback delays only the
    // updates behind it, and those only for a while.
    std::unique_lock<std::timed_mutex> lock(update_mu_, std::defer_lock);
    if (!lock.try_lock_for(kUpdateWait)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "the host is still applying an earlier logging level; try again later");
    }
    absl::StatusOr<v1alpha1::LogLevel> applied =
        ApplyInHost(static_cast<v1alpha1::LogLevel>(requested));
    if (!applied.ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, std::string(applied.status().message()));
    }
    level_.store(*applied, std::memory_order_release);
    response->mutable_configuration()->set_http_round_tripper_level(*applied);
    return grpc::Status::OK;
  }

  v1alpha1::LogLevel level() const { return level_.load(std::memory_order_acquire); }

 private:
  // How long an update waits for one that the host is still applying.
  static constexpr std::chrono::seconds kUpdateWait{2};

  absl::StatusOr<v1alpha1::LogLevel> ApplyInHost(v1alpha1::LogLevel level) {
    if (!options_.apply_http_request_logging_level) return level;
    // An exception must not unwind through gRPC's threads, which would end
    // the host; the level stays as it was.
    try {
      return options_.apply_http_request_logging_level(level);
    } catch (...) {
      return absl::InternalError(
          "the host failed to apply the logging level; the level in force is unchanged");
    }
  }

  const DiagnosticsServiceOptions options_;
  DescriptorReserve* const descriptors_;
  std::atomic<v1alpha1::LogLevel> level_;
  std::timed_mutex update_mu_;
};

absl::StatusOr<std::unique_ptr<DiagnosticsService>> DiagnosticsService::Start(
    DiagnosticsServiceOptions options) {
  if (absl::Status fork = CheckNotInForkedChildOfService(); !fork.ok()) return fork;
  if (absl::Status patterns = ValuePatterns::Compile(options.secret_value_patterns).status();
      !patterns.ok()) {
    return patterns;
  }
  // gRPC ends the process when it cannot get a descriptor while it starts,
  // or a thread.
  if (absl::Status headroom = CheckDescriptorHeadroom(kDescriptorsToStart); !headroom.ok()) {
    return headroom;
  }
  const int call_threads = CallThreads(options);
  if (absl::Status headroom =
          CheckThreadHeadroom(kOwnThreads + ChannelHandoff::Threads(options.max_connections) +
                                  call_threads + (grpc_is_initialized() ? 1 : GrpcLibraryThreads()),
                              "the diagnostics service");
      !headroom.ok()) {
    return headroom;
  }
  absl::StatusOr<ListeningSockets> sockets =
      Listen(options.listen_address, /*loopback_only=*/!options.admit_any_user);
  if (!sockets.ok()) return sockets.status();
  // From here on, a failure destroys `service`, which undoes what was done.
  std::unique_ptr<DiagnosticsService> service(new DiagnosticsService);
  service->port_ = sockets->port;
  service->descriptors_ = std::make_unique<DescriptorReserve>();
  if (!service->descriptors_->Open()) {
    return absl::ResourceExhaustedError(
        "the process is too near its open-file limit to keep the diagnostics service's "
        "reserve of descriptors");
  }
  CloseInForkedChild(service->descriptors_->fd_directory());
  service->acceptor_ = std::make_unique<ConnectionAcceptor>(
      *std::move(sockets),
      CallerPolicy{.host_uid = geteuid(),
                   .admitted_uids = options.admitted_uids,
                   .admit_any_user = options.admit_any_user,
                   .unmapped_uid = UnmappedOwnerUid()},
      ConnectionBudgets{
          .max_connections = options.max_connections,
          .max_refused_connections = options.max_refused_connections,
          .handshake_timeout = options.handshake_timeout,
          .refusal_penalty = {.answered_per_second = options.refusals_answered_per_second,
                              .penalty = options.refusal_penalty},
          .descriptors = service->descriptors_.get()});
  g_grpc_process.store(getpid());
  if (options.sampling_signal_fallback) {
    if (absl::Status sampler = InstallThreadSampler(options.sampling_signal); !sampler.ok()) {
      return sampler;
    }
    service->holds_thread_sampler_ = true;
  }
  grpc::ResourceQuota quota("qvrpc_diagnostics_service");
  quota.Resize(options.max_memory_bytes);
  quota.SetMaxThreads(call_threads);

  // The server does not listen: the acceptor hands it its connections.
  grpc::ServerBuilder builder;
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, call_threads);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, call_threads);
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(options.idle_timeout.count()));
  int max_connections = options.max_connections;
  int options_max_refused = options.max_refused_connections;
  const size_t dump_memory = options.thread_dump_memory_bytes;
  service->implementation_ =
      std::make_unique<Implementation>(std::move(options), service->descriptors_.get());
  builder.RegisterService(service->implementation_.get());
  service->server_ = builder.BuildAndStart();
  if (service->server_ == nullptr) {
    return absl::InternalError("cannot start the diagnostics service's gRPC server");
  }
  FireOneTimer();
  grpc::Server* server = service->server_.get();
  service->handoff_ = std::make_unique<ChannelHandoff>(
      [server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); }, max_connections);
  if (absl::Status handing = service->handoff_->Start(); !handing.ok()) {
    return SayWhenAtThreadLimit(handing);
  }
  // Refused callers, and admitted ones answered without gRPC while the
  // host's allocator is stuck.
  service->refusals_ = std::make_unique<RefusalThread>(
      RefusalLimits{}, options_max_refused + max_connections);
  if (absl::Status refusing = service->refusals_->Start(); !refusing.ok()) return refusing;
  ChannelHandoff* handoff = service->handoff_.get();
  RefusalThread* refusals = service->refusals_.get();
  absl::Status accepting = service->acceptor_->Start(
      [handoff](int fd) { handoff->Add(fd); },
      [refusals](int fd, const FixedStatus& refusal) { refusals->Refuse(fd, refusal); });
  if (!accepting.ok()) return accepting;
  if (dump_memory > 0) {
    ReserveThreadDumpMemory(dump_memory);
    service->holds_dump_memory_ = true;
  }
  // Last: the thread stays for the process once started.
  if (absl::Status dumps = PrepareThreadDumps(); !dumps.ok()) return SayWhenAtThreadLimit(dumps);
  return service;
}

DiagnosticsService::~DiagnosticsService() { Stop(); }

void DiagnosticsService::Stop() {
  if (IsForkedChildOf(owner_pid_)) {
    // The server's threads are the parent's; shutting it down here would
    // wait for threads that do not exist in this process.
    if (acceptor_ != nullptr) acceptor_->Stop();
    if (refusals_ != nullptr) refusals_->Stop();
    if (handoff_ != nullptr) handoff_->Stop();
    if (descriptors_ != nullptr) descriptors_->CloseAll();
    [[maybe_unused]] grpc::Server* parents = server_.release();
    holds_thread_sampler_ = false;
    holds_dump_memory_ = false;
    return;
  }
  if (acceptor_ != nullptr) acceptor_->Stop();
  if (refusals_ != nullptr) refusals_->Stop();
  // No hand-over may be in progress once the server shuts down.
  if (handoff_ != nullptr) handoff_->Stop();
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
  }
  // No dump runs once the servers have stopped.
  if (holds_thread_sampler_) ReleaseThreadSampler();
  holds_thread_sampler_ = false;
  if (holds_dump_memory_) ReleaseThreadDumpMemory();
  holds_dump_memory_ = false;
  if (descriptors_ != nullptr) descriptors_->CloseAll();
}

v1alpha1::LogLevel DiagnosticsService::http_request_logging_level() const {
  return implementation_->level();
}

}  // namespace qvrpc
