#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace rfid_agent::rfid::protocol::payloads {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The body of a reader frame. Kinds that only travel one way refuse the other direction with
// ErrNotSupported.
class Payload {
 public:
  virtual ~Payload() = default;

  virtual common::Result<Bytes> MarshalBinary() const = 0;
  virtual common::Error UnmarshalBinary(ByteView data) = 0;
  virtual std::string String() const = 0;

 protected:
  Payload() = default;
  Payload(const Payload&) = default;
  Payload& operator=(const Payload&) = default;
  Payload(Payload&&) = default;
  Payload& operator=(Payload&&) = default;
};

}  // namespace rfid_agent::rfid::protocol::payloads
