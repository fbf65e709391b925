#include "rfid/protocol/framing.h"

#include <optional>

#include "rfid/protocol/command.h"
#include "rfid/protocol/errors.h"
#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol {
namespace {

// Header, command, state and end byte: a packet without a payload.
constexpr std::size_t kBarePacket = packetHeaderSize + 3;
constexpr std::size_t kMaxData = payloads::maxDataLength;
// A memory stretch: bank, address and length, then up to kMaxData bytes.
constexpr std::size_t kMaxStretch = 3 + kMaxData;
// The length byte is all that bounds a frequency list.
constexpr std::size_t kUnbounded = 255;

// The longest packet that carries the command in one direction, from the layout of its payload:
// requests go out with no state, answers come back with one.
std::size_t LongestPacket(Command command, bool answer) {
  std::size_t body = 0;
  switch (command) {
    case Command::SetPower:
      body = answer ? 1 : 3;  // error code, or 0x00 rx tx
      break;
    case Command::GetPower:
      body = answer ? 3 : 0;
      break;
    case Command::GetTag:
      body = answer ? kMaxStretch : 3 + kMaxStretch;  // data, or stretch and filter
      break;
    case Command::SetTag:
      body = answer ? 1 : 2 * kMaxStretch;  // data and filter
      break;
    case Command::SetRegion:
    case Command::SearchContinuousMode:
      body = 1;  // error code, or region or mode
      break;
    case Command::GetRegion:
    case Command::SearchStop:
      body = answer ? 1 : 0;
      break;
    case Command::SetFrequency:
      return answer ? kBarePacket + 1 : kUnbounded;
    case Command::GetFrequency:
      return answer ? kUnbounded : kBarePacket;
    case Command::SearchSingle:
    case Command::SearchContinuous:
      body = answer ? 17 : 0;  // one tag
      break;
  }
  return kBarePacket + body;
}

// Whether a complete, sendable packet starts inside the span of the packet at at.
bool SendableInside(payloads::ByteView bytes, std::size_t at, std::size_t length) {
  for (std::size_t j = at + 1; j + kBarePacket <= at + length; ++j) {
    if (bytes[j + 2] != protocolId) continue;
    const std::size_t inner = bytes[j + 3];
    if (inner < kBarePacket || j + inner > bytes.size()) continue;
    if (bytes[j + inner - 1] == PacketEOF && Sendable(bytes, j, inner)) return true;
  }
  return false;
}

}  // namespace

std::optional<payloads::ByteView> TagFrameBody(payloads::ByteView frame) {
  constexpr std::size_t kCommandAt = packetHeaderSize;
  constexpr std::size_t kBodyAt = kCommandAt + 2;
  if (frame.size() <= kBodyAt + 1 ||
      static_cast<Command>(frame[kCommandAt]) != Command::SearchContinuous ||
      static_cast<State>(frame[kCommandAt + 1]) != State::StateOk) {
    return std::nullopt;
  }
  return frame.subspan(kBodyAt, frame.size() - kBodyAt - 1);
}

bool Sendable(payloads::ByteView bytes, std::size_t at, std::size_t length) {
  if (length < kBarePacket) return false;
  const auto command = static_cast<Command>(bytes[at + packetHeaderSize]);
  const auto state = static_cast<State>(bytes[at + packetHeaderSize + 1]);
  if (!IsValid(command)) return false;
  const bool answer = IsResponseState(state);
  if (!answer && state != State::StateNone) return false;
  return length <= LongestPacket(command, answer);
}

FrameSearch FindFrame(payloads::ByteView bytes, bool at_end) {
  FrameSearch result;
  const auto skipped = [&result](const common::Error& err) {
    if (!result.skipped) result.skipped = err;
  };
  // Where the search waits for more bytes, and what was skipped before that point.
  std::optional<std::size_t> wait_at;
  common::Error skipped_before_wait;
  const auto waitAt = [&](std::size_t at) {
    if (wait_at) return;
    wait_at = at;
    skipped_before_wait = result.skipped;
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
      if (at_end) {
        skipped(ErrorInvalidPktLength);
        continue;
      }
      // The bytes after an unfinished header may be its own content (an EPC or written data
      // can hold anything, a whole packet included), so a packet complete among them proves
      // nothing against a header either side could have sent. Only a header that no side sends
      // gives way to such a packet. Before its command and state have arrived a header cannot
      // be judged, but then no packet can be complete after it either.
      waitAt(i);
      if (i + packetHeaderSize + 2 > bytes.size() || Sendable(bytes, i, length)) break;
      skipped(ErrorInvalidPktLength);
      continue;
    }
    if (bytes[i + length - 1] != PacketEOF) {
      skipped(ErrorMissingPktEOF);
      continue;
    }
    // Inside an unfinished header's span only a sendable packet outweighs the header.
    if (wait_at && !Sendable(bytes, i, length)) continue;
    // A packet no side sends whose span happens to end on an end byte (a false header in front
    // of a run of answers) gives way to a sendable packet inside it, which it would swallow.
    if (!Sendable(bytes, i, length) && SendableInside(bytes, i, length)) {
      skipped(ErrorInvalidPktLength);
      continue;
    }
    result.skip = i;
    result.length = length;
    return result;
  }
  if (wait_at) {
    result.skip = *wait_at;
    result.skipped = skipped_before_wait;
    return result;
  }
  // The last few bytes may still become the start of a header.
  result.skip = at_end ? bytes.size() : i;
  if (at_end && i < bytes.size() && !result.skipped) result.skipped = ErrUnexpectedEOF;
  return result;
}

}  // namespace rfid_agent::rfid::protocol
