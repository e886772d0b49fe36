// caller_probe TARGET: one GetLoggingConfiguration call to a gRPC target such
// as "ipv4:127.0.0.1:1338" or "ipv6:[::1]:1338", so that a test can choose the
// address family; prints "OK" or "CODE message" on standard output.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>

#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: caller_probe TARGET\n");
    return 2;
  }
  auto stub = v1alpha1::QVRPCService::NewStub(
      grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  v1alpha1::GetLoggingConfigurationResponse response;
  grpc::Status status = stub->GetLoggingConfiguration(&context, {}, &response);
  if (status.ok()) {
    std::printf("OK\n");
  } else {
    std::printf("%d %s\n", status.error_code(), status.error_message().c_str());
  }
  return 0;
}
