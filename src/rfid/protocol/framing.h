#pragma once

#include <cstddef>
#include <optional>

#include "common/error.h"
#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol {

// Where the next packet lies in a stream of received bytes. Packets are delimited by the
// length byte of their header, never by searching for the end byte, which may also occur
// inside a packet's content.
struct FrameSearch {
  // Bytes before the packet (or, when none was found, bytes that can never start one).
  std::size_t skip = 0;
  // Length of the packet found at skip; 0 when none is complete yet.
  std::size_t length = 0;
  // What decoding would have said about the first bytes skipped (wrong protocol id, bad
  // length, missing end byte); empty when nothing was skipped.
  common::Error skipped;
};

// Finds the first complete, well-delimited packet: the protocol id at offset 2, a length above
// the header size, and the end byte at offset length - 1. Bytes that do not start one are
// skipped one at a time. When a plausible header's packet is not complete yet, stops there and
// waits for more bytes, unless at_end says none will come, in which case that header is
// skipped too. A header that neither side would send (unknown command or state, or a length
// beyond its command's payload) does not hold up a sendable packet already complete after it.
FrameSearch FindFrame(payloads::ByteView bytes, bool at_end);

// The tag body of a packet FindFrame found: what follows the command and state of a successful
// continuous-search answer, up to the end byte. Nothing for any other packet, or one without a
// body. Reads only the command and state: the rest FindFrame has already checked.
std::optional<payloads::ByteView> TagFrameBody(payloads::ByteView frame);

// Whether the packet of the given length at offset `at` is one that either side of the link
// sends: a known command, the state of a request or of an answer, and no longer than that
// command's payload can make it. Needs the command and state bytes.
bool Sendable(payloads::ByteView bytes, std::size_t at, std::size_t length);

}  // namespace rfid_agent::rfid::protocol
