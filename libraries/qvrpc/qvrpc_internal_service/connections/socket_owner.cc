/*
 * Finds the uid behind the other end of a local TCP connection by looking up the caller's own
 * socket, whose source is this end's peer and whose destination is this end's local address. The
 * kernel is asked by netlink first; kFailedPrecondition leads on to the /proc/net tables, while
 * other failures are final. Inside, results travel as PeerOwnerAnswer, and their status codes
 * steer the path: kNotFound means that the caller is gone or closing. PeerOwnerLookup does the
 * same for up to 64 connections per call, reusing one socket and its buffers, and asks singly for
 * replies that did not come.
 */
#include "qvrpc/qvrpc_internal_service/connections/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace qvrpc {
namespace {

// One second. Without a limit, a blocking recv in OwnerFromNetlink would wait forever for a reply
// that was lost.
constexpr timeval kNetlinkTimeout{1, 0};

// INET6_ADDRSTRLEN already counts a terminating null, so the longest address with brackets, colon
// and a five-digit port fits.
struct AddressBuffer {
  char text[INET6_ADDRSTRLEN + sizeof "[]:65535"];
};

// In host order. Any family but AF_INET is read as IPv6, so the family has to be checked before an
// address gets here, as EndpointsOf does.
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
    // The view points into `address` itself and is valid only as long as that is.
    return {reinterpret_cast<const char*>(&in), sizeof in};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return {reinterpret_cast<const char*>(&in6), sizeof in6};
}

// "[::1]:5000", written into `buffer`.
absl::string_view AddressChars(const sockaddr_storage& address, AddressBuffer& buffer) {
  char host[INET6_ADDRSTRLEN] = "";
  inet_ntop(address.ss_family, AddressBytes(address).data(), host, sizeof host);
  char digits[absl::numbers_internal::kFastToBufferSize];
  absl::numbers_internal::FastIntToBuffer(Port(address), digits);
  bool ipv6 = address.ss_family == AF_INET6;
  int length = snprintf(buffer.text, sizeof buffer.text, ipv6 ? "[%s]:%s" : "%s:%s", host, digits);
  // The text lives in the caller's buffer, which must outlast the view. A failed snprintf returns
  // a negative length, which would become a huge size_t; it gives an empty view instead.
  return {buffer.text, static_cast<size_t>(std::max(0, length))};
}

// strerrordesc_np returns constant text, or null for a number it does not know, so no buffer is
// needed.
absl::string_view ErrnoText(int code) {
  const char* text = strerrordesc_np(code);
  return text != nullptr ? text : "unknown error";
}

// The uid keeps its default of 0, which is also root's, so a reader must check the status before
// the uid.
PeerOwnerAnswer Failed(FixedStatus status) { return {.status = status}; }

PeerOwnerAnswer Found(uid_t uid) {
  PeerOwnerAnswer answer;
  answer.uid = uid;
  return answer;
}

// The kNotFound code is what IsCallerGone tests, and what lets OwnerFromProcNet go on to a second
// table.
PeerOwnerAnswer Gone(const TcpEndpoints& connection, absl::string_view what) {
  AddressBuffer peer, local;
  return Failed(FixedStatus(absl::StatusCode::kNotFound, "no socket on this machine ", what,
                            " from ", AddressChars(connection.peer, peer), " to ",
                            AddressChars(connection.local, local),
                            ": the caller is gone or not on this machine"));
}

// Shares kNotFound with Gone and is told apart only by the words " is closing: ", which IsClosing
// searches for: change the two together.
PeerOwnerAnswer Closing(const TcpEndpoints& connection) {
  AddressBuffer peer;
  return Failed(FixedStatus(absl::StatusCode::kNotFound, "the caller's socket ",
                            AddressChars(connection.peer, peer),
                            " is closing: the caller is gone"));
}

