// peer_owner_cost [OTHER_CONNECTIONS]: the time one lookup of a caller's uid
// takes, each way, on a loopback connection of this process, with that many
// other connections in the kernel's table. Prints microseconds per lookup.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "qvrpc/qvrpc_internal_service/connections/socket_owner.h"

namespace {

// Returns the accepted end; both ends stay open.
int ConnectedPair(int listener, const sockaddr_in& address) {
  int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake against the listener's backlog, so connect returns before
  // accept4 is called and one thread can play both ends.
  if (connect(caller, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Divides the total time by the number of runs, so the result is a mean that includes the loop and
// the std::function call. A failed lookup ends the process, so no figure is printed for a run with
// failures.
double MicrosecondsPerCall(int runs, const std::function<bool()>& lookup) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!lookup()) {
      std::fprintf(stderr, "lookup failed\n");
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  int others = argc > 1 ? std::atoi(argv[1]) : 0;
  // Each connection takes two descriptors here, as both ends belong to this process: 10000 others
  // need 20000 and a few more.
  rlimit files{.rlim_cur = 65536, .rlim_max = 65536};
  setrlimit(RLIMIT_NOFILE, &files);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 4096);
  // The bind left the port at zero, so the kernel chose one. This writes it back into the address
  // that ConnectedPair connects to.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  for (int i = 0; i < others; ++i) ConnectedPair(listener, address);
  int accepted = ConnectedPair(listener, address);
  // Found once, outside the timing, so the two lookups that take endpoints do not pay for finding
  // them.
  qvrpc::TcpEndpoints endpoints = *qvrpc::EndpointsOf(accepted);

  constexpr int kRuns = 20000;
  std::printf("%d other connections, %d lookups each, microseconds per lookup:\n", others, kRuns);
  std::printf("  PeerOwner (getsockname, getpeername, netlink): %.2f\n",
              MicrosecondsPerCall(kRuns, [&] { return qvrpc::PeerOwner(accepted).ok(); }));
  std::printf(
      "  netlink request alone:                          %.2f\n",
      MicrosecondsPerCall(kRuns, [&] { return qvrpc::PeerOwnerFromNetlink(endpoints).ok(); }));
  std::printf(
      "  /proc/net/tcp fallback:                         %.2f\n",
      MicrosecondsPerCall(kRuns / 10, [&] { return qvrpc::PeerOwnerFromProcNet(endpoints).ok(); }));
  return 0;
}
