#include "protoutils/list_update.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common.pb.h"
#include "protoutils/encoded_text_list.h"

namespace rfid_agent::protoutils {
namespace {

constexpr std::uint64_t kLargestThing = std::numeric_limits<std::uint64_t>::max();
// Times whose varints take one byte, and ten (every negative time).
constexpr std::int64_t kTimes[] = {1, 1'700'000'000'000, std::numeric_limits<std::int64_t>::max(),
                                   -1, std::numeric_limits<std::int64_t>::min()};

TEST(ListUpdateTest, ReportsTheListAsAReadOfTheProperty) {
  EncodedTextList list;
  list.Append("A");
  list.Append("B");
  list.Append("C");
  const gateway::Update update = ListUpdate(7, "scan", list, 2, 1234);
  ASSERT_EQ(update.deltas_size(), 1);
  const gateway::Delta& delta = update.deltas(0);
  EXPECT_EQ(delta.id().thingid(), 7u);
  EXPECT_EQ(delta.id().name(), "scan");
  EXPECT_EQ(delta.type(), gateway::Delta::READ);
  EXPECT_EQ(delta.value(), list.EncodeValueUpdated(1234, 2));
}

// Whatever the thing, the time and the name, the update adds no more than the envelope counted
// around its list.
TEST(ListUpdateTest, TheEnvelopeBoundsWhatTheUpdateAddsToItsList) {
  const std::string names[] = {"", "scan", std::string(300, 'n')};
  EncodedTextList one;
  one.Append("E2000017220B0123456789AB");
  EncodedTextList large;  // lengths of three-byte varints
  for (int i = 0; i < 5000; ++i)
    large.Append("E2000017220B0123456789AB");
  for (const std::string& name : names) {
    for (const EncodedTextList* list : {&one, &large}) {
      for (const std::uint64_t thing : {std::uint64_t{0}, kLargestThing}) {
        for (const std::int64_t time : kTimes) {
          const std::size_t bytes =
              ListUpdate(thing, name, *list, list->Size(), time).ByteSizeLong();
          EXPECT_LE(bytes, list->EncodedSize() + ListUpdateEnvelope(name.size()))
              << "name of " << name.size() << ", thing " << thing << ", time " << time;
        }
      }
    }
  }
}

// The "scan" list at its capacity, reported for the largest thing id at a ten-byte time, is
// still a message the gateway takes.
TEST(ListUpdateTest, AScanListAtItsCapacityFitsTheGatewaysLimit) {
  constexpr std::string_view kName = "scan";
  EncodedTextList list(ListCapacity(kName.size()));
  while (list.Append("E2000017220B0123456789AB")) {
  }
  // What an EPC left free, up to the last byte a text's entry can take (four bytes or more).
  const std::size_t left = list.Capacity() - list.EncodedSize();
  if (left >= 4) {
    ASSERT_TRUE(list.Append(std::string(left - 4, 'x')).has_value());
  }
  EXPECT_GE(list.EncodedSize() + 3, list.Capacity());
  EXPECT_GT(list.EncodedSize(), kGatewayMessageLimit - kListCapacityMargin - 1024);
  for (const std::int64_t time : kTimes) {
    const gateway::Update update = ListUpdate(kLargestThing, kName, list, list.Size(), time);
    EXPECT_LE(update.ByteSizeLong(), kGatewayMessageLimit) << "time " << time;
  }
}

}  // namespace
}  // namespace rfid_agent::protoutils
