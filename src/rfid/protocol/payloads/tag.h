#pragma once

#include <cstdint>
#include <string>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// Tag payload: one tag seen by the reader. Received only.
class Tag final : public Payload {
 public:
  common::Result<Bytes> MarshalBinary() const override;
  // At least 17 bytes: one ignored byte, PC, the 12-byte EPC, signal strength in tenths of dBm.
  common::Error UnmarshalBinary(ByteView data) override;
  // "3000 E2000017220B0123456789AB -55.3 dBm".
  std::string String() const override;

  std::uint16_t PC = 0;
  float RSSI = 0.0F;
  // 24 upper-case hexadecimal digits.
  std::string EPC;
};

}  // namespace rfid_agent::rfid::protocol::payloads
