/*
 * Checks the helpers that assemble outgoing messages: action responses, struct values and property
 * updates. Outcomes and property values travel as encoded bytes inside the outer message, so the
 * tests decode them again, or compare hex where the exact wire form matters. Decode's result is
 * false on success, which is why it sits in ASSERT_FALSE. Where a helper stamps the time itself,
 * the test brackets it between two clock readings.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/clock.h"
#include "gateway/gateway.pb.h"
#include "protoutils/action_response.h"
#include "protoutils/codec.h"
#include "protoutils/hex.h"
#include "protoutils/struct_builder.h"
#include "protoutils/update_builder.h"
#include "protoutils/value_updated.h"

namespace rfid_agent::protoutils {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using testing::Hex;

::api::ID MakeId(std::uint64_t thing, const std::string& name) {
  ::api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

TEST(ActionResponseTest, CarriesTheEncodedOutcome) {
  const std::int64_t before = common::UnixMilli();
  const ::gateway::ActionResponse response =
      ActionResponse(7, "a1", "single_scan", ::api::SUCCESS, "ok");
  const std::int64_t after = common::UnixMilli();

  EXPECT_EQ(response.id().thingid(), 7u);
  EXPECT_EQ(response.id().name(), "single_scan");
  ::api::ActionExecuted executed;
  ASSERT_FALSE(Decode(response.actionexecuted(), executed));
  EXPECT_GE(executed.timestamp(), before);
  EXPECT_LE(executed.timestamp(), after);
  // The clock's time is replaced by a fixed one so that the whole encoding can be compared. 1000
  // is 7 * 128 + 104, which gives the varint E8 07.
  executed.set_timestamp(1000);
  EXPECT_EQ(Hex(*Encode(executed)), "0A 02 61 31 10 E8 07 18 01 22 04 1A 02 6F 6B");
}

TEST(ActionResponseTest, EchoesTheInputOrLeavesTheOutputUnset) {
  ::api::ActionRequested request;
  (*request.mutable_input()->mutable_struct_value()->mutable_fields())["active_time"]
      .set_number_value(2000);
  const auto echoed = ActionResponse(7, "a2", "single_scan", ::api::SUCCESS, &request.input());
  ::api::ActionExecuted executed;
  ASSERT_FALSE(Decode(echoed.actionexecuted(), executed));
  EXPECT_EQ(executed.output().struct_value().fields().at("active_time").number_value(), 2000);

  // The null pointer is given the type of a Value, so it means an absent input and not a text or a
  // null value.
  const Value* no_input = nullptr;
  const auto without = ActionResponse(7, "a3", "stop_scan", ::api::SUCCESS, no_input);
  ASSERT_FALSE(Decode(without.actionexecuted(), executed));
  // The same message still held the echoed output from above, so this also shows that Decode
  // replaces old content and does not merge into it.
  EXPECT_FALSE(executed.has_output());
  EXPECT_EQ(executed.action_id(), "a3");

  const auto failed = ActionResponse(7, "a4", "connect", ::api::FAILURE, "device is not connected");
  ASSERT_FALSE(Decode(failed.actionexecuted(), executed));
  EXPECT_EQ(executed.status(), ::api::FAILURE);
  // A text outcome is carried as a string Value in the same output field that echoes an input.
  EXPECT_EQ(executed.output().string_value(), "device is not connected");
}

TEST(StructBuilderTest, BuildsFieldsAndSharesTheResult) {
  StructBuilder builder;
  // Four calls make three fields, since "tx" is given twice. A multi value is a list even with no
  // elements, and its elements may differ in kind.
  builder.AddKeyValue("tx", 20).AddKeyValue("tx", 25).AddKeyMultiValue("empty").AddKeyMultiValue(
      "mixed", 1, "a", true);
  const std::shared_ptr<Struct> built = builder.Get();
  EXPECT_EQ(built.get(), builder.Get().get()) << "Get hands out the structure itself";
  ASSERT_EQ(built->fields_size(), 3);
  EXPECT_EQ(built->fields().at("tx").number_value(), 25) << "a later value replaces";
  ASSERT_EQ(built->fields().at("empty").kind_case(), Value::kListValue);
  EXPECT_EQ(built->fields().at("empty").list_value().values_size(), 0);
  const auto& mixed = built->fields().at("mixed").list_value();
  ASSERT_EQ(mixed.values_size(), 3);
  EXPECT_EQ(mixed.values(0).number_value(), 1);
  EXPECT_EQ(mixed.values(1).string_value(), "a");
  EXPECT_TRUE(mixed.values(2).bool_value());

  builder.AddMap(std::map<std::string, std::string>{{"region", "EU"}, {"address", "10.0.0.2"}});
  // The three fields from before plus region and address make five, seen through the pointer taken
  // before AddMap. A caller that needs a fixed snapshot has to copy the structure.
  EXPECT_EQ(built->fields_size(), 5) << "changes after Get are shared";
  EXPECT_EQ(built->fields().at("region").string_value(), "EU");
}

TEST(StructBuilderTest, StartsEmpty) {
  EXPECT_EQ(NewStruct()->fields_size(), 0);
  EXPECT_EQ(*StructBuilder().MarshalJson(), "{}");
  // A Struct without fields encodes to no bytes at all, so an empty string is a valid result here
  // and not a failure.
  EXPECT_EQ(*StructBuilder().MarshalProto(), "");
}

TEST(StructBuilderTest, MarshalsToBinaryAndJson) {
  StructBuilder builder;
  builder.AddKeyMultiValue("k");
  EXPECT_EQ(*builder.MarshalJson(), R"({"k":[]})");
  // The empty list is still written, as a field of length zero. Without it the key would come back
  // with no kind set. The entry's 7 bytes are 3 for the key and 4 for the value.
  EXPECT_EQ(Hex(*builder.MarshalProto()), "0A 07 0A 01 6B 12 02 32 00");

  // A map given as a value becomes a nested struct, and its ints become numbers, the one numeric
  // kind a Value has.
  builder.AddKeyValue("power", std::map<std::string, int>{{"tx", 20}});
  Struct decoded;
  ASSERT_FALSE(Decode(*builder.MarshalProto(), decoded));
  EXPECT_EQ(decoded.fields().at("power").struct_value().fields().at("tx").number_value(), 20);
}

TEST(UpdateBuilderTest, CountsAndKeepsTheOrderOfDeltas) {
  UpdateBuilder builder;
  EXPECT_EQ(builder.Count(), 0);
  // Before any delta is added, Get gives an empty update and not a null pointer.
  EXPECT_EQ(builder.Get()->deltas_size(), 0);

  const std::int64_t before = common::UnixMilli();
  builder.AddDelta(MakeId(7, "reader"), ::gateway::Delta::READ, "Inactive")
      .AddDelta(MakeId(7, "mode"), ::gateway::Delta::WROTE, "No scan");
  const std::int64_t after = common::UnixMilli();
  // This has to stop the test on failure, because the checks below index the deltas directly.
  ASSERT_EQ(builder.Count(), 2);

  const auto update = builder.Get();
  EXPECT_EQ(update->deltas(0).id().name(), "reader");
  EXPECT_EQ(update->deltas(0).type(), ::gateway::Delta::READ);
  EXPECT_EQ(update->deltas(1).id().name(), "mode");
  EXPECT_EQ(update->deltas(1).type(), ::gateway::Delta::WROTE);
  ::api::ValueUpdated value;
  ASSERT_FALSE(Decode(update->deltas(1).value(), value));
  EXPECT_GE(value.timestamp(), before);
  EXPECT_LE(value.timestamp(), after);
  EXPECT_EQ(value.value().string_value(), "No scan");
}

TEST(UpdateBuilderTest, AppendsFinishedDeltasUnchangedAndInOrder) {
  std::vector<::gateway::Delta> finished(3);
  for (int i = 0; i < 3; ++i) {
    *finished[i].mutable_id() = MakeId(9, "p" + std::to_string(i));
    finished[i].set_value("raw");  // not decoded, carried as given
  }
  UpdateBuilder builder;
  // One delta goes in by the single call and two by the multi call, so the order is checked across
  // both.
  builder.AppendSingleDelta(finished[0])
      .AppendMultiDelta(std::vector<::gateway::Delta>(finished.begin() + 1, finished.end()));
  ASSERT_EQ(builder.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(builder.Get()->deltas(i).id().name(), "p" + std::to_string(i));
    EXPECT_EQ(builder.Get()->deltas(i).value(), "raw");
  }
}

TEST(UpdateBuilderTest, EncodesTheValueAtOnce) {
  auto shared = std::make_shared<Value>();
  shared->set_string_value("before");
  UpdateBuilder builder;
  builder.AddTimedDelta(MakeId(7, "scan"), 5, ::gateway::Delta::READ, shared);
  // The delta already holds encoded bytes. If the builder kept the pointer and encoded later, this
  // change would show up in the update.
  shared->set_string_value("after");
  ::api::ValueUpdated value;
  ASSERT_FALSE(Decode(builder.Get()->deltas(0).value(), value));
  EXPECT_EQ(value.value().string_value(), "before");
}

TEST(EncodeValueUpdatedTest, NoValueLeavesTheFieldUnset) {
  // A null pointer to a Value leaves only the timestamp in the encoding.
  EXPECT_EQ(Hex(EncodeValueUpdated(1000, std::shared_ptr<const Value>())), "08 E8 07");
  // A plain nullptr is a value of its own, the null kind. It is written although its number is
  // zero, because members of a oneof are written whenever set, while the zero timestamp is left
  // out.
  EXPECT_EQ(Hex(EncodeValueUpdated(0, nullptr)), "12 02 08 00") << "nothing is a null value";
}

}  // namespace
}  // namespace rfid_agent::protoutils
