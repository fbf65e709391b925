/*
 * Checks how a thing's status update is built and turned into a protobuf Value, and how data type
 * codes map to names and sizes. The state tests go through Apply, which starts from an empty
 * reason and runs the options over one shared StateUpdate, so a later option sees what the earlier
 * ones left. The data type tests build a DataType from a code and read its name, size and number
 * back.
 */
#include "protoutils/thing_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protoutils/data_type.h"

namespace rfid_agent::protoutils {
namespace {

StateUpdate Apply(const ThingStatus& status, const std::vector<StateOption>& options) {
  StateUpdate state{status, "", 0};
  for (const StateOption& option : options)
    option(state);
  return state;
}

TEST(ThingStateTest, ValueHasExactlyStatusAndReason) {
  // The third member, 123, must not show up in the Value: the size check below allows two fields
  // and no more.
  const StateUpdate state{"online", "", 123};
  const ValuePtr value = state.ToValue();
  ASSERT_EQ(value->kind_case(), google::protobuf::Value::kStructValue);
  const auto& fields = value->struct_value().fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("status").string_value(), "online");
  // The kind is checked apart from the text because string_value() also returns "" for a null or a
  // number.
  ASSERT_EQ(fields.at("reason").kind_case(), google::protobuf::Value::kStringValue);
  EXPECT_EQ(fields.at("reason").string_value(), "");
}

TEST(ThingStateTest, OptionsApplyInOrder) {
  const common::Error failure = common::Error::New("reader unreachable");
  EXPECT_EQ(Apply("error", {WithReason("first"), WithReason("second")}).Reason, "second");
  EXPECT_EQ(Apply("error", {WithReason("first"), WithError(failure)}).Reason, "reader unreachable");
  // A default Error stands for no failure, so WithError leaves the earlier reason in place.
  EXPECT_EQ(Apply("error", {WithReason("kept"), WithError(common::Error())}).Reason, "kept");
  EXPECT_EQ(Apply("offline", {}).Reason, "");
}

TEST(ThingStateTest, ReasonTextIsTakenAsIs) {
  // Without arguments the text is not read as a format, so its percent signs survive.
  EXPECT_EQ(Apply("warning", {WithReason("100% done %d")}).Reason, "100% done %d");
  EXPECT_EQ(Apply("warning", {WithReason("power %d dBm on %s", 20, "tx")}).Reason,
            "power 20 dBm on tx");
  EXPECT_EQ(Apply("warning", {WithReason("%d", "not a number")}).Reason, "%d")
      << "a format its arguments do not fit is kept as text";
}

TEST(ThingStateTest, StatusIsItsText) {
  EXPECT_EQ(ThingStatus("warning").String(), "warning");
  EXPECT_EQ(ThingStatus().String(), "");
  EXPECT_EQ(ThingStatus(static_cast<const char*>(nullptr)).String(), "");
}

TEST(DataTypeTest, CatalogueNamesAndSizes) {
  struct Entry {
    std::int64_t code;
    std::string name;
    int bytes;
  };
  const Entry entries[] = {
      {0, "nil", 0},      {1, "int8", 1},   {2, "int16", 2},    {3, "int32", 4},
      {4, "int64", 8},    {5, "uint8", 1},  {6, "uint16", 2},   {7, "uint32", 4},
      {8, "uint64", 8},   {9, "string", 0}, {10, "boolean", 1}, {11, "float32", 4},
      {12, "float64", 8}, {13, "array", 0}, {14, "object", 0},
  };
  for (const Entry& entry : entries) {
    const DataType type(entry.code);
    EXPECT_TRUE(type.IsValid()) << entry.code;
    EXPECT_EQ(type.String(), entry.name);
    EXPECT_EQ(type.Bytes(), entry.bytes);
    EXPECT_EQ(type.Int32(), entry.code);
  }
  EXPECT_EQ(datatype::kObject, DataType(14));
}

TEST(DataTypeTest, CodesOutsideTheCatalogueAreNil) {
  // The low 32 bits of 1 << 40 are zero, so a code narrowed before the range check would pass as
  // 0, the valid nil.
  for (const std::int64_t code : {std::int64_t{15}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    const DataType type(code);
    EXPECT_FALSE(type.IsValid()) << code;
    EXPECT_EQ(type.String(), "nil");
    EXPECT_EQ(type.Bytes(), 0);
  }
  // Only name and size fall back to nil; the number itself is kept.
  EXPECT_EQ(DataType(-1).Int32(), -1);
}

}  // namespace
}  // namespace rfid_agent::protoutils
