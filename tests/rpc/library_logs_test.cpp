/*
 * Checks that messages logged by protobuf and gRPC come out as lines of the agent's own logger,
 * with the expected level, secrets replaced and nothing left on standard error. The fixture
 * installs a logger over an in-memory sink, routes the libraries to it and sets the words to hide.
 * The tests then cause library messages while fd 2 points to a temporary file, end the capture,
 * and compare the lines the sink kept.
 */
#include "rpc/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/library_log.h"
#include "common/log.h"
#include "rpc_test_support.h"

namespace rfid_agent::rpc::testing {
namespace {

// Whatever is written to standard error (fd 2) while it lives, for checking that nothing is.
class CapturedStderr {
 public:
  CapturedStderr() {
    // Text already buffered in stderr goes out first, so that it does not end up in the capture.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    // Restore reads file_, so it has to run before the file is closed; after an earlier call it
    // leaves fd 2 alone.
    Restore();
    std::fclose(file_);
  }
  // Ends the capture and returns what was written.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::string text;
    std::rewind(file_);
    // c stays an int because a captured byte 0xFF has to differ from EOF.
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_))
      text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

class LibraryLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::CreateLogger(TestConfig(1), sink_);
    RouteLibraryLogs();
    common::log::HideInLibraryLines({"secret-token", "controller-secret"});
  }
  void TearDown() override { common::log::HideInLibraryLines({}); }

  // GoogleTest builds a new fixture for each test, so the sink starts empty and the tests can
  // check exact line counts.
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
};

TEST_F(LibraryLogsTest, ProtobufParseOfInvalidUtf8IsAWarnLineAndNothingRaw) {
  gateway::AgentCommand command;
  command.mutable_thing()->add_type("??");
  std::string bytes = command.SerializeAsString();
  bytes.replace(bytes.find("??"), 2, "\xFF\xFE");

  CapturedStderr captured;
  gateway::AgentCommand parsed;
  EXPECT_FALSE(parsed.ParseFromString(bytes));
  EXPECT_EQ(captured.Restore(), "");

  const std::vector<std::string> lines = sink_->Messages("Protobuf library");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\twarn\tProtobuf library\t{\"message\": \"String field "
                          "'gateway.Thing.type' contains invalid UTF-8 data when parsing a "
                          "protocol buffer. Use the 'bytes' type if you intend to send raw "
                          "bytes.\", \"source\": \"wire_format_lite.cc:"),
            std::string::npos)
      << lines[0];
}

TEST_F(LibraryLogsTest, ProtobufLevelsMapToTheAgentsLevels) {
  struct Case {
    google::protobuf::LogLevel level;
    std::string text;
    std::string agentLevel;
  };
  // The last two rows share LOGLEVEL_ERROR: the text about invalid UTF-8 is what brings the level
  // down to warn.
  const Case cases[] = {
      {google::protobuf::LOGLEVEL_INFO, "note", "info"},
      {google::protobuf::LOGLEVEL_WARNING, "careful", "warn"},
      {google::protobuf::LOGLEVEL_ERROR, "broken", "error"},
      {google::protobuf::LOGLEVEL_ERROR, "String field 'x' contains invalid UTF-8 data", "warn"},
  };
  CapturedStderr captured;
  for (const Case& test : cases) {
    // Assigning to a LogFinisher is what sends the finished message to the log handler.
    google::protobuf::internal::LogFinisher() =
        google::protobuf::internal::LogMessage(test.level, "/src/message.cc", 7) << test.text;
  }
  EXPECT_EQ(captured.Restore(), "");
  const std::vector<std::string> lines = sink_->Messages("Protobuf library");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("\t" + cases[i].agentLevel + "\tProtobuf library\t{\"message\": \"" +
                            cases[i].text + "\", \"source\": \"message.cc:7\"}"),
              std::string::npos)
        << lines[i];
  }
}

TEST_F(LibraryLogsTest, GrpcErrorIsAnErrorLineWithoutTheToken) {
  // gRPC logs nothing before it is initialised, and its start must keep the handler.
  grpc_init();
  CapturedStderr captured;
  gpr_log(GPR_ERROR, "metadata token: %s", "secret-token");
  EXPECT_EQ(captured.Restore(), "");
  const std::vector<std::string> lines = sink_->Messages("gRPC library");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\terror\tgRPC library\t{\"message\": \"metadata token: [redacted]\", "
                          "\"source\": \"library_logs_test.cpp:"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
  grpc_shutdown();
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
