/*
 * Tests how a descriptor is recognised as the systemd journal's stream and how lines written to it
 * then start with a priority such as "<3>". Pipes stand in for the stream: PipeEnds names its
 * writing end by device and inode, and Drain reads back what was written. IsJournalStream gets
 * matching and malformed names, LineSink runs with the prefix on and off, and WriteFatalLine
 * writes to named and unnamed streams. The last test lets Fatal end a child process and checks its
 * standard error.
 */
#include "common/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/fatal.h"
#include "common/line_sink.h"

namespace rfid_agent::common::log {
namespace {

// Owns both ends of a pipe and closes them on destruction. Copying is deleted because two owners
// would close the same descriptors twice.
class PipeEnds {
 public:
  PipeEnds() {
    // After a failed pipe2 both ends are -1, which the destructor skips.
    if (::pipe2(ends_.data(), O_CLOEXEC | O_NONBLOCK) != 0) ends_ = {-1, -1};
  }
  ~PipeEnds() {
    for (const int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;

  int Reader() const { return ends_[0]; }
  int Writer() const { return ends_[1]; }
  // "<device>:<inode>" of the writing end, as systemd would name it.
  std::string DeviceInode() const {
    struct stat status {};
    if (::fstat(Writer(), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }
  // Relies on O_NONBLOCK: once the pipe is empty, read returns -1 and the loop ends. On a blocking
  // pipe it would wait, because the writing end is still open.
  std::string Drain() const {
    std::string text;
    std::array<char, 4096> block{};
    ssize_t got = 0;
    while ((got = ::read(Reader(), block.data(), block.size())) > 0)
      text.append(block.data(), static_cast<std::size_t>(got));
    return text;
  }

 private:
  std::array<int, 2> ends_{-1, -1};
};

TEST(JournalStreamTest, MatchesOnlyTheStreamTheVariableNames) {
  const PipeEnds ours;
  const PipeEnds other;
  ASSERT_GE(ours.Writer(), 0);
  const std::string named = ours.DeviceInode();
  struct Case {
    const char* why;
    std::string value;
    bool journal;
  };
  // The partial values are cut from the right one: were it "12:345", "no inode" would be "12:" and
  // "no device" would be ":345".
  const Case cases[] = {
      {"the same stream", named, true},
      {"another stream", other.DeviceInode(), false},
      {"empty", "", false},
      {"no colon", "12345", false},
      {"no inode", named.substr(0, named.find(':') + 1), false},
      {"no device", named.substr(named.find(':')), false},
      {"trailing text", named + "x", false},
      {"not numbers", "abc:def", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJournalStream(ours.Writer(), c.value.c_str()), c.journal) << c.why;
  }
  EXPECT_FALSE(IsJournalStream(ours.Writer(), nullptr)) << "not under systemd";
}

// Each line as the sink writes it, with and without the priority journald reads.
TEST(JournalStreamTest, PrefixesEachLineWithItsPriorityOnlyForTheJournal) {
  for (const auto priority : {LineSink::Priority::Prefixed, LineSink::Priority::Omitted}) {
    const PipeEnds out;
    spdlog::logger logger(
        "test", std::make_shared<LineSink>(out.Writer(), std::chrono::milliseconds(100), priority));
    // A new spdlog logger starts at info level, so without this the debug line would be missing.
    logger.set_level(spdlog::level::debug);
    // Only the message is printed, so a line can be compared whole, without a time stamp.
    logger.set_pattern("%v");
    logger.debug("d");
    logger.info("i");
    logger.warn("w");
    logger.error("e");
    const std::string text = out.Drain();
    std::vector<std::string> lines;
    // Takes only text that ends in a newline: "d\ni\n" gives "d" and "i", while an unfinished tail
    // would be left out and fail the count of four.
    for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << text;
    const bool prefixed = priority == LineSink::Priority::Prefixed;
    // The numbers are syslog severities, where a lower one is more serious: 7 debug, 6 info, 4
    // warning, 3 error.
    EXPECT_EQ(lines, (std::vector<std::string>{prefixed ? "<7>d" : "d", prefixed ? "<6>i" : "i",
                                               prefixed ? "<4>w" : "w", prefixed ? "<3>e" : "e"}));
  }
}

// A start-up failure's line, written before the logger runs, with the error priority for the
// journal and as it always was anywhere else.
TEST(JournalStreamTest, FatalLinesCarryTheErrorPriorityOnlyForTheJournal) {
  const PipeEnds ours;
  const PipeEnds other;
  ASSERT_GE(ours.Writer(), 0);
  struct Case {
    const char* why;
    std::string journalStream;
    bool unset;
    const char* prefix;
  };
  const Case cases[] = {
      {"the journal", ours.DeviceInode(), false, "<3>"},
      {"redirected away from the journal", other.DeviceInode(), false, ""},
      {"not under systemd", "", true, ""},
  };
  for (const Case& c : cases) {
    // A null pointer is how an unset variable is passed, just as getenv would return it.
    common::WriteFatalLine(ours.Writer(), "agent configuration error: missing agent id",
                           c.unset ? nullptr : c.journalStream.c_str());
    const std::string line = ours.Drain();
    const std::string prefix = c.prefix;
    // The time stamp takes 10 + 1 + 8 + 1 = 20 characters. This check must come first, as the
    // index and substr calls below rely on that length.
    ASSERT_GE(line.size(), prefix.size() + 20) << c.why << ": " << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << c.why << ": " << line;
    // "YYYY/MM/DD hh:mm:ss " right after the prefix, the message and one newline.
    EXPECT_EQ(line[prefix.size() + 4], '/') << c.why << ": " << line;
    EXPECT_EQ(line.substr(prefix.size() + 20), "agent configuration error: missing agent id\n")
        << c.why;
  }
}

// Fatal itself: standard error named by JOURNAL_STREAM gets the prefixed line, and the process
// ends with the configuration error's status.
TEST(JournalStreamDeathTest, FatalWritesTheErrorPriorityToTheJournal) {
  // In this style the child runs the test binary afresh instead of only forking, so threads of the
  // parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stream's name is worked out inside the statement, because it must describe the standard
  // error of the child process.
  EXPECT_EXIT(
      {
        struct stat status {};
        ::fstat(STDERR_FILENO, &status);
        const std::string named =
            std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        ::setenv("JOURNAL_STREAM", named.c_str(), 1);
        common::Fatal("agent configuration error: missing agent id");
      },
      ::testing::ExitedWithCode(common::kExitConfigError),
      "^<3>[0-9]+/[0-9]+/[0-9]+ [0-9:]+ agent configuration error: missing agent id\n$");
}

}  // namespace
}  // namespace rfid_agent::common::log
