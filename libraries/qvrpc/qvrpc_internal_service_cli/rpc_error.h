#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CLI_RPC_ERROR_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CLI_RPC_ERROR_H_

#include <grpcpp/support/status.h>

#include <string>

namespace qvrpc {

/// The name of a gRPC status code as operators know it ("Unavailable",
/// "ResourceExhausted"), or "Code(N)" for a number outside the standard set.
std::string StatusCodeName(int code);

/// "rpc error: code = <name> desc = <message>".
std::string RpcErrorText(const grpc::Status& status);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CLI_RPC_ERROR_H_
