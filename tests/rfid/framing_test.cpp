#include "rfid/protocol/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "rfid/protocol/errors.h"

namespace rfid_agent::rfid::protocol {
namespace {

using payloads::Bytes;
using rfid::testing::Hex;

// A tag frame whose PC, EPC and signal strength all hold the end byte.
const std::string kE0Tag =
    "00 00 A0 18 AA C2 00 30 E0 E2 E0 00 17 22 0B 01 E0 45 67 89 AB FE E0 E0";
const std::string kTag = "00 00 A0 18 AA C2 00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD D7 E0";

TEST(FindFrameTest, DelimitsByLengthNotByEndByte) {
  const Bytes stream = Hex(kE0Tag + " " + kTag);
  const FrameSearch first = FindFrame(stream, false);
  EXPECT_EQ(first.skip, 0u);
  EXPECT_EQ(first.length, 24u);
  EXPECT_FALSE(first.skipped);
  const FrameSearch second = FindFrame(payloads::ByteView(stream).subspan(24), false);
  EXPECT_EQ(second.skip, 0u);
  EXPECT_EQ(second.length, 24u);
}

TEST(FindFrameTest, SkipsGarbageToTheNextPlausibleHeader) {
  // End bytes, a header-like stretch with a length too short for a packet, then a packet.
  const Bytes stream = Hex("5A E0 00 00 A0 02 E0 " + kTag);
  const FrameSearch found = FindFrame(stream, false);
  EXPECT_EQ(found.skip, 7u);
  EXPECT_EQ(found.length, 24u);
  EXPECT_TRUE(found.skipped.Is(ErrorInvalidPktProtocolId));
}

TEST(FindFrameTest, SkipsAHeaderWhoseEndByteIsMissing) {
  const Bytes stream = Hex("00 00 A0 08 A1 C2 00 00 " + kTag);
  const FrameSearch found = FindFrame(stream, false);
  EXPECT_EQ(found.skip, 8u);
  EXPECT_EQ(found.length, 24u);
  EXPECT_TRUE(found.skipped.Is(ErrorMissingPktEOF));
}

// A header no side sends, whose claimed span has all arrived and happens to end on an end byte,
// gives way to the packet inside it instead of swallowing it; alone, it is still a frame, so
// its decode error is what the caller sees.
TEST(FindFrameTest, AFalseCompleteHeaderGivesWayToThePacketInsideIt) {
  // Command 0x00 and state 0x00: nothing any side sends. Its span of 0x20 bytes ends on E0.
  const std::string falseHeader = "13 37 A0 20 00 00";
  const Bytes stream = Hex(falseHeader + " " + kTag + " 00 E0");
  const FrameSearch found = FindFrame(stream, false);
  EXPECT_EQ(found.skip, 6u);
  EXPECT_EQ(found.length, 24u);
  const Bytes alone = Hex(falseHeader +
                          " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                          "00 00 00 00 00 00 00 00 00 E0");
  const FrameSearch lone = FindFrame(alone, false);
  EXPECT_EQ(lone.skip, 0u);
  EXPECT_EQ(lone.length, 0x20u);
}

// A header claiming more bytes than have arrived either waits for them or, when no side of the
// link would send it, gives way to a packet already complete behind it.
TEST(FindFrameTest, UnfinishedHeaders) {
  const std::string power = "00 00 A0 0A A2 C2 00 14 1A E0";
  // A tag whose EPC holds a whole write-power answer, and a write request whose data does.
  const std::string nestedTag =
      "00 00 A0 18 AA C2 00 30 00 00 00 A0 08 A1 C2 00 E0 11 22 33 44 FD D7 E0";
  const std::string nestedWrite =
      "00 00 A0 21 A4 00 03 00 08 00 00 A0 08 A1 C2 00 E0 01 04 0C " + kTag.substr(27, 35) + " E0";
  constexpr std::size_t kAll = std::string::npos;
  struct Case {
    std::string name;
    std::string stream;
    std::size_t arrived;  // bytes of the stream received so far
    bool at_end;
    std::size_t skip;
    std::size_t length;
    const common::Error* skipped;  // nullptr: nothing skipped
  };
  const Case cases[] = {
      {"false header before an answer", "13 37 A0 FF " + power, kAll, false, 4, 10,
       &ErrorInvalidPktLength},
      {"false header before a tag", "00 00 A0 30 " + kTag, kAll, false, 4, 24,
       &ErrorInvalidPktLength},
      {"known command, longer than its payload", "00 00 A0 FF A2 C2 A0 0A A2 C2 00 14 1A E0", kAll,
       false, 4, 10, &ErrorInvalidPktLength},
      {"two false headers", "5A E0 13 37 A0 FF 00 00 A0 C8 " + power, kAll, false, 10, 10,
       &ErrorInvalidPktProtocolId},
      {"false header, answer still arriving", "13 37 A0 FF " + power, 11, false, 0, 0, nullptr},
      {"false header, nothing sendable after it", "13 37 A0 FF 00 00 A0 07 A2 55 E0", kAll, false,
       0, 0, nullptr},
      {"false header, no more bytes", "13 37 A0 FF 00 00 A0 07 A2 55 E0", kAll, true, 4, 7,
       &ErrorInvalidPktLength},
      {"garbage only", "13 37 A0 FF 01 02 03 04 05 06 07 08", kAll, false, 0, 0, nullptr},
      {"garbage only, no more bytes", "13 37 A0 FF 01 02 03 04 05 06 07 08", kAll, true, 12, 0,
       &ErrorInvalidPktLength},
      {"answer split across reads", power, 7, false, 0, 0, nullptr},
      {"tag split inside its end bytes", kE0Tag, 12, false, 0, 0, nullptr},
      {"tag holding a packet, still arriving", nestedTag, 17, false, 0, 0, nullptr},
      {"tag holding a packet, complete", nestedTag, kAll, false, 0, 24, nullptr},
      {"write holding a packet, still arriving", nestedWrite, 17, false, 0, 0, nullptr},
      {"write holding a packet, complete", nestedWrite, kAll, false, 0, 33, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Hex(c.stream);
    if (c.arrived != kAll) stream.resize(c.arrived);
    const FrameSearch found = FindFrame(stream, c.at_end);
    EXPECT_EQ(found.skip, c.skip);
    EXPECT_EQ(found.length, c.length);
    if (c.skipped) {
      EXPECT_TRUE(found.skipped.Is(*c.skipped)) << found.skipped.Message();
    } else {
      EXPECT_FALSE(found.skipped) << found.skipped.Message();
    }
  }
}

TEST(FindFrameTest, KeepsAPartialHeaderAtTheEnd) {
  const Bytes stream = Hex("FF FF FF FF 00 00 A0");
  const FrameSearch found = FindFrame(stream, false);
  EXPECT_EQ(found.skip, 4u);
  EXPECT_EQ(found.length, 0u);
  EXPECT_TRUE(FindFrame(Hex("00 00 A0 04 E0"), true).skipped.Is(ErrorInvalidPktLength));
  EXPECT_EQ(FindFrame({}, false).skip, 0u);
}

// Only a successful continuous-search answer with a body carries a tag; its body is everything
// between the state and the end byte, end bytes inside it included.
TEST(TagFrameBodyTest, OnlyASuccessfulSearchAnswerCarriesATag) {
  struct Case {
    std::string name;
    std::string frame;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"tag", kTag, "00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD D7"},
      {"tag holding end bytes", kE0Tag, "00 30 E0 E2 E0 00 17 22 0B 01 E0 45 67 89 AB FE E0"},
      {"busy search", "00 00 A0 07 AA C1 E0", std::nullopt},
      {"failed search", "00 00 A0 08 AA C8 01 E0", std::nullopt},
      {"search answer without a body", "00 00 A0 07 AA C2 E0", std::nullopt},
      {"stop answer", "00 00 A0 08 AB C2 00 E0", std::nullopt},
      {"single search", "00 00 A0 18 A9 C2 00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD D7 E0",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = Hex(c.frame);
    const std::optional<payloads::ByteView> body = TagFrameBody(frame);
    ASSERT_EQ(body.has_value(), c.body.has_value());
    if (body) {
      EXPECT_EQ(Bytes(body->begin(), body->end()), Hex(*c.body));
    }
  }
}

}  // namespace
}  // namespace rfid_agent::rfid::protocol
