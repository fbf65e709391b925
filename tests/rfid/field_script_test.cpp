/*
 * Checks two text parsers of the reader simulator: one turns a script of tags entering and leaving
 * the field into a list of timed changes, the other reads a signal range in dBm. Expected results
 * sit in tables and are compared with the parsed values or the error text. Each call parses its
 * own script from an empty field, so a departure needs an arrival earlier in the same script.
 */
#include "reader_sim/field_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_sim/reader_sim.h"

namespace rfid_agent::reader_sim {
namespace {

using namespace std::chrono_literals;

// The two EPCs differ only in the last digit, so a mix-up shows. EpcText must return upper case
// even for the tag the script spells in lower case.
constexpr char kA[] = "E2000017220B0123456789AB";
constexpr char kB[] = "E2000017220B0123456789AC";

TEST(FieldScriptTest, ReadsChangesAndSkipsCommentsAndBlankLines) {
  const common::Result<std::vector<FieldChange>> changes = ParseFieldScript(
      "# two tags come, one moves closer, both go\n"
      "\n"
      "0 +E2000017220B0123456789AB -61.5\n"
      "  0\t+e2000017220b0123456789ac  -70   # lower case, spaces and tabs\r\n"
      "150 +E2000017220B0123456789AB -40.04\n"
      "   \n"
      "150 -E2000017220B0123456789AC\n"
      "2000 -E2000017220B0123456789AB");
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  struct Expected {
    std::chrono::milliseconds at;
    bool arrives;
    const char* epc;
    std::int16_t rssi;  // tenths of dBm; arrivals only
  };
  // Signal strengths become whole tenths of a dBm: -40.04 is -400.4 tenths and gives -400. The
  // third entry is kA arriving again while still present, which is accepted as a change of
  // strength.
  const std::vector<Expected> expected{{0ms, true, kA, -615},
                                       {0ms, true, kB, -700},
                                       {150ms, true, kA, -400},
                                       {150ms, false, kB, 0},
                                       {2000ms, false, kA, 0}};
  ASSERT_EQ(changes->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FieldChange& change = (*changes)[i];
    EXPECT_EQ(change.at, expected[i].at) << i;
    EXPECT_EQ(change.arrives, expected[i].arrives) << i;
    EXPECT_EQ(change.tag.EpcText(), expected[i].epc) << i;
    if (expected[i].arrives) {
      EXPECT_EQ(change.tag.rssi, expected[i].rssi) << i;
    }
  }
  EXPECT_TRUE(ParseFieldScript("").ok());
  EXPECT_TRUE(ParseFieldScript("# nothing in the field\n\n").value().empty());
}

// Blank and comment lines count towards the line number. The values -3276.9 and 3276.8 are -32769
// and 32768 in tenths, each one past what the 16-bit rssi can hold.
TEST(FieldScriptTest, RefusesAMalformedLineNamingItsNumber) {
  const std::string a = kA;
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {"0 " + a + " -50", "line 1: expected \"T +EPC RSSI\" or \"T -EPC\""},
      {"# arrives\n0 +" + a, "line 2: expected"},
      {"0 +" + a + " -50 -60", "line 1: expected"},
      {"0 +" + a + " -50\n\n5 -" + a + " -50", "line 3: expected"},
      {"0", "line 1: expected"},
      {"later +" + a + " -50", "line 1: bad time \"later\""},
      {"-5 +" + a + " -50", "line 1: bad time \"-5\""},
      {"1.5 +" + a + " -50", "line 1: bad time \"1.5\""},
      {"99999999999999999999 +" + a + " -50", "line 1: bad time"},
      {"0 +E2000017220B0123456789A -50", "line 1: bad EPC \"E2000017220B0123456789A\""},
      {"0 +E2000017220B0123456789ABCD -50", "line 1: bad EPC"},
      {"0 +G2000017220B0123456789AB -50", "line 1: bad EPC"},
      {"0 -", "line 1: bad EPC \"\""},
      {"0 +" + a + " loud", "line 1: bad RSSI \"loud\""},
      {"0 +" + a + " -50dBm", "line 1: bad RSSI"},
      {"0 +" + a + " nan", "line 1: bad RSSI"},
      {"0 +" + a + " -3276.9", "line 1: bad RSSI"},
      {"0 +" + a + " 3276.8", "line 1: bad RSSI"},
      {"100 +" + a + " -50\n# back\n50 -" + a, "line 3: time 50 ms is before"},
      {"0 -" + a, "line 1: " + a + " leaves the field but is not in it"},
      {"0 +" + a + " -50\n10 -" + a + "\n20 -" + a, "line 3: " + a + " leaves the field"},
  };
  for (const auto& c : cases) {
    const common::Result<std::vector<FieldChange>> parsed = ParseFieldScript(c.script);
    ASSERT_FALSE(parsed.ok()) << c.script;
    // With position 0, rfind can match only at the start, so each entry is a required prefix and
    // may leave off the rest of the message.
    EXPECT_EQ(parsed.error().Message().rfind(c.error, 0), 0u)
        << c.script << "\n -> " << parsed.error().Message();
  }
}

// A lone value is a range of one point: -61.5 gives that number as both min and max. Equal ends
// pass; reversed ends and spaces around the colon are refused.
TEST(RssiRangeTest, ReadsMinAndMaxInDbm) {
  const struct {
    const char* text;
    bool ok;
    double min;
    double max;
  } cases[] = {
      {"-70:-40", true, -70, -40},  {"-61.5", true, -61.5, -61.5},
      {"-50:-50", true, -50, -50},  {"-3276.8:3276.7", true, -3276.8, 3276.7},
      {"-40:-70", false, 0, 0},     {"-70:", false, 0, 0},
      {":-40", false, 0, 0},        {"", false, 0, 0},
      {"low:high", false, 0, 0},    {"-5000:-40", false, 0, 0},
      {"-70:-40:-30", false, 0, 0}, {"-70 : -40", false, 0, 0},
  };
  for (const auto& c : cases) {
    const common::Result<RssiRange> range = ParseRssiRange(c.text);
    ASSERT_EQ(range.ok(), c.ok) << c.text;
    // A refused text has no range to read, so its two zeros in the table are never compared.
    if (!c.ok) {
      EXPECT_NE(range.error().Message().find(c.text), std::string::npos);
      continue;
    }
    EXPECT_DOUBLE_EQ(range->min, c.min) << c.text;
    EXPECT_DOUBLE_EQ(range->max, c.max) << c.text;
  }
}

}  // namespace
}  // namespace rfid_agent::reader_sim
