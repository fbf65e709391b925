#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace rfid_agent::rfid::testing {

// Bytes from hexadecimal text with optional spaces: "00 00 A0 07".
inline std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return bytes;
}

}  // namespace rfid_agent::rfid::testing
