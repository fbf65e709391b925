/*
 * Decodes a tag report into its PC, EPC text and signal strength, and formats them on one line.
 * Encoding is refused, since tags are only received.
 */
#include "rfid/protocol/payloads/tag.h"

#include <cstdio>

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {
namespace {
// One ignored byte, two of PC, twelve of EPC and two of signal strength.
constexpr std::size_t kTagBodySize = 17;
constexpr std::size_t kEpcOffset = 3;
constexpr std::size_t kEpcSize = 12;
}  // namespace

common::Result<Bytes> Tag::MarshalBinary() const {
  return ErrNotSupported;
}

common::Error Tag::UnmarshalBinary(ByteView data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (data.size() < kTagBodySize) return ErrInvalidPayload;
  PC = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  // Sized first because the loop writes by index, two digits per byte.
  EPC.resize(2 * kEpcSize);
  for (std::size_t i = 0; i < kEpcSize; ++i) {
    const std::uint8_t byte = data[kEpcOffset + i];
    EPC[2 * i] = kDigits[byte >> 4];
    EPC[2 * i + 1] = kDigits[byte & 0x0F];
  }
  // The cast to 16 signed bits restores the sign: FD D7 is -553, hence -55.3 dBm.
  const auto strength = static_cast<std::int16_t>(data[15] << 8 | data[16]);
  RSSI = static_cast<float>(strength) / 10.0F;
  return {};
}

std::string Tag::String() const {
  char pc[8];
  char rssi[32];
  std::snprintf(pc, sizeof pc, "%X", static_cast<unsigned>(PC));
  std::snprintf(rssi, sizeof rssi, "%.1f", static_cast<double>(RSSI));
  return std::string(pc) + " " + EPC + " " + rssi + " dBm";
}

}  // namespace rfid_agent::rfid::protocol::payloads
