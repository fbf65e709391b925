#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "rfid/errors.h"
#include "sim_fixture.h"

namespace rfid_agent::rfid {
namespace {

namespace payloads = protocol::payloads;
using protocol::Command;
using testing::kKnownEpc;
using testing::SimTest;
using namespace std::chrono_literals;

class ScanTest : public SimTest {
 protected:
  // Scans until every EPC in want was seen (then cancels) or the timeout passes.
  std::set<std::string> ScanUntilSeen(const std::set<std::string>& want,
                                      std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), timeout);
    std::set<std::string> seen;
    const ScanResult result = client_->Scan(ctx, [&, &cancel = cancel](payloads::Tag tag) {
      seen.insert(tag.EPC);
      if (std::includes(seen.begin(), seen.end(), want.begin(), want.end())) cancel();
    });
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.error) << result.error.Message();
    EXPECT_FALSE(client_->ScanStop());
    return seen;
  }

  std::set<std::string> Field() const {
    std::set<std::string> epcs;
    for (const auto& tag : sim_->Reader().Tags())
      epcs.insert(tag.EpcText());
    return epcs;
  }
};

TEST_F(ScanTest, StreamsEveryTagOfTheFieldThenStops) {
  Start();
  const std::set<std::string> field = Field();
  EXPECT_EQ(ScanUntilSeen(field, 2s), field);
  // The link is clean after the stop.
  EXPECT_TRUE(client_->ReadPower().ok());
}

// Tags whose PC, EPC or signal strength hold the end byte are delivered like any other.
TEST_F(ScanTest, TagsHoldingTheEndByteAreDelivered) {
  reader_sim::Options options = DefaultOptions();
  options.epcs = {"E2E0E00017220B01E04567E0"};
  options.e0_tags = true;
  Start(options);
  const std::set<std::string> field = Field();
  ASSERT_TRUE(field.contains("E2E0E00017220B01E04567E0"));
  EXPECT_EQ(ScanUntilSeen(field, 2s), field);
}

TEST_F(ScanTest, GarbageBetweenTagFramesIsSkipped) {
  reader_sim::Options options = DefaultOptions();
  options.fault = reader_sim::Fault::Garbage;
  options.e0_tags = true;
  Start(options);
  const std::set<std::string> field = Field();
  EXPECT_EQ(ScanUntilSeen(field, 2s), field);
}

// Everything the reader sends before it takes the stop reaches the caller: the tail of the stream
// that was on its way when the window ended is handed over by EndScan, not dropped.
TEST_F(ScanTest, EndScanKeepsTheTailOfTheStream) {
  reader_sim::Options options = DefaultOptions();
  options.rate = 0;  // as fast as the link takes, so a tail is always on its way
  Start(options);
  for (int window = 0; window < 3; ++window) {
    const std::uint64_t sentBefore = sim_->TagsSent();
    std::uint64_t received = 0;
    const TagCallback count = [&received](const payloads::Tag&) { ++received; };
    auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 50ms);
    const ScanResult result = client_->Scan(ctx, count);
    ASSERT_TRUE(result.started);
    ASSERT_FALSE(result.error) << result.error.Message();
    const std::uint64_t inWindow = received;
    ASSERT_FALSE(client_->EndScan(count));
    EXPECT_GT(received, inWindow) << "window " << window;
    EXPECT_EQ(received, sim_->TagsSent() - sentBefore) << "window " << window;
  }
  // The link is clean after the stop.
  EXPECT_TRUE(client_->ReadPower().ok());
}

TEST_F(ScanTest, EndedContextSendsTheStartAndReadsNothing) {
  Start();
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  int tags = 0;
  const ScanResult result = client_->Scan(ctx, [&tags](const payloads::Tag&) { ++tags; });
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(tags, 0);
  EXPECT_TRUE(sim_->WaitForRequests(Command::SearchContinuous, 1, 500ms));
  EXPECT_FALSE(client_->ScanStop());
}

TEST_F(ScanTest, ScanThatCannotStartIsNotStarted) {
  Start();
  ASSERT_FALSE(connector_->Disconnect());
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 200ms);
  const ScanResult result = client_->Scan(ctx, [](const payloads::Tag&) {});
  EXPECT_FALSE(result.started);
  EXPECT_TRUE(result.error.Is(ErrClosedConn));
}

// Without any read deadline the end of the context alone must end the scan.
TEST_F(ScanTest, EndOfContextWakesAReadWithoutDeadline) {
  reader_sim::Options options = DefaultOptions();
  options.rate = 0.5;
  Start(options);
  ReadDeadline = std::chrono::nanoseconds::zero();
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 200ms);
  const ScanResult result = client_->Scan(ctx, [](const payloads::Tag&) {});
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.error);
  ReadDeadline = 300ms;
  EXPECT_FALSE(client_->ScanStop());
}

TEST_F(ScanTest, StopWhileTagsStreamFromAnotherScan) {
  reader_sim::Options options = DefaultOptions();
  options.rate = 2000;
  Start(options);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::atomic<int> tags = 0;
  std::jthread scanning([&, ctx = ctx] {
    const ScanResult result = client_->Scan(ctx, [&tags](const payloads::Tag&) { ++tags; });
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.error);
  });
  ASSERT_TRUE(sim_->WaitForRequests(Command::SearchContinuous, 1, 500ms));
  cancel();
  scanning.join();
  // The reader is still streaming: the stop is repeated until it is answered.
  EXPECT_FALSE(client_->ScanStop());
  EXPECT_TRUE(client_->ReadPower().ok());
}

// Passes everything to the connector and counts the reads that reach the link.
class CountingConn final : public Conn {
 public:
  explicit CountingConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
  common::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    ++reads_;
    return inner_->Read(buffer);
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  common::Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  common::Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  common::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return inner_->Write(data);
  }
  common::Result<std::size_t> WriteSome(std::span<const std::uint8_t> data) override {
    return inner_->WriteSome(data);
  }
  int Reads() const { return reads_.load(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::atomic<int> reads_{0};
};

// A reader that closes the link during a scan: the window runs its course and ends without
// error, and the closed stream is not read over and over meanwhile.
TEST_F(ScanTest, LinkClosedDuringAScanWaitsForTheWindowWithoutSpinning) {
  reader_sim::Options options = DefaultOptions();
  options.rate = 0;
  options.drop_after_tags = 3;
  Start(options);
  const auto counting = std::make_shared<CountingConn>(connector_);
  const std::unique_ptr<client> scanner = NewClient(counting);
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), 300ms);
  int tags = 0;
  const ScanResult result = scanner->Scan(ctx, [&tags](const payloads::Tag&) { ++tags; });
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.error) << result.error.Message();
  EXPECT_EQ(tags, 3);
  EXPECT_TRUE(ctx->Done());
  // A few reads bring the tags and the end of the stream; reading on would mean thousands.
  EXPECT_LT(counting->Reads(), 50);
  EXPECT_TRUE(scanner->ScanStop());
}

}  // namespace
}  // namespace rfid_agent::rfid
