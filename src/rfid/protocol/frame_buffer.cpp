#include "rfid/protocol/frame_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rfid/protocol/framing.h"

namespace rfid_agent::rfid::protocol {

namespace {
// Room for the longest packet: its length travels in one byte.
constexpr std::size_t kLongestPacket = 0xFF;
}  // namespace

FrameBuffer::FrameBuffer(std::size_t capacity) : bytes_(std::max(capacity, kLongestPacket)) {}

std::span<std::uint8_t> FrameBuffer::Space() {
  if (end_ == bytes_.size()) {
    // Only the start of one packet can be waiting (FindFrame never waits on more), so moving it
    // to the front always makes room.
    std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {bytes_.data() + end_, bytes_.size() - end_};
}

void FrameBuffer::Added(std::size_t count) {
  end_ += std::min(count, bytes_.size() - end_);
}

std::optional<payloads::ByteView> FrameBuffer::Next(bool at_end) {
  const payloads::ByteView held(bytes_.data() + start_, end_ - start_);
  FrameSearch found = FindFrame(held, at_end);
  start_ += found.skip;
  if (found.length == 0) {
    if (!skipped_) skipped_ = std::move(found.skipped);
    if (start_ == end_) start_ = end_ = 0;
    return std::nullopt;
  }
  start_ += found.length;
  skipped_ = {};
  // The bytes stay where they are until the next Space.
  if (start_ == end_) start_ = end_ = 0;
  return held.subspan(found.skip, found.length);
}

}  // namespace rfid_agent::rfid::protocol
