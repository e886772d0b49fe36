#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CLI_QVRPC_SERVICE_CLIENT_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CLI_QVRPC_SERVICE_CLIENT_H_

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/channel_interface.h>
#include <grpcpp/support/status.h>

#include "qv/services/qvrpc_internal/v1alpha1/service.pb.h"

namespace qvrpc {

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

/// Typed client of QVRPCService: one unary call per method, on a channel that
/// it refers to and never owns or closes.
///
/// The caller's ClientContext is the call's context and carries its call
/// options (deadline, metadata, compression, wait-for-ready); it reaches the
/// invocation unchanged. Responses are decoded here rather than by gRPC's
/// generated stub, which reports an undecodable response (such as a text that
/// is not UTF-8) as UNIMPLEMENTED; here it fails with INTERNAL, as does a
/// response of more than one message. On any error `response` is left empty.
class QVRPCServiceClient {
 public:
  explicit QVRPCServiceClient(grpc::ChannelInterface& channel) : channel_(channel) {}

  grpc::Status GetThreadDump(grpc::ClientContext* context,
                             const v1alpha1::GetThreadDumpRequest& request,
                             v1alpha1::GetThreadDumpResponse* response) const;

  grpc::Status GetEnvironmentVariables(grpc::ClientContext* context,
                                       const v1alpha1::GetEnvironmentVariablesRequest& request,
                                       v1alpha1::GetEnvironmentVariablesResponse* response) const;

  grpc::Status GetLoggingConfiguration(grpc::ClientContext* context,
                                       const v1alpha1::GetLoggingConfigurationRequest& request,
                                       v1alpha1::GetLoggingConfigurationResponse* response) const;

  grpc::Status UpdateLoggingConfiguration(
      grpc::ClientContext* context, const v1alpha1::UpdateLoggingConfigurationRequest& request,
      v1alpha1::UpdateLoggingConfigurationResponse* response) const;

 private:
  grpc::ChannelInterface& channel_;
};

inline QVRPCServiceClient NewQVRPCServiceClient(grpc::ChannelInterface& channel) {
  return QVRPCServiceClient(channel);
}

/// Full method paths, "/<package>.QVRPCService/<method>".
inline constexpr char kGetThreadDumpPath[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetThreadDump";
inline constexpr char kGetEnvironmentVariablesPath[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetEnvironmentVariables";
inline constexpr char kGetLoggingConfigurationPath[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetLoggingConfiguration";
inline constexpr char kUpdateLoggingConfigurationPath[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/UpdateLoggingConfiguration";

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CLI_QVRPC_SERVICE_CLIENT_H_
