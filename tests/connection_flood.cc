// connection_flood IDLE OVERSIZED DELAY_MS HOLD_MS [REQUEST_BYTES]: what a
// hostile local user can do to the service on 127.0.0.1:1338. Opens IDLE
// connections that never send a byte, DELAY_MS after the start makes
// OVERSIZED concurrent calls with a request of REQUEST_BYTES (1 MiB), each on
// a connection of its own, keeps the idle ones open
// until HOLD_MS after the start, and prints how the calls ended:
// "idle=N ok=N permission_denied=N ...".

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kGetLogging[] =
    "/qv.services.qvrpc.internal.v1alpha1.QVRPCService/GetLoggingConfiguration";

grpc::StatusCode OversizedCall(const grpc::ByteBuffer& request) {
  grpc::ChannelArguments arguments;
  // A connection of its own for each call.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("ipv4:127.0.0.1:1338",
                                           grpc::InsecureChannelCredentials(), arguments);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::ByteBuffer response;
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
             channel.get(),
             grpc::internal::RpcMethod(kGetLogging, grpc::internal::RpcMethod::NORMAL_RPC),
             &context, request, &response)
      .error_code();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: connection_flood IDLE OVERSIZED DELAY_MS HOLD_MS [REQUEST_BYTES]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  int idle = std::atoi(argv[1]);
  int oversized = std::atoi(argv[2]);
  auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  auto hold = std::chrono::milliseconds(std::atoi(argv[4]));

  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  sockaddr_in service{.sin_family = AF_INET, .sin_port = htons(1338)};
  service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service);
    held.push_back(fd);
  }

  size_t request_bytes = argc == 6 ? std::atol(argv[5]) : size_t{1} << 20;
  grpc::Slice payload(std::string(request_bytes, '\x0a'));
  grpc::ByteBuffer request(&payload, 1);
  std::atomic<int> counts[grpc::StatusCode::UNAUTHENTICATED + 1] = {};
  std::this_thread::sleep_until(start + delay);
  std::vector<std::thread> callers;
  for (int i = 0; i < oversized; ++i) {
    callers.emplace_back([&] { ++counts[OversizedCall(request)]; });
  }
  for (std::thread& caller : callers) caller.join();
  std::this_thread::sleep_until(start + hold);
  for (int fd : held) close(fd);

  int known = counts[grpc::OK] + counts[grpc::PERMISSION_DENIED] + counts[grpc::UNAVAILABLE] +
              counts[grpc::RESOURCE_EXHAUSTED];
  std::printf("idle=%zu ok=%d permission_denied=%d unavailable=%d resource_exhausted=%d other=%d\n",
              held.size(), counts[grpc::OK].load(), counts[grpc::PERMISSION_DENIED].load(),
              counts[grpc::UNAVAILABLE].load(), counts[grpc::RESOURCE_EXHAUSTED].load(),
              oversized - known);
  return 0;
}
