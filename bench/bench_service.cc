// A fast local service for the benchmark: answers GetThreadDump on
// localhost:1338 with a dump of the size given (bytes), encoded once.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reactor(const grpc::ByteBuffer& response) : response_(response) { StartRead(&request_); }
  void OnReadDone(bool) override { StartWriteAndFinish(&response_, {}, grpc::Status::OK); }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(const std::string& message) {
    grpc::Slice slice(message);
    response_ = grpc::ByteBuffer(&slice, 1);
  }
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(response_);
  }

 private:
  grpc::ByteBuffer response_;
};

int main(int argc, char** argv) {
  size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  std::string text;
  while (text.size() < size) {
    text += "Thread " + std::to_string(text.size()) + " \"worker\" sleeping\n    #0 0x7f00 poll\n";
  }
  text.resize(size);
  text.back() = '\n';
  std::string message = "\x0a";
  for (size_t n = text.size();; n >>= 7) {
    message.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  message += text;

  // Stop signals are taken by sigwait; gRPC's threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Service service(message);
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("localhost:1338", grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "bench_service: cannot listen on localhost:1338\n";
    return 1;
  }
  int received;
  sigwait(&stop, &received);
  return 0;
}
