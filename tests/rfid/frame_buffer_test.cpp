#include "rfid/protocol/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.h"
#include "rfid/protocol/errors.h"

namespace rfid_agent::rfid::protocol {
namespace {

using payloads::Bytes;
using rfid::testing::Hex;

const std::string kE0Tag =
    "00 00 A0 18 AA C2 00 30 E0 E2 E0 00 17 22 0B 01 E0 45 67 89 AB FE E0 E0";
const std::string kTag = "00 00 A0 18 AA C2 00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD D7 E0";

// Feeds bytes through Space and Added, at most step at a time, and collects every packet handed
// out on the way.
std::vector<Bytes> Feed(FrameBuffer& buffer, const Bytes& bytes, std::size_t step) {
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::span<std::uint8_t> space = buffer.Space();
    const std::size_t count = std::min({step, space.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, space.begin());
    buffer.Added(count);
    at += count;
    while (const std::optional<payloads::ByteView> frame = buffer.Next(false))
      frames.emplace_back(frame->begin(), frame->end());
  }
  return frames;
}

// However the stream is cut into reads, and however often the held bytes move to the front of
// a small buffer, every packet comes out whole and in order.
TEST(FrameBufferTest, PacketsCutAcrossReadsComeOutWhole) {
  Bytes stream;
  for (int i = 0; i < 40; ++i) {
    const Bytes frame = Hex(i % 2 == 0 ? kE0Tag : kTag);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (const std::size_t step : {1u, 5u, 23u, 24u, 255u, 4096u}) {
    SCOPED_TRACE(step);
    FrameBuffer buffer(0);  // the smallest: room for the longest packet only
    const std::vector<Bytes> frames = Feed(buffer, stream, step);
    ASSERT_EQ(frames.size(), 40u);
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(frames[i], Hex(i % 2 == 0 ? kE0Tag : kTag)) << i;
    EXPECT_EQ(buffer.Held(), 0u);
  }
}

// Skipped tells why no packet came: what was skipped first since the last packet handed out.
TEST(FrameBufferTest, SkippedExplainsAMissingPacketUntilTheNextOne) {
  FrameBuffer buffer(512);
  EXPECT_TRUE(Feed(buffer, Hex("5A 5A 5A 5A 00 00 A0 08 A1 C2 00 00"), 512).empty());
  EXPECT_TRUE(buffer.Skipped().Is(ErrorInvalidPktProtocolId)) << buffer.Skipped().Message();
  EXPECT_EQ(Feed(buffer, Hex(kTag), 512).size(), 1u);
  EXPECT_FALSE(buffer.Skipped());

  // At the end of the input an unfinished header is skipped too.
  EXPECT_TRUE(Feed(buffer, Hex("00 00 A0 18 AA C2 00"), 512).empty());
  EXPECT_FALSE(buffer.Next(true));
  EXPECT_TRUE(buffer.Skipped().Is(ErrorInvalidPktLength)) << buffer.Skipped().Message();
  EXPECT_EQ(buffer.Held(), 0u);
  buffer.Reset();
  EXPECT_FALSE(buffer.Skipped());
}

}  // namespace
}  // namespace rfid_agent::rfid::protocol
