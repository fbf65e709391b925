// Reader link throughput: decoding tag frames, appending to and reporting the encoded list, and
// tags per second (with the reading thread's CPU seconds) from a simulated reader streaming at
// full speed over loopback, read as production reads it: a SearchStream on an event loop handing
// each tag to a sink that appends its EPC to the window's list. Beside it raw recv of the same
// stream and the scan run's work per tag.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/unique_fd.h"
#include "protoutils/encoded_text_list.h"
#include "reader_sim/reader_sim.h"
#include "rfid/connector.h"
#include "rfid/event_loop.h"
#include "rfid/protocol/framing.h"
#include "rfid/protocol/packet.h"
#include "rfid/search_stream.h"
#include "rpc/thing_outbox.h"

namespace {

using namespace rfid_agent;
namespace payloads = rfid::protocol::payloads;
using Clock = std::chrono::steady_clock;

const payloads::Bytes kTagFrame = {0x00, 0x00, 0xA0, 0x18, 0xAA, 0xC2, 0x00, 0x30,
                                   0x00, 0xE2, 0x00, 0x00, 0x17, 0x22, 0x0B, 0x01,
                                   0x23, 0x45, 0x67, 0x89, 0xAB, 0xFD, 0xD7, 0xE0};
constexpr std::uint64_t kTagsPerRun = 200'000;

void BM_DecodeTagFrame(benchmark::State& state) {
  for (auto _ : state) {
    rfid::protocol::PacketPtr packet = rfid::protocol::NewEmptyPacket();
    benchmark::DoNotOptimize(packet->UnmarshalBinary(kTagFrame));
    benchmark::DoNotOptimize(rfid::protocol::PayloadAs<payloads::Tag>(*packet));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeTagFrame);

void BM_FindFrame(benchmark::State& state) {
  payloads::Bytes stream;
  for (int i = 0; i < 20; ++i)
    stream.insert(stream.end(), kTagFrame.begin(), kTagFrame.end());
  for (auto _ : state) {
    payloads::ByteView rest(stream);
    while (!rest.empty()) {
      const rfid::protocol::FrameSearch found = rfid::protocol::FindFrame(rest, false);
      if (found.length == 0) break;
      rest = rest.subspan(found.skip + found.length);
    }
    benchmark::DoNotOptimize(rest);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 20);
}
BENCHMARK(BM_FindFrame);

// The scan run's work per tag on its own: one EPC appended to the window's encoded list.
void BM_AppendToList(benchmark::State& state) {
  constexpr std::size_t kEpcs = 1000;
  std::vector<std::string> epcs;
  for (std::size_t i = 0; i < kEpcs; ++i)
    epcs.push_back("E2000017220B" + std::to_string(100'000'000'000 + i));
  for (auto _ : state) {
    protoutils::EncodedTextList list;
    for (std::uint64_t i = 0; i < kTagsPerRun; ++i)
      benchmark::DoNotOptimize(list.Append(epcs[i % kEpcs]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTagsPerRun));
}
BENCHMARK(BM_AppendToList)->Unit(benchmark::kMillisecond);

// One report of a long list: its entries copied behind the ValueUpdated header.
void BM_EncodeList(benchmark::State& state) {
  protoutils::EncodedTextList list;
  for (std::uint64_t i = 0; i < 10'000; ++i)
    list.Append("E2000017220B" + std::to_string(100'000'000'000 + i));
  for (auto _ : state)
    benchmark::DoNotOptimize(list.EncodeValueUpdated(1'700'000'000'000, list.Size()));
}
BENCHMARK(BM_EncodeList);

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the calling thread.
double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One run of kTagsPerRun tags: wall time and the CPU time of the thread that read them.
struct LinkRun {
  double seconds = 0;
  double cpuSeconds = 0;
};

std::shared_ptr<rfid::Connector> Connected(std::uint16_t port) {
  std::shared_ptr<rfid::Connector> connector = rfid::NewConnector();
  if (connector->SetIp("127.0.0.1")) return nullptr;
  connector->SetPort(port);
  if (connector->Connect(std::chrono::seconds(1))) return nullptr;
  return connector;
}

// What a scan run does per tag: its EPC appended to the window's list. Everything but the
// waiting runs on the loop's thread; the run's figures are taken there when the last tag is in.
class ListSink final : public rfid::SearchSink {
 public:
  void Begin() {
    startWall_ = Clock::now();
    startCpu_ = ThreadCpuSeconds();
  }
  void OnTag(const payloads::Tag& tag) override {
    benchmark::DoNotOptimize(list_.Append(tag.EPC));
    if (++tags_ != kTagsPerRun) return;
    const LinkRun run{Seconds(Clock::now() - startWall_), ThreadCpuSeconds() - startCpu_};
    finish([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { run_ = run; });
  }
  void OnBatchEnd() override {}
  void OnStopAnswer(common::Error) override {
    finish([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { stopped_ = true; });
  }
  void OnLinkEnd(common::Error) override {
    finish([&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { failed_ = true; });
  }

  // The run, once kTagsPerRun tags arrived; nothing when the link failed first.
  std::optional<LinkRun> WaitForTags() {
    common::MutexLock lock(mutex_);
    lock.WaitFor(changed_, std::chrono::seconds(60),
                 [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return run_ || failed_; });
    return run_;
  }
  bool WaitForStop() {
    common::MutexLock lock(mutex_);
    return lock.WaitFor(changed_, std::chrono::seconds(5),
                        [&]()
                            ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return stopped_ || failed_; });
  }

 private:
  template <class Change>
  void finish(const Change& change) {
    {
      const common::MutexLock lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // Loop thread only.
  protoutils::EncodedTextList list_;
  std::uint64_t tags_ = 0;
  Clock::time_point startWall_;
  double startCpu_ = 0;

  common::Mutex mutex_;
  std::condition_variable changed_;
  std::optional<LinkRun> run_ ABSL_GUARDED_BY(mutex_);
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
  bool failed_ ABSL_GUARDED_BY(mutex_) = false;
};

// Runs step on the loop's thread and waits for it.
void OnLoop(rfid::EventLoop& loop, const std::function<void()>& step) {
  std::promise<void> ran;
  loop.Post([&] {
    step();
    ran.set_value();
  });
  ran.get_future().wait();
}

// Tags as production reads them: a SearchStream on an event loop, until kTagsPerRun tags arrived
// at the sink, then stopped.
std::optional<LinkRun> StreamRun(rfid::EventLoop& loop, std::uint16_t port) {
  const std::shared_ptr<rfid::Connector> connector = Connected(port);
  if (!connector) return std::nullopt;
  ListSink sink;
  std::unique_ptr<rfid::SearchStream> stream;
  bool started = false;
  OnLoop(loop, [&] {
    stream = std::make_unique<rfid::SearchStream>(connector->CurrentSocket(), loop, sink);
    sink.Begin();
    started = !stream->Start();
  });
  const std::optional<LinkRun> run = started ? sink.WaitForTags() : std::nullopt;
  // The figures are taken; how the stop and the disconnect go changes nothing of them.
  OnLoop(loop, [&] { (void)stream->Stop(); });
  (void)sink.WaitForStop();
  OnLoop(loop, [&] { stream.reset(); });
  (void)connector->Disconnect();
  return run;
}

// The same stream by raw recv: start the search and receive kTagsPerRun frames' worth of bytes.
double RecvSeconds(std::uint16_t port) {
  const common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return 0;
  }
  const payloads::Bytes start_search = {0x00, 0x00, 0xA0, 0x07, 0xAA, 0x00, 0xE0};
  const payloads::Bytes stop_search = {0x00, 0x00, 0xA0, 0x07, 0xAB, 0x00, 0xE0};
  std::vector<std::uint8_t> buffer(512);
  const std::uint64_t want = kTagsPerRun * kTagFrame.size();
  std::uint64_t got = 0;
  const Clock::time_point start = Clock::now();
  ::send(socket.Get(), start_search.data(), start_search.size(), MSG_NOSIGNAL);
  while (got < want) {
    const ssize_t n = ::recv(socket.Get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return 0;
    got += static_cast<std::uint64_t>(n);
  }
  const double seconds = Seconds(Clock::now() - start);
  ::send(socket.Get(), stop_search.data(), stop_search.size(), MSG_NOSIGNAL);
  return seconds;
}

// A simulated reader of 100 tags on a free port, streaming as fast as the link takes.
reader_sim::Options FullSpeedReader() {
  reader_sim::Options options;
  options.port = 0;
  options.tag_count = 100;
  options.rate = 0;
  return options;
}

// Tags per second and the reading thread's CPU seconds per kTagsPerRun tags, from one simulated
// reader streaming as fast as the link takes, beside raw recv of the same stream.
template <class Run>
void LinkVersusRecv(benchmark::State& state, const Run& run) {
  reader_sim::ReaderSim sim(FullSpeedReader());
  if (sim.Start()) {
    state.SkipWithError("reader-sim did not start");
    return;
  }
  LinkRun total;
  double recv_seconds = 0;
  for (auto _ : state) {
    const std::optional<LinkRun> link = run(sim.Port());
    const double recv = RecvSeconds(sim.Port());
    if (!link || recv == 0) {
      state.SkipWithError("stream ended early");
      return;
    }
    total.seconds += link->seconds;
    total.cpuSeconds += link->cpuSeconds;
    recv_seconds += recv;
  }
  const double runs = static_cast<double>(state.iterations());
  const double tags = runs * static_cast<double>(kTagsPerRun);
  state.counters["tags_per_s"] = tags / total.seconds;
  state.counters["cpu_s"] = total.cpuSeconds / runs;
  state.counters["recv_tags_per_s"] = tags / recv_seconds;
  state.counters["link_over_recv"] = recv_seconds / total.seconds;
}

void BM_SearchStream(benchmark::State& state) {
  rfid::EventLoop loop;
  LinkVersusRecv(state, [&loop](std::uint16_t port) { return StreamRun(loop, port); });
}
BENCHMARK(BM_SearchStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What the scan run does per tag while the gateway is busy: append the EPC to the window's
// encoded list, and once per batch of reads, merge the list's new length into the
// report waiting for the gateway (batches of kBatch here; at link speed they are larger). Beside
// it, tags per second through the link from the same simulated reader: the run must
// outpace the link.
void BM_ListAppendVersusLink(benchmark::State& state) {
  reader_sim::ReaderSim sim(FullSpeedReader());
  if (sim.Start()) {
    state.SkipWithError("reader-sim did not start");
    return;
  }
  rfid::EventLoop loop;
  std::vector<std::string> epcs;
  for (const auto& tag : sim.Reader().Tags())
    epcs.push_back(tag.EpcText());

  double link_seconds = 0;
  double append_seconds = 0;
  for (auto _ : state) {
    const std::optional<LinkRun> link = StreamRun(loop, sim.Port());
    if (!link) {
      state.SkipWithError("stream ended early");
      return;
    }
    link_seconds += link->seconds;

    rpc::ThingOutbox outbox;
    // A call in flight that the gateway does not answer yet, and the list report waiting behind it.
    std::promise<rpc::CallFinished> heldCall;
    outbox.Submit(1, [&heldCall](std::shared_ptr<outbound::Token>, rpc::CallFinished finished) {
      heldCall.set_value(std::move(finished));
    });
    const rpc::CallFinished answer = heldCall.get_future().get();
    const auto list = std::make_shared<protoutils::EncodedTextList>();
    const std::shared_ptr<const protoutils::EncodedList> reported = list;
    const auto sendList = []() -> rpc::StartListCall {
      return [](const protoutils::EncodedList&, std::size_t, std::shared_ptr<outbound::Token> token,
                rpc::CallFinished finished) {
        token->Done(nullptr, {});
        finished();
      };
    };
    outbox.SubmitList(1, reported, 0, sendList);

    const Clock::time_point start = Clock::now();
    constexpr std::uint64_t kBatch = 32;
    for (std::uint64_t i = 0; i < kTagsPerRun; ++i) {
      const std::size_t size = list->Append(epcs[i % epcs.size()]).value();
      if (i % kBatch == kBatch - 1)
        benchmark::DoNotOptimize(outbox.SubmitList(1, reported, size, sendList));
    }
    append_seconds += Seconds(Clock::now() - start);
    answer();
  }
  const double tags = static_cast<double>(state.iterations() * kTagsPerRun);
  state.counters["link_tags_per_s"] = tags / link_seconds;
  state.counters["append_tags_per_s"] = tags / append_seconds;
  state.counters["append_over_link"] = link_seconds / append_seconds;
}
BENCHMARK(BM_ListAppendVersusLink)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
