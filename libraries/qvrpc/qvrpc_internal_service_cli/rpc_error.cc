/*
 * Turns a gRPC status into error text by looking its numeric code up in a name table and joining
 * the name with the status message.
 */
#include "qvrpc/qvrpc_internal_service_cli/rpc_error.h"

#include <string_view>

#include "absl/strings/str_cat.h"

namespace qvrpc {

std::string StatusCodeName(int code) {
  // Indexed by the code itself, so the order must follow gRPC's numbering: 7 gives
  // "PermissionDenied".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // A negative code would index before the table; -1 and 17 become "Code(-1)" and "Code(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    return std::string(kNames[code]);
  }
  return absl::StrCat("Code(", code, ")");
}

std::string RpcErrorText(const grpc::Status& status) {
  return absl::StrCat("rpc error: code = ", StatusCodeName(status.error_code()),
                      " desc = ", status.error_message());
}

}  // namespace qvrpc
