#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "device/device_fixture.h"
#include "metrics/metrics.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

// A device whose configuration carries inventory keys, its reader streaming kEpcA and kEpcB in
// turn at 200 reads/s.
class InventoryTest : public DeviceFixture {
 protected:
  void ConnectWith(const std::vector<std::pair<std::string, google::protobuf::Value>>& keys) {
    sim_->SetRate(200);
    gateway::Config config = Configuration();
    for (const auto& [key, value] : keys)
      (*config.mutable_value()->mutable_fields())[key] = value;
    ASSERT_TRUE(device_->SaveConfiguration(config).ok());
    ASSERT_FALSE(device_->Connect());
    service_->Clear();
  }

  static google::protobuf::Value Text(const std::string& text) {
    google::protobuf::Value value;
    value.set_string_value(text);
    return value;
  }
  static google::protobuf::Value Number(double number) {
    google::protobuf::Value value;
    value.set_number_value(number);
    return value;
  }
  static google::protobuf::Value Prefixes(const std::vector<std::string>& prefixes) {
    google::protobuf::Value value;
    for (const std::string& prefix : prefixes)
      value.mutable_list_value()->add_values()->set_string_value(prefix);
    return value;
  }
};

// "unique": each EPC once, in the order first read, and an update only when one joins, however
// often the tags are read again.
TEST_F(InventoryTest, UniqueListsEachEpcOnceAndReportsOnlyWhenOneJoins) {
  ConnectWith({{"scan_report", Text("unique")}});
  device_->SetDuration(300);  // some 60 reads of two tags
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  // One update per join at the most (two joins read in one batch share one), never a repeat.
  const auto lists = RecordingService::ScanLists(service_->Events());
  ASSERT_FALSE(lists.empty());
  EXPECT_LE(lists.size(), 2u);
  EXPECT_EQ(lists.back(), (std::vector<std::string>{kEpcA, kEpcB}));
  if (lists.size() == 2) {
    EXPECT_EQ(lists.front(), std::vector<std::string>{kEpcA});
  }
  EXPECT_GT(sim_->TagsSent(), 20u);
}

// "records": a structure per EPC in the order first read, reported when one joins and once more
// at the window's end with the final figures: every read counted, the strongest RSSI, first and
// last read in Unix milliseconds.
TEST_F(InventoryTest, RecordsCountEveryReadAndEndWithTheFinalFigures) {
  ConnectWith({{"scan_report", Text("records")}});
  const std::int64_t before = common::UnixMilli();
  device_->SetDuration(300);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  const std::int64_t after = common::UnixMilli();
  // The joins (two, or one when both tags came in one batch) and the window's end.
  const std::size_t updates = RecordingService::ScanLists(service_->Events()).size();
  EXPECT_GE(updates, 2u);
  EXPECT_LE(updates, 3u) << ::testing::PrintToString(service_->Events());
  const google::protobuf::Value last = service_->LastListValue();
  ASSERT_EQ(last.list_value().values_size(), 2);
  double reads = 0;
  for (int i = 0; i < 2; ++i) {
    const auto& fields = last.list_value().values(i).struct_value().fields();
    EXPECT_EQ(fields.at("epc").string_value(), i == 0 ? kEpcA : kEpcB);
    EXPECT_NEAR(fields.at("rssi").number_value(), -55.3, 0.01);
    const double first = fields.at("first_seen").number_value();
    const double lastSeen = fields.at("last_seen").number_value();
    EXPECT_LE(static_cast<double>(before), first);
    EXPECT_LE(first, lastSeen);
    EXPECT_LE(lastSeen, static_cast<double>(after));
    reads += fields.at("reads").number_value();
  }
  EXPECT_EQ(reads, static_cast<double>(sim_->TagsSent()));
}

// With "report_interval" the records' figures are refreshed once per interval in between.
TEST_F(InventoryTest, PacedRecordsAreRefreshedWithinTheWindow) {
  ConnectWith({{"scan_report", Text("records")}, {"report_interval", Number(50)}});
  device_->SetDuration(400);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_GE(RecordingService::ScanLists(service_->Events()).size(), 3u);
  EXPECT_LE(RecordingService::ScanLists(service_->Events()).size(), 10u);
}

// Filters apply in every mode, "reads" included: a read left out joins no list and is counted.
TEST_F(InventoryTest, FilteredReadsJoinNoListAndAreCounted) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, google::protobuf::Value>> keys;
  };
  const std::vector<Case> cases = {
      {"exclude", {{"epc_exclude", Prefixes({"e200001722e0"})}}},
      {"include", {{"epc_include", Prefixes({"E2000017220B"})}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ConnectWith(test.keys);
    const std::uint64_t filteredBefore = metrics::Agent().tagsFiltered.Value();
    device_->SetDuration(200);
    ASSERT_FALSE(device_->ScanStart());
    ASSERT_TRUE(WaitFor(kNoScan));
    const auto lists = RecordingService::ScanLists(service_->Events());
    ASSERT_FALSE(lists.empty());
    for (const auto& list : lists)
      EXPECT_TRUE(std::all_of(list.begin(), list.end(),
                              [](const std::string& epc) { return epc == kEpcA; }));
    EXPECT_GT(lists.back().size(), 1u) << "repeats of the admitted tag stay in \"reads\"";
    EXPECT_GT(metrics::Agent().tagsFiltered.Value(), filteredBefore);
    ASSERT_FALSE(device_->Disconnect());
  }
}

// "stable_after": a window that has a tag and no new EPC for that long ends early, as one whose
// time ran out: the final list, then the end of the single scan.
TEST_F(InventoryTest, AStableWindowEndsEarly) {
  ConnectWith({{"scan_report", Text("unique")}, {"stable_after", Number(150)}});
  device_->SetDuration(60'000);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(RecordingService::ScanLists(service_->Events()).back(),
            (std::vector<std::string>{kEpcA, kEpcB}));
  EXPECT_TRUE(sim_->WaitForRequests(rfid::protocol::Command::SearchStop, 1, 900ms));
}

}  // namespace
}  // namespace rfid_agent::testing
