#include "qvrpc/qvrpc_internal_service/refusal_service.h"

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"

namespace qvrpc {
namespace {

class Refusal final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Refusal(const absl::Status& refusal) {
    Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(refusal.message())));
  }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerGenericBidiReactor* RefusalService::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  // A connection handed over by descriptor shows as peer "fd:N".
  std::string peer = context->peer();
  int fd = -1;
  if (absl::StartsWith(peer, "fd:") && absl::SimpleAtoi(peer.substr(3), &fd)) {
    return new Refusal(acceptor_.RefusalOf(fd));
  }
  return new Refusal(absl::PermissionDeniedError("the caller is not allowed"));
}

}  // namespace qvrpc
