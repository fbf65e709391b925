/*
 * Converts channel frequencies between floats in MHz and whole kHz values of three bytes. Encoding
 * refuses an empty list or a value it cannot convert, while decoding lets the leading count byte
 * decide how many entries to read.
 */
#include "rfid/protocol/payloads/frequencies.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {

common::Result<Bytes> Frequencies::MarshalBinary() const {
  if (List.empty()) return ErrInvalidPayload;
  Bytes body;
  body.reserve(1 + 3 * List.size());
  body.push_back(static_cast<std::uint8_t>(List.size()));
  for (const float freq : List) {
    // kHz in single precision, truncated; a value with no integer form (negative, NaN, huge)
    // has no meaningful low 24 bits and is refused instead of converted.
    const float khz = std::trunc(freq * 1000.0F);
    // Written as a negated range test because NaN fails every comparison and so is refused too.
    // The upper bound keeps the cast to 64 bits defined.
    if (!(khz >= 0.0F && khz < 9.2e18F)) return ErrInvalidPayload;
    const auto value = static_cast<std::uint64_t>(khz);
    // High byte first: 915.25 MHz is 915250 kHz and goes out as 0D F7 32.
    body.push_back(static_cast<std::uint8_t>(value >> 16));
    body.push_back(static_cast<std::uint8_t>(value >> 8));
    body.push_back(static_cast<std::uint8_t>(value));
  }
  return body;
}

common::Error Frequencies::UnmarshalBinary(ByteView data) {
  if (data.empty()) return ErrInvalidPayload;
  const std::size_t count = data[0];
  std::size_t offset = 1;
  for (std::size_t i = 0; i < count; ++i, offset += 3) {
    // Offset never passes the end, as each earlier round found its three bytes, so the unsigned
    // subtraction cannot wrap.
    if (data.size() - offset < 3) return ErrInvalidPayload;
    const std::uint32_t value = static_cast<std::uint32_t>(data[offset]) << 16 |
                                static_cast<std::uint32_t>(data[offset + 1]) << 8 |
                                data[offset + 2];
    List.push_back(static_cast<float>(value) / 1000.0F);
  }
  return {};
}

std::string Frequencies::String() const {
  std::string text = std::to_string(List.size()) + "\n";
  char line[64];
  for (std::size_t i = 0; i < List.size(); ++i) {
    std::snprintf(line, sizeof line, "\t%zu: %.3f MHz\n", i + 1, static_cast<double>(List[i]));
    text += line;
  }
  return text;
}

}  // namespace rfid_agent::rfid::protocol::payloads
