// A small stand-in host process for trying the client: serves QVRPCService
// on localhost:1338 with a listing of its own threads, its environment
// (secret-looking values redacted) and an in-memory logging level. Stops on
// SIGINT or SIGTERM, or after the number of seconds given as its argument.

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.grpc.pb.h"

namespace {

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

extern "C" char** environ;

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ThreadListing() {
  std::vector<std::string> blocks;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string dir = absl::StrCat("/proc/self/task/", entry->d_name);
      std::string stat = ReadFirstLine(dir + "/stat");
      size_t close = stat.rfind(')');
      std::string state =
          close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
      blocks.push_back(absl::StrCat("thread ", entry->d_name, " \"", ReadFirstLine(dir + "/comm"),
                                    "\" state ", state));
    }
    closedir(tasks);
  }
  std::sort(blocks.begin(), blocks.end());
  return absl::StrCat(absl::StrJoin(blocks, "\n"), "\n");
}

bool LooksSecret(absl::string_view name) {
  static constexpr absl::string_view kMarks[] = {"PASSWORD", "PASSWD",      "SECRET",     "TOKEN",
                                                 "API_KEY",  "PRIVATE_KEY", "CREDENTIAL", "AUTH"};
  std::string upper = absl::AsciiStrToUpper(name);
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](absl::string_view mark) { return absl::StrContains(upper, mark); });
}

std::string EnvironmentListing() {
  std::vector<std::string> lines;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    absl::string_view variable(*entry);
    absl::string_view name = variable.substr(0, variable.find('='));
    lines.push_back(LooksSecret(name) ? absl::StrCat(name, "=<redacted>") : std::string(variable));
  }
  std::sort(lines.begin(), lines.end());
  return absl::StrCat(absl::StrJoin(lines, "\n"), "\n");
}

class DemoService final : public v1alpha1::QVRPCService::Service {
 public:
  grpc::Status GetThreadDump(grpc::ServerContext*, const v1alpha1::GetThreadDumpRequest*,
                             v1alpha1::GetThreadDumpResponse* response) override {
    response->set_thread_dump(ThreadListing());
    return grpc::Status::OK;
  }

  grpc::Status GetEnvironmentVariables(
      grpc::ServerContext*, const v1alpha1::GetEnvironmentVariablesRequest*,
      v1alpha1::GetEnvironmentVariablesResponse* response) override {
    response->set_environment_variables(EnvironmentListing());
    return grpc::Status::OK;
  }

  grpc::Status GetLoggingConfiguration(
      grpc::ServerContext*, const v1alpha1::GetLoggingConfigurationRequest*,
      v1alpha1::GetLoggingConfigurationResponse* response) override {
    response->mutable_configuration()->set_http_round_tripper_level(level_.load());
    return grpc::Status::OK;
  }

  grpc::Status UpdateLoggingConfiguration(
      grpc::ServerContext*, const v1alpha1::UpdateLoggingConfigurationRequest* request,
      v1alpha1::UpdateLoggingConfigurationResponse* response) override {
    v1alpha1::LogLevel level = request->configuration().http_round_tripper_level();
    if (level == v1alpha1::LOG_LEVEL_UNSPECIFIED || !v1alpha1::LogLevel_IsValid(level)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          absl::StrCat("unsupported log level ", static_cast<int>(level)));
    }
    level_.store(level);
    response->mutable_configuration()->set_http_round_tripper_level(level);
    return grpc::Status::OK;
  }

 private:
  std::atomic<v1alpha1::LogLevel> level_{v1alpha1::LOG_LEVEL_WARN};
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 0;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  DemoService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("localhost:1338", grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::cerr << "qvrpc_demo_service: cannot listen on localhost:1338\n";
    return 1;
  }
  std::cerr << "qvrpc_demo_service: serving on localhost:1338\n";

  timespec limit{seconds, 0};
  int received = seconds > 0 ? sigtimedwait(&stop_signals, nullptr, &limit)
                             : sigwaitinfo(&stop_signals, nullptr);
  (void)received;
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