// /proc/net/tcp prints each 32-bit word of the address as the host stores it,
// then the port, in hex: "0100007F:1F90". At most 32 digits, a colon and 4.
struct ProcNetAddress {
  // Must give exactly the kernel's text, since MatchLine compares strings. On a little-endian host
  // the bytes 7F 00 00 01 load as the word 0100007F, while the port is converted to host order
  // first, so 8080 prints as 1F90.
  explicit ProcNetAddress(const sockaddr_storage& address) {
    absl::string_view bytes = AddressBytes(address);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      uint32_t word;
      std::memcpy(&word, bytes.data() + i, 4);
      length += snprintf(text + length, sizeof text - length, "%08X", word);
    }
    length += snprintf(text + length, sizeof text - length, ":%04X",
                       static_cast<unsigned>(Port(address)));
  }
  absl::string_view view() const { return {text, length}; }

  // The longest text is 37 characters, and snprintf adds a null.
  char text[40];
  size_t length = 0;
};

// A closing socket was found, so searching further is pointless; a plain kNotFound only says that
// this table does not list it.
bool IsClosing(const FixedStatus& status) {
  return absl::StrContains(status.message(), " is closing: ");
}

bool IsV4Mapped(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// ::ffff:a.b.c.d as a.b.c.d, same port.
sockaddr_storage Ipv4Of(const sockaddr_storage& mapped) {
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(mapped);
  sockaddr_storage address{};
  auto& in = reinterpret_cast<sockaddr_in&>(address);
  in.sin_family = AF_INET;
  // Copied without conversion, as both fields are in network order. The IPv4 address is the last
  // four of the sixteen bytes.
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  return address;
}

sockaddr_storage MappedOf(const sockaddr_storage& ipv4) {
  const auto& in = reinterpret_cast<const sockaddr_in&>(ipv4);
  sockaddr_storage address{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = in.sin_port;
  in6.sin6_addr.s6_addr[10] = 0xff;
  in6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, 4);
  return address;
}

TcpEndpoints MappedToIpv6(const TcpEndpoints& connection) {
  return {.local = MappedOf(connection.local), .peer = MappedOf(connection.peer)};
}

// The fields of a /proc/net/tcp line, split at runs of spaces without copying.
// The uid of the caller's socket if `line` is it, or why it does not count.
std::optional<PeerOwnerAnswer> MatchLine(absl::string_view line, absl::string_view local,
                                         absl::string_view remote, const TcpEndpoints& connection) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  constexpr size_t kFields = 8;
  absl::string_view fields[kFields];
  size_t count = 0;
  while (count < kFields) {
    size_t start = line.find_first_not_of(' ');
    if (start == absl::string_view::npos) break;
    line.remove_prefix(start);
    // The last field may have no space after it: find then returns npos, which is cut to the rest
    // of the line.
    size_t end = std::min(line.find(' '), line.size());
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  // This also passes over the table's heading, whose second field is a title and not an address,
  // and lines too short to hold a uid.
  if (count < kFields || fields[1] != local || fields[2] != remote) return std::nullopt;
  constexpr absl::string_view kEstablished = "01";
  // The uid is not read in other states, because a socket in TIME_WAIT is listed with uid 0 and
  // the caller would pass for root.
  if (fields[3] != kEstablished) return Closing(connection);
  uint32_t uid;
  if (!absl::SimpleAtoi(fields[7], &uid)) {
    return Failed(
        FixedStatus(absl::StatusCode::kInternal, "unreadable uid in socket table: ", fields[7]));
  }
  return Found(static_cast<uid_t>(uid));
}

// One request of the kernel's socket diagnostics, for one socket.
struct DiagRequest {
  // The body follows the header directly, and the whole is a multiple of four bytes, netlink's
  // alignment. An array of these is therefore a valid run of messages, which lets PeerOwnerLookup
  // send a batch in one write.
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A reply holds the socket's inet_diag_msg and a few attributes.
constexpr size_t kReplyBytes = 1024;

// A NETLINK_SOCK_DIAG socket, or -errno.
int OpenDiagSocket() {
  int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // Keeps the error in the one return value: callers test for a negative number and negate it to
  // get the errno back.
  if (sock < 0) return -errno;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &kNetlinkTimeout, sizeof kNetlinkTimeout);
  return sock;
}

// Asks for the caller's socket: its source is the peer, its destination this end.
void FillRequest(const TcpEndpoints& connection, uint32_t sequence, DiagRequest& message) {
  // Clearing matters for IPv4, whose address fills only the first 4 of the 16 bytes in each
  // address field; the rest must be zero.
  message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket that fits the addresses and ports, not for a
  // listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = connection.peer.ss_family;
  request.sdiag_protocol = IPPROTO_TCP;
  // No state is left out here; OwnerInReply turns away a socket that is not established.
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(Port(connection.peer));
  request.id.idiag_dport = htons(Port(connection.local));
  absl::string_view source = AddressBytes(connection.peer);
  absl::string_view destination = AddressBytes(connection.local);
  std::memcpy(request.id.idiag_src, source.data(), source.size());
  std::memcpy(request.id.idiag_dst, destination.data(), destination.size());
  // The cookie names one particular socket; this value says that none is known, so the addresses
  // alone decide.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// The owner that the kernel's reply to FillRequest's request names; the
// reply must be for that very socket.
PeerOwnerAnswer NetlinkFailed(absl::StatusCode code, absl::string_view why) {
  // The code chosen decides what follows: kFailedPrecondition makes PeerOwner and
  // PeerOwnerLookup::Find turn to /proc/net, and any other is the final answer.
  return Failed(FixedStatus(code, "netlink socket diagnostics: ", why));
}

PeerOwnerAnswer OwnerInReply(const char* reply, size_t length, const TcpEndpoints& connection) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // Nothing past the header may be read until the length it claims is known to lie within the
  // bytes received.
  if (!NLMSG_OK(header, length)) return NetlinkFailed(absl::StatusCode::kInternal, "short reply");
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
      return NetlinkFailed(absl::StatusCode::kInternal, "short reply");
    }
    // The kernel sends a negative errno. ENOENT is its normal answer for a socket that does not
    // exist, so it is no failure of the lookup itself.
    int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (code == ENOENT) return Gone(connection, "is connected");
    // These say that netlink is not permitted or not supported here, which /proc/net may make up
    // for.
    if (code == EPERM || code == EACCES || code == EOPNOTSUPP) {
      return NetlinkFailed(absl::StatusCode::kFailedPrecondition, ErrnoText(code));
    }
    return NetlinkFailed(absl::StatusCode::kInternal, ErrnoText(code));
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return NetlinkFailed(absl::StatusCode::kInternal, "unexpected reply");
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The reply holds its ports in network order, hence htons on the host-order result of Port.
  if (found->id.idiag_sport != htons(Port(connection.peer)) ||
      found->id.idiag_dport != htons(Port(connection.local))) {
    return NetlinkFailed(absl::StatusCode::kInternal, "a reply for another socket");
  }
  // A closing socket, in TIME_WAIT above all, reports uid 0: it owns nothing.
  if (found->idiag_state != TCP_ESTABLISHED) return Closing(connection);
  return Found(static_cast<uid_t>(found->idiag_uid));
}

