/*
 * Converts between raw bytes and hex text, so that tests can write and compare encoded messages
 * legibly.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace rfid_agent::protoutils::testing {

// "08 01" -> the two bytes 0x08 0x01.
inline std::string Bytes(std::string_view hex) {
  std::string bytes;
  // Holds the first digit of a pair until the second arrives, or -1 between pairs: "0A" gives 0 *
  // 16 + 10.
  int high = -1;
  for (const char c : hex) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// The bytes as upper-case hex pairs separated by spaces, for readable failures.
inline std::string Hex(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    char pair[4];
    // Going through an unsigned byte prevents sign extension, where 0xFF could print as FFFFFFFF
    // and be cut off by the buffer.
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(static_cast<std::uint8_t>(c)));
    if (!text.empty()) text.push_back(' ');
    text.append(pair);
  }
  return text;
}

}  // namespace rfid_agent::protoutils::testing
