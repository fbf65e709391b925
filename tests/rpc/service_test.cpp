/*
 * Checks what the gateway service sends and what its callers get back, first on the plain
 * conversion functions, then on a service with no connection, then over a live connection to a
 * simulated gateway. In the connected tests the simulator's reply is scripted first, the service
 * is called next, and the token's Ack and the simulator's recorded events are compared last. A
 * scripted reply stays in force until another replaces it, so it has to be set before the call it
 * is meant for. Stream counts and log lines show whether a failure stayed with its call or ended
 * the connection.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/clock.h"
#include "gateway_sim/gateway_sim.h"
#include "gateway_sim/scenario.h"
#include "protoutils/encoded_text_list.h"
#include "protoutils/list_update.h"
#include "protoutils/thing_state.h"
#include "rpc/gateway_service.h"
#include "rpc_test_support.h"

namespace rfid_agent::rpc::testing {
namespace {

using gateway_sim::EventKind;
using gateway_sim::GatewaySim;

// A parse failure is recorded but does not stop the test, so the caller goes on with whatever was
// decoded.
api::ValueUpdated DecodeValueUpdated(const std::string& bytes) {
  api::ValueUpdated value;
  EXPECT_TRUE(value.ParseFromString(bytes));
  return value;
}

TEST(ToUpdateTest, KeepsNamedDeltasInOrderWithTheirTimes) {
  const std::int64_t before = common::UnixMilli();
  // Four deltas go in and three come out: the one with the empty name is dropped and the others
  // keep their order a, b, c.
  const gateway::Update update =
      ToUpdate(7,
               {outbound::PropertyDelta("a", 1, 1000), outbound::PropertyDelta("", 2),
                outbound::PropertyDelta("b", "x", 0), outbound::PropertyDelta("c", true, -5)},
               gateway::Delta::READ);
  const std::int64_t after = common::UnixMilli();
  ASSERT_EQ(update.deltas_size(), 3);
  EXPECT_EQ(update.deltas(0).id().name(), "a");
  EXPECT_EQ(update.deltas(1).id().name(), "b");
  EXPECT_EQ(update.deltas(2).id().name(), "c");
  for (const gateway::Delta& delta : update.deltas()) {
    EXPECT_EQ(delta.id().thingid(), 7u);
    EXPECT_EQ(delta.type(), gateway::Delta::READ);
  }
  // A positive time is sent unchanged, here 1000.
  EXPECT_EQ(DecodeValueUpdated(update.deltas(0).value()).timestamp(), 1000);
  EXPECT_EQ(DecodeValueUpdated(update.deltas(0).value()).value().number_value(), 1);
  // The times 0 and -5 are not positive, so the current time replaces them; it must lie between
  // the clock readings taken before and after the conversion.
  for (int i : {1, 2}) {
    const std::int64_t stamp = DecodeValueUpdated(update.deltas(i).value()).timestamp();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  EXPECT_EQ(DecodeValueUpdated(update.deltas(1).value()).value().string_value(), "x");
}

TEST(ToTriggerTest, EncodesIdAndValue) {
  const gateway::Trigger trigger = toTrigger(7, "state", 1234, protoutils::ToValue("v"));
  std::string id;
  ASSERT_TRUE(trigger.id().SerializeToString(&id));
  // The id in protobuf wire form: 08 07 is field 1 holding 7, 12 05 announces five bytes in field
  // 2, then come the letters of "state", nine bytes in all.
  EXPECT_EQ(id, std::string("\x08\x07\x12\x05state", 9));
  const api::ValueUpdated value = DecodeValueUpdated(trigger.value());
  EXPECT_EQ(value.timestamp(), 1234);
  EXPECT_EQ(value.value().string_value(), "v");
}

TEST(ServiceWithoutConnectionTest, FailsAtOnce) {
  gatewayService service;
  // A zero wait gives the call no time to finish, so the answer has to be there already.
  const api::Ack ack = service.UpdateThingState(7, "online", {})->Wait(0s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_FALSE(service.SynchronousRequestCommand(gateway::CommandRequest(), 1s).ok());
  // A list report, too, and it leaves nothing waiting behind.
  const auto list = std::make_shared<protoutils::EncodedTextList>();
  list->Append("E2000017220B0123456789AB");
  const api::Ack listAck = service.UpdatePropertyList(7, "scan", list, 1)->Wait(0s);
  EXPECT_EQ(listAck.status(), api::FAILURE);
  // The text matters as much as the status: a wait that runs out also reports FAILURE, but says
  // "took too long".
  EXPECT_NE(listAck.msg().find("not connected to the gateway"), std::string::npos) << listAck.msg();
  EXPECT_EQ(service.Waiting(), 0u);
  EXPECT_EQ(service.InFlight(), 0u);
}

// A connected runner whose agent hands out the service.
class ServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the runner's configuration then uses. The
  // service is fetched only after the first stream is up, so every test starts connected and with
  // a stream count of 1.
  void SetUp() override {
    const common::Result<int> port = gateway_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    runner_ = std::make_unique<RunnerThread>(TestConfig(port.value()), TestOptions(sink_), agent_);
    ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
    service_ = agent_->service();
    ASSERT_NE(service_, nullptr);
  }
  // Stop and Wait have to bear a second call, because ShutdownCancelsCallsInFlight has already
  // made both when this runs.
  void TearDown() override {
    runner_->Stop();
    EXPECT_TRUE(runner_->Wait());
  }

  // The parse result is dereferenced unchecked, so json must be a valid scenario step.
  static gateway::AgentCommand Command(const std::string& json) {
    return gateway_sim::ParseStep(json)->command;
  }

  // Members are destroyed in reverse order, so the gateway, declared first, outlives the runner
  // connected to it.
  GatewaySim gateway_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  std::unique_ptr<RunnerThread> runner_;
  std::shared_ptr<outbound::Service> service_;
};

TEST_F(ServiceTest, GatewayAckComesBackAsItCame) {
  gateway_sim::UnaryReply reply;
  reply.ack.set_status(api::CANCELED);
  reply.ack.set_msg("not now");
  gateway_.SetUnaryReply(reply);
  const api::Ack ack =
      service_->UpdatePropertyValue(7, {outbound::PropertyDelta("mode", "x")})->Wait(5s);
  EXPECT_EQ(ack.status(), api::CANCELED);
  EXPECT_EQ(ack.msg(), "not now");

  // A default reply replaces the CANCELED one and stands for success with an empty message.
  gateway_.SetUnaryReply(gateway_sim::UnaryReply());
  const api::Ack success =
      service_->ConfirmPropertyWrite(7, {outbound::PropertyDelta("p", 1)})->Wait(5s);
  EXPECT_EQ(success.status(), api::SUCCESS);
  EXPECT_EQ(success.msg(), "");
  const auto updates = gateway_.Events(EventKind::Update);
  ASSERT_EQ(updates.size(), 2u);
  // Both calls travel as updates; the delta type is what marks the second one as a confirmed
  // write.
  EXPECT_EQ(updates[1].As<gateway::Update>()->deltas(0).type(), gateway::Delta::WROTE);
}

TEST_F(ServiceTest, UpdateWithoutDeltasIsRejectedAtOnce) {
  // Both names are empty, so dropping nameless deltas leaves nothing to send, and the token is
  // completed without a call.
  const api::Ack ack =
      service_
          ->UpdatePropertyValue(7, {outbound::PropertyDelta("", 1), outbound::PropertyDelta("", 2)})
          ->Wait(0s);
  EXPECT_EQ(ack.status(), api::REJECTED);
  EXPECT_EQ(ack.msg(), "no deltas to transmit");
  EXPECT_EQ(service_->UpdateValue(gateway::Update())->Wait(0s).status(), api::REJECTED);
  // Something sent afterwards arrives alone: nothing went out for the empty ones.
  service_->TriggerEvent(7, "ping", protoutils::ToValue(1))->Wait(5s);
  EXPECT_EQ(gateway_.Count(EventKind::Update), 0u);
}

TEST_F(ServiceTest, FailedCallFailsItsTokenAndEndsTheConnection) {
  gateway_sim::UnaryReply reply;
  reply.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "overloaded");
  gateway_.SetUnaryReply(reply);
  const api::Ack ack = service_->UpdateThingState(7, "online", {})->Wait(5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "rpc error: code = Unavailable desc = overloaded");
  // The count includes the fixture's own stream, so 2 means the runner has connected again after
  // the failed call.
  ASSERT_TRUE(gateway_.WaitForStreams(2, 5s));
  const std::vector<std::string> errors = sink_->Messages("Gateway communication error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("desc = overloaded"), std::string::npos);
  EXPECT_EQ(sink_->Count("Restart"), 1u);
}

// The gateway double keeps gRPC's default receive limit: a "scan" list at its capacity, for the
// largest thing id, reaches it whole; a list past the limit would be refused and end the
// connection.
TEST_F(ServiceTest, AScanListAtItsCapacityReachesAGatewayWithTheDefaultLimit) {
  const std::string epc = "E2000017220B0123456789AB";
  const auto capped = std::make_shared<protoutils::EncodedTextList>(protoutils::ListCapacity(4));
  // Append returns false once the list is at its capacity, which ends the loop.
  while (capped->Append(epc)) {
  }
  // The largest 64-bit id takes ten bytes as a varint where 7 takes one, so it adds the most an id
  // can add to the message.
  constexpr std::uint64_t kLargestThing = std::numeric_limits<std::uint64_t>::max();
  const api::Ack ack =
      service_->UpdatePropertyList(kLargestThing, "scan", capped, capped->Size())->Wait(5s);
  EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  const auto updates = gateway_.Events(EventKind::Update);
  ASSERT_EQ(updates.size(), 1u);
  const gateway::Delta& delta = updates[0].As<gateway::Update>()->deltas(0);
  EXPECT_EQ(delta.id().thingid(), kLargestThing);
  EXPECT_EQ(static_cast<std::size_t>(
                DecodeValueUpdated(delta.value()).value().list_value().values_size()),
            capped->Size());

  const auto uncapped = std::make_shared<protoutils::EncodedTextList>();
  // The loop ends when the list alone is encoded to more than the limit, so the message around it
  // is certainly too large.
  while (uncapped->EncodedSize() <= protoutils::kGatewayMessageLimit)
    uncapped->Append(epc);
  const api::Ack refused =
      service_->UpdatePropertyList(kLargestThing, "scan", uncapped, uncapped->Size())->Wait(5s);
  EXPECT_EQ(refused.status(), api::FAILURE);
  EXPECT_NE(refused.msg().find("ResourceExhausted"), std::string::npos) << refused.msg();
  EXPECT_TRUE(gateway_.WaitForStreams(2, 5s));
}

TEST_F(ServiceTest, WaitTimesOutWhileTheCallGoesOn) {
  gateway_sim::UnaryReply reply;
  // The reply comes 500 ms late while the first wait lasts 20 ms, so that wait has to give up
  // first.
  reply.delay = 500ms;
  gateway_.SetUnaryReply(reply);
  const outbound::WaitTokenPtr token = service_->ResponseToAction(gateway::ActionResponse());
  const api::Ack ack = token->Wait(20ms);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "took too long");
  ASSERT_TRUE(gateway_.WaitForEvents(EventKind::ActionResponse, 1, 5s));
  // The timeout settles the token for good: this wait could outlast the 500 ms delay, yet it still
  // reports the first outcome and not the gateway's late success.
  EXPECT_EQ(token->Wait(1s).msg(), "took too long");
}

TEST_F(ServiceTest, ThingStateIsAStateTrigger) {
  const std::int64_t before = common::UnixMilli();
  service_->UpdateThingState(7, "online", {protoutils::WithReason("Ready to scan")})->Wait(5s);
  service_->UpdateThingState(7, "offline", {})->Wait(5s);
  const std::int64_t after = common::UnixMilli();
  const auto triggers = gateway_.Events(EventKind::Trigger);
  ASSERT_EQ(triggers.size(), 2u);

  const gateway::Trigger& online = *triggers[0].As<gateway::Trigger>();
  std::string id;
  ASSERT_TRUE(online.id().SerializeToString(&id));
  // The same nine bytes as in ToTriggerTest, with "state" spelled in hex: a thing's state travels
  // as the trigger named "state" of that thing.
  EXPECT_EQ(id, std::string("\x08\x07\x12\x05\x73\x74\x61\x74\x65", 9));
  const api::ValueUpdated value = DecodeValueUpdated(online.value());
  EXPECT_GE(value.timestamp(), before);
  EXPECT_LE(value.timestamp(), after);
  const auto& fields = value.value().struct_value().fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("status").string_value(), "online");
  EXPECT_EQ(fields.at("reason").string_value(), "Ready to scan");

  const api::ValueUpdated offline = DecodeValueUpdated(triggers[1].As<gateway::Trigger>()->value());
  EXPECT_EQ(offline.value().struct_value().fields().at("status").string_value(), "offline");
  // The reason is sent even when the caller gives none, as an empty string, so a reader finds the
  // field in both cases.
  ASSERT_TRUE(offline.value().struct_value().fields().contains("reason"));
  EXPECT_EQ(offline.value().struct_value().fields().at("reason").string_value(), "");
  EXPECT_NE(triggers[0].json.find("\"reason\":\"Ready to scan\""), std::string::npos)
      << triggers[0].json;
}

TEST_F(ServiceTest, SynchronousRequestDropsWhatCameBeforeInitialize) {
  gateway_sim::SyncReply reply;
  reply.commands = {Command(R"({"thing": 7})"), Command(R"({"state": "INITIALIZE"})"),
                    Command(R"({"property": {"id": 7, "name": "p"}})")};
  gateway_.SetSyncReply(reply);
  const auto commands = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_TRUE(commands.ok()) << commands.error().Message();
  // Of the three commands, the thing came before INITIALIZE and is discarded, INITIALIZE itself is
  // not handed on, and only the property remains.
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_TRUE(commands->at(0).has_property());
}

TEST_F(ServiceTest, SynchronousRequestSkipsReadyAndTerminated) {
  gateway_sim::SyncReply reply;
  reply.commands = {Command(R"({"config": {"id": 1, "value": {"a": 1}}})"),
                    Command(R"({"state": "READY"})"), Command(R"({"state": "TERMINATED"})"),
                    Command(R"({"config": {"id": 2, "value": {"a": 2}}})")};
  gateway_.SetSyncReply(reply);
  const auto commands = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_TRUE(commands.ok());
  // TERMINATED does not end the reading: the configuration for thing 2 comes after it and is still
  // collected.
  ASSERT_EQ(commands->size(), 2u);
  EXPECT_EQ(commands->at(1).config().id().thingid(), 2u);
}

TEST_F(ServiceTest, SynchronousRequestErrors) {
  gateway_sim::SyncReply reply;
  reply.commands = {Command(R"({"thing": 7})"),
                    Command(R"({"state": {"status": "ERROR", "msg": "x"}})")};
  gateway_.SetSyncReply(reply);
  auto commands = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  // An ERROR state turns the whole request into a failure carrying its message; the thing
  // collected before it is not returned.
  ASSERT_FALSE(commands.ok());
  EXPECT_EQ(commands.error().Message(), "x");

  reply.commands = {Command(R"({"action": {"id": 7}})")};
  gateway_.SetSyncReply(reply);
  commands = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_FALSE(commands.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(commands.error().Message().rfind("command type not supported: ", 0), 0u);

  reply.commands = {};
  // With no commands to read, the error can come only from the status that ends the stream.
  reply.end = grpc::Status(grpc::StatusCode::INTERNAL, "broken");
  gateway_.SetSyncReply(reply);
  commands = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_FALSE(commands.ok());
  EXPECT_EQ(commands.error().Message(), "rpc error: code = Internal desc = broken");
  // None of these ends the connection.
  EXPECT_EQ(gateway_.Streams(), 1);
  EXPECT_TRUE(gateway_.StreamOpen());
}

TEST_F(ServiceTest, SynchronousRequestTimeoutReturnsWhatWasCollected) {
  gateway_sim::SyncReply reply;
  reply.commands = {Command(R"({"thing": 7})")};
  // The simulator leaves the call open after its one command, so the 200 ms limit is what ends the
  // request.
  reply.holdOpen = true;
  gateway_.SetSyncReply(reply);
  const auto commands = service_->SynchronousRequestCommand(gateway::CommandRequest(), 200ms);
  // Running out of time is not an error here: the caller gets what has arrived, and with no
  // INITIALIZE seen the thing is kept.
  ASSERT_TRUE(commands.ok()) << commands.error().Message();
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_TRUE(commands->at(0).has_thing());
  EXPECT_TRUE(gateway_.StreamOpen());
}

TEST_F(ServiceTest, ShutdownCancelsCallsInFlight) {
  gateway_sim::UnaryReply reply;
  reply.delay = 10s;
  gateway_.SetUnaryReply(reply);
  const outbound::WaitTokenPtr token =
      service_->UpdatePropertyValue(7, {outbound::PropertyDelta("p", 1)});
  // Stopping only after the gateway has recorded the update makes sure the call is really under
  // way; its 10 s delay keeps it unanswered until then.
  ASSERT_TRUE(gateway_.WaitForEvents(EventKind::Update, 1, 5s));
  runner_->Stop();
  ASSERT_TRUE(runner_->Wait());
  // The call's completion has run before the runner returned.
  const api::Ack ack = token->Wait(0s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  // The code shows that the cancellation completed the token, not the zero wait running out.
  EXPECT_NE(ack.msg().find("code = Canceled"), std::string::npos) << ack.msg();
  // Publishing after the end fails at once instead of blocking.
  EXPECT_EQ(service_->UpdateThingState(7, "offline", {})->Wait(0s).status(), api::FAILURE);
}

TEST_F(ServiceTest, ManyCallsInFlightAtOnce) {
  std::vector<outbound::WaitTokenPtr> tokens;
  // The tokens are collected first and waited for afterwards, so no report waits for the one
  // before it. All 500 are for the same property of the same thing, and still each has to arrive
  // as an update of its own, not merged with its neighbours.
  for (int i = 0; i < 500; ++i) {
    tokens.push_back(service_->UpdatePropertyValue(7, {outbound::PropertyDelta("n", i)}));
  }
  for (const outbound::WaitTokenPtr& token : tokens)
    EXPECT_EQ(token->Wait(10s).status(), api::SUCCESS);
  EXPECT_EQ(gateway_.Count(EventKind::Update), 500u);
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
