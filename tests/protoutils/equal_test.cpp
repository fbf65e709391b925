/*
 * Fixes what equality of protobuf messages means here: type, content and the presence of
 * sub-messages have to match, maps ignore order while lists keep it, and unknown fields do not
 * count. Several tests start from two equal messages and change one thing, so a failure points at
 * that difference. Both references and pointers can be compared, with null standing for an absent
 * message. The last test covers the text form of an ID.
 */
#include "protoutils/equal.h"

#include <gtest/gtest.h>

#include <string>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "protoutils/codec.h"
#include "protoutils/hex.h"
#include "protoutils/id_text.h"

namespace rfid_agent::protoutils {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using testing::Bytes;

::gateway::Property MakeProperty() {
  ::gateway::Property property;
  property.mutable_id()->set_thingid(7);
  property.mutable_id()->set_name("power");
  property.set_type(3);
  property.mutable_value()->set_number_value(20);
  property.mutable_maximum()->set_number_value(30);
  // Zero is set on purpose: the minimum is then present, which differs from having no minimum.
  // Attributes are left out, so tests can add them as the sole difference.
  property.mutable_minimum()->set_number_value(0);
  return property;
}

TEST(EqualTest, PropertiesDifferingOnlyInMinimumAreUnequal) {
  const ::gateway::Property a = MakeProperty();
  ::gateway::Property b = MakeProperty();
  EXPECT_TRUE(Equal(a, b)) << "both lack attributes";
  b.mutable_minimum()->set_number_value(5);
  EXPECT_FALSE(Equal(a, b));
}

TEST(EqualTest, AbsentSubMessageEqualsOnlyAbsent) {
  const ::gateway::Property a = MakeProperty();
  ::gateway::Property b = MakeProperty();
  b.mutable_attributes();  // present but empty
  EXPECT_FALSE(Equal(a, b));

  ::gateway::Property c = MakeProperty();
  // The other side still has a minimum of 0, so this shows that absent is not read as zero.
  c.clear_minimum();
  EXPECT_FALSE(Equal(a, c));
}

TEST(EqualTest, AbsentMessages) {
  const ::api::ID id;
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // The ID is empty but exists, so null is not treated as a message with default content.
  EXPECT_FALSE(Equal(&id, nullptr));
  EXPECT_FALSE(Equal(nullptr, &id));
  EXPECT_TRUE(Equal(&id, &id));
}

TEST(EqualTest, DifferentTypesAreUnequal) {
  // Both messages are empty and would encode to the same zero bytes, so only their types tell them
  // apart.
  EXPECT_FALSE(Equal(::api::ID(), ::gateway::Delete()));
}

TEST(EqualTest, StructsCompareAsMaps) {
  Struct forward;
  Struct backward;
  // The same 50 keys go in from opposite ends: the first round adds k0 to one and k49 to the
  // other.
  for (int i = 0; i < 50; ++i) {
    (*forward.mutable_fields())["k" + std::to_string(i)].set_number_value(i);
    (*backward.mutable_fields())["k" + std::to_string(49 - i)].set_number_value(49 - i);
  }
  EXPECT_TRUE(Equal(forward, backward));

  // The same two entries in either wire order.
  Struct one;
  Struct two;
  // Each string is one complete map entry, so the two can be joined in either order and still
  // parse.
  const std::string a = Bytes("0A 0E 0A 01 61 12 09 11 00 00 00 00 00 00 F0 3F");  // "a": 1
  const std::string b = Bytes("0A 07 0A 01 62 12 02 20 01");                       // "b": true
  ASSERT_FALSE(Decode(a + b, one));
  ASSERT_FALSE(Decode(b + a, two));
  EXPECT_TRUE(Equal(one, two));

  (*two.mutable_fields())["b"].set_bool_value(false);
  EXPECT_FALSE(Equal(one, two));
  (*two.mutable_fields())["b"].set_bool_value(true);
  (*two.mutable_fields())["c"].set_null_value(google::protobuf::NULL_VALUE);
  // "b" is set back to true first, so the extra key is the only difference. Its null value does
  // not make it count as missing.
  EXPECT_FALSE(Equal(one, two)) << "an extra key";
}

TEST(EqualTest, ValuesCompareKindAndContent) {
  Value one;
  one.set_number_value(1);
  Value also_one;
  also_one.set_number_value(1.0);
  Value text_one;
  text_one.set_string_value("1");
  Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  Value zero;
  zero.set_number_value(0);
  Value negative_zero;
  // The two zeros differ in their sign bit, so comparing encoded bytes would call them unequal.
  negative_zero.set_number_value(-0.0);
  EXPECT_TRUE(Equal(one, also_one));
  EXPECT_FALSE(Equal(one, text_one));
  EXPECT_FALSE(Equal(null, Value())) << "null is a kind; no kind is another";
  EXPECT_TRUE(Equal(zero, negative_zero)) << "numbers compare numerically";

  Value list_ab;
  list_ab.mutable_list_value()->add_values()->set_string_value("a");
  list_ab.mutable_list_value()->add_values()->set_string_value("b");
  Value list_ba;
  list_ba.mutable_list_value()->add_values()->set_string_value("b");
  list_ba.mutable_list_value()->add_values()->set_string_value("a");
  EXPECT_FALSE(Equal(list_ab, list_ba)) << "lists compare in order";
}

TEST(EqualTest, UnknownFieldsAreNotPartOfEquality) {
  ::api::ID with_unknown;
  // An ID has only fields 1 and 2, so the trailing field 3 is kept as unknown when parsed.
  ASSERT_TRUE(with_unknown.ParseFromString(Bytes("08 07 18 05")));
  ::api::ID plain;
  plain.set_thingid(7);
  EXPECT_TRUE(Equal(with_unknown, plain));
}

TEST(IDTextTest, RendersTheLogForm) {
  ::api::ID id;
  id.set_thingid(7);
  id.set_name("mode");
  // Each field is followed by a comma, the last one too, and fields at their default are still
  // printed.
  EXPECT_EQ(IDText(&id), "&ID{ThingId:7,Name:mode,}");
  EXPECT_EQ(IDText(id), "&ID{ThingId:7,Name:mode,}");
  EXPECT_EQ(IDText(::api::ID()), "&ID{ThingId:0,Name:,}");
  EXPECT_EQ(IDText(nullptr), "nil");
  // The largest unsigned 64-bit value would print as -1 if the id passed through a signed type.
  id.set_thingid(18446744073709551615ULL);
  id.clear_name();
  EXPECT_EQ(IDText(id), "&ID{ThingId:18446744073709551615,Name:,}");
}

}  // namespace
}  // namespace rfid_agent::protoutils
