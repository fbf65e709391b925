#include "protoutils/record_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common.pb.h"

namespace rfid_agent::protoutils {
namespace {

const std::string kEpcA = "E2000017220B0123456789AB";
const std::string kEpcB = "300000000000000000000001";

google::protobuf::ListValue Decoded(const RecordList& list, std::size_t count) {
  api::ValueUpdated update;
  EXPECT_TRUE(update.ParseFromString(list.EncodeValueUpdated(1234, count)));
  EXPECT_EQ(update.timestamp(), 1234);
  return update.value().list_value();
}

// Each record carries its EPC, its reads, the strongest RSSI and its first and last read; the
// figures are those of the moment the list is encoded.
TEST(RecordListTest, RecordsEncodeTheFiguresTheyHoldWhenSent) {
  RecordList list(RecordList::RecordSizeBound() * 10);
  ASSERT_EQ(list.Add(kEpcA, -60.5F, 1000), 0u);
  ASSERT_EQ(list.Add(kEpcB, -70.0F, 1005), 1u);
  list.Read(0, -50.25F, 1010);
  list.Read(0, -65.0F, 1020);
  EXPECT_EQ(list.Size(), 2u);
  const google::protobuf::ListValue all = Decoded(list, 5);
  ASSERT_EQ(all.values_size(), 2);
  const auto& a = all.values(0).struct_value().fields();
  EXPECT_EQ(a.at("epc").string_value(), kEpcA);
  EXPECT_EQ(a.at("reads").number_value(), 3);
  EXPECT_EQ(a.at("rssi").number_value(), -50.25);
  EXPECT_EQ(a.at("first_seen").number_value(), 1000);
  EXPECT_EQ(a.at("last_seen").number_value(), 1020);
  EXPECT_EQ(all.values(1).struct_value().fields().at("reads").number_value(), 1);
  EXPECT_EQ(Decoded(list, 1).values_size(), 1);
  EXPECT_LE(static_cast<std::size_t>(all.values(0).ByteSizeLong()) + 2,
            RecordList::RecordSizeBound());
}

// A record that would take the list past its capacity is refused; the list stays as it was.
TEST(RecordListTest, ARecordPastTheCapacityIsRefused) {
  RecordList list(RecordList::RecordSizeBound() * 2 + 1);
  EXPECT_TRUE(list.Add(kEpcA, -50.0F, 1));
  EXPECT_TRUE(list.Add(kEpcB, -50.0F, 2));
  EXPECT_FALSE(list.Add("E20000000000000000000003", -50.0F, 3));
  EXPECT_EQ(list.Size(), 2u);
}

// One thread reads tags into the records while another encodes them.
TEST(RecordListTest, EncodingWhileRecordsAreReadIsSafe) {
  RecordList list(RecordList::RecordSizeBound() * 100);
  ASSERT_TRUE(list.Add(kEpcA, -50.0F, 1));
  std::jthread reader([&list] {
    for (int i = 0; i < 20000; ++i)
      list.Read(0, -50.0F, i);
  });
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(Decoded(list, 1).values_size(), 1);
}

}  // namespace
}  // namespace rfid_agent::protoutils
