#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_REFUSAL_SERVICE_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_REFUSAL_SERVICE_H_

#include <grpcpp/generic/async_generic_service.h>

#include "qvrpc/qvrpc_internal_service/connection_acceptor.h"

namespace qvrpc {

/// Serves the connections of refused callers: every call, whatever its
/// method, ends with the PermissionDenied that the acceptor decided for its
/// connection. None of the diagnostics service's handlers is reachable there.
class RefusalService final : public grpc::CallbackGenericService {
 public:
  explicit RefusalService(const ConnectionAcceptor& acceptor) : acceptor_(acceptor) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

 private:
  const ConnectionAcceptor& acceptor_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_REFUSAL_SERVICE_H_