// Opens a socket for this one request, so a reply to an earlier one cannot be waiting on it and a
// fixed sequence number will do. PeerOwnerLookup keeps its socket and has to tell replies apart.
PeerOwnerAnswer OwnerFromNetlink(const TcpEndpoints& connection) {
  int sock = OpenDiagSocket();
  if (sock < 0) return NetlinkFailed(absl::StatusCode::kFailedPrecondition, ErrnoText(-sock));
  DiagRequest message;
  FillRequest(connection, /*sequence=*/1, message);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The thread sampler's signal may interrupt either call.
  ssize_t sent;
  do {
    sent = sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    close(sock);
    return NetlinkFailed(absl::StatusCode::kFailedPrecondition, ErrnoText(error));
  }
  alignas(nlmsghdr) char reply[kReplyBytes];
  ssize_t length;
  do {
    length = recv(sock, reply, sizeof reply, 0);
  } while (length < 0 && errno == EINTR);
  int error = errno;
  close(sock);
  // A receive that timed out ends here too. The code is kUnavailable, so /proc/net is not tried
  // after it.
  if (length < 0) return NetlinkFailed(absl::StatusCode::kUnavailable, ErrnoText(error));
  return OwnerInReply(reply, static_cast<size_t>(length), connection);
}

// Not kNotFound: an unreadable table says nothing about whether the caller is still there.
PeerOwnerAnswer CannotRead(const char* path, int error) {
  return Failed(
      FixedStatus(absl::StatusCode::kUnavailable, "cannot read ", path, ": ", ErrnoText(error)));
}

