// Many simulated readers in one process: their addresses, one loop serving them all, each with
// its own tags, faults and links.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "reader_sim/fleet.h"
#include "rfid/sim_link.h"

namespace rfid_agent::reader_sim {
namespace {

using namespace std::chrono_literals;
namespace protocol = rfid::protocol;
using sim_link::Link;

TEST(FleetAddressesTest, CountsUpTheLastNumberAndStaysOnLoopback) {
  const struct {
    const char* first;
    int count;
    std::vector<std::string> addresses;  // empty: refused
  } cases[] = {
      {"127.0.0.1", 1, {"127.0.0.1"}},
      {"10.1.2.3", 1, {"10.1.2.3"}},  // one reader listens wherever it is told, as ever
      {"127.0.0.1", 3, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
      {"127.3.2.250",
       5,
       {"127.3.2.250", "127.3.2.251", "127.3.2.252", "127.3.2.253", "127.3.2.254"}},
      {"127.0.0.251", 5, {}},  // past .254
      {"127.0.0.0", 2, {}},    // from .0
      {"10.0.0.1", 2, {}},     // not loopback
      {"localhost", 2, {}},    // not a number
      {"127.0.0.1", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " x" + std::to_string(c.count));
    const common::Result<std::vector<std::string>> got = FleetAddresses(c.first, c.count);
    if (c.addresses.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find(c.first), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.addresses);
    }
  }
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int threads = 0;
      status >> threads;
      return threads;
    }
  }
  return -1;
}

// Batches each reader's observer saw, by reader, and the threads it ran on.
struct Queued {
  mutable common::Mutex mutex;
  std::map<int, std::uint64_t> batches ABSL_GUARDED_BY(mutex);
  std::set<std::thread::id> threads ABSL_GUARDED_BY(mutex);
};

TEST(ReaderFleetTest, OneLoopServesEveryReaderWithItsOwnTags) {
  constexpr int kReaders = 6;
  Options base;
  base.address = "127.0.0.21";
  base.port = 0;
  base.rate = 500;
  base.tag_count = 4;
  base.seed = 40;
  Queued queued;
  // A sanitizer's runtime starts a thread of its own with the process's first: not counted.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();
  Fleet fleet;
  ASSERT_FALSE(fleet.Make(base, kReaders, 1, [&queued](int index, Options& options) {
    options.on_tags_queued = [&queued, index](std::uint64_t, std::uint64_t,
                                              std::chrono::steady_clock::time_point) {
      const common::MutexLock lock(queued.mutex);
      ++queued.batches[index];
      queued.threads.insert(std::this_thread::get_id());
    };
  }));
  ASSERT_FALSE(fleet.Start());
  // One thread for all of them. At most one more than before: the thread joined above may still
  // be counted for a moment after its join, so the count before can be one too high; which
  // thread serves the readers is checked below.
  EXPECT_LE(ThreadCount(), threads_before + 1);
  EXPECT_GE(ThreadCount(), threads_before);

  std::vector<std::unique_ptr<Link>> links;
  for (const auto& reader : fleet.Readers()) {
    links.push_back(std::make_unique<Link>(reader->Port(), reader->Address().c_str()));
    ASSERT_TRUE(links.back()->Connected()) << reader->Address();
    ASSERT_TRUE(links.back()->Send(*protocol::NewStartMultiSearch()));
  }
  std::set<std::string> everyone;
  for (std::size_t r = 0; r < links.size(); ++r) {
    const ReaderSim& reader = *fleet.Readers()[r];
    EXPECT_EQ(reader.Address(), "127.0.0." + std::to_string(21 + r));
    std::set<std::string> own;
    for (const SimTag& tag : fleet.Readers()[r]->Reader().Tags())
      own.insert(tag.EpcText());
    // Seed plus index: what a lone reader with that seed has.
    Options alone = base;
    alone.seed = base.seed + static_cast<std::uint32_t>(r);
    std::set<std::string> expected;
    for (const SimTag& tag : ReaderSim(alone).Reader().Tags())
      expected.insert(tag.EpcText());
    EXPECT_EQ(own, expected);
    std::set<std::string> streamed;
    for (int i = 0; i < 8; ++i) {
      const std::optional<protocol::payloads::Tag> tag = links[r]->NextTag();
      ASSERT_TRUE(tag) << reader.Address();
      streamed.insert(tag->EPC);
    }
    EXPECT_EQ(streamed, own);
    everyone.insert(own.begin(), own.end());
  }
  EXPECT_EQ(everyone.size(), static_cast<std::size_t>(kReaders * base.tag_count));
  for (const auto& link : links)
    EXPECT_TRUE(link->Stop());
  const common::MutexLock lock(queued.mutex);
  for (int r = 0; r < kReaders; ++r)
    EXPECT_GT(queued.batches[r], 0u) << r;
  // Every reader's tags were queued on one thread, not the test's.
  ASSERT_EQ(queued.threads.size(), 1u);
  EXPECT_NE(*queued.threads.begin(), std::this_thread::get_id());
}

// A fault, a dropped link or a stop of one reader leaves the others on its loop as they were.
TEST(ReaderFleetTest, EachReaderMisbehavesAlone) {
  Options base;
  base.address = "127.0.0.31";
  base.port = 0;
  base.rate = 500;
  Fleet fleet;
  ASSERT_FALSE(fleet.Make(base, 3, 1));
  ASSERT_FALSE(fleet.Start());
  std::vector<std::unique_ptr<Link>> links;
  for (const auto& reader : fleet.Readers()) {
    links.push_back(std::make_unique<Link>(reader->Port(), reader->Address().c_str()));
    ASSERT_TRUE(links.back()->Connected());
    ASSERT_TRUE(links.back()->Send(*protocol::NewStartMultiSearch()));
    ASSERT_TRUE(links.back()->NextTag());
  }
  ReaderSim& hung = *fleet.Readers()[0];
  ReaderSim& dropped = *fleet.Readers()[1];
  hung.SetFault(Fault::Hung);
  dropped.DropConnections();
  EXPECT_TRUE(dropped.WaitForNoConnections(2s));
  EXPECT_EQ(fleet.Readers()[2]->Connections(), 1);
  // The dropped link ends; the healthy one keeps streaming and takes its stop.
  while (links[1]->NextTag()) {
  }
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(links[2]->NextTag());
  EXPECT_TRUE(links[2]->Stop());
  // The hung reader answers again once the fault is gone, on the link it kept.
  hung.SetFault(Fault::None);
  EXPECT_TRUE(links[0]->Stop());
  fleet.Readers()[2]->Stop();
  EXPECT_EQ(hung.Connections(), 1);
}

}  // namespace
}  // namespace rfid_agent::reader_sim
