// An ordinary grpc++ client of the kind gRPC's examples show: generated stub,
// dynamically linked, defaults everywhere.
#include <grpcpp/grpcpp.h>

#include <ctime>
#include <iostream>

#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

int main() {
  auto stub = v1alpha1::QVRPCService::NewStub(
      grpc::CreateChannel("localhost:1338", grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  v1alpha1::GetThreadDumpResponse response;
  grpc::Status status = stub->GetThreadDump(&context, {}, &response);
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", std::localtime(&now));
  if (!status.ok()) {
    std::cerr << stamp << "error running command: " << status.error_message() << "\n";
    return 1;
  }
  std::cerr << stamp << "Thread dump:\n" << response.thread_dump();
  if (response.thread_dump().empty() || response.thread_dump().back() != '\n') std::cerr << "\n";
  return 0;
}
