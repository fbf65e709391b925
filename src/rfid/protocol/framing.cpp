#include "rfid/protocol/framing.h"

#include "rfid/protocol/command.h"
#include "rfid/protocol/errors.h"

namespace rfid_agent::rfid::protocol {

FrameSearch FindFrame(payloads::ByteView bytes, bool at_end) {
  FrameSearch result;
  const auto skipped = [&result](const common::Error& err) {
    if (!result.skipped) result.skipped = err;
  };
  std::size_t i = 0;
  for (; i + packetHeaderSize <= bytes.size(); ++i) {
    if (bytes[i + 2] != protocolId) {
      skipped(ErrorInvalidPktProtocolId);
      continue;
    }
    const std::size_t length = bytes[i + 3];
    if (length <= packetHeaderSize) {
      skipped(ErrorInvalidPktLength);
      continue;
    }
    if (i + length > bytes.size()) {
      if (!at_end) {
        result.skip = i;
        return result;
      }
      skipped(ErrorInvalidPktLength);
      continue;
    }
    if (bytes[i + length - 1] != PacketEOF) {
      skipped(ErrorMissingPktEOF);
      continue;
    }
    result.skip = i;
    result.length = length;
    return result;
  }
  // The last few bytes may still become the start of a header.
  result.skip = at_end ? bytes.size() : i;
  if (at_end && i < bytes.size() && !result.skipped) result.skipped = ErrUnexpectedEOF;
  return result;
}

}  // namespace rfid_agent::rfid::protocol
