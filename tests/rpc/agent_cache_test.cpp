/*
 * Checks how a cache binds itself to one key type and one item type, and what it answers when a
 * caller breaks that binding. The models given at creation serve for their types alone, and an
 * empty model leaves its type open for InitCache or the first Save to settle. Errors convert to
 * true, so an EXPECT_FALSE around Save, Delete or Clean means that the call succeeded. The last
 * tests go through the typed wrapper, first from one thread and then from four.
 */
#include "rpc/agent_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/catalogue.h"

namespace rfid_agent::rpc {
namespace {

struct FakeDevice {
  int serial = 0;
};
using DevicePtr = std::shared_ptr<FakeDevice>;

// Zero and the null pointer are never stored; they only fix the types. A typed null still counts
// as a model, unlike the CacheItem{} used further down.
std::shared_ptr<AgentCache> DeviceCache() {
  return NewInMemoryCache(std::uint64_t{0}, DevicePtr{});
}

TEST(AgentCacheTest, SavesAndFindsADeviceByThingId) {
  const auto cache = DeviceCache();
  const auto device = std::make_shared<FakeDevice>();
  ASSERT_FALSE(cache->Save(std::uint64_t{7}, device));
  const common::Result<CacheItem> got = cache->Get(std::uint64_t{7});
  ASSERT_TRUE(got.ok());
  // As gives a pointer to the stored shared_ptr, so this checks the type and the next line the
  // device itself.
  ASSERT_NE(got->As<DevicePtr>(), nullptr);
  EXPECT_EQ(*got->As<DevicePtr>(), device);
  EXPECT_TRUE(cache->Contains(std::uint64_t{7}));
}

TEST(AgentCacheTest, RejectsAKeyOfAnotherType) {
  const auto cache = DeviceCache();
  const common::Error err = cache->Save(std::string("7"), std::make_shared<FakeDevice>());
  EXPECT_EQ(err.Message(), "Key type string is invalid; only type uint64 is allowed");
  EXPECT_TRUE(cache->All().empty());
  // A key of another width is another key, even with the same number.
  ASSERT_FALSE(cache->Save(std::uint64_t{5}, std::make_shared<FakeDevice>()));
  EXPECT_FALSE(cache->Contains(std::uint32_t{5}));
  // Only Save reports a wrong key type; a lookup with one is simply not found.
  EXPECT_TRUE(cache->Get(std::int64_t{5}).error().Is(common::ErrNotFound));
}

TEST(AgentCacheTest, RejectsAnItemOfAnotherTypeNamingTheDeviceType) {
  const auto cache = DeviceCache();
  const common::Error err = cache->Save(std::uint64_t{8}, std::string("device"));
  // The text names the pointed-to type, not the shared_ptr, so renaming FakeDevice or moving it to
  // another namespace changes this string.
  EXPECT_EQ(err.Message(),
            "Item type string is invalid; only type rfid_agent::rpc::(anonymous "
            "namespace)::FakeDevice is allowed");
  EXPECT_FALSE(cache->Contains(std::uint64_t{8}));
}

TEST(AgentCacheTest, SavingUnderTheSameKeyReplaces) {
  const auto cache = DeviceCache();
  const auto first = std::make_shared<FakeDevice>(FakeDevice{1});
  const auto second = std::make_shared<FakeDevice>(FakeDevice{2});
  ASSERT_FALSE(cache->Save(std::uint64_t{7}, first));
  ASSERT_FALSE(cache->Save(std::uint64_t{7}, second));
  const std::vector<CacheItem> all = cache->All();
  ASSERT_EQ(all.size(), 1u);
  // Compares addresses, so an equal copy of the device would not pass.
  EXPECT_EQ(*all[0].As<DevicePtr>(), second);
}

TEST(AgentCacheTest, MissingKeys) {
  const auto cache = DeviceCache();
  EXPECT_TRUE(cache->Get(std::uint64_t{1}).error().Is(common::ErrNotFound));
  EXPECT_TRUE(cache->Delete(std::uint64_t{1}).Is(common::ErrNotFound));
  EXPECT_FALSE(cache->Contains(std::uint64_t{1}));
  ASSERT_FALSE(cache->Save(std::uint64_t{1}, std::make_shared<FakeDevice>()));
  EXPECT_FALSE(cache->Delete(std::uint64_t{1}));
  EXPECT_FALSE(cache->Contains(std::uint64_t{1}));
}

TEST(AgentCacheTest, CleanKeepsTheTypes) {
  const auto cache = DeviceCache();
  EXPECT_FALSE(cache->Clean());
  ASSERT_FALSE(cache->Save(std::uint64_t{1}, std::make_shared<FakeDevice>()));
  ASSERT_FALSE(cache->Save(std::uint64_t{2}, std::make_shared<FakeDevice>()));
  EXPECT_FALSE(cache->Clean());
  EXPECT_TRUE(cache->All().empty());
  // A non-empty message means the save was refused: emptying the cache did not reopen the key
  // type.
  EXPECT_FALSE(cache->Save(std::string("x"), std::make_shared<FakeDevice>()).Message().empty());
}

TEST(AgentCacheTest, InitCache) {
  const auto full = DeviceCache();
  // Refused even though the types are the same as those already set.
  EXPECT_TRUE(
      full->InitCache(std::uint64_t{0}, DevicePtr{}).Is(common::ErrCacheAlreadyInitialized));

  // With the item type still open the cache counts as uninitialized, so InitCache may even replace
  // the key type: uint64 gives way to string, and a uint64 key is then refused.
  const auto partial = NewInMemoryCache(std::uint64_t{0}, CacheItem{});
  EXPECT_FALSE(partial->InitCache(std::string(), 0));
  EXPECT_FALSE(partial->Save(std::string("a"), 1));
  EXPECT_FALSE(partial->Save(std::uint64_t{1}, 1).Message().empty());
}

TEST(AgentCacheTest, AbsentModelsTakeTheTypesOfTheFirstSave) {
  const auto cache = NewInMemoryCache(CacheKey{}, CacheItem{});
  ASSERT_FALSE(cache->Save(std::int32_t{3}, std::string("three")));
  EXPECT_EQ(cache->Save(std::uint64_t{3}, std::string("x")).Message(),
            "Key type uint64 is invalid; only type int32 is allowed");
  EXPECT_EQ(cache->Save(std::int32_t{4}, 4.0).Message(),
            "Item type float64 is invalid; only type string is allowed");
}

// The key type is settled before the item is checked. The int item is refused by the string model,
// yet int32 stays as the key type and the later uint64 key fails.
TEST(AgentCacheTest, FailedItemCheckStillFixesTheKeyType) {
  const auto cache = NewInMemoryCache(CacheKey{}, std::string());
  EXPECT_FALSE(cache->Save(std::int32_t{3}, 3).Message().empty());
  EXPECT_EQ(cache->Save(std::uint64_t{3}, std::string("x")).Message(),
            "Key type uint64 is invalid; only type int32 is allowed");
}

TEST(AgentCacheTest, TypedViewForTheAgent) {
  TypedCache<std::uint64_t, DevicePtr> devices;
  const auto device = std::make_shared<FakeDevice>(FakeDevice{9});
  ASSERT_FALSE(devices.Save(9, device));
  const common::Result<DevicePtr> got = devices.Get(9);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), device);
  EXPECT_TRUE(devices.Get(10).error().Is(common::ErrNotFound));
  EXPECT_EQ(devices.All(), std::vector<DevicePtr>{device});
}

TEST(AgentCacheTest, ConcurrentUse) {
  TypedCache<std::uint64_t, DevicePtr> devices;
  std::vector<std::jthread> workers;
  for (std::uint64_t w = 0; w < 4; ++w) {
    workers.emplace_back([&devices, w] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        // Gives each worker its own range, such as 1000 to 1199 for worker 1, so no other thread
        // can delete a key between its Save and Contains.
        const std::uint64_t key = w * 1000 + i;
        EXPECT_FALSE(devices.Save(key, std::make_shared<FakeDevice>()));
        EXPECT_TRUE(devices.Contains(key));
        (void)devices.All();
        if (i % 2 == 0) {
          EXPECT_FALSE(devices.Delete(key));
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the count below sees finished work.
  workers.clear();
  // Each of the 4 workers deletes its 100 even keys and leaves 100 odd ones.
  EXPECT_EQ(devices.All().size(), 400u);
}

}  // namespace
}  // namespace rfid_agent::rpc
