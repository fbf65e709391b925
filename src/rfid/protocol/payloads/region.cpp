#include "rfid/protocol/payloads/region.h"

#include <array>
#include <utility>

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {
namespace {

constexpr std::array<std::pair<std::string_view, RegionCode>, 6> kRegionNames{{
    {"usa", RegionCode::RegUsa},
    {"china1", RegionCode::RegChina1},
    {"china2", RegionCode::RegChina2},
    {"europe", RegionCode::RegEurope},
    {"korea", RegionCode::RegKorea},
    {"japan", RegionCode::RegJapan},
}};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool IsValid(RegionCode code) {
  return static_cast<std::uint8_t>(code) <= 5;
}

std::string_view String(RegionCode code) {
  switch (code) {
    case RegionCode::RegUsa:
      return "USA";
    case RegionCode::RegChina1:
      return "China 1";
    case RegionCode::RegChina2:
      return "China 2";
    case RegionCode::RegEurope:
      return "Europe";
    case RegionCode::RegKorea:
      return "Korea";
    case RegionCode::RegJapan:
      return "Japan";
  }
  return "Unknown";
}

common::Result<RegionCode> RegionFromString(std::string_view v) {
  std::string key;
  key.reserve(v.size());
  for (const char c : v) {
    if (IsSpace(c)) continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const auto& [name, code] : kRegionNames) {
    if (key == name) return code;
  }
  return ErrInvalidRegion;
}

common::Result<Bytes> Region::MarshalBinary() const {
  if (!IsValid(Code)) return ErrInvalidPayload;
  return Bytes{static_cast<std::uint8_t>(Code)};
}

common::Error Region::UnmarshalBinary(ByteView data) {
  if (data.empty() || !IsValid(static_cast<RegionCode>(data[0]))) return ErrInvalidPayload;
  Code = static_cast<RegionCode>(data[0]);
  return {};
}

std::string Region::String() const {
  return std::string(payloads::String(Code));
}

}  // namespace rfid_agent::rfid::protocol::payloads
