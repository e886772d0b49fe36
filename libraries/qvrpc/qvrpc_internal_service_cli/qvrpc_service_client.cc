#include "qvrpc/qvrpc_internal_service_cli/qvrpc_service_client.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

constexpr size_t kPrefaultedTextBytes = 256 * 1024;

// A large text is copied out of the received slices into one new buffer.
// Faulting that buffer in with one madvise call is cheaper than taking its
// page faults one at a time while the text is copied in; the parser then
// fills the reserved buffer in place. Best effort: a kernel without
// MADV_POPULATE_WRITE refuses it and the faults are taken as usual.
void PrefaultText(std::string* text, size_t size) {
  if (size < kPrefaultedTextBytes) return;
  text->reserve(size);
  const uintptr_t data = reinterpret_cast<uintptr_t>(text->data());
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (data + page - 1) & ~(page - 1);
  const uintptr_t end = (data + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Responses with a text that may be large get its buffer ready.
template <typename Response>
void PrepareFor(Response*, size_t) {}
void PrepareFor(v1alpha1::GetThreadDumpResponse* response, size_t size) {
  PrefaultText(response->mutable_thread_dump(), size);
}
void PrepareFor(v1alpha1::GetEnvironmentVariablesResponse* response, size_t size) {
  PrefaultText(response->mutable_environment_variables(), size);
}

// One unary call, read as a stream of responses: gRPC's blocking unary call
// waits forever for the status when a service sends a second message, and
// cannot tell an undecodable message from a missing one.
template <typename Request, typename Response>
grpc::Status Invoke(grpc::ChannelInterface& channel, const char* path, grpc::ClientContext* context,
                    const Request& request, Response* response) {
  response->Clear();
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> call(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          &channel, grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC), context,
          request));
  grpc::ByteBuffer received;
  bool got_message = call->Read(&received);
  if (got_message) {
    grpc::ByteBuffer extra;
    if (call->Read(&extra)) {
      context->TryCancel();
      call->Finish().IgnoreError();
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "received more than one response message for a unary call");
    }
  }
  grpc::Status status = call->Finish();
  if (!status.ok()) return status;
  if (!got_message) {
    // gRPC's own verdict on a unary call that ends without a message.
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
  }

  Response decoded;
  PrepareFor(&decoded, received.Length());
  grpc::ProtoBufferReader reader(&received);
  if (!decoded.ParseFromZeroCopyStream(&reader)) {
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        absl::StrCat("failed to decode the response as ", Response::descriptor()->full_name()));
  }
  response->Swap(&decoded);
  return grpc::Status::OK;
}

}  // namespace

grpc::Status QVRPCServiceClient::GetThreadDump(grpc::ClientContext* context,
                                               const v1alpha1::GetThreadDumpRequest& request,
                                               v1alpha1::GetThreadDumpResponse* response) const {
  return Invoke(channel_, kGetThreadDumpPath, context, request, response);
}

grpc::Status QVRPCServiceClient::GetEnvironmentVariables(
    grpc::ClientContext* context, const v1alpha1::GetEnvironmentVariablesRequest& request,
    v1alpha1::GetEnvironmentVariablesResponse* response) const {
  return Invoke(channel_, kGetEnvironmentVariablesPath, context, request, response);
}

grpc::Status QVRPCServiceClient::GetLoggingConfiguration(
    grpc::ClientContext* context, const v1alpha1::GetLoggingConfigurationRequest& request,
    v1alpha1::GetLoggingConfigurationResponse* response) const {
  return Invoke(channel_, kGetLoggingConfigurationPath, context, request, response);
}

grpc::Status QVRPCServiceClient::UpdateLoggingConfiguration(
    grpc::ClientContext* context, const v1alpha1::UpdateLoggingConfigurationRequest& request,
    v1alpha1::UpdateLoggingConfigurationResponse* response) const {
  return Invoke(channel_, kUpdateLoggingConfigurationPath, context, request, response);
}

}  // namespace qvrpc
