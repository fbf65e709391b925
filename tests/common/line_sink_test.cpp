/*
 * Tests that a line the sink cannot write is counted in logLinesDropped while the caller carries
 * on, and that a line it can write arrives whole and counts nothing. Pipe supplies broken and full
 * descriptors, ThrowingSink supplies sinks that throw, and CreateWith makes the logger write to
 * the given sink. The counter carries over from one logger to the next, so the tests compare
 * differences, not totals.
 */
#include "common/line_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "metrics/metrics.h"

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;

// The program ignores SIGPIPE; so does this test while it writes into dead pipes.
class IgnoreBrokenPipe {
 public:
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. When it
  // is ignored, the write fails with EPIPE instead and the sink can report the loss.
  IgnoreBrokenPipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreBrokenPipe() { std::signal(SIGPIPE, previous_); }
  IgnoreBrokenPipe(const IgnoreBrokenPipe&) = delete;
  IgnoreBrokenPipe& operator=(const IgnoreBrokenPipe&) = delete;

 private:
  void (*previous_)(int);
};

class Pipe {
 public:
  // The pipe blocks unless O_NONBLOCK is passed. Fill needs that flag, since its last write would
  // otherwise wait for a reader.
  explicit Pipe(int flags = 0) {
    if (::pipe2(ends_.data(), O_CLOEXEC | flags) != 0) ends_ = {-1, -1};
  }
  ~Pipe() {
    CloseReader();
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int Reader() const { return ends_[0]; }
  int Writer() const { return ends_[1]; }
  void CloseReader() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    // Marks the end as closed, because the destructor calls this method again and must not close
    // the number a second time.
    ends_[0] = -1;
  }
  // Writes until the (non-blocking) pipe takes no more.
  void Fill() const {
    const std::array<char, 4096> block{};
    while (::write(ends_[1], block.data(), block.size()) > 0) {
    }
  }

 private:
  std::array<int, 2> ends_{};
};

// The thrown type is a parameter because a handler for std::exception alone would miss a thrown
// int.
template <class Thrown>
class ThrowingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ThrowingSink(Thrown thrown) : thrown_(std::move(thrown)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { throw thrown_; }
  void flush_() override {}

 private:
  Thrown thrown_;
};

void CreateWith(std::shared_ptr<spdlog::sinks::sink> sink) {
  const Config config{.Id = "agent", .Type = "tavu.rfid", .Token = "t", .Gateway = "127.0.0.1:1"};
  CreateLogger(config, std::move(sink));
}

std::uint64_t Dropped() {
  return metrics::Agent().logLinesDropped.Value();
}

TEST(LineSinkTest, ALineThatCannotBeWrittenIsCountedAndTheCallerGoesOn) {
  const IgnoreBrokenPipe ignore;
  Pipe readerGone;
  readerGone.CloseReader();
  const Pipe full(O_NONBLOCK);
  full.Fill();
  struct Case {
    const char* name;
    // A function rather than a ready sink, so that each sink is made only when its case runs.
    std::function<std::shared_ptr<spdlog::sinks::sink>()> sink;
  };
  const Case cases[] = {
      {"pipe whose reader has gone",
       [&] { return std::make_shared<log::LineSink>(readerGone.Writer()); }},
      {"closed descriptor", [] { return std::make_shared<log::LineSink>(-1); }},
      {"non-blocking pipe that stays full",
       [&] { return std::make_shared<log::LineSink>(full.Writer(), 20ms); }},
      {"sink throwing a std::exception",
       [] { return std::make_shared<ThrowingSink<std::runtime_error>>(std::runtime_error("x")); }},
      {"sink throwing something else", [] { return std::make_shared<ThrowingSink<int>>(7); }},
  };
  for (const Case& c : cases) {
    CreateWith(c.sink());
    // Read after CreateWith, which logs a "Starting" line that is lost as well. Only the two lines
    // below then count, hence before + 2; the flush must add nothing.
    const std::uint64_t before = Dropped();
    log::Info("lost", {log::String("key", "value")});
    log::Error("lost too");
    log::Flush();
    EXPECT_EQ(Dropped(), before + 2) << c.name;
  }
  CreateWith(std::make_shared<log::LineSink>(-1));  // no test sink outlives its case
}

TEST(LineSinkTest, WritesEachLineWholeAndCountsNothing) {
  const Pipe pipe;
  CreateWith(std::make_shared<log::LineSink>(pipe.Writer()));
  const std::uint64_t before = Dropped();
  log::Info("kept", {log::Uint("n", 1)});
  log::Flush();
  EXPECT_EQ(Dropped(), before);

  std::array<char, 4096> buffer{};
  const ssize_t got = ::read(pipe.Reader(), buffer.data(), buffer.size());
  ASSERT_GT(got, 0);
  const std::string text(buffer.data(), static_cast<std::size_t>(got));
  EXPECT_NE(text.find("\tinfo\tStarting\t{\"address\": \"127.0.0.1:1\"}\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\tinfo\tkept\t{\"n\": 1}\n")) << text;
  // The pipe closes when the test ends, so the logger is first moved off its descriptor, whose
  // number may be reused.
  CreateWith(std::make_shared<log::LineSink>(-1));
}

}  // namespace
}  // namespace rfid_agent::common