PeerOwnerAnswer OwnerInProcNetTable(absl::string_view table, const TcpEndpoints& connection) {
  const ProcNetAddress local(connection.peer);
  const ProcNetAddress remote(connection.local);
  while (!table.empty()) {
    size_t end = table.find('\n');
    absl::string_view line = table.substr(0, end);
    // A last line without a newline takes all that is left, which ends the loop.
    table.remove_prefix(end == absl::string_view::npos ? table.size() : end + 1);
    if (std::optional<PeerOwnerAnswer> found =
            MatchLine(line, local.view(), remote.view(), connection)) {
      return *found;
    }
  }
  return Gone(connection, "is connected");
}

PeerOwnerAnswer OwnerInProcNetFile(const char* path, const TcpEndpoints& connection) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CannotRead(path, errno);
  const ProcNetAddress local(connection.peer);
  const ProcNetAddress remote(connection.local);
  // Read a chunk at a time and stop at the caller's line: a table of many
  // thousand sockets costs one pass at most, and no copy of it is kept.
  char buffer[64 * 1024];
  // Bytes at the start of the buffer that belong to a line not yet complete. If a read stops 40
  // bytes into a line, those 40 are moved to the front and the next read goes in behind them.
  size_t held = 0;
  // The answer that stands if the end of the table is reached without a match.
  PeerOwnerAnswer result = Gone(connection, "is connected");
  while (true) {
    ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = CannotRead(path, errno);
      break;
    }
    held += static_cast<size_t>(n);
    absl::string_view text(buffer, held);
    bool found = false;
    size_t end;
    while ((end = text.find('\n')) != absl::string_view::npos) {
      if (auto match = MatchLine(text.substr(0, end), local.view(), remote.view(), connection)) {
        result = *match;
        found = true;
        break;
      }
      text.remove_prefix(end + 1);
    }
    if (found) break;
    if (n == 0 || text.size() == sizeof buffer) break;  // The end, or a line longer than any.
    // Source and destination may overlap, so memcpy would not do. `text` points into this same
    // buffer and is built anew after the next read.
    std::memmove(buffer, text.data(), text.size());
    held = text.size();
  }
  close(fd);
  return result;
}

PeerOwnerAnswer OwnerFromProcNet(const TcpEndpoints& connection) {
  if (connection.peer.ss_family == AF_INET6) {
    return OwnerInProcNetFile("/proc/net/tcp6", connection);
  }
  PeerOwnerAnswer owner = OwnerInProcNetFile("/proc/net/tcp", connection);
  // Only a socket missing from the IPv4 table is worth a second search; an unreadable table, a
  // closing socket or a uid is returned as it is.
  if (owner.status.code() != absl::StatusCode::kNotFound || IsClosing(owner.status)) return owner;
  // An IPv6 socket connected to a v4-mapped address is listed with the IPv6
  // sockets, under the mapped form of both ends.
  return OwnerInProcNetFile("/proc/net/tcp6", MappedToIpv6(connection));
}

}  // namespace

absl::StatusOr<TcpEndpoints> EndpointsOf(int fd) {
  TcpEndpoints connection;
  socklen_t length = sizeof connection.local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&connection.local), &length) != 0) {
    return absl::ErrnoToStatus(errno, "getsockname");
  }
  // getsockname has overwritten the length with the size of the address it stored, 16 for IPv4, so
  // the room for the peer must be stated again.
  length = sizeof connection.peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&connection.peer), &length) != 0) {
    return absl::ErrnoToStatus(errno, "the caller is gone: getpeername");
  }
  // Port and AddressBytes take whatever is not AF_INET for IPv6, so a Unix socket, say, has to be
  // turned away here.
  for (const sockaddr_storage* address : {&connection.local, &connection.peer}) {
    if (address->ss_family != AF_INET && address->ss_family != AF_INET6) {
      return absl::InvalidArgumentError("not a TCP/IP connection");
    }
  }
  return AcceptedEndpoints(connection.local, connection.peer);
}

