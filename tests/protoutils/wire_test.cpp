// The wire form of the gateway messages: encodings byte for byte and decodings field by field.
#include <gtest/gtest.h>

#include <string>

#include "common.pb.h"
#include "common/catalogue.h"
#include "gateway/gateway.pb.h"
#include "protoutils/codec.h"
#include "protoutils/hex.h"
#include "protoutils/to_value.h"
#include "protoutils/update_builder.h"

namespace rfid_agent::protoutils {
namespace {

using testing::Bytes;
using testing::Hex;

// Gives the encoding as spaced hex, ready to compare with the literals below. A failed encoding is
// reported here and yields "<error>", which equals no hex text, so the calling comparison fails
// too.
std::string Encoded(const google::protobuf::Message& message) {
  const auto bytes = Encode(message);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  return bytes.ok() ? Hex(*bytes) : std::string("<error>");
}

::api::ID MakeId(std::uint64_t thing, const std::string& name) {
  ::api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

TEST(WireTest, AckEncodings) {
  ::api::Ack success;
  success.set_status(::api::SUCCESS);
  // 08 is the tag of field 1 as a varint (1 << 3 | 0), and 01 is the value of SUCCESS.
  EXPECT_EQ(Encoded(success), "08 01");

  ::api::Ack rejected;
  rejected.set_status(::api::REJECTED);
  rejected.set_msg("no deltas to transmit");
  // 12 is the tag of field 2 with a length, and 15 is that length in hex: the message has 21
  // characters.
  EXPECT_EQ(Encoded(rejected), Hex(Bytes("08 03 12 15") + "no deltas to transmit"));
}

TEST(WireTest, AckWithUnknownStatusKeepsItsNumber) {
  ::api::Ack ack;
  // Decode returns an Error that tests as true on failure, so ASSERT_FALSE means that decoding
  // worked.
  ASSERT_FALSE(Decode(Bytes("08 07"), ack));
  EXPECT_EQ(static_cast<int>(ack.status()), 7);
  EXPECT_EQ(Encoded(ack), "08 07");
}

TEST(WireTest, IdEncodings) {
  // Fields at their default, zero or empty text, are not written, so this ID takes no bytes at
  // all.
  EXPECT_EQ(Encoded(MakeId(0, "")), "");
  EXPECT_EQ(Encoded(MakeId(7, "mode")), "08 07 12 04 6D 6F 64 65");

  ::api::ID decoded;
  ASSERT_FALSE(Decode(Bytes("08 07 12 04 6D 6F 64 65"), decoded));
  EXPECT_EQ(decoded.thingid(), 7u);
  EXPECT_EQ(decoded.name(), "mode");
}

TEST(WireTest, ActionExecutedEncoding) {
  ::api::ActionExecuted executed;
  executed.set_action_id("a1");
  executed.set_timestamp(1000);
  executed.set_status(::api::SUCCESS);
  *executed.mutable_output() = *ToValue("ok");
  // The timestamp 1000 is the varint E8 07: 0x68 + 7 * 128 = 104 + 896. The output is a nested
  // Value of four bytes, 1A 02 6F 6B, which holds the text "ok".
  const std::string expected = "0A 02 61 31 10 E8 07 18 01 22 04 1A 02 6F 6B";
  EXPECT_EQ(Encoded(executed), expected);

  ::api::ActionExecuted decoded;
  ASSERT_FALSE(Decode(Bytes(expected), decoded));
  EXPECT_EQ(decoded.action_id(), "a1");
  EXPECT_EQ(decoded.timestamp(), 1000);
  EXPECT_EQ(decoded.status(), ::api::SUCCESS);
  EXPECT_EQ(decoded.output().string_value(), "ok");
}

TEST(WireTest, ValueUpdatedTimestamps) {
  ::api::ValueUpdated zero;
  *zero.mutable_value() = *ToValue("x");
  EXPECT_EQ(Encoded(zero), "12 03 1A 01 78") << "a zero timestamp is not written";

  ::api::ValueUpdated negative = zero;
  negative.set_timestamp(-1);
  // A negative number is written as its 64-bit two's complement. At seven bits a byte that takes
  // ten bytes: nine FF and a final 01.
  EXPECT_EQ(Encoded(negative), "08 FF FF FF FF FF FF FF FF FF 01 12 03 1A 01 78");

  ::api::ValueUpdated decoded;
  ASSERT_FALSE(Decode(Bytes("08 FF FF FF FF FF FF FF FF FF 01 12 03 1A 01 78"), decoded));
  EXPECT_EQ(decoded.timestamp(), -1);
  EXPECT_EQ(decoded.value().string_value(), "x");
}

TEST(WireTest, UnknownFieldsAreDroppedOnDecode) {
  // ID with an unknown varint field 3 between thingId and name.
  const std::string with_unknown = Bytes("08 07 18 05 12 04 6D 6F 64 65");
  ::api::ID id;
  ASSERT_FALSE(Decode(with_unknown, id));
  EXPECT_EQ(id.thingid(), 7u);
  EXPECT_EQ(id.name(), "mode");
  // Encoding the message again shows that field 3 is gone, not merely ignored by the getters.
  EXPECT_EQ(Encoded(id), "08 07 12 04 6D 6F 64 65");

  // Nested: an unknown length-delimited field 9 inside the Thing of a command.
  const std::string nested = Bytes("0A 08 0A 02 08 07 4A 02 AB CD");
  ::gateway::AgentCommand command;
  ASSERT_FALSE(Decode(nested, command));
  // The outer length shrinks with the content: of the eight bytes in the Thing, the four of field
  // 9 (4A 02 AB CD) go, which leaves 0A 04.
  EXPECT_EQ(Encoded(command), "0A 04 0A 02 08 07");

  // A message decoded elsewhere (by gRPC) keeps them until dropped.
  ::gateway::AgentCommand received;
  // ParseFromString is protobuf's own parser and returns true on success, the reverse of Decode.
  // It keeps unknown fields, so this part shows that DropUnknownFields reaches nested messages.
  ASSERT_TRUE(received.ParseFromString(nested));
  ASSERT_FALSE(DropUnknownFields(received));
  EXPECT_EQ(Encoded(received), "0A 04 0A 02 08 07");
}

// Decode is stricter than protobuf's parser in the last case: the parser would file a known field
// number with another wire type under the unknown fields and succeed, while Decode must report an
// error.
TEST(WireTest, MalformedBytesFailToDecode) {
  const std::string cases[] = {
      Bytes("12 05 6D 6F"),                          // length past the end
      Bytes("08"),                                   // truncated varint
      Bytes("08 FF FF FF FF FF FF FF FF FF FF 01"),  // varint longer than ten bytes
      Bytes("0A 02 08 07"),                          // thingId (varint) sent length-delimited
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(Hex(bytes));
    ::api::ID id;
    const common::Error error = Decode(bytes, id);
    EXPECT_TRUE(error.Is(common::ErrInvalidMessage));
  }
}

TEST(WireTest, EmptyConfigCommandIsStillWritten) {
  ::gateway::AgentCommand command;
  // Calling mutable_config() is enough to select the variant, even with nothing set in it. It is
  // written as tag 3A (field 7) with length 0, so the receiver can tell an empty config from no
  // command.
  command.mutable_config();
  EXPECT_EQ(Encoded(command), "3A 00");

  ::gateway::AgentCommand decoded;
  ASSERT_FALSE(Decode(Bytes("3A 00"), decoded));
  ASSERT_EQ(decoded.data_case(), ::gateway::AgentCommand::kConfig);
  EXPECT_FALSE(decoded.config().has_id());
  EXPECT_FALSE(decoded.config().has_value());
}

TEST(WireTest, CommandWithoutVariantIsEmpty) {
  EXPECT_EQ(Encoded(::gateway::AgentCommand()), "");
  ::gateway::AgentCommand decoded;
  // No bytes are a valid message, so the receiver has to look at data_case() to see that nothing
  // was chosen.
  ASSERT_FALSE(Decode("", decoded));
  EXPECT_EQ(decoded.data_case(), ::gateway::AgentCommand::DATA_NOT_SET);
}

TEST(WireTest, LastOneofMemberWins) {
  // thing {id {7}} followed by action {id {7, "connect"}}.
  const std::string bytes =
      Bytes("0A 04 0A 02 08 07") + Bytes("32 0D 0A 0B 08 07 12 07") + "connect";
  ::gateway::AgentCommand decoded;
  // Both members are on the wire. The parser clears the first when it meets the second, so the
  // thing leaves no trace and no error.
  ASSERT_FALSE(Decode(bytes, decoded));
  ASSERT_EQ(decoded.data_case(), ::gateway::AgentCommand::kAction);
  EXPECT_EQ(decoded.action().id().thingid(), 7u);
  EXPECT_EQ(decoded.action().id().name(), "connect");
}

TEST(WireTest, DeltaAndUpdateEncodings) {
  // Reads as id (0A 08 and eight bytes), type READ (10 01) and value (1A 08 and eight bytes): 10 +
  // 2 + 10 = 22 bytes, hence the length 16 in hex in front of the delta inside an Update.
  const std::string delta = "0A 08 08 07 12 04 6D 6F 64 65 10 01 1A 08 08 E8 07 12 03 1A 01 78";
  const auto update =
      UpdateBuilder().AddTimedDelta(MakeId(7, "mode"), 1000, ::gateway::Delta::READ, "x").Get();
  ASSERT_EQ(update->deltas_size(), 1);
  EXPECT_EQ(Encoded(update->deltas(0)), delta);
  EXPECT_EQ(Encoded(*update), "0A 16 " + delta);

  ::gateway::Update decoded;
  ASSERT_FALSE(Decode(Bytes("0A 16 " + delta), decoded));
  ASSERT_EQ(decoded.deltas_size(), 1);
  EXPECT_EQ(decoded.deltas(0).id().name(), "mode");
  EXPECT_EQ(decoded.deltas(0).type(), ::gateway::Delta::READ);
  ::api::ValueUpdated value;
  // A delta's value is a bytes field that holds an encoded ValueUpdated, so it needs a Decode of
  // its own.
  ASSERT_FALSE(Decode(decoded.deltas(0).value(), value));
  EXPECT_EQ(value.timestamp(), 1000);
  EXPECT_EQ(value.value().string_value(), "x");
}

TEST(WireTest, ZeroEnumerationsAreNotWritten) {
  ::gateway::Delta unchanged;
  *unchanged.mutable_id() = MakeId(7, "mode");
  unchanged.set_type(::gateway::Delta::UNCHANGED);
  EXPECT_EQ(Encoded(unchanged), "0A 08 08 07 12 04 6D 6F 64 65");

  ::gateway::ComState error;
  error.set_status(::gateway::ComState::ERROR);
  // ERROR is the zero of its enumeration, so a state that reports it is an empty message and
  // cannot be told from one whose status was never set.
  EXPECT_EQ(Encoded(error), "");
  ::gateway::ComState decoded;
  ASSERT_FALSE(Decode("", decoded));
  EXPECT_EQ(decoded.status(), ::gateway::ComState::ERROR) << "a missing status reads as ERROR";
}

TEST(WireTest, RepeatedFieldsKeepTheirOrder) {
  ::gateway::Thing thing;
  thing.add_type("reader");
  thing.add_type("rfid");
  ::gateway::Thing decoded;
  ASSERT_FALSE(Decode(*Encode(thing), decoded));
  ASSERT_EQ(decoded.type_size(), 2);
  EXPECT_EQ(decoded.type(0), "reader");
  EXPECT_EQ(decoded.type(1), "rfid");
}

// The kinds of a Value are members of a oneof, which records what was set. Zero, false and empty
// text are therefore written, unlike plain fields at their default; otherwise they would arrive as
// a Value with no kind.
TEST(WireTest, ValueKindsAreWrittenEvenWhenZero) {
  struct Case {
    const char* name;
    ValuePtr value;
    std::string bytes;
  };
  const Case cases[] = {
      {"null", ToValue(nullptr), "08 00"},
      {"empty text", ToValue(""), "1A 00"},
      {"false", ToValue(false), "20 00"},
      {"zero", ToValue(0), "11 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encoded(*c.value), c.bytes);
  }
}

}  // namespace
}  // namespace rfid_agent::protoutils
