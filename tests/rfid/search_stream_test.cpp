#include "rfid/search_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/mutex.h"
#include "rfid/errors.h"
#include "sim_fixture.h"

namespace rfid_agent::rfid {
namespace {

namespace payloads = protocol::payloads;
using testing::SimTest;
using namespace std::chrono_literals;

// Records what a stream hands over; read from the test's thread under the lock.
class RecordingSink final : public SearchSink {
 public:
  void OnTag(const payloads::Tag& tag) override {
    const common::MutexLock lock(mutex_);
    epcs_.insert(tag.EPC);
    ++tags_;
    if (answered_) ++tagsAfterAnswer_;
  }
  void OnBatchEnd() override { changed(); }
  void OnStopAnswer(common::Error error) override {
    {
      const common::MutexLock lock(mutex_);
      answered_ = true;
      answer_ = std::move(error);
    }
    changed();
  }
  void OnLinkEnd(common::Error error) override {
    {
      const common::MutexLock lock(mutex_);
      ended_ = true;
      end_ = std::move(error);
    }
    changed();
  }

  bool WaitUntil(const std::function<bool(const RecordingSink&)>& pred) {
    common::MutexLock lock(mutex_);
    return lock.WaitFor(changed_, 900ms,
                        [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return pred(*this); });
  }

  // Read under WaitUntil's lock, or once the stream is gone.
  std::set<std::string> epcs_;
  std::uint64_t tags_ = 0;
  std::uint64_t tagsAfterAnswer_ = 0;
  bool answered_ = false;
  common::Error answer_;
  bool ended_ = false;
  common::Error end_;

 private:
  void changed() {
    { const common::MutexLock lock(mutex_); }
    changed_.notify_all();
  }

  common::Mutex mutex_;
  std::condition_variable changed_;
};

class SearchStreamTest : public SimTest {
 protected:
  void TearDown() override {
    // The stream belongs to the loop's thread: it goes there.
    OnLoop([this] { stream_.reset(); });
    SimTest::TearDown();
  }

  // Runs step on the loop's thread and waits for it.
  void OnLoop(const std::function<void()>& step) {
    common::Mutex mutex;
    std::condition_variable ran;
    bool done = false;
    loop_.Post([&] {
      step();
      const common::MutexLock lock(mutex);
      done = true;
      ran.notify_all();
    });
    common::MutexLock lock(mutex);
    ASSERT_TRUE(lock.WaitFor(ran, 900ms, [&] { return done; }));
  }

  common::Error StartStream() {
    common::Error started;
    OnLoop([&] {
      stream_ = std::make_unique<SearchStream>(connector_->CurrentSocket(), loop_, sink_);
      started = stream_->Start();
    });
    return started;
  }

  std::set<std::string> Field() const {
    std::set<std::string> epcs;
    for (const auto& tag : sim_->Reader().Tags())
      epcs.insert(tag.EpcText());
    return epcs;
  }

  EventLoop loop_;
  RecordingSink sink_;
  std::unique_ptr<SearchStream> stream_;
};

// Tags holding the end byte, garbage between frames: every tag of the field comes through,
// and every tag sent before the stop's answer reaches the sink, none after it.
TEST_F(SearchStreamTest, EveryTagSentBeforeTheStopsAnswerArrives) {
  reader_sim::Options options = DefaultOptions();
  options.fault = reader_sim::Fault::Garbage;
  options.e0_tags = true;
  options.rate = 0;  // as fast as the link takes: a tail is always on its way at the stop
  Start(options);
  const std::set<std::string> field = Field();
  ASSERT_FALSE(StartStream());
  ASSERT_TRUE(sink_.WaitUntil([&](const RecordingSink& sink) { return sink.epcs_ == field; }));
  OnLoop([this] { ASSERT_FALSE(stream_->Stop()); });
  ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.answered_; }));
  OnLoop([this] { stream_.reset(); });
  EXPECT_FALSE(sink_.answer_) << sink_.answer_.Message();
  const auto requests = sim_->Requests();
  EXPECT_EQ(sink_.tags_, sim_->TagsSent())
      << "stops " << std::count(requests.begin(), requests.end(), protocol::Command::SearchStop);
  EXPECT_EQ(sink_.tagsAfterAnswer_, 0u);
  // The link is clean for the next exchange.
  EXPECT_TRUE(client_->ReadPower().ok());
}

TEST_F(SearchStreamTest, AReaderClosingTheLinkEndsTheStreamWithEndOfStream) {
  reader_sim::Options options = DefaultOptions();
  options.rate = 0;
  options.drop_after_tags = 3;
  Start(options);
  ASSERT_FALSE(StartStream());
  ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.ended_; }));
  EXPECT_TRUE(sink_.end_.Is(ErrEOF)) << sink_.end_.Message();
  EXPECT_EQ(sink_.tags_, 3u);
}

// A reader that never answers the stop: interrupting the link ends the wait at the next read.
TEST_F(SearchStreamTest, AnInterruptedLinkEndsTheWaitForTheStopsAnswer) {
  Start();
  ASSERT_FALSE(StartStream());
  sim_->SetFault(reader_sim::Fault::Silent);
  OnLoop([this] { ASSERT_FALSE(stream_->Stop()); });
  connector_->Interrupt();
  OnLoop([this] { stream_->Poll(); });
  ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.ended_; }));
  EXPECT_TRUE(sink_.end_.Is(common::ErrCanceled)) << sink_.end_.Message();
  EXPECT_FALSE(sink_.answered_);
  connector_->Resume();
}

}  // namespace
}  // namespace rfid_agent::rfid