// `endpoints` is written only on success; after false it still holds what it held before.
bool EndpointsOf(int fd, TcpEndpoints& endpoints) {
  TcpEndpoints connection;
  socklen_t length = sizeof connection.local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&connection.local), &length) != 0) return false;
  length = sizeof connection.peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&connection.peer), &length) != 0) return false;
  for (const sockaddr_storage* address : {&connection.local, &connection.peer}) {
    if (address->ss_family != AF_INET && address->ss_family != AF_INET6) return false;
  }
  endpoints = AcceptedEndpoints(connection.local, connection.peer);
  return true;
}

// Converts both ends or neither, so that they keep one family: FillRequest takes the family from
// the peer alone and applies it to both addresses.
TcpEndpoints AcceptedEndpoints(const sockaddr_storage& local, const sockaddr_storage& peer) {
  // An IPv4 caller of a dual-stack IPv6 listener: its socket is an IPv4 one.
  if (IsV4Mapped(local) && IsV4Mapped(peer)) return {.local = Ipv4Of(local), .peer = Ipv4Of(peer)};
  return {.local = local, .peer = peer};
}

bool IsWildcardAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

std::string AddressText(const sockaddr_storage& address) {
  AddressBuffer buffer;
  return std::string(AddressChars(address, buffer));
}

absl::StatusOr<uid_t> PeerOwner(int fd) {
  absl::StatusOr<TcpEndpoints> connection = EndpointsOf(fd);
  if (!connection.ok()) return connection.status();
  absl::StatusOr<uid_t> owner = PeerOwnerFromNetlink(*connection);
  // Only kFailedPrecondition leads to the tables. A kNotFound from netlink is believed, and
  // returned without reading them.
  if (absl::IsFailedPrecondition(owner.status())) return PeerOwnerFromProcNet(*connection);
  return owner;
}

// True for both kNotFound answers, that of Gone and that of Closing.
bool IsCallerGone(const absl::Status& lookup) { return absl::IsNotFound(lookup); }

bool IsCallerGone(const FixedStatus& lookup) {
  return lookup.code() == absl::StatusCode::kNotFound;
}

// This and the next three functions only turn the inner answer into a StatusOr, so the lookups
// themselves can keep their errors in a FixedStatus.
absl::StatusOr<uid_t> PeerOwnerFromNetlink(const TcpEndpoints& connection) {
  return OwnerFromNetlink(connection).ToStatusOr();
}

absl::StatusOr<uid_t> PeerOwnerFromProcNet(const TcpEndpoints& connection) {
  return OwnerFromProcNet(connection).ToStatusOr();
}

absl::StatusOr<uid_t> PeerOwnerInProcNetTable(absl::string_view table,
                                              const TcpEndpoints& connection) {
  return OwnerInProcNetTable(table, connection).ToStatusOr();
}

absl::StatusOr<uid_t> PeerOwnerInProcNetFile(const char* path, const TcpEndpoints& connection) {
  return OwnerInProcNetFile(path, connection).ToStatusOr();
}

// Index i of a request is the connection's, but a reply lands in whatever slot it arrives for.
// Each Find overwrites these arrays, so calls on one object must not overlap.
struct PeerOwnerLookup::Buffers {
  DiagRequest requests[kMaxBatch];
  alignas(nlmsghdr) char replies[kMaxBatch][kReplyBytes];
  sockaddr_nl senders[kMaxBatch];
  iovec vectors[kMaxBatch];
  mmsghdr messages[kMaxBatch];
};

