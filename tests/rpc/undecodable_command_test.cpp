#include <gtest/gtest.h>

#include <string>

#include "raw_gateway.h"
#include "rpc_test_support.h"

namespace rfid_agent::rpc::testing {
namespace {

gateway::AgentCommand Thing(std::uint64_t id, const std::string& type = "reader") {
  gateway::AgentCommand command;
  command.mutable_thing()->mutable_id()->set_thingid(id);
  command.mutable_thing()->add_type(type);
  return command;
}

// A thing whose type holds the bytes FF FE: protobuf refuses a proto3 string that is not UTF-8.
std::string ThingTypedNotUtf8(std::uint64_t id) {
  const std::string marker = "??";
  std::string bytes = RawGateway::Bytes(Thing(id, marker));
  const std::size_t at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(marker, at + 1), std::string::npos);
  return bytes.replace(at, marker.size(), "\xFF\xFE");
}

// A configuration whose structure holds `levels` structures, each inside the one before.
std::string ConfigNested(std::uint64_t id, int levels) {
  google::protobuf::Struct value;
  (*value.mutable_fields())["leaf"].set_number_value(1);
  for (int level = 0; level < levels; ++level) {
    google::protobuf::Struct outer;
    (*outer.mutable_fields())["n"].mutable_struct_value()->Swap(&value);
    value.Swap(&outer);
  }
  gateway::AgentCommand command;
  command.mutable_config()->mutable_id()->set_thingid(id);
  command.mutable_config()->mutable_value()->Swap(&value);
  return RawGateway::Bytes(command);
}

struct UndecodableCase {
  std::string name;
  std::string bytes;
  bool decodes;
  std::string agentCall;        // the call a decoded command makes
  std::string protobufWarning;  // the start of protobuf's own line, if it writes one
};

void PrintTo(const UndecodableCase& test, std::ostream* out) {
  *out << test.name;
}

class UndecodableCommandTest : public ::testing::TestWithParam<UndecodableCase> {
 protected:
  void TearDown() override {
    if (runner_) {
      runner_->Stop();
      EXPECT_TRUE(runner_->Wait());
    }
  }

  RawGateway gateway_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  std::unique_ptr<RunnerThread> runner_;
};

// A command between two good ones: one the agent cannot decode ends the connection with the
// cause, and the next connection acknowledges what follows; one it can is handled in line.
TEST_P(UndecodableCommandTest, EndsTheConnectionAndTheNextOneAcknowledges) {
  const UndecodableCase& test = GetParam();
  runner_ = std::make_unique<RunnerThread>(TestConfig(gateway_.Port()), TestOptions(sink_), agent_);
  ASSERT_TRUE(gateway_.WaitForAcks(0, 1, 5s));  // the greeting
  ASSERT_TRUE(gateway_.Send(0, RawGateway::Bytes(Thing(1))));
  ASSERT_TRUE(gateway_.WaitForAcks(0, 2, 5s));
  ASSERT_TRUE(gateway_.Send(0, test.bytes));
  // After a command that does not decode, the agent may have ended the stream before this one
  // goes out; either way it must never be handled.
  const bool sentAfter = gateway_.Send(0, RawGateway::Bytes(Thing(2)));

  if (test.decodes) {
    ASSERT_TRUE(sentAfter);
    ASSERT_TRUE(gateway_.WaitForAcks(0, 4, 5s));
    for (const api::Ack& ack : gateway_.Acks(0))
      EXPECT_EQ(ack.status(), api::SUCCESS);
    EXPECT_EQ(agent_->Calls(),
              (std::vector<std::string>{"Initialize", "Thing:1", test.agentCall, "Thing:2"}));
    EXPECT_EQ(sink_->Count("Gateway communication error"), 0u);
    return;
  }

  // The agent ended the call itself: nothing it read after the bad command was dropped unseen.
  ASSERT_TRUE(gateway_.WaitForEnd(0, 5s));
  ASSERT_TRUE(gateway_.WaitForAcks(1, 1, 5s));
  ASSERT_TRUE(gateway_.Send(1, RawGateway::Bytes(Thing(3))));
  ASSERT_TRUE(gateway_.WaitForAcks(1, 2, 5s));
  EXPECT_EQ(gateway_.Acks(0).size(), 2u);
  EXPECT_EQ(gateway_.Acks(1).back().status(), api::SUCCESS);
  EXPECT_EQ(agent_->CountCalls("Thing:2"), 0u);
  EXPECT_EQ(agent_->CountCalls("Thing:3"), 1u);
  EXPECT_EQ(agent_->CountCalls("Close"), 1u);

  const std::vector<std::string> errors = sink_->Messages("Gateway communication error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("\terror\t"), std::string::npos);
  EXPECT_EQ(FieldsOf(errors[0]),
            "{\"error\": \"rpc error: code = Internal desc = command from the gateway does not "
            "parse (" +
                std::to_string(test.bytes.size()) + " bytes)\"}");
  EXPECT_EQ(sink_->Count("Restart"), 1u);

  const std::vector<std::string> protobuf = sink_->Messages("Protobuf library");
  if (test.protobufWarning.empty()) {
    EXPECT_TRUE(protobuf.empty());
  } else {
    ASSERT_EQ(protobuf.size(), 1u);
    EXPECT_NE(protobuf[0].find("\twarn\t"), std::string::npos) << protobuf[0];
    EXPECT_NE(FieldsOf(protobuf[0]).find(test.protobufWarning), std::string::npos) << protobuf[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UndecodableCommandTest,
    ::testing::Values(
        UndecodableCase{"StringNotUtf8", ThingTypedNotUtf8(9), false, "",
                        "{\"message\": \"String field 'gateway.Thing.type' contains invalid "
                        "UTF-8 data when parsing a protocol buffer."},
        UndecodableCase{"StructNested33Deep", ConfigNested(7, 33), false, "", ""},
        UndecodableCase{"StructNested32Deep", ConfigNested(7, 32), true, "Config:7", ""}),
    [](const ::testing::TestParamInfo<UndecodableCase>& param) { return param.param.name; });

}  // namespace
}  // namespace rfid_agent::rpc::testing
