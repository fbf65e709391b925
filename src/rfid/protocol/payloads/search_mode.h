#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// How the reader reports tags during a continuous search.
enum class Mode : std::uint8_t { PassthroughSearchMode = 0, FilteredSearchMode = 1 };

bool IsValid(Mode mode);
// "passthrough", "filtered" or "unknown".
std::string_view String(Mode mode);

// Search mode payload: one byte, the mode. Sent only.
class SearchMode final : public Payload {
 public:
  SearchMode() = default;
  explicit SearchMode(payloads::Mode mode) : Mode(mode) {}

  common::Result<Bytes> MarshalBinary() const override;
  common::Error UnmarshalBinary(ByteView data) override;
  std::string String() const override;

  payloads::Mode Mode = payloads::Mode::PassthroughSearchMode;
};

}  // namespace rfid_agent::rfid::protocol::payloads
