/*
 * Turns a host:port text into non-blocking TCP listening sockets, one for each resolved address
 * that can be bound, all on the same port. Listen parses the text, has Resolve produce the
 * addresses and checks them against `loopback_only` before any socket exists. ListenOne then opens
 * them in order, and a port of 0 is settled by the first socket and reused for the rest. An error
 * returned midway leaves no socket open.
 */
#include "qvrpc/qvrpc_internal_service/connections/listening_sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "qvrpc/qvrpc_internal_service/connections/socket_owner.h"

namespace qvrpc {
namespace {

constexpr int kBacklog = 128;

bool IsLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&in6);
}

bool IsUnspecifiedIPv6(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// `port` is in host order and must lie in 0 to 65535, as htons keeps 16 bits; Listen checks that
// range.
void SetPort(sockaddr_storage& address, int port) {
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  }
}

absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const std::string& host, int port) {
  std::vector<sockaddr_storage> addresses;
  // Answered without the resolver, so both loopback addresses are tried whatever the host's name
  // configuration says, IPv4 first.
  if (host == "localhost") {
    sockaddr_storage v4{}, v6{};
    auto& in = reinterpret_cast<sockaddr_in&>(v4);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    addresses = {v4, v6};
  } else {
    addrinfo hints{};
    // Without a socket type, getaddrinfo would return the same address once per type, and the
    // second bind would collide with the first.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // An empty host is passed as null, which with AI_PASSIVE yields the wildcard addresses. The
    // service "0" is there because node and service may not both be null; SetPort writes the real
    // port afterwards.
    int error = getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
    if (error != 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("cannot resolve ", host, ": ", gai_strerror(error)));
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      sockaddr_storage address{};
      std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
      addresses.push_back(address);
    }
    freeaddrinfo(found);
  }
  for (sockaddr_storage& address : addresses) SetPort(address, port);
  return addresses;
}

// A listening socket on `address`, or -errno.
int ListenOne(const sockaddr_storage& address, bool v6_only) {
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int on = 1;
  // Lets a restarted host bind while its old connections linger in TIME_WAIT;
  // a port that another socket listens on stays an error (no SO_REUSEPORT).
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Must be set before bind. Otherwise a socket on [::] could also claim the IPv4 port and clash
  // with a separate one on 0.0.0.0.
  if (address.ss_family == AF_INET6 && v6_only) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(fd, kBacklog) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
}

}  // namespace

absl::StatusOr<ListeningSockets> Listen(absl::string_view address, bool loopback_only) {
  // The last colon splits the text, since an IPv6 host has its own: "[::1]:50051" splits at index
  // 5 into "[::1]" and 50051, and the brackets are then stripped to give "::1".
  size_t colon = address.rfind(':');
  int port;
  if (colon == absl::string_view::npos || !absl::SimpleAtoi(address.substr(colon + 1), &port) ||
      port < 0 || port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrCat("listen address ", address, " is not host:port"));
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  absl::StatusOr<std::vector<sockaddr_storage>> addresses = Resolve(host, port);
  if (!addresses.ok()) return addresses.status();
  if (addresses->empty()) {
    return absl::InvalidArgumentError(absl::StrCat(address, " names no IP address"));
  }
  // One address outside loopback refuses the whole request, even if the name also resolves to
  // loopback ones.
  if (loopback_only) {
    for (const sockaddr_storage& resolved : *addresses) {
      if (!IsLoopback(resolved)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "listen address ", address,
            " is not a loopback address: a remote caller's uid "
            "cannot be known, so the service listens there only if it admits any user"));
      }
    }
  }

  ListeningSockets sockets;
  sockets.port = port;
  std::string skipped;
  // "[::]:port" alone takes IPv4 too, as gRPC's own listeners do.
  bool v6_only = addresses->size() > 1 || !IsUnspecifiedIPv6((*addresses)[0]);
  for (sockaddr_storage& resolved : *addresses) {
    SetPort(resolved, sockets.port);
    int fd = ListenOne(resolved, v6_only);
    // A host without IPv6 (or IPv4) still serves on the family it has.
    if ((fd == -EADDRNOTAVAIL || fd == -EAFNOSUPPORT) && addresses->size() > 1) {
      skipped = absl::StrCat(AddressText(resolved), ": ", strerror(-fd));
      continue;
    }
    if (fd < 0) {
      // All or nothing: if a later address fails, say because its port is in use, the sockets
      // already opened are closed.
      for (int open : sockets.fds) close(open);
      return absl::UnavailableError(absl::StrCat("cannot listen on ", address, ": ",
                                                 AddressText(resolved), ": ", strerror(-fd)));
    }
    sockets.fds.push_back(fd);
    if (sockets.port == 0) sockets.port = BoundPort(fd);
  }
  // Reached with no socket when each address was skipped for its missing family; `skipped` then
  // holds the last one's reason.
  if (sockets.fds.empty()) {
    return absl::UnavailableError(absl::StrCat("cannot listen on ", address, ": ", skipped));
  }
  return sockets;
}

}  // namespace qvrpc
