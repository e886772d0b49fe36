// The owner of the other end of a loopback connection, asked of the kernel
// both ways, on real sockets of this process.

#include "qvrpc/qvrpc_internal_service/connections/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc {
namespace {

using ::testing::HasSubstr;

constexpr uid_t kOtherUid = 65534;

// A connected pair on a loopback address of `family`: the caller's end and the accepted end.
struct Connection {
  int caller = -1;
  int accepted = -1;
  ~Connection() {
    if (caller >= 0) close(caller);
    if (accepted >= 0) close(accepted);
  }
};

// How the two ends of a loopback connection are made: the listener's family
// and address, and the caller's.
struct Ends {
  const char* name;
  int listener_family;
  const char* listener_address;
  int caller_family;
  const char* caller_address;
};

const Ends kEnds[] = {
    {"ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"ipv6", AF_INET6, "::1", AF_INET6, "::1"},
    // An IPv6 socket that connects to a v4-mapped address is an IPv4
    // connection to the listener, listed with the IPv6 sockets.
    {"ipv6 caller to v4-mapped", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    // A dual-stack listener sees an IPv4 caller at a v4-mapped address.
    {"ipv4 caller to dual stack", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
};

void PrintTo(const Ends& ends, std::ostream* out) { *out << ends.name; }

socklen_t Address(int family, const char* text, int port, sockaddr_storage& address) {
  address = {};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return sizeof in6;
}

int PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// Connects from a socket made with file system uid `caller_uid` (root only,
// for a uid other than this process's): the kernel gives a socket the uid of
// the thread that made it.
void Connect(const Ends& ends, Connection& connection, uid_t caller_uid) {
  sockaddr_storage address;
  socklen_t length = Address(ends.listener_family, ends.listener_address, 0, address);
  int listener = socket(ends.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int zero = 0;
  if (ends.listener_family == AF_INET6) {
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  sockaddr_storage target;
  socklen_t target_length =
      Address(ends.caller_family, ends.caller_address, PortOf(address), target);
  uid_t own = geteuid();
  // setfsuid changes only the calling thread's credentials.
  syscall(SYS_setfsuid, caller_uid);
  connection.caller = socket(ends.caller_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  syscall(SYS_setfsuid, own);
  ASSERT_GE(connection.caller, 0);
  ASSERT_EQ(connect(connection.caller, reinterpret_cast<sockaddr*>(&target), target_length), 0);
  connection.accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(connection.accepted, 0);
}

struct Lookup {
  const char* name;
  std::function<absl::StatusOr<uid_t>(int fd)> owner;
};

const Lookup kLookups[] = {
    {"netlink",
     [](int fd) -> absl::StatusOr<uid_t> {
       absl::StatusOr<TcpEndpoints> endpoints = EndpointsOf(fd);
       if (!endpoints.ok()) return endpoints.status();
       return PeerOwnerFromNetlink(*endpoints);
     }},
    {"/proc/net",
     [](int fd) -> absl::StatusOr<uid_t> {
       absl::StatusOr<TcpEndpoints> endpoints = EndpointsOf(fd);
       if (!endpoints.ok()) return endpoints.status();
       return PeerOwnerFromProcNet(*endpoints);
     }},
    {"either", PeerOwner},
    {"in a batch",
     [](int fd) -> absl::StatusOr<uid_t> {
       absl::StatusOr<TcpEndpoints> endpoints = EndpointsOf(fd);
       if (!endpoints.ok()) return endpoints.status();
       PeerOwnerLookup lookup;
       absl::StatusOr<uid_t> owner;
       lookup.Find(&*endpoints, 1, &owner);
       return owner;
     }},
};

class SocketOwnerTest : public ::testing::TestWithParam<Ends> {};

TEST_P(SocketOwnerTest, FindsTheCallersUid) {
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam(), connection, geteuid()));
  for (const Lookup& lookup : kLookups) {
    SCOPED_TRACE(lookup.name);
    absl::StatusOr<uid_t> owner = lookup.owner(connection.accepted);
    ASSERT_TRUE(owner.ok()) << owner.status();
    EXPECT_EQ(*owner, geteuid());
  }
}

TEST_P(SocketOwnerTest, FindsAnotherUsersUidNotThisEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: makes a socket owned by uid 65534";
  Connection connection;
  ASSERT_NO_FATAL_FAILURE(Connect(GetParam(), connection, kOtherUid));
  for (const Lookup& lookup : kLookups) {
    SCOPED_TRACE(lookup.name);
    absl::StatusOr<uid_t> owner = lookup.owner(connection.accepted);
    ASSERT_TRUE(owner.ok()) << owner.status();
    EXPECT_EQ(*owner, kOtherUid);
  }
}

// A caller that closed its end leaves a socket that is closing (a closed
// socket in TIME_WAIT reports uid 0); one that reset it leaves none.
TEST_P(SocketOwnerTest, ACallerThatHasGoneIsNotFound) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam(), connection, geteuid()));
    if (reset) {
      linger abort{.l_onoff = 1, .l_linger = 0};
      setsockopt(connection.caller, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(connection.caller);
    connection.caller = -1;
    usleep(20'000);
    for (const Lookup& lookup : kLookups) {
      SCOPED_TRACE(lookup.name);
      absl::StatusOr<uid_t> owner = lookup.owner(connection.accepted);
      ASSERT_FALSE(owner.ok()) << *owner;
      EXPECT_THAT(owner.status().message(), HasSubstr("the caller is gone"));
    }
  }
}

// One exchange with the kernel for a whole round of callers, of two users and
// some gone, in every family: each gets its own answer, and a second round
// on the same socket is not confused by the first.
TEST_P(SocketOwnerTest, ABatchFindsEachCallersOwnUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: makes sockets owned by uid 65534";
  constexpr size_t kCallers = PeerOwnerLookup::kMaxBatch;
  std::vector<Connection> connections(kCallers);
  std::vector<TcpEndpoints> endpoints(kCallers);
  auto expected_uid = [](size_t i) { return i % 2 == 0 ? geteuid() : kOtherUid; };
  auto gone = [](size_t i) { return i % 7 == 3; };
  for (size_t i = 0; i < kCallers; ++i) {
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam(), connections[i], expected_uid(i)));
    absl::StatusOr<TcpEndpoints> found = EndpointsOf(connections[i].accepted);
    ASSERT_TRUE(found.ok()) << found.status();
    endpoints[i] = *found;
    if (gone(i)) {
      close(connections[i].caller);
      connections[i].caller = -1;
    }
  }
  usleep(20'000);
  PeerOwnerLookup lookup;
  ASSERT_GE(lookup.fd(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<absl::StatusOr<uid_t>> owners(kCallers);
    lookup.Find(endpoints.data(), kCallers, owners.data());
    for (size_t i = 0; i < kCallers; ++i) {
      SCOPED_TRACE(i);
      if (gone(i)) {
        EXPECT_TRUE(IsCallerGone(owners[i].status())) << owners[i].status();
      } else {
        ASSERT_TRUE(owners[i].ok()) << owners[i].status();
        EXPECT_EQ(*owners[i], expected_uid(i));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerTest, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<Ends>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
                           return name;
                         });

TcpEndpoints Endpoints(const char* local, int local_port, const char* peer, int peer_port) {
  TcpEndpoints endpoints;
  for (auto [address, text, port] : {std::tuple{&endpoints.local, local, local_port},
                                     std::tuple{&endpoints.peer, peer, peer_port}}) {
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(address)->sin_addr) == 1) {
      address->ss_family = AF_INET;
      reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    } else {
      inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(address)->sin6_addr);
      address->ss_family = AF_INET6;
      reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    }
  }
  return endpoints;
}

// Captured from this machine: the service on 1338, a caller on 40000 (uid
// 1000), a closed caller on 40002 in TIME_WAIT, and the service's own end.
constexpr char kProcNetTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:053A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 31337 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:053A 01 00000000:00000000 00:00000000 00000000  1000        "
    "0 31338 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:053A 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
    "0 31339 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:9C42 0100007F:053A 06 00000000:00000000 03:00001770 00000000     0        "
    "0 0 3 0000000000000000\n";
constexpr char kProcNetTcp6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:053A 01 "
    "00000000:00000000 00:00000000 00000000 65534        0 4242 1 0000000000000000 20 4 30 10 "
    "-1\n";

TEST(ProcNetTableTest, FindsTheEstablishedCallerSocket) {
  struct Case {
    const char* name;
    const char* table;
    TcpEndpoints connection;
    absl::StatusOr<uid_t> expected;
  };
  const Case kCases[] = {
      {"caller", kProcNetTcp, Endpoints("127.0.0.1", 1338, "127.0.0.1", 40000), 1000},
      {"ipv6 caller", kProcNetTcp6, Endpoints("::1", 1338, "::1", 40000), 65534},
      {"closed caller in TIME_WAIT", kProcNetTcp, Endpoints("127.0.0.1", 1338, "127.0.0.1", 40002),
       absl::NotFoundError("the caller's socket 127.0.0.1:40002 is closing: the caller is gone")},
      {"no such caller", kProcNetTcp, Endpoints("127.0.0.1", 1338, "127.0.0.1", 40001),
       absl::NotFoundError("no socket on this machine is connected from 127.0.0.1:40001 to "
                           "127.0.0.1:1338: the caller is gone or not on this machine")},
      {"wrong family's table", kProcNetTcp6, Endpoints("127.0.0.1", 1338, "127.0.0.1", 40000),
       absl::NotFoundError("no socket on this machine is connected from 127.0.0.1:40000 to "
                           "127.0.0.1:1338: the caller is gone or not on this machine")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerOwnerInProcNetTable(c.table, c.connection), c.expected);
  }
}

}  // namespace
}  // namespace qvrpc