PeerOwnerLookup::PeerOwnerLookup() : socket_(OpenDiagSocket()), buffers_(new Buffers) {
  // The negative socket stays, and Find takes it as the sign to go to /proc/net for each
  // connection.
  if (socket_ < 0) return;
  // Room for a whole batch of replies: one the kernel cannot queue is lost.
  int bytes = 4 * kMaxBatch * kReplyBytes;
  // Asks for 4 * 64 * 1024 = 262144 bytes. The result is not checked, because Find asks again for
  // a lost reply.
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

PeerOwnerLookup::~PeerOwnerLookup() {
  if (socket_ >= 0) close(socket_);
}

// Answers past kMaxBatch are not written, so a caller with more connections must split them. The
// temporary array is allocated on each call.
void PeerOwnerLookup::Find(const TcpEndpoints* connections, size_t count,
                           absl::StatusOr<uid_t>* owners) {
  count = std::min(count, kMaxBatch);
  auto answers = std::make_unique<PeerOwnerAnswer[]>(count);
  Find(connections, count, answers.get());
  for (size_t i = 0; i < count; ++i) owners[i] = answers[i].ToStatusOr();
}

void PeerOwnerLookup::Find(const TcpEndpoints* connections, size_t count, PeerOwnerAnswer* owners) {
  count = std::min(count, kMaxBatch);
  // Marks the connections whose reply has been used; those left false are asked for singly at the
  // end.
  bool answered[kMaxBatch] = {};
  if (socket_ >= 0 && count > 0) {
    Buffers& buffers = *buffers_;
    const uint32_t first = next_sequence_;
    // Each request gets a number of its own across batches, so a late reply can be recognized by
    // its number.
    next_sequence_ += count;
    for (size_t i = 0; i < count; ++i) FillRequest(connections[i], first + i, buffers.requests[i]);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = sendto(socket_, buffers.requests, count * sizeof(DiagRequest), 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // The kernel answers each request while it takes the write, so every
    // reply is queued by now; one it could not queue is asked for again.
    size_t remaining = sent == static_cast<ssize_t>(count * sizeof(DiagRequest)) ? count : 0;
    while (remaining > 0) {
      for (size_t j = 0; j < remaining; ++j) {
        buffers.vectors[j] = {buffers.replies[j], kReplyBytes};
        // Set up again on each pass, since recvmmsg writes the address length, flags and message
        // length into these entries.
        buffers.messages[j] = {};
        buffers.messages[j].msg_hdr.msg_name = &buffers.senders[j];
        buffers.messages[j].msg_hdr.msg_namelen = sizeof buffers.senders[j];
        buffers.messages[j].msg_hdr.msg_iov = &buffers.vectors[j];
        buffers.messages[j].msg_hdr.msg_iovlen = 1;
      }
      int received = recvmmsg(socket_, buffers.messages, remaining, MSG_DONTWAIT, nullptr);
      if (received < 0 && errno == EINTR) continue;
      // With MSG_DONTWAIT an empty queue is an error return, so a lost reply ends the loop and
      // does not block it.
      if (received <= 0) break;
      for (int j = 0; j < received; ++j) {
        const msghdr& message = buffers.messages[j].msg_hdr;
        // Only the kernel's replies to this batch count; a late one to an
        // earlier batch is dropped.
        if (message.msg_namelen < sizeof(sockaddr_nl) || buffers.senders[j].nl_pid != 0 ||
            (message.msg_flags & MSG_TRUNC) != 0 ||
            buffers.messages[j].msg_len < sizeof(nlmsghdr)) {
          continue;
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffers.replies[j]);
        // Unsigned subtraction makes one test enough: with `first` 100, number 102 gives index 2,
        // while an old 99 wraps to 4294967295 and is dropped. It also holds when the numbers
        // themselves wrap past zero.
        uint32_t index = header->nlmsg_seq - first;
        // A second reply for the same index must not lower `remaining` again, or the loop would
        // end with others still queued.
        if (index >= count || answered[index]) continue;
        owners[index] =
            OwnerInReply(buffers.replies[j], buffers.messages[j].msg_len, connections[index]);
        answered[index] = true;
        --remaining;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!answered[i]) {
      // Without a socket the answer is made to look like refused netlink, so that the test below
      // sends it to /proc/net.
      owners[i] = socket_ >= 0 ? OwnerFromNetlink(connections[i])
                               : Failed(FixedStatus(absl::StatusCode::kFailedPrecondition,
                                                    "no netlink socket diagnostics"));
    }
    // Applies to batch replies as well as to single lookups, which gives each connection the same
    // fallback as PeerOwner.
    if (owners[i].status.code() == absl::StatusCode::kFailedPrecondition) {
      owners[i] = OwnerFromProcNet(connections[i]);
    }
  }
}

}  // namespace qvrpc
