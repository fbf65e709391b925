#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "rfid/conn.h"

namespace rfid_agent::rfid {

inline constexpr std::size_t readBufSize = 512;

// A fixed buffer of received bytes over a connection: Fill reads once into the free space,
// Consume drops bytes from the front once they are used, Discard drops everything.
class BufferedReader {
 public:
  explicit BufferedReader(Conn& conn) : conn_(conn) {}

  std::span<const std::uint8_t> Buffered() const {
    return {buffer_.data() + start_, end_ - start_};
  }
  void Consume(std::size_t count);
  void Discard() { start_ = end_ = 0; }
  // One read from the connection into the free space (moving the held bytes to the front
  // first when needed). The connection's error when it fails.
  common::Error Fill();

 private:
  Conn& conn_;
  std::array<std::uint8_t, readBufSize> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace rfid_agent::rfid
