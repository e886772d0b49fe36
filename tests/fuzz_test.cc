// Random and mutated response bytes for each method, with fixed seeds: every
// run ends in exit 0 with exactly the report the bytes decode to, or in exit 1
// with exactly one error record. Never a crash, a hang or a stray line.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qv/services/qvrpc_internal/v1alpha1/service.pb.h"
#include "scripted_service.h"
#include "wire.h"

namespace qvrpc::testing {
namespace {

namespace v1alpha1 = ::qv::services::qvrpc::internal::v1alpha1;

std::string LevelName(int level) {
  static const char* kNames[] = {"UNSPECIFIED", "DEBUG",  "INFO",  "WARN",
                                 "ERROR",       "DPANIC", "PANIC", "FATAL"};
  return level >= 0 && level < 8 ? kNames[level] : "UNSPECIFIED";
}

std::string LoggingReport(const v1alpha1::LoggingConfiguration& configuration) {
  return "TS Logging configuration:\nTS \tHTTP Request Logging: " +
         LevelName(configuration.http_round_tripper_level()) + "\n";
}

std::string TextReport(const std::string& header, const std::string& text) {
  std::string report = "TS " + header + "\n" + text;
  if (report.back() != '\n') report += "\n";
  return report;
}

struct Target {
  std::string subcommand;
  std::string method;
  std::function<std::unique_ptr<google::protobuf::Message>()> new_response;
  // The exact report for a response that decodes.
  std::function<std::string(const google::protobuf::Message&)> report;
  std::vector<std::string> seeds;  // Valid responses to mutate.
};

std::vector<Target> Targets() {
  auto dump = [](const google::protobuf::Message& m) {
    return TextReport("Thread dump:",
                      static_cast<const v1alpha1::GetThreadDumpResponse&>(m).thread_dump());
  };
  auto environment = [](const google::protobuf::Message& m) {
    return TextReport(
        "Environment variables:",
        static_cast<const v1alpha1::GetEnvironmentVariablesResponse&>(m).environment_variables());
  };
  auto get_logging = [](const google::protobuf::Message& m) {
    return LoggingReport(
        static_cast<const v1alpha1::GetLoggingConfigurationResponse&>(m).configuration());
  };
  auto update_logging = [](const google::protobuf::Message& m) {
    return LoggingReport(
        static_cast<const v1alpha1::UpdateLoggingConfigurationResponse&>(m).configuration());
  };
  std::vector<std::string> texts = {LengthDelimited(1, "main\nworker 2\n"),
                                    LengthDelimited(1, "PATH=/bin\nHOME=/root"),
                                    LengthDelimited(1, "") + LengthDelimited(3, "x")};
  std::vector<std::string> levels = {ConfigurationWithLevel(1), ConfigurationWithLevel(3),
                                     ConfigurationWithLevel(7) + VarintField(2, 5)};
  return {
      {"get_threads", kThreadDump,
       [] { return std::make_unique<v1alpha1::GetThreadDumpResponse>(); }, dump, texts},
      {"get_environment", kEnvironment,
       [] { return std::make_unique<v1alpha1::GetEnvironmentVariablesResponse>(); }, environment,
       texts},
      {"get_logging_config", kGetLogging,
       [] { return std::make_unique<v1alpha1::GetLoggingConfigurationResponse>(); }, get_logging,
       levels},
      {"enable_http_request_logging", kUpdateLogging,
       [] { return std::make_unique<v1alpha1::UpdateLoggingConfigurationResponse>(); },
       update_logging, levels},
  };
}

std::string RandomBytes(std::mt19937& random, size_t max_size) {
  std::string bytes(std::uniform_int_distribution<size_t>(0, max_size)(random), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Mutated(std::mt19937& random, std::string bytes) {
  int edits = std::uniform_int_distribution<int>(1, 4)(random);
  for (int i = 0; i < edits; ++i) {
    size_t at = bytes.empty() ? 0 : random() % (bytes.size() + 1);
    switch (random() % 5) {
      case 0:  // flip a bit
        if (!bytes.empty()) bytes[at % bytes.size()] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 1:  // truncate
        bytes.resize(at);
        break;
      case 2:  // insert random bytes
        bytes.insert(at, RandomBytes(random, 6));
        break;
      case 3:  // replace a byte with a boundary value
        if (!bytes.empty()) bytes[at % bytes.size()] = "\x00\x7f\x80\xff\xc3\x0a"[random() % 6];
        break;
      case 4:  // duplicate a slice
      {
        std::string slice = bytes.substr(random() % (bytes.size() + 1), random() % 8);
        bytes.insert(at, slice);
        break;
      }
    }
  }
  return bytes;
}

TEST(FuzzTest, RandomAndMutatedResponses) {
  google::protobuf::SetLogHandler(nullptr);
  ScriptedService service;
  ASSERT_NE(service.Start("localhost:1338"), 0) << kPortTaken;
  const std::vector<Target> targets = Targets();
  constexpr int kCasesPerSeed = 500;
  int successes = 0;
  int failures = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    for (int i = 0; i < kCasesPerSeed; ++i) {
      const Target& target = targets[random() % targets.size()];
      std::string bytes = random() % 2 == 0
                              ? RandomBytes(random, 48)
                              : Mutated(random, target.seeds[random() % target.seeds.size()]);
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " case " << i << " " << target.subcommand);
      service.Respond(target.method, bytes);

      ProcessResult result = RunCli({target.subcommand}, {.timeout = std::chrono::seconds(20)});
      ASSERT_TRUE(result.exited) << "ended by signal " << result.signal;
      std::unique_ptr<google::protobuf::Message> decoded = target.new_response();
      if (decoded->ParseFromString(bytes)) {
        ++successes;
        ASSERT_EQ(result.exit_code, 0) << result.standard_error;
        ASSERT_TRUE(Masked(result.standard_error) == target.report(*decoded))
            << result.standard_error;
      } else {
        ++failures;
        ASSERT_EQ(result.exit_code, 1);
        ASSERT_THAT(
            Masked(result.standard_error),
            ::testing::StartsWith("TS error running command: rpc error: code = Internal desc = "));
        ASSERT_EQ(LineCount(result.standard_error), 1u) << result.standard_error;
      }
    }
  }
  // Both outcomes must be well represented for the run to mean something.
  EXPECT_GT(successes, 200);
  EXPECT_GT(failures, 200);
  std::cout << successes << " decodable and " << failures << " undecodable responses\n";
}

TEST(FuzzTest, RandomStatuses) {
  ScriptedService service;
  ASSERT_NE(service.Start("localhost:1338"), 0) << kPortTaken;
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    int code = std::uniform_int_distribution<int>(1, 20)(random);
    std::string message = RandomBytes(random, 40);
    SCOPED_TRACE(::testing::Message() << "case " << i << " code " << code);
    service.Fail(kGetLogging, grpc::Status(static_cast<grpc::StatusCode>(code), message));
    ProcessResult result = RunCli({"get_logging_config"});
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.exit_code, 1);
    std::string output = Masked(result.standard_error);
    ASSERT_THAT(output, ::testing::StartsWith("TS error running command: rpc error: code = "));
    ASSERT_EQ(output.back(), '\n');
  }
}

}  // namespace
}  // namespace qvrpc::testing
