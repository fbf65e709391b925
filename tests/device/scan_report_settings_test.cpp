/*
 * Checks how the inventory keys of a configuration are judged and turned into scan report
 * settings, without a device or a simulated reader. JSON text becomes a protobuf Struct, which
 * goes either to ValidateScanReport, which returns an error or none, or to ScanReportOf, which
 * builds the settings, including the filter that admits or rejects a tag. No test passes the same
 * keys through both, so acceptance and conversion are pinned down separately. The tests share no
 * state and can run in any order.
 */
#include "device/scan_report_settings.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rfid_agent::device {
namespace {

// The inventory keys of a configuration written as JSON.
google::protobuf::Struct Keys(const std::string& json) {
  google::protobuf::Struct config;
  // EXPECT does not leave the function, so a mistyped JSON literal marks the test failed and
  // prints the text, and the caller still gets a Struct.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &config).ok()) << json;
  return config;
}

// Every key with what it takes and what it refuses; a refusal names the key.
TEST(ScanReportSettingsTest, EachKeyTakesOnlyWhatItAllows) {
  struct Case {
    std::string json;
    std::string refusedKey;  // empty: taken
  };
  // Several cases come in pairs around a limit: 24 hex digits are taken and 25 refused, a
  // depart_after of 100 is taken and 99.5 refused. The bad stable_after values 0 and "500" stand
  // beside a valid scan_report, so only the value itself can cause the refusal; a plain 500 is
  // refused without "unique" or "records".
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"scan_report": "reads"})", ""},
      {R"({"scan_report": "unique"})", ""},
      {R"({"scan_report": "Unique"})", "scan_report"},
      {R"({"scan_report": "records"})", ""},
      {R"({"scan_report": "tags"})", "scan_report"},
      {R"({"scan_report": 1})", "scan_report"},
      {R"({"epc_include": ["E200", "abc", "0123456789abcdef01234567"]})", ""},
      {R"({"epc_include": []})", ""},
      {R"({"epc_include": "E200"})", "epc_include"},
      {R"({"epc_include": [""]})", "epc_include"},
      {R"({"epc_include": ["E2G0"]})", "epc_include"},
      {R"({"epc_include": ["0123456789abcdef012345678"]})", "epc_include"},
      {R"({"epc_exclude": [3000]})", "epc_exclude"},
      {R"({"rssi_min": -60.5})", ""},
      {R"({"rssi_min": "-60"})", "rssi_min"},
      {R"({"stable_after": 500, "scan_report": "unique"})", ""},
      {R"({"stable_after": 500})", "stable_after"},
      {R"({"stable_after": 500, "scan_report": "reads"})", "stable_after"},
      {R"({"stable_after": 500, "scan_report": "records"})", ""},
      {R"({"stable_after": 0, "scan_report": "unique"})", "stable_after"},
      {R"({"stable_after": "500", "scan_report": "unique"})", "stable_after"},
      {R"({"presence": {"depart_after": 100}})", ""},
      {R"({"presence": {"depart_after": 99.5}})", "presence"},
      {R"({"presence": {}})", "presence"},
      {R"({"presence": 3000})", "presence"},
      {R"({"presence": {"depart_after": "3000"}})", "presence"},
  };
  for (const Case& test : cases) {
    const common::Error error = ValidateScanReport(Keys(test.json));
    if (test.refusedKey.empty()) {
      EXPECT_FALSE(error) << test.json << ": " << error.Message();
    } else {
      ASSERT_TRUE(error) << test.json;
      // rfind with start position 0 matches only at the beginning, so the message must open with
      // the key's name; finding it further in would not do.
      EXPECT_EQ(error.Message().rfind(test.refusedKey + " must be ", 0), 0u) << error.Message();
    }
  }
}

// A read joins when strong enough, matching an include prefix (either case) if there are any,
// and no exclude prefix.
TEST(ScanReportSettingsTest, TheFilterAdmitsByPrefixAndSignalStrength) {
  // The lower-case "e2" has to match the upper-case EPCs below, and "E2FF" lies inside it, so one
  // tag can match both lists and show that exclusion wins.
  const ScanReportSettings settings = ScanReportOf(
      Keys(R"({"epc_include": ["e2", "3000"], "epc_exclude": ["E2FF"], "rssi_min": -60})"));
  struct Case {
    std::string epc;
    float rssi;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"E2000017220B0123456789AB", -50.0F, true},
      {"300000000000000000000001", -60.0F, true},   // the least strength itself
      {"300000000000000000000001", -60.1F, false},  // weaker
      {"E2FF0017220B0123456789AB", -40.0F, false},  // excluded, though included
      {"1234567890ABCDEF12345678", -40.0F, false},  // no include prefix
  };
  for (const Case& test : cases) {
    rfid::protocol::payloads::Tag tag;
    tag.EPC = test.epc;
    tag.RSSI = test.rssi;
    EXPECT_EQ(settings.filter.Admits(tag), test.admitted) << test.epc << " " << test.rssi;
  }
  EXPECT_TRUE(ScanReportOf(Keys("{}")).filter.Empty());
}

TEST(ScanReportSettingsTest, WithoutTheKeysEveryReadIsReported) {
  const ScanReportSettings settings = ScanReportOf(Keys("{}"));
  EXPECT_EQ(settings.mode, ScanReportMode::Reads);
  EXPECT_EQ(settings.stableAfter, std::chrono::milliseconds::zero());
  // A fraction of a millisecond rounds up: 250.2 becomes 251, where rounding to the nearest would
  // give 250.
  EXPECT_EQ(ScanReportOf(Keys(R"({"scan_report": "unique", "stable_after": 250.2})")).stableAfter,
            std::chrono::milliseconds(251));
  EXPECT_FALSE(settings.departAfter);
  EXPECT_EQ(ScanReportOf(Keys(R"({"presence": {"depart_after": 3000}})")).departAfter,
            std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace rfid_agent::device
