/*
 * Checks that a registry lists each registered thing once per id, in id order, for as long as a
 * registration holds it there. Creating a registration puts the thing on the list, and Release or
 * the registration's destructor takes it off. A later registration for the same id takes the place
 * of the earlier one. The first test walks this cycle on one thread, the second drives one
 * registry from several threads at once.
 */
#include "metrics/thing_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rfid_agent::metrics {
namespace {

std::vector<std::uint64_t> IdsOf(const ThingRegistry& registry) {
  std::vector<std::uint64_t> ids;
  for (const auto& thing : registry.List())
    ids.push_back(thing->ThingId());
  return ids;
}

TEST(ThingRegistryTest, ListsEachThingOnceByIdUntilReleased) {
  ThingRegistry registry;
  const auto three = std::make_shared<ThingMetrics>(3);
  const auto one = std::make_shared<ThingMetrics>(1);
  const auto threeAgain = std::make_shared<ThingMetrics>(3);
  ThingRegistration threeShown(registry, three);
  {
    const ThingRegistration oneShown(registry, one);
    EXPECT_EQ(IdsOf(registry), (std::vector<std::uint64_t>{1, 3}));
  }
  EXPECT_EQ(IdsOf(registry), (std::vector<std::uint64_t>{3}));
  ThingRegistration threeAgainShown(registry, threeAgain);
  // Both things have id 3, so the pointers are compared to tell which one is listed.
  EXPECT_EQ(registry.List().front(), threeAgain);
  // The replaced counts' release leaves the newer ones listed.
  threeShown.Release();
  ASSERT_EQ(registry.List().size(), 1U);
  EXPECT_EQ(registry.List().front(), threeAgain);
  threeAgainShown.Release();
  threeAgainShown.Release();
  EXPECT_TRUE(registry.List().empty());
}

// Devices come and go, scan runs bump their counts and a scrape walks the registry, all at once:
// every count is seen whole and nothing stays listed.
TEST(ThingRegistryTest, ThingsComeAndGoWhileCountedAndListed) {
  ThingRegistry registry;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> seenReads{0};
  {
    std::vector<std::jthread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
      threads.emplace_back([&registry, t] {
        for (int round = 0; round < 200; ++round) {
          const auto thing = std::make_shared<ThingMetrics>(t % 2);  // two threads share an id
          ThingRegistration shown(registry, thing);
          thing->SetAddress("127.0.0." + std::to_string(round % 250));
          thing->SetState(round % 2 == 0 ? ReaderState::Online : ReaderState::Error);
          thing->SetScanning(true);
          for (int read = 0; read < 20; ++read)
            thing->reads.Add();
          thing->SetLastRead(std::chrono::system_clock::now());
          // Every third round releases by hand before the destructor runs; the others leave it to
          // the destructor.
          if (round % 3 == 0) shown.Release();
        }
      });
    }
    threads.emplace_back([&] {
      while (!done.load()) {
        for (const auto& thing : registry.List()) {
          seenReads += thing->reads.Value();
          EXPECT_LE(thing->Address().size(), 13U);
          (void)thing->State();
          (void)thing->Scanning();
          (void)thing->LastRead();
        }
      }
    });
    // Only the four writers are joined here: the reader loops until done is set, so waiting for it
    // first would hang.
    for (std::size_t i = 0; i < 4; ++i)
      threads[i].join();
    done = true;
  }
  EXPECT_TRUE(registry.List().empty());
}

}  // namespace
}  // namespace rfid_agent::metrics
