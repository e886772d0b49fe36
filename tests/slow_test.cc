// A listener that accepts TCP and never speaks HTTP/2 holds the call until
// gRPC's 20-second minimum connect timeout.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qvrpc::testing {
namespace {

// The kernel completes TCP handshakes into the backlog; nothing is ever read.
int SilentListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(1338);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SlowFaultTest, ListenerThatNeverSpeaksHttp2IsUnavailableAfterTwentySeconds) {
  int v4 = SilentListener();
  ASSERT_GE(v4, 0) << kPortTaken;
  // IPv4 only, as such a listener usually is: [::1] is refused at once, so the
  // wait is one connect timeout (each silent address costs one).
  ProcessResult result = RunCli({"get_threads"}, {.timeout = std::chrono::seconds(90)});
  std::cout << "[record] after " << result.elapsed.count() << " ms: " << result.standard_error;
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(
      Masked(result.standard_error),
      ::testing::StartsWith("TS error running command: rpc error: code = Unavailable desc = "));
  EXPECT_EQ(LineCount(result.standard_error), 1u);
  EXPECT_GE(result.elapsed.count(), 19000);
  EXPECT_LT(result.elapsed.count(), 30000);
  close(v4);
}

}  // namespace
}  // namespace qvrpc::testing
