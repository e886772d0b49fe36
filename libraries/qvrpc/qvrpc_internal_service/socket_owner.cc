#include "qvrpc/qvrpc_internal_service/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

namespace qvrpc {
namespace {

constexpr timeval kNetlinkTimeout{1, 0};

int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The address bytes in network order: 4 for IPv4, 16 for IPv6.
absl::string_view AddressBytes(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    return {reinterpret_cast<const char*>(&in), sizeof in};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return {reinterpret_cast<const char*>(&in6), sizeof in6};
}

absl::Status Gone(const TcpEndpoints& connection, absl::string_view what) {
  return absl::NotFoundError(absl::StrCat(
      "no socket on this machine ", what, " from ", AddressText(connection.peer), " to ",
      AddressText(connection.local), ": the caller is gone or not on this machine"));
}

absl::Status Closing(const TcpEndpoints& connection) {
  return absl::NotFoundError(absl::StrCat("the caller's socket ", AddressText(connection.peer),
                                          " is closing: the caller is gone"));
}

// /proc/net/tcp prints each 32-bit word of the address as the host stores it,
// then the port, in hex: "0100007F:1F90".
std::string ProcNetAddress(const sockaddr_storage& address) {
  absl::string_view bytes = AddressBytes(address);
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    absl::StrAppendFormat(&text, "%08X", word);
  }
  absl::StrAppendFormat(&text, ":%04X", Port(address));
  return text;
}

}  // namespace

absl::StatusOr<TcpEndpoints> EndpointsOf(int fd) {
  TcpEndpoints connection;
  socklen_t length = sizeof connection.local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&connection.local), &length) != 0) {
    return absl::ErrnoToStatus(errno, "getsockname");
  }
  length = sizeof connection.peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&connection.peer), &length) != 0) {
    return absl::ErrnoToStatus(errno, "the caller is gone: getpeername");
  }
  for (const sockaddr_storage* address : {&connection.local, &connection.peer}) {
    if (address->ss_family != AF_INET && address->ss_family != AF_INET6) {
      return absl::InvalidArgumentError("not a TCP/IP connection");
    }
  }
  return connection;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(address.ss_family, AddressBytes(address).data(), text, sizeof text);
  if (address.ss_family == AF_INET6) return absl::StrCat("[", text, "]:", Port(address));
  return absl::StrCat(text, ":", Port(address));
}

absl::StatusOr<uid_t> PeerOwner(int fd) {
  absl::StatusOr<TcpEndpoints> connection = EndpointsOf(fd);
  if (!connection.ok()) return connection.status();
  absl::StatusOr<uid_t> owner = PeerOwnerFromNetlink(*connection);
  if (absl::IsFailedPrecondition(owner.status())) return PeerOwnerFromProcNet(*connection);
  return owner;
}

absl::StatusOr<uid_t> PeerOwnerFromNetlink(const TcpEndpoints& connection) {
  int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (sock < 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("netlink socket diagnostics: ", strerror(errno)));
  }
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &kNetlinkTimeout, sizeof kNetlinkTimeout);

  // The caller's socket: its source is the peer, its destination this end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = connection.peer.ss_family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(Port(connection.peer));
  request.id.idiag_dport = htons(Port(connection.local));
  absl::string_view source = AddressBytes(connection.peer);
  absl::string_view destination = AddressBytes(connection.local);
  std::memcpy(request.id.idiag_src, source.data(), source.size());
  std::memcpy(request.id.idiag_dst, destination.data(), destination.size());
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The thread sampler's signal may interrupt either call.
  ssize_t sent;
  do {
    sent = sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int error = errno;
    close(sock);
    return absl::FailedPreconditionError(
        absl::StrCat("netlink socket diagnostics: ", strerror(error)));
  }
  alignas(nlmsghdr) char reply[1024];
  ssize_t length;
  do {
    length = recv(sock, reply, sizeof reply, 0);
  } while (length < 0 && errno == EINTR);
  int error = errno;
  close(sock);
  if (length < 0) {
    return absl::UnavailableError(absl::StrCat("netlink socket diagnostics: ", strerror(error)));
  }
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<size_t>(length))) {
    return absl::InternalError("netlink socket diagnostics: short reply");
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (code == ENOENT) return Gone(connection, "is connected");
    if (code == EPERM || code == EACCES || code == EOPNOTSUPP) {
      return absl::FailedPreconditionError(
          absl::StrCat("netlink socket diagnostics: ", strerror(code)));
    }
    return absl::InternalError(absl::StrCat("netlink socket diagnostics: ", strerror(code)));
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return absl::InternalError("netlink socket diagnostics: unexpected reply");
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A closing socket, in TIME_WAIT above all, reports uid 0: it owns nothing.
  if (found->idiag_state != TCP_ESTABLISHED) return Closing(connection);
  return static_cast<uid_t>(found->idiag_uid);
}

absl::StatusOr<uid_t> PeerOwnerFromProcNet(const TcpEndpoints& connection) {
  const char* path = connection.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream file(path);
  std::stringstream table;
  table << file.rdbuf();
  if (!file) return absl::UnavailableError(absl::StrCat("cannot read ", path));
  return PeerOwnerInProcNetTable(table.str(), connection);
}

absl::StatusOr<uid_t> PeerOwnerInProcNetTable(absl::string_view table,
                                              const TcpEndpoints& connection) {
  constexpr absl::string_view kEstablished = "01";
  std::string local = ProcNetAddress(connection.peer);
  std::string remote = ProcNetAddress(connection.local);
  for (absl::string_view line : absl::StrSplit(table, '\n')) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (fields.size() < 8 || fields[1] != local || fields[2] != remote) continue;
    if (fields[3] != kEstablished) return Closing(connection);
    uint32_t uid;
    if (!absl::SimpleAtoi(fields[7], &uid)) {
      return absl::InternalError(absl::StrCat("unreadable uid in socket table: ", line));
    }
    return static_cast<uid_t>(uid);
  }
  return Gone(connection, "is connected");
}

}  // namespace qvrpc
