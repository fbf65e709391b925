#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// The frequency region the reader operates in.
enum class RegionCode : std::uint8_t {
  RegUsa = 0,
  RegChina1 = 1,
  RegChina2 = 2,
  RegEurope = 3,
  RegKorea = 4,
  RegJapan = 5,
};

bool IsValid(RegionCode code);
// "USA", "China 1", ... or "Unknown".
std::string_view String(RegionCode code);

// The region named by the text, ignoring case and every white-space character
// ("Europe", " china 1 "). ErrInvalidRegion when nothing matches.
common::Result<RegionCode> RegionFromString(std::string_view v);

// Region payload: one byte, the region code.
class Region final : public Payload {
 public:
  Region() = default;
  explicit Region(RegionCode code) : Code(code) {}

  common::Result<Bytes> MarshalBinary() const override;
  common::Error UnmarshalBinary(ByteView data) override;
  std::string String() const override;

  RegionCode Code = RegionCode::RegUsa;
};

}  // namespace rfid_agent::rfid::protocol::payloads
