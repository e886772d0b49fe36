#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_LISTENING_SOCKETS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_LISTENING_SOCKETS_H_

#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace qvrpc {

/// Listening TCP sockets on every address that "host:port" names, all on
/// one port.
struct ListeningSockets {
  std::vector<int> fds;
  int port = 0;
};

/// Binds and listens on `address` ("localhost:1338", "127.0.0.1:0",
/// "[::1]:1338"; "localhost" is 127.0.0.1 and ::1). Port 0 picks a free port.
/// A port that another socket holds is an error, and so is an address that is
/// not loopback when `loopback_only` is set.
absl::StatusOr<ListeningSockets> Listen(absl::string_view address, bool loopback_only);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_LISTENING_SOCKETS_H_
