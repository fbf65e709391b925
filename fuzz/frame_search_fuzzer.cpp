// The search for packets in the bytes a reader sends, through its public interface (FindFrame),
// and through the buffer the reader loop cuts a search's stream with (FrameBuffer).
//
// Input: two bytes that choose how the stream arrives (the sizes of the pieces it comes in),
// then the stream. The stream is searched as one piece and again in pieces; both must give the
// same packets, since TCP may cut a reader's bytes anywhere, unless the stream holds a header
// no side would send: while such a header is unfinished, a packet complete behind it is taken
// instead of waiting, so what is found there depends on how the bytes arrive.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "rfid/protocol/errors.h"
#include "rfid/protocol/frame_buffer.h"
#include "rfid/protocol/framing.h"
#include "rfid/protocol/packet.h"

namespace {

using rfid_agent::common::Error;
namespace protocol = rfid_agent::rfid::protocol;
using protocol::Bytes;
using protocol::ByteView;

// The largest packet: its length travels in one byte.
constexpr std::size_t kMaxPacket = 0xFF;

bool IsHeaderError(const Error& err) {
  return err.Is(protocol::ErrorInvalidPktProtocolId) || err.Is(protocol::ErrorInvalidPktLength) ||
         err.Is(protocol::ErrorMissingPktEOF) || err.Is(protocol::ErrUnexpectedEOF);
}

// What one search may say about the bytes it was given.
void CheckSearch(ByteView bytes, bool at_end, const protocol::FrameSearch& found) {
  FUZZ_CHECK(found.skip <= bytes.size());
  FUZZ_CHECK(found.length <= bytes.size() - found.skip);
  if (found.length != 0) {
    // A packet found is delimited as its header says, and the decoder takes it as one: only
    // what is inside the frame may still be refused.
    const ByteView packet = bytes.subspan(found.skip, found.length);
    FUZZ_CHECK(packet.size() > protocol::packetHeaderSize);
    FUZZ_CHECK(packet[2] == protocol::protocolId);
    FUZZ_CHECK(packet[3] == packet.size());
    FUZZ_CHECK(packet.back() == protocol::PacketEOF);
    FUZZ_CHECK(!IsHeaderError(protocol::NewEmptyPacket()->UnmarshalBinary(packet)));
  } else if (at_end) {
    // No more bytes will come, so nothing held can still become a packet.
    FUZZ_CHECK(found.skip == bytes.size());
  } else {
    // Waiting is only for the rest of one packet: the client's buffer cannot hold more.
    FUZZ_CHECK(bytes.size() - found.skip < kMaxPacket);
  }
  // The reason given for skipping is what decoding the first bytes skipped would have said.
  FUZZ_CHECK((found.skip == 0) == !found.skipped);
  if (found.skip != 0) {
    FUZZ_CHECK(IsHeaderError(found.skipped));
    FUZZ_CHECK(protocol::NewEmptyPacket()->UnmarshalBinary(bytes) == found.skipped);
  }
}

// The packets found when the stream arrives in pieces of the given sizes (used in turn), searched
// as the client does: drop what a search skips, take a packet when one is found, otherwise wait
// for the next piece; once the stream has ended, settle what is left.
std::vector<Bytes> Packets(ByteView stream, const std::vector<std::size_t>& pieces) {
  std::vector<Bytes> packets;
  Bytes held;
  std::size_t received = 0;
  std::size_t piece = 0;
  for (;;) {
    const bool at_end = received == stream.size();
    const protocol::FrameSearch found = protocol::FindFrame(held, at_end);
    CheckSearch(held, at_end, found);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(found.skip));
    if (found.length != 0) {
      const auto end = held.begin() + static_cast<std::ptrdiff_t>(found.length);
      packets.emplace_back(held.begin(), end);
      held.erase(held.begin(), end);
      continue;
    }
    if (at_end) break;
    const std::size_t size = std::min(pieces[piece++ % pieces.size()], stream.size() - received);
    held.insert(held.end(), stream.begin() + static_cast<std::ptrdiff_t>(received),
                stream.begin() + static_cast<std::ptrdiff_t>(received + size));
    received += size;
  }
  FUZZ_CHECK(held.empty());
  return packets;
}

// The packets the reader loop's buffer hands out when the stream comes off the socket in pieces
// of the given sizes, each read no bigger than the buffer's free space.
std::vector<Bytes> BufferedPackets(ByteView stream, const std::vector<std::size_t>& pieces) {
  std::vector<Bytes> packets;
  protocol::FrameBuffer buffer(kMaxPacket);
  std::size_t received = 0;
  std::size_t piece = 0;
  for (;;) {
    const bool at_end = received == stream.size();
    while (const auto packet = buffer.Next(at_end))
      packets.emplace_back(packet->begin(), packet->end());
    if (at_end) break;
    const auto space = buffer.Space();
    FUZZ_CHECK(!space.empty());
    const std::size_t size =
        std::min({pieces[piece++ % pieces.size()], stream.size() - received, space.size()});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(received), size, space.begin());
    buffer.Added(size);
    received += size;
  }
  FUZZ_CHECK(buffer.Held() == 0);
  return packets;
}

// Whether some header in the stream is one that neither side of the link sends.
bool HoldsUnsendableHeader(ByteView stream) {
  for (std::size_t i = 0; i + protocol::packetHeaderSize + 2 <= stream.size(); ++i) {
    if (stream[i + 2] == protocol::protocolId && stream[i + 3] > protocol::packetHeaderSize &&
        !protocol::Sendable(stream, i, stream[i + 3])) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ByteView stream(data + 2, size - 2);
  const std::vector<Bytes> whole = Packets(stream, {stream.size() + 1});
  const std::vector<std::size_t> pieces = {1U + data[0] % 64U, 1U + data[1] % 64U};
  const std::vector<Bytes> pieced = Packets(stream, pieces);
  const std::vector<Bytes> buffered = BufferedPackets(stream, pieces);
  if (!HoldsUnsendableHeader(stream)) {
    FUZZ_CHECK(pieced == whole);
    FUZZ_CHECK(buffered == whole);
  }
  return 0;
}
