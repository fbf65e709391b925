/*
 * Translates region codes to and from their wire byte, their display text and names typed by
 * people. RegionFromString reduces its input to lower case without white space and looks it up in
 * a fixed table; the byte codec accepts only known codes.
 */
#include "rfid/protocol/payloads/region.h"

#include <array>
#include <utility>

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {
namespace {

// Keys must be lower case and free of spaces, because the normalised input is compared with them
// exactly.
constexpr std::array<std::pair<std::string_view, RegionCode>, 6> kRegionNames{{
    {"usa", RegionCode::RegUsa},
    {"china1", RegionCode::RegChina1},
    {"china2", RegionCode::RegChina2},
    {"europe", RegionCode::RegEurope},
    {"korea", RegionCode::RegKorea},
    {"japan", RegionCode::RegJapan},
}};

// Length of the UTF-8 white-space character at the start of text, or 0. Besides ASCII white
// space: U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t SpaceLength(std::string_view text) {
  // Reads past the end yield 0, so a character cut off at the end of the text matches no sequence
  // instead of being read out of bounds.
  const auto at = [&text](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
  };
  const unsigned first = at(0);
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
  if (first == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (first == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  // With the prefix E2 80, third bytes 80 to 8A are U+2000 to U+200A, A8 and A9 are U+2028 and
  // U+2029, and AF is U+202F.
  if (first == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (first == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (first == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

}  // namespace

bool IsValid(RegionCode code) {
  // The byte is unsigned, so the upper bound alone is enough.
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
  // The step varies: a white-space character is skipped whole, up to three bytes, and anything
  // else advances by one. " China 1 " becomes "china1" and gives RegChina1.
  for (std::size_t i = 0; i < v.size();) {
    if (const std::size_t space = SpaceLength(v.substr(i))) {
      i += space;
      continue;
    }
    const char c = v[i++];
    // Only ASCII letters are folded, whatever the locale; other bytes are kept and so prevent a
    // match.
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
  // The empty test must come first, since it guards the read of the first byte.
  if (data.empty() || !IsValid(static_cast<RegionCode>(data[0]))) return ErrInvalidPayload;
  Code = static_cast<RegionCode>(data[0]);
  return {};
}

std::string Region::String() const {
  return std::string(payloads::String(Code));
}

}  // namespace rfid_agent::rfid::protocol::payloads
