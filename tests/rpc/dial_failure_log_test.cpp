#include "rpc/dial_failure_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace rfid_agent::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = DialFailureLog::Clock;

// Dials every 0.5 s against a gateway that stays away: three lines in a row, then one a minute
// standing for every attempt since the line before.
TEST(DialFailureLogTest, LogsTheFirstFailuresThenOneLinePerInterval) {
  DialFailureLog failures(3, 60s);
  const Clock::time_point start = Clock::now();
  std::vector<std::uint64_t> lines;  // the attempts each written line stands for
  std::vector<bool> loud;
  for (int attempt = 0; attempt < 3 + 240; ++attempt) {
    loud.push_back(failures.Loud());
    if (const std::uint64_t attempts = failures.Failed(start + attempt * 500ms)) {
      lines.push_back(attempts);
      EXPECT_EQ(failures.LastLoudLine(), attempt == 2) << attempt;
    }
  }
  // The third line is at 1 s; the quiet lines at 61 s (120 attempts) and 121 s (120 more).
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 1, 1, 120, 120}));
  EXPECT_EQ(loud, [] {
    std::vector<bool> expected(243, false);
    expected[0] = expected[1] = expected[2] = true;
    return expected;
  }());
}

TEST(DialFailureLogTest, ASuccessfulDialStartsTheCountAgain) {
  DialFailureLog failures(2, 60s);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(failures.Failed(start), 1u);
  EXPECT_EQ(failures.Failed(start + 1s), 1u);
  EXPECT_EQ(failures.Failed(start + 2s), 0u);  // quiet from here
  EXPECT_FALSE(failures.Loud());
  failures.Succeeded();
  EXPECT_TRUE(failures.Loud());
  // The attempt held back before the success belongs to no later line.
  EXPECT_EQ(failures.Failed(start + 3s), 1u);
  EXPECT_EQ(failures.Failed(start + 4s), 1u);
  EXPECT_TRUE(failures.LastLoudLine());
  EXPECT_EQ(failures.Failed(start + 5s), 0u);
  EXPECT_EQ(failures.Failed(start + 64s), 2u);
}

}  // namespace
}  // namespace rfid_agent::rpc
