/*
 * Pins the exact form of the agent's log lines: local time stamp, level, message and optional
 * fields, separated by tabs. LogTest creates the logger on a string stream, and Output flushes it
 * and returns the text so far. The tests cover the opening line, the level threshold, the parsing
 * of level names, the fields and the time stamp. The stream keeps its text from one logger to the
 * next, so tests that create several loggers clear it in between.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <ctime>
#include <optional>
#include <regex>
#include <sstream>

#include "common/catalogue.h"

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;

class LogTest : public ::testing::Test {
 protected:
  // May be called more than once in a test: each call makes a new logger on the same out_. The
  // call itself logs "Starting" at info level and, with debug set, a "Debug mode" line.
  void Create(bool debug, log::Level threshold = log::Level::Info) {
    Config config{.Id = "agent",
                  .Type = "tavu.rfid",
                  .Token = "secret-token",
                  .Gateway = "127.0.0.1:9090",
                  .Debug = debug,
                  .LogLevel = threshold};
    CreateLogger(config, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  std::string Output() {
    log::Flush();
    return out_.str();
  }

  std::ostringstream out_;
};

TEST_F(LogTest, StartingLineHasTheExactForm) {
  Create(false);
  const std::string output = Output();
  const std::regex line(
      R"(^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\tinfo\tStarting\t\{"address": "127\.0\.0\.1:9090"\}\n$)");
  // regex_match must fit the whole output, so this also shows that nothing but the one line is
  // written at the start.
  EXPECT_TRUE(std::regex_match(output, line)) << output;
  EXPECT_EQ(output.find("secret-token"), std::string::npos);
}

TEST_F(LogTest, DebugModeLineOnlyWithDebug) {
  Create(true);
  log::Debug("detail");
  const std::string output = Output();
  EXPECT_NE(output.find("\tdebug\tDebug mode\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\tdebug\tdetail\n"), std::string::npos);

  out_.str("");
  Create(false);
  log::Debug("hidden");
  // Looking for the level name alone covers both the "Debug mode" line and "hidden", as either
  // would carry it.
  EXPECT_EQ(Output().find("debug"), std::string::npos);
}

TEST_F(LogTest, ThresholdHidesLowerLevelsAndDebugWins) {
  // The letters are collected in this order, so the expected strings must use it too: threshold
  // Warn gives "we", not "ew".
  const std::pair<std::string, std::string> kLevelLetters[] = {
      {"debug", "d"}, {"info", "i"}, {"warn", "w"}, {"error", "e"}};
  struct Case {
    bool debug;
    log::Level threshold;
    std::string shown;  // one letter per level written: d, i, w, e
  };
  const Case cases[] = {
      {false, log::Level::Debug, "diwe"}, {false, log::Level::Info, "iwe"},
      {false, log::Level::Warn, "we"},    {false, log::Level::Error, "e"},
      {true, log::Level::Error, "diwe"},
  };
  for (const Case& c : cases) {
    // Without this, lines of the case before would be found again and add their letters.
    out_.str("");
    Create(c.debug, c.threshold);
    log::Debug("d");
    log::Info("i");
    log::Warn("w");
    log::Error("e");
    const std::string output = Output();
    std::string shown;
    for (const auto& [name, letter] : kLevelLetters) {
      // Level and message must match as a pair, such as "\twarn\tw\n", so a line written under the
      // wrong level is not counted.
      if (output.find("\t" + name + "\t" + letter + "\n") != std::string::npos) shown += letter;
    }
    EXPECT_EQ(shown, c.shown) << "debug " << c.debug << ", threshold "
                              << static_cast<int>(c.threshold);
    // "Starting" is an info line: written exactly when info lines are.
    EXPECT_EQ(output.find("\tinfo\tStarting\t") != std::string::npos,
              c.shown.find('i') != std::string::npos)
        << output;
  }
}

TEST(LogLevelTest, ParsesTheFourLevelNamesInAnyCase) {
  // Only a whole name counts, in upper or lower case: "WARN" parses, while "warning", "inf" and
  // "info " with its trailing space do not.
  const std::pair<std::string, std::optional<log::Level>> cases[] = {
      {"debug", log::Level::Debug}, {"info", log::Level::Info}, {"warn", log::Level::Warn},
      {"error", log::Level::Error}, {"WARN", log::Level::Warn}, {"Error", log::Level::Error},
      {"warning", std::nullopt},    {"", std::nullopt},         {"inf", std::nullopt},
      {"info ", std::nullopt},      {"fatal", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(log::ParseLevel(text), want) << "'" << text << "'";
  }
}

TEST_F(LogTest, LevelsAndFields) {
  Create(false);
  out_.str("");
  // Durations are written as a number of seconds: 2s becomes 2, and 500ms further down becomes
  // 0.5.
  log::Warn("Restart", {log::Duration("backoff", 2s), log::Uint("retry", 1)});
  // An empty Error adds no field, and with no fields left the tab and the braces are left out as
  // well.
  log::Error("Runtime error", {log::Err(Error())});
  log::Error("Agent error", {log::Err(ErrMaxRetries)});
  // The quote, backslash and newline must come out escaped; a raw newline would split the entry
  // into two lines.
  log::Info("quoted", {log::String("k", "a\"b\\c\n"), log::Duration("half", 500ms),
                       log::Bool("flag", true), log::Int("n", -3)});
  const std::string output = Output();
  EXPECT_NE(output.find("\twarn\tRestart\t{\"backoff\": 2, \"retry\": 1}\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("\terror\tRuntime error\n"), std::string::npos);
  EXPECT_NE(output.find("\terror\tAgent error\t{\"error\": \"max retries reached\"}\n"),
            std::string::npos);
  EXPECT_NE(output.find("\tinfo\tquoted\t{\"k\": \"a\\\"b\\\\c\\n\", \"half\": 0.5, "
                        "\"flag\": true, \"n\": -3}\n"),
            std::string::npos)
      << output;
}

TEST(LogFormatTest, TimestampInLocalTime) {
  // Built from local calendar fields, so the expected text does not depend on the time zone of the
  // machine. Months count from 0, so tm_mon 1 is February and prints as 02.
  std::tm local{};
  local.tm_year = 2021 - 1900;
  local.tm_mon = 1;
  local.tm_mday = 1;
  local.tm_hour = 3;
  local.tm_min = 9;
  local.tm_sec = 5;
  // A negative value leaves it to mktime to find out whether daylight saving time applies.
  local.tm_isdst = -1;
  // time_t holds whole seconds here, so the 7ms are added afterwards; they must be padded to three
  // digits, ".007".
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 7ms;
  EXPECT_EQ(log::FormatTimestamp(time), "01.02.2021 03:09:05.007");
}

}  // namespace
}  // namespace rfid_agent::common
