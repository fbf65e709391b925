// How reports reach a gateway that is slow or has stopped answering: in the order made, lists
// merged without losing a read or mixing windows, commands acknowledged meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "common/mutex.h"
#include "device/reader_loop.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
using rfid::protocol::Command;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::size_t ListSize(const std::string& scanUpdate) {
  // "scan=[A,B,C]"
  return static_cast<std::size_t>(std::count(scanUpdate.begin(), scanUpdate.end(), ',')) + 1;
}

class DeliveryTest : public AgentFixture {
 protected:
  // Three tags at 400 reads a second; the reader tells how many reads each search sent.
  reader_sim::Options ReaderOptions() override {
    reader_sim::Options options = AgentFixture::ReaderOptions();
    options.epcs = {kTagEpc, "E2000017220B0123456789AC", "E2000017220B0123456789AD"};
    options.rate = 400;
    options.on_tags_queued = [this](std::uint64_t search, std::uint64_t queued,
                                    std::chrono::steady_clock::time_point) {
      const common::MutexLock lock(sentMutex_);
      sentPerSearch_[search] = queued;
    };
    return options;
  }

  std::uint64_t SentInSearch(std::uint64_t search) {
    const common::MutexLock lock(sentMutex_);
    return sentPerSearch_[search];
  }

  // What reached the gateway after the first `skip` reports.
  std::vector<std::string> PublishedSince(std::size_t skip) const {
    const auto published = Published();
    return {published.begin() + static_cast<std::ptrdiff_t>(std::min(skip, published.size())),
            published.end()};
  }

  common::Mutex sentMutex_;
  std::map<std::uint64_t, std::uint64_t> sentPerSearch_ ABSL_GUARDED_BY(sentMutex_);
};

TEST_F(DeliveryTest, OneThingsReportsArriveInTheOrderMadeWhileTheGatewayHoldsItsAnswers) {
  Register(true);
  const std::size_t before = Published().size();
  gateway_->HoldUnaryReplies(true);
  // Both actions are acknowledged at once, although none of their reports is answered.
  EXPECT_EQ(Command(R"({"action": {"id": 7, "name": "disconnect"}})").status(), api::SUCCESS);
  EXPECT_EQ(Command(R"({"action": {"id": 7, "name": "connect"}})").status(), api::SUCCESS);
  // One call of the thing at a time: only the first report has reached the gateway.
  ASSERT_TRUE(WaitUntil([&] { return Published().size() == before + 1; }))
      << ::testing::PrintToString(PublishedSince(before));
  EXPECT_EQ(Published().size(), before + 1);
  gateway_->HoldUnaryReplies(false);
  ASSERT_TRUE(WaitPublished("response=connect:SUCCESS:<none>", 2));
  EXPECT_EQ(PublishedSince(before),
            (std::vector<std::string>{"state=offline:", "response=disconnect:SUCCESS:<none>",
                                      "mode=No scan|reader=Inactive", "state=online:Ready to scan",
                                      "response=connect:SUCCESS:<none>"}));
}

TEST_F(DeliveryTest, HeldGatewayGetsEveryReadOnceReleasedAndNoTwoWindowsMixed) {
  Register(true);
  const std::size_t before = Published().size();
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "continuous_scan",
                       "input": {"active_time": 150, "idle_time": 0}}})")
                .status(),
            api::SUCCESS);
  ASSERT_TRUE(WaitPublished("reader=Reading for 150ms"));
  gateway_->HoldUnaryReplies(true);
  const std::size_t heldFrom = Published().size();
  // The first window ends while the gateway holds its answers; the next one waits for the
  // gateway instead of piling up reports in the agent.
  ASSERT_TRUE(reader_->WaitForRequests(Command::SearchStop, 2, 900ms));
  // Where the next window would open: the run has read the stop's answer and, without an idle
  // time, looked whether the gateway has the window's list. A search it had asked for by then
  // would reach the reader at once.
  ASSERT_TRUE(reader_->WaitForAnswers(AnsweredRequests(reader_->Requests()), 900ms));
  const std::shared_ptr<rfid::ReaderLoops> loops = agent_->CurrentReaderLoops();
  ASSERT_NE(loops, nullptr);
  ASSERT_TRUE(WaitForReaderLoops(*loops, 0ms, 900ms));
  EXPECT_FALSE(reader_->WaitForRequests(Command::SearchContinuous, 2, 200ms));
  // A call already on its way when the hold began, and the one held: nothing more.
  EXPECT_LE(Published().size(), heldFrom + 2);
  gateway_->HoldUnaryReplies(false);
  ASSERT_TRUE(WaitPublished("reader=Reading for 150ms", 3));
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "stop_scan"}})").status(), api::SUCCESS);
  ASSERT_TRUE(WaitPublished("response=stop_scan:SUCCESS:<none>"));

  // Windows as the gateway saw them: each opens with its "Reading for"; within one, every list
  // extends the one before.
  std::vector<std::vector<std::string>> windows;
  for (const std::string& report : PublishedSince(before)) {
    if (report == "reader=Reading for 150ms") windows.emplace_back();
    if (StartsWith(report, "scan=[") && !windows.empty()) {
      if (!windows.back().empty()) {
        const std::string& previous = windows.back().back();
        EXPECT_TRUE(StartsWith(report, previous.substr(0, previous.size() - 1) + ","))
            << previous << " then " << report;
      }
      windows.back().push_back(report);
    }
  }
  ASSERT_GE(windows.size(), 3u);
  // While held, the window cost at most a call that was already on its way when the hold began,
  // the call held, and one waiting list, however many reads it had.
  std::size_t heldLists = 0;
  for (const std::string& report : PublishedSince(heldFrom)) {
    if (report == "reader=Reading for 150ms") break;
    if (StartsWith(report, "scan=[")) ++heldLists;
  }
  EXPECT_LE(heldLists, 3u);
  EXPECT_GT(SentInSearch(1), 3 * heldLists);
  // Every window that ended has its last list holding every read the reader sent in it.
  for (std::size_t window = 0; window + 1 < windows.size(); ++window) {
    ASSERT_FALSE(windows[window].empty()) << "window " << window + 1;
    EXPECT_EQ(ListSize(windows[window].back()), SentInSearch(window + 1))
        << "window " << window + 1;
  }
}

TEST_F(DeliveryTest, StopScanIsAcknowledgedWhileTheGatewayHoldsEveryUpdate) {
  Register(true);
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "continuous_scan",
                       "input": {"active_time": 5000, "idle_time": 0}}})")
                .status(),
            api::SUCCESS);
  ASSERT_TRUE(WaitPublished("reader=Reading for 5s"));
  gateway_->HoldUnaryReplies(true);
  const std::uint64_t sent = reader_->TagsSent();
  ASSERT_TRUE(WaitUntil([&] { return reader_->TagsSent() > sent + 40; }));
  // Command waits at most 900 ms for the acknowledgement.
  EXPECT_EQ(Command(R"({"action": {"id": 7, "name": "stop_scan"}})").status(), api::SUCCESS);
  gateway_->HoldUnaryReplies(false);
  EXPECT_TRUE(WaitPublished("response=stop_scan:SUCCESS:<none>"));
  EXPECT_TRUE(WaitPublished("mode=No scan|reader=Inactive", 2));
}

}  // namespace
}  // namespace rfid_agent::testing
