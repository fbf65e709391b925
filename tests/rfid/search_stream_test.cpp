#include "rfid/search_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "common/unique_fd.h"
#include "rfid/errors.h"
#include "rfid/tcp_conn.h"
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

// GatherMillis: how long the loop lets input gather after a turn that read; -1 for its default.
template <std::int64_t GatherMillis = -1>
class SearchStreamFixture : public SimTest {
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

  static EventLoopSettings LoopSettings() {
    EventLoopSettings settings;
    if (GatherMillis >= 0) settings.gather = std::chrono::milliseconds(GatherMillis);
    return settings;
  }

  EventLoop loop_{common::ProgressMonitor::Global(), LoopSettings()};
  RecordingSink sink_;
  std::unique_ptr<SearchStream> stream_;
};

using SearchStreamTest = SearchStreamFixture<>;
// A loop that lets input gather far beyond every deadline of the tests: whatever waits for the
// gather fails them.
class LongGatherSearchStreamTest : public SearchStreamFixture<30'000> {
 protected:
  // A stop's answer is read as soon as it comes, however long the loop would let input gather:
  // whoever stopped the scan waits for it, and the gateway's stops of many readers come one
  // after another.
  void ExpectTheStopAnsweredAtOnce(double rate, int ignoredStops) {
    reader_sim::Options options = DefaultOptions();
    options.rate = rate;
    options.ignored_stops = ignoredStops;
    Start(options);
    ASSERT_FALSE(StartStream());
    ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.tags_ > 0; }));
    OnLoop([this] { ASSERT_FALSE(stream_->Stop()); });
    EXPECT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.answered_; }));
    EXPECT_FALSE(sink_.answer_) << sink_.answer_.Message();
  }
};

// The first stop unheard: the second is sent in a turn that read tags.
TEST_F(LongGatherSearchStreamTest, ARepeatedStopIsAnsweredAtOnce) {
  ExpectTheStopAnsweredAtOnce(200, 1);
}

// Input that keeps a loop busy: a byte written to a pipe every millisecond until it goes,
// drained by the loop.
class BusyInput final : private EventLoop::Handler {
 public:
  explicit BusyInput(EventLoop& loop) : loop_(loop) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = common::UniqueFd(ends[0]);
    write_ = common::UniqueFd(ends[1]);
    Post([this] {
      const common::Result<std::uint64_t> watched = loop_.Watch(read_.Get(), *this);
      ASSERT_TRUE(watched.ok());
      watch_ = *watched;
    });
    writer_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        (void)!::write(write_.Get(), "x", 1);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~BusyInput() {
    writer_ = std::jthread();
    Post([this] { loop_.Unwatch(watch_); });
  }

 private:
  void OnReadable() override {
    char drained[256];
    while (::read(read_.Get(), drained, sizeof drained) > 0) {
    }
  }
  void OnWritable() override {}
  // Runs task on the loop and waits for it.
  void Post(std::function<void()> task) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    loop_.Post([task = std::move(task), ran] {
      task();
      ran->set_value();
    });
    EXPECT_EQ(done.wait_for(900ms), std::future_status::ready);
  }

  EventLoop& loop_;
  common::UniqueFd read_;
  common::UniqueFd write_;
  std::uint64_t watch_ = 0;
  std::jthread writer_;
};

// The stopped reader falls silent and answers 100 ms later, while another link keeps the loop
// reading: the answer must not wait for the gather that link's input would start each turn.
TEST_F(LongGatherSearchStreamTest, AStopIsAnsweredAtOnceWhileOtherLinksKeepTheLoopBusy) {
  reader_sim::Options options = DefaultOptions();
  options.late_delay = 100ms;
  Start(options);
  ASSERT_FALSE(StartStream());
  ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.tags_ > 0; }));
  const BusyInput busy(loop_);
  sim_->SetFault(reader_sim::Fault::Late);
  OnLoop([this] { ASSERT_FALSE(stream_->Stop()); });
  EXPECT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.answered_; }));
  EXPECT_FALSE(sink_.answer_) << sink_.answer_.Message();
}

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

// Tags whose PC, EPC or signal strength hold the end byte are delivered like any other.
TEST_F(SearchStreamTest, TagsHoldingTheEndByteAreDelivered) {
  reader_sim::Options options = DefaultOptions();
  options.epcs = {"E2E0E00017220B01E04567E0"};
  options.e0_tags = true;
  Start(options);
  const std::set<std::string> field = Field();
  ASSERT_TRUE(field.contains("E2E0E00017220B01E04567E0"));
  ASSERT_FALSE(StartStream());
  EXPECT_TRUE(sink_.WaitUntil([&](const RecordingSink& sink) { return sink.epcs_ == field; }));
}

