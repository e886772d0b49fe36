/*
 * Pins the exact text that numeric status codes and whole gRPC statuses are turned into.
 */
#include "qvrpc/qvrpc_internal_service_cli/rpc_error.h"

#include "gtest/gtest.h"

namespace qvrpc {
namespace {

TEST(RpcErrorTest, CodeNames) {
  // Codes 0 to 16 have names; a number outside that range, negative or the largest int included,
  // must come out as Code(N) with its decimal value, so -1 gives "Code(-1)".
  const std::pair<int, const char*> cases[] = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {-1, "Code(-1)"},
      {2147483647, "Code(2147483647)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(StatusCodeName(code), name);
}

TEST(RpcErrorTest, TextForm) {
  EXPECT_EQ(RpcErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")),
            "rpc error: code = Unavailable desc = connection refused");
  // An empty message still leaves "desc = " with its trailing space.
  EXPECT_EQ(RpcErrorText(grpc::Status(grpc::StatusCode::INTERNAL, "")),
            "rpc error: code = Internal desc = ");
  // The percent signs must come through unchanged, which would fail if the message were used as a
  // format string.
  EXPECT_EQ(RpcErrorText(grpc::Status(static_cast<grpc::StatusCode>(99), "%s %d")),
            "rpc error: code = Code(99) desc = %s %d");
}

}  // namespace
}  // namespace qvrpc
