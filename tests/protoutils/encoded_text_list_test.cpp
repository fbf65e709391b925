#include "protoutils/encoded_text_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "protoutils/text.h"

namespace rfid_agent::protoutils {
namespace {

// What protobuf itself writes for the first count texts.
std::string Reference(std::int64_t timestamp, const std::vector<std::string>& texts,
                      std::size_t count) {
  ::api::ValueUpdated update;
  update.set_timestamp(timestamp);
  auto* list = update.mutable_value()->mutable_list_value();
  for (std::size_t i = 0; i < count && i < texts.size(); ++i) {
    list->add_values()->set_string_value(ValidUtf8(texts[i]));
  }
  return update.SerializeAsString();
}

struct Case {
  const char* name;
  std::int64_t timestamp;
  std::vector<std::string> texts;
};

TEST(EncodedTextListTest, EveryPrefixEncodesAsProtobufDoes) {
  const std::vector<Case> cases = {
      {"empty list", 1700000000000, {}},
      {"one EPC", 1700000000000, {"E2000017220B0123456789AB"}},
      {"repeats keep their order", 1, {"A", "B", "A", "A"}},
      {"no time given", 0, {"A"}},
      {"negative time", -5, {"A"}},
      {"lengths that need two-byte varints", 42, {std::string(200, 'x'), std::string(20000, 'y')}},
      {"empty text", 7, {""}},
      {"invalid UTF-8 is repaired", 7, {"ok\xff", "caf\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedTextList list;
    EXPECT_EQ(list.EncodeValueUpdated(c.timestamp, 0), Reference(c.timestamp, c.texts, 0));
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(list.Append(c.texts[i]), i + 1);
    }
    for (std::size_t count = 0; count <= c.texts.size(); ++count) {
      EXPECT_EQ(list.EncodeValueUpdated(c.timestamp, count), Reference(c.timestamp, c.texts, count))
          << "first " << count;
    }
    // Asking for more than the list holds sends what it holds.
    EXPECT_EQ(list.EncodeValueUpdated(c.timestamp, c.texts.size() + 3),
              Reference(c.timestamp, c.texts, c.texts.size()));
  }
}

// Long lists span several blocks of storage; an entry never straddles two, and one larger than a
// block gets one of its own.
TEST(EncodedTextListTest, LongListsEncodeAcrossTheirStorage) {
  std::vector<std::string> texts;
  EncodedTextList list;
  for (int i = 0; i < 5000; ++i) {
    texts.push_back("E20000172211E0E0ABCD" + std::to_string(1000 + i));
    list.Append(texts.back());
  }
  texts.push_back(std::string(100 * 1024, 'z'));
  list.Append(texts.back());
  texts.push_back("after the large one");
  list.Append(texts.back());
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{2339}, std::size_t{2340}, std::size_t{2341}, std::size_t{5000},
        std::size_t{5001}, texts.size()}) {
    EXPECT_EQ(list.EncodeValueUpdated(99, count), Reference(99, texts, count)) << "first " << count;
  }
}

// A capped list takes each text whose entry still fits and refuses, unchanged, each that would
// pass the cap; what it holds encodes as protobuf would and never outgrows the cap.
TEST(EncodedTextListTest, ACappedListRefusesEntriesThatWouldPassItsCapacity) {
  const std::string epc = "E2000017220B0123456789AB";
  constexpr std::size_t kEpcEntry = 4 + 24;  // two tags and two lengths around the 24 digits
  constexpr std::optional<std::size_t> kRefused;
  const struct {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> texts;
    std::vector<std::optional<std::size_t>> results;
  } cases[] = {
      {"nothing fits in none", 0, {"", epc}, {kRefused, kRefused}},
      {"full to the byte", kEpcEntry, {epc, epc, ""}, {1, kRefused, kRefused}},
      {"a shorter text may still fit behind a refused one",
       3 * kEpcEntry + 5,
       {epc, epc, epc, epc, "x", ""},
       {1, 2, 3, kRefused, 4, kRefused}},
      {"the repaired text counts", 6, {"\xff", "ab"}, {kRefused, 1}},
      {"two-byte lengths count", 206, {std::string(200, 'x'), ""}, {1, kRefused}},
      {"one byte short", 205, {std::string(200, 'x'), "a"}, {kRefused, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedTextList list(c.capacity);
    EXPECT_EQ(list.Capacity(), c.capacity);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(list.Append(c.texts[i]), c.results[i]) << "text " << i;
      if (c.results[i]) kept.push_back(c.texts[i]);
    }
    EXPECT_EQ(list.Size(), kept.size());
    EXPECT_LE(list.EncodedSize(), c.capacity);
    EXPECT_EQ(list.EncodeValueUpdated(5, list.Size()), Reference(5, kept, kept.size()));
    ::api::ValueUpdated reference;
    ASSERT_TRUE(reference.ParseFromString(Reference(5, kept, kept.size())));
    EXPECT_EQ(list.EncodedSize(), reference.value().list_value().ByteSizeLong());
  }
}

}  // namespace
}  // namespace rfid_agent::protoutils
