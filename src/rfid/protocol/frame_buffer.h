#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol {

// Received bytes cut into packets as they arrive, by their headers (FindFrame): bytes go into
// Space and are announced with Added, then Next hands out each complete packet in turn. A packet
// handed out stays valid until the next call of Space or Reset.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t capacity);

  // Free room at the end, made by moving held bytes to the front when needed; never empty.
  std::span<std::uint8_t> Space();
  void Added(std::size_t count);
  // The next complete packet, skipping bytes that start none; nothing until more bytes arrive.
  // at_end: no more bytes will come, so a header whose packet is unfinished is skipped too.
  std::optional<payloads::ByteView> Next(bool at_end);
  void Reset() {
    start_ = end_ = 0;
    skipped_ = {};
  }
  std::size_t Held() const { return end_ - start_; }
  // What decoding said about the first bytes skipped since the last packet handed out (or the
  // last Reset): why no packet came, when none does. Empty when nothing was skipped.
  const common::Error& Skipped() const { return skipped_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  common::Error skipped_;
};

}  // namespace rfid_agent::rfid::protocol
