/*
 * Runs a generic gRPC server that accepts any method name and replies from a table of scripted
 * answers. Each incoming call gets its own reactor, which reads one request message, has the owner
 * record the call and look up its answer, then sends raw bytes or a status. gRPC threads and the
 * test share the table and the call log, so both are accessed under one mutex.
 */
#include "scripted_service.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>

namespace qvrpc::testing {

class ScriptedService::Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(ScriptedService* owner, grpc::GenericCallbackServerContext* context)
      : owner_(owner), context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    ReceivedCall call;
    call.method = context_->method();
    call.authority = context_->host();
    // gRPC reports a call without a deadline as the largest time point.
    call.has_deadline = context_->deadline() != std::chrono::system_clock::time_point::max();
    for (const auto& [key, value] : context_->client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    // If the client closes its side without sending a message, ok is false and the call is still
    // recorded, with an empty request.
    if (ok) {
      std::vector<grpc::Slice> slices;
      request_.Dump(&slices);
      for (const grpc::Slice& slice : slices) {
        call.request.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
    }
    Answer answer = owner_->AnswerFor(call);
    if (!answer.status.ok()) {
      Finish(answer.status);
      return;
    }
    grpc::Slice slice(answer.message_bytes);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The reactor owns itself; OnDone is gRPC's last callback on it, so deleting here is the end of
  // its life.
  void OnDone() override { delete this; }

 private:
  ScriptedService* owner_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  // A member, because the write finishes after OnReadDone returns and the buffer must live until
  // then.
  grpc::ByteBuffer response_;
};

class ScriptedService::Generic final : public grpc::CallbackGenericService {
 public:
  explicit Generic(ScriptedService* owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Reactor(owner_, context);
  }

 private:
  ScriptedService* owner_;
};

ScriptedService::ScriptedService() : generic_(std::make_unique<Generic>(this)) {}

ScriptedService::~ScriptedService() { Stop(); }

int ScriptedService::Start(const std::string& address) {
  int port = 0;
  grpc::ServerBuilder builder;
  // Without SO_REUSEPORT, so that a port held by another process is refused.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(generic_.get());
  server_ = builder.BuildAndStart();
  return server_ == nullptr ? 0 : port;
}

void ScriptedService::Stop() {
  if (server_ == nullptr) return;
  // Running calls get one second to finish before they are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

void ScriptedService::Respond(const std::string& method_path, std::string message_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier answer for the same path, whether set here or by Fail.
  answers_[method_path] = {std::move(message_bytes), grpc::Status::OK};
}

void ScriptedService::Fail(const std::string& method_path, grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[method_path] = {"", std::move(status)};
}

std::vector<ReceivedCall> ScriptedService::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

ScriptedService::Answer ScriptedService::AnswerFor(const ReceivedCall& call) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before the lookup, so calls to unscripted methods also show up in calls().
  calls_.push_back(call);
  auto it = answers_.find(call.method);
  if (it == answers_.end()) {
    return {"", grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not scripted: " + call.method)};
  }
  return it->second;
}

}  // namespace qvrpc::testing
