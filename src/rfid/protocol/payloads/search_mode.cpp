/*
 * Encodes the continuous search mode as a single byte and names it for display. Decoding is
 * refused, since the payload is only sent.
 */
#include "rfid/protocol/payloads/search_mode.h"

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {

bool IsValid(Mode mode) {
  return static_cast<std::uint8_t>(mode) <= 1;
}

std::string_view String(Mode mode) {
  switch (mode) {
    case Mode::PassthroughSearchMode:
      return "passthrough";
    case Mode::FilteredSearchMode:
      return "filtered";
  }
  return "unknown";
}

common::Result<Bytes> SearchMode::MarshalBinary() const {
  // Mode is public and can hold a cast value outside the enum, so it is checked before it is sent.
  if (!IsValid(Mode)) return ErrInvalidSearchMode;
  return Bytes{static_cast<std::uint8_t>(Mode)};
}

common::Error SearchMode::UnmarshalBinary(ByteView /*data*/) {
  return ErrNotSupported;
}

std::string SearchMode::String() const {
  return std::string(payloads::String(Mode));
}

}  // namespace rfid_agent::rfid::protocol::payloads
