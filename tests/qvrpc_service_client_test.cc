#include "qvrpc/qvrpc_internal_service_cli/qvrpc_service_client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "scripted_service.h"
#include "wire.h"

namespace qvrpc {
namespace {

using ::qvrpc::testing::ConfigurationWithLevel;
using ::qvrpc::testing::LengthDelimited;
using ::qvrpc::testing::ScriptedService;
using ::qvrpc::testing::VarintField;

TEST(SchemaTest, RegistersTheFileTheServiceAndItsMethodsInOrder) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "qv/services/qvrpc_internal/v1alpha1/service.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "qv.services.qvrpc.internal.v1alpha1");
  EXPECT_EQ(file->dependency_count(), 0);

  const char* messages[] = {
      "GetThreadDumpRequest",
      "GetThreadDumpResponse",
      "GetEnvironmentVariablesRequest",
      "GetEnvironmentVariablesResponse",
      "LoggingConfiguration",
      "GetLoggingConfigurationRequest",
      "GetLoggingConfigurationResponse",
      "UpdateLoggingConfigurationRequest",
      "UpdateLoggingConfigurationResponse",
  };
  ASSERT_EQ(file->message_type_count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->full_name(), "qv.services.qvrpc.internal.v1alpha1.LogLevel");
  EXPECT_EQ(file->enum_type(0)->value_count(), 8);
  EXPECT_EQ(file->enum_type(0)->FindValueByNumber(7)->name(), "LOG_LEVEL_FATAL");

  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->name(), "QVRPCService");
  const char* paths[] = {kGetThreadDumpPath, kGetEnvironmentVariablesPath,
                         kGetLoggingConfigurationPath, kUpdateLoggingConfigurationPath};
  ASSERT_EQ(service->method_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), paths[i]);
    EXPECT_FALSE(method->client_streaming() || method->server_streaming());
  }
}

TEST(SchemaTest, RequestsEncodeAsExpected) {
  v1alpha1::UpdateLoggingConfigurationRequest request;
  request.mutable_configuration();
  EXPECT_EQ(request.SerializeAsString(), std::string("\x0a\x00", 2));
  request.mutable_configuration()->set_http_round_tripper_level(v1alpha1::LOG_LEVEL_DEBUG);
  EXPECT_EQ(request.SerializeAsString(), "\x0a\x02\x08\x01");
  EXPECT_EQ(v1alpha1::GetThreadDumpRequest().SerializeAsString(), "");
}

class QVRPCServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::SetLogHandler(nullptr);
    int port = service_.Start("127.0.0.1:0");
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  ScriptedService service_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(QVRPCServiceClientTest, CallOptionsReachTheInvocationUnchanged) {
  service_.Respond(kGetThreadDumpPath, "");
  QVRPCServiceClient client = NewQVRPCServiceClient(*channel_);
  v1alpha1::GetThreadDumpResponse response;

  grpc::ClientContext plain;
  ASSERT_TRUE(client.GetThreadDump(&plain, {}, &response).ok());
  grpc::ClientContext with_options;
  with_options.AddMetadata("x-request-id", "42");
  with_options.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(client.GetThreadDump(&with_options, {}, &response).ok());

  std::vector<testing::ReceivedCall> calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].has_deadline);
  EXPECT_EQ(calls[0].metadata.count("x-request-id"), 0u);
  EXPECT_TRUE(calls[1].has_deadline);
  ASSERT_EQ(calls[1].metadata.count("x-request-id"), 1u);
  EXPECT_EQ(calls[1].metadata.find("x-request-id")->second, "42");
}

TEST_F(QVRPCServiceClientTest, DecodesWhatTheSchemaAllows) {
  QVRPCServiceClient client(*channel_);

  service_.Respond(kGetThreadDumpPath, LengthDelimited(1, "dump") + LengthDelimited(2, "new"));
  v1alpha1::GetThreadDumpResponse dump;
  grpc::ClientContext first;
  ASSERT_TRUE(client.GetThreadDump(&first, {}, &dump).ok());
  EXPECT_EQ(dump.thread_dump(), "dump");
  EXPECT_EQ(dump.GetReflection()->GetUnknownFields(dump).field_count(), 1);

  service_.Respond(kGetLoggingConfigurationPath, ConfigurationWithLevel(9));
  v1alpha1::GetLoggingConfigurationResponse logging;
  grpc::ClientContext second;
  ASSERT_TRUE(client.GetLoggingConfiguration(&second, {}, &logging).ok());
  EXPECT_EQ(logging.configuration().http_round_tripper_level(), 9);

  service_.Respond(kUpdateLoggingConfigurationPath, "");
  v1alpha1::UpdateLoggingConfigurationResponse updated;
  grpc::ClientContext third;
  ASSERT_TRUE(client.UpdateLoggingConfiguration(&third, {}, &updated).ok());
  EXPECT_FALSE(updated.has_configuration());
}

TEST_F(QVRPCServiceClientTest, ErrorsLeaveNoResponse) {
  QVRPCServiceClient client(*channel_);
  v1alpha1::GetEnvironmentVariablesResponse response;

  service_.Respond(kGetEnvironmentVariablesPath, LengthDelimited(1, "A=1\n\xff"));
  response.set_environment_variables("stale");
  grpc::ClientContext undecodable;
  grpc::Status status = client.GetEnvironmentVariables(&undecodable, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(response.environment_variables(), "");

  service_.Fail(kGetEnvironmentVariablesPath, grpc::Status(grpc::StatusCode::ABORTED, "busy"));
  response.set_environment_variables("stale");
  grpc::ClientContext refused;
  status = client.GetEnvironmentVariables(&refused, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "busy");
  EXPECT_EQ(response.environment_variables(), "");
}

}  // namespace
}  // namespace qvrpc
