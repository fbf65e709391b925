/*
 * Checks the log lines written on behalf of a library such as gRPC, and above all that the secrets
 * set for hiding do not appear in them. The fixture points the logger at a string stream;
 * HideInLibraryLines sets the secrets, LibraryLine writes a line, and Lines returns what arrived
 * without time stamps. One test compares exact lines, the other logs from several threads while
 * the secrets are being set. The secrets outlive a fixture, so TearDown empties them.
 */
#include "common/library_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"

namespace rfid_agent::common {
namespace {

class LibraryLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Config config{.Id = "agent", .Token = "tok", .Gateway = "127.0.0.1:9090", .Debug = true};
    CreateLogger(config, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // Creating the logger already writes lines of its own; they are flushed and dropped so that a
    // test sees only what it logged.
    log::Flush();
    out_.str("");
  }
  void TearDown() override { log::HideInLibraryLines({}); }

  // What was written after the time stamp, one entry per line.
  std::vector<std::string> Lines() {
    log::Flush();
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      // The first tab ends the time stamp. A line without a tab is kept whole, since npos + 1
      // wraps to 0.
      lines.push_back(line.substr(line.find('\t') + 1));
    }
    return lines;
  }

  std::ostringstream out_;
};

TEST_F(LibraryLogTest, WritesTheAgentsLineWithoutSecrets) {
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    log::Level level;
    const char* file;
    std::string text;
    std::string line;
  };
  // A path is cut to its last part, and a null file leaves out "source". With "abc" and "abcdef",
  // replacing the shorter one first would turn "xabcdefy" into "x[redacted]defy" and leak the
  // rest. With the secret "e", "see" becomes "s[redacted][redacted]": the letters of an inserted
  // marker are not replaced again, and the empty secret matches nothing.
  const Case cases[] = {
      {"Plain",
       {},
       log::Level::Error,
       "/build/grpc/src/core/lib/surface/call.cc",
       "call failed",
       "error\tgRPC library\t{\"message\": \"call failed\", \"source\": \"call.cc:12\"}"},
      {"TrailingSpaceTrimmed",
       {},
       log::Level::Warn,
       "wire.cc",
       "bad string. \n",
       "warn\tgRPC library\t{\"message\": \"bad string.\", \"source\": \"wire.cc:12\"}"},
      {"NoFile",
       {},
       log::Level::Info,
       nullptr,
       "hello",
       "info\tgRPC library\t{\"message\": \"hello\"}"},
      {"SecretsHidden",
       {"tok-123", "shh"},
       log::Level::Debug,
       "a.cc",
       "token: tok-123, controller-secret: shh, again tok-123",
       "debug\tgRPC library\t{\"message\": \"token: [redacted], controller-secret: [redacted], "
       "again [redacted]\", \"source\": \"a.cc:12\"}"},
      {"LongerSecretHiddenWhole",
       {"abc", "abcdef"},
       log::Level::Error,
       "a.cc",
       "xabcdefy abc",
       "error\tgRPC library\t{\"message\": \"x[redacted]y [redacted]\", \"source\": \"a.cc:12\"}"},
      {"SecretInTheMarker",
       {"e", ""},
       log::Level::Error,
       "a.cc",
       "see",
       "error\tgRPC library\t{\"message\": \"s[redacted][redacted]\", \"source\": \"a.cc:12\"}"},
  };
  for (const Case& test : cases) {
    out_.str("");
    log::HideInLibraryLines(test.secrets);
    log::LibraryLine(test.level, "gRPC", test.file, 12, test.text);
    EXPECT_EQ(Lines(), std::vector<std::string>{test.line}) << test.name;
  }
}

// gRPC logs from its own threads while the runner may set the secrets: every line is whole and
// none carries a secret, whichever set it saw.
TEST_F(LibraryLogTest, ThreadsLogWhileTheSecretsChange) {
  // Set before the threads start and kept in the later set, so this one must not show in any line.
  // "second-secret" may still appear in lines written before the first change, so it is not
  // checked.
  log::HideInLibraryLines({"first-secret"});
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kLines; ++i) {
          log::LibraryLine(log::Level::Error, "gRPC", "t.cc", i, "first-secret second-secret");
        }
      });
    }
    for (int i = 0; i < 50; ++i) {
      log::HideInLibraryLines({"first-secret", "second-secret"});
    }
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("first-secret"), std::string::npos) << line;
    // rfind with position 0 tests only the start of the line. The expected text stops before the
    // second secret, which may be hidden or not.
    EXPECT_EQ(line.rfind("error\tgRPC library\t{\"message\": \"[redacted] ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace rfid_agent::common
