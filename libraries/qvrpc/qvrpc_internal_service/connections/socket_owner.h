#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_SOCKET_OWNER_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_SOCKET_OWNER_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "qvrpc/qvrpc_internal_service/connections/fixed_status.h"

namespace qvrpc {

/// An accepted TCP connection as this end sees it.
struct TcpEndpoints {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

/// The addresses of the connected TCP socket `fd`; v4-mapped IPv6 addresses
/// (an IPv4 caller of a dual-stack listener) as the IPv4 ones they are.
absl::StatusOr<TcpEndpoints> EndpointsOf(int fd);

/// The same without an error, whose message would be allocated: false if
/// the addresses cannot be had (the caller gone, most often).
bool EndpointsOf(int fd, TcpEndpoints& endpoints);

/// The endpoints of a connection accepted on a listener bound to `local`
/// (not a wildcard address), with `peer` as accept gave it; v4-mapped IPv6
/// addresses as the IPv4 ones they are, as in EndpointsOf.
TcpEndpoints AcceptedEndpoints(const sockaddr_storage& local, const sockaddr_storage& peer);

/// Whether `address` is 0.0.0.0 or ::, which an accepted connection's local
/// address never is.
bool IsWildcardAddress(const sockaddr_storage& address);

/// "127.0.0.1:5000" or "[::1]:5000".
std::string AddressText(const sockaddr_storage& address);

/// A caller's uid, or why it is not known, held without allocation.
struct PeerOwnerAnswer {
  FixedStatus status;
  uid_t uid = 0;

  bool ok() const { return status.ok(); }
  absl::StatusOr<uid_t> ToStatusOr() const {
    if (!ok()) return status.ToStatus();
    return uid;
  }
};

/// The uid that owns the socket at the other end of `fd`, a TCP connection
/// accepted on this machine: the kernel's socket diagnostics, or its
/// /proc/net tables where netlink is not allowed. An error (the peer is gone,
/// not on this machine, or the lookup failed) says why.
absl::StatusOr<uid_t> PeerOwner(int fd);

/// Whether a PeerOwner error says the caller is gone: its socket is closing
/// or no longer there.
bool IsCallerGone(const absl::Status& lookup);
bool IsCallerGone(const FixedStatus& lookup);

/// The owner of the established socket connected from `connection.peer` to
/// `connection.local`, asked of the kernel with a NETLINK_SOCK_DIAG request.
/// FailedPrecondition if netlink cannot be used here.
absl::StatusOr<uid_t> PeerOwnerFromNetlink(const TcpEndpoints& connection);

/// The same, read from /proc/net/tcp or /proc/net/tcp6: an IPv4 connection
/// is looked for in both, since the caller's end may be an IPv6 socket
/// connected to a v4-mapped address.
absl::StatusOr<uid_t> PeerOwnerFromProcNet(const TcpEndpoints& connection);

/// The same, found in the table at `path`, read a chunk at a time up to the
/// caller's line.
absl::StatusOr<uid_t> PeerOwnerInProcNetFile(const char* path, const TcpEndpoints& connection);

/// The same, found in the text of a /proc/net/tcp or /proc/net/tcp6 table.
absl::StatusOr<uid_t> PeerOwnerInProcNetTable(absl::string_view table,
                                              const TcpEndpoints& connection);

/// Looks up the owners of many callers in one exchange with the kernel: one
/// NETLINK_SOCK_DIAG socket kept open, one request per connection, all sent in
/// one write and their replies read in one. A lookup of its own costs four
/// system calls (some 12 us here); in a batch, two for all of them. The
/// buffers are allocated once, at construction; nothing is allocated later,
/// errors and the /proc/net fallback included.
class PeerOwnerLookup {
 public:
  static constexpr size_t kMaxBatch = 64;

  /// Opens the netlink socket; where netlink is not allowed, each lookup
  /// reads /proc/net as PeerOwner does.
  PeerOwnerLookup();
  ~PeerOwnerLookup();

  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

  /// The netlink socket, or -1.
  int fd() const { return socket_; }

  /// Sets `owners[i]` to the owner of the caller at the other end of
  /// `connections[i]`, with the same results and errors as PeerOwner, for
  /// `count` (at most kMaxBatch) connections.
  void Find(const TcpEndpoints* connections, size_t count, PeerOwnerAnswer* owners);
  /// The same, each answer as a StatusOr, which allocates an error's message.
  void Find(const TcpEndpoints* connections, size_t count, absl::StatusOr<uid_t>* owners);

 private:
  struct Buffers;

  int socket_ = -1;
  uint32_t next_sequence_ = 1;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_CONNECTIONS_SOCKET_OWNER_H_
