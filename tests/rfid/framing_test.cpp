#include "rfid/protocol/framing.h"

#include <gtest/gtest.h>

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

TEST(FindFrameTest, WaitsForAnUnfinishedPacketUnlessNoMoreBytesCome) {
  // A header promising 0x30 bytes, of which only a complete packet's worth follows.
  const Bytes stream = Hex("00 00 A0 30 " + kTag);
  const FrameSearch waiting = FindFrame(stream, false);
  EXPECT_EQ(waiting.skip, 0u);
  EXPECT_EQ(waiting.length, 0u);

  const FrameSearch settled = FindFrame(stream, true);
  EXPECT_EQ(settled.skip, 4u);
  EXPECT_EQ(settled.length, 24u);
  EXPECT_TRUE(settled.skipped.Is(ErrorInvalidPktLength));
}

TEST(FindFrameTest, KeepsAPartialHeaderAtTheEnd) {
  const Bytes stream = Hex("FF FF FF FF 00 00 A0");
  const FrameSearch found = FindFrame(stream, false);
  EXPECT_EQ(found.skip, 4u);
  EXPECT_EQ(found.length, 0u);
  EXPECT_TRUE(FindFrame(Hex("00 00 A0 04 E0"), true).skipped.Is(ErrorInvalidPktLength));
  EXPECT_EQ(FindFrame({}, false).skip, 0u);
}

}  // namespace
}  // namespace rfid_agent::rfid::protocol
