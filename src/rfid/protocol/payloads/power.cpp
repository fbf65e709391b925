/*
 * Checks, encodes and decodes the reader's power pair. The range is enforced when the pair is set
 * and again when it is encoded, because the fields are public and start at 0, which is out of
 * range.
 */
#include "rfid/protocol/payloads/power.h"

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {

bool IsValid(int power) {
  return power >= minPower && power <= maxPower;
}

common::Error Power::SetPower(std::uint8_t rx, std::uint8_t tx) {
  if (!IsValid(rx) || !IsValid(tx)) return ErrInvalidPower;
  Rx = rx;
  Tx = tx;
  return {};
}

common::Result<Bytes> Power::MarshalBinary() const {
  if (!IsValid(Rx) || !IsValid(Tx)) return ErrInvalidPayload;
  return Bytes{0x00, Rx, Tx};
}

common::Error Power::UnmarshalBinary(ByteView data) {
  // The first byte is skipped, and the received powers are stored without a range check.
  if (data.size() < 3) return ErrInvalidPayload;
  Rx = data[1];
  Tx = data[2];
  return {};
}

std::string Power::String() const {
  return "rx: " + std::to_string(Rx) + " dBm tx: " + std::to_string(Tx) + " dBm";
}

}  // namespace rfid_agent::rfid::protocol::payloads