// A link closed before the stream starts: the start fails with the closed link and the sink
// hears nothing.
TEST_F(SearchStreamTest, AStreamOnAClosedLinkDoesNotStart) {
  Start();
  const Conn::Socket socket = connector_->CurrentSocket();
  ASSERT_FALSE(connector_->Disconnect());
  common::Error started;
  OnLoop([&] {
    stream_ = std::make_unique<SearchStream>(socket, loop_, sink_);
    started = stream_->Start();
  });
  EXPECT_TRUE(started.Is(ErrClosedConn)) << started.Message();
  OnLoop([this] { stream_.reset(); });
  EXPECT_FALSE(sink_.ended_);
  EXPECT_EQ(sink_.tags_, 0u);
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

// A reader that answers the stop with an endless run of bytes that make no frame: the wait ends
// with ErrUnframedFlood after a bounded amount, and the loop serves other work meanwhile.
TEST_F(SearchStreamTest, AFloodInsteadOfTheStopsAnswerFailsTheLink) {
  reader_sim::Options options = DefaultOptions();
  options.fault = reader_sim::Fault::Flood;
  Start(options);
  ASSERT_FALSE(StartStream());
  ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.tags_ > 0; }));
  OnLoop([this] { ASSERT_FALSE(stream_->Stop()); });
  ASSERT_TRUE(sink_.WaitUntil([](const RecordingSink& sink) { return sink.ended_; }));
  EXPECT_TRUE(sink_.end_.Is(ErrUnframedFlood)) << sink_.end_.Message();
  EXPECT_FALSE(sink_.answered_);
}

// A peer on 127.0.0.1 that accepts one link and never reads from it, with the smallest receive
// buffer the system allows.
class DeafPeer {
 public:
  DeafPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.Get(), 1) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t Port() const { return port_; }
  void Accept() { accepted_ = common::UniqueFd(::accept4(listener_.Get(), nullptr, nullptr, 0)); }

 private:
  common::UniqueFd listener_;
  common::UniqueFd accepted_;
  std::uint16_t port_ = 0;
};

// A reader that stops reading holds up nothing: the stream's requests wait in its queue, the
// loop goes on serving a busy reader beside it, and the deaf link fails once its write deadline
// passes.
TEST_F(SearchStreamTest, AReaderThatStopsReadingFailsItsLinkWithoutHoldingTheLoop) {
  Start();  // the busy reader beside it
  ASSERT_FALSE(StartStream());
  DeafPeer peer;
  common::Result<std::shared_ptr<TcpConn>> deaf = TcpConn::Dial({127, 0, 0, 1}, peer.Port(), 1s);
  ASSERT_TRUE(deaf.ok()) << deaf.error().Message();
  peer.Accept();
  // Everything the link would take is taken: the next request has to wait for room.
  const std::vector<std::uint8_t> filler(64 * 1024, 0);
  for (int round = 0; round < 1000; ++round) {
    const common::Result<std::size_t> written = (*deaf)->WriteSome(filler);
    ASSERT_TRUE(written.ok()) << written.error().Message();
    if (*written == 0) break;
  }
  RecordingSink deafSink;
  std::unique_ptr<SearchStream> deafStream;
  const auto started = std::chrono::steady_clock::now();
  OnLoop([&] {
    deafStream = std::make_unique<SearchStream>((*deaf)->CurrentSocket(), loop_, deafSink);
    EXPECT_FALSE(deafStream->Start());
  });
  // The busy reader's tags keep coming while the deaf one's start request waits.
  std::uint64_t before = 0;
  sink_.WaitUntil([&](const RecordingSink& sink) {
    before = sink.tags_;
    return true;
  });
  EXPECT_TRUE(sink_.WaitUntil([&](const RecordingSink& sink) { return sink.tags_ > before + 5; }));
  EXPECT_TRUE(deafSink.WaitUntil([](const RecordingSink& sink) { return !sink.ended_; }));
  ASSERT_TRUE(deafSink.WaitUntil([](const RecordingSink& sink) { return sink.ended_; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, WriteDeadline.load());
  EXPECT_TRUE(deafSink.end_.Is(ErrTimeout)) << deafSink.end_.Message();
  OnLoop([&] { deafStream.reset(); });
}

}  // namespace
}  // namespace rfid_agent::rfid
