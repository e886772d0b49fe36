#ifndef QVRPC_TESTS_SCRIPTED_SERVICE_H_
#define QVRPC_TESTS_SCRIPTED_SERVICE_H_

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvrpc::testing {

/// What the service received in one call.
struct ReceivedCall {
  std::string method;     // :path
  std::string authority;  // :authority
  std::string request;    // the request message's bytes
  std::multimap<std::string, std::string> metadata;
  bool has_deadline = false;
};

/// A gRPC service that answers every method with raw bytes scripted per test
/// (so that they can be anything, not only a valid message) or with a status,
/// and records each call it receives.
class ScriptedService {
 public:
  ScriptedService();
  ~ScriptedService();

  /// Listens on `address` ("localhost:1338", "127.0.0.1:0"). Returns the bound
  /// port, or 0 if the address could not be bound.
  int Start(const std::string& address);
  void Stop();

  /// Answers `method_path` with a response message of exactly these bytes.
  void Respond(const std::string& method_path, std::string message_bytes);
  /// Answers `method_path` with this status and no message.
  void Fail(const std::string& method_path, grpc::Status status);

  std::vector<ReceivedCall> calls() const;

 private:
  struct Answer {
    std::string message_bytes;
    grpc::Status status;
  };
  class Generic;
  class Reactor;

  Answer AnswerFor(const ReceivedCall& call);

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // Guarded by mu_.
  std::vector<ReceivedCall> calls_;        // Guarded by mu_.
  std::unique_ptr<Generic> generic_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace qvrpc::testing

#endif  // QVRPC_TESTS_SCRIPTED_SERVICE_H_
