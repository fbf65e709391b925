#pragma once

#include <cstdint>
#include <string>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// True when the power in dBm lies within what the reader accepts (5 to 30).
bool IsValid(int power);

// Power payload: receive and transmit power in dBm. Body: 0x00, Rx, Tx.
class Power final : public Payload {
 public:
  // Receive power first. ErrInvalidPower, and nothing changed, when either is out of range.
  common::Error SetPower(std::uint8_t rx, std::uint8_t tx);

  common::Result<Bytes> MarshalBinary() const override;
  common::Error UnmarshalBinary(ByteView data) override;
  std::string String() const override;

  std::uint8_t Rx = 0;
  std::uint8_t Tx = 0;
};

}  // namespace rfid_agent::rfid::protocol::payloads
