#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rfid/protocol/payloads/payload.h"

namespace rfid_agent::rfid::protocol::payloads {

// The reader's answer code to a basic command.
enum class ErrorCode : std::uint8_t {
  ErrNone = 0,
  ErrMcuComFailure = 1,
  ErrReadFailure = 2,
  ErrWriteFailure = 3,
  ErrSetParameterFailed = 4,
  ErrAbnormalWorkingState = 5,
  ErrCommandError = 6,
  ErrAbnormalError = 0x10,
};

std::string_view String(ErrorCode code);

// Error payload: one byte, the reader's error code. Received only.
class Error final : public Payload {
 public:
  Error() = default;
  explicit Error(ErrorCode code) : Code(code) {}

  common::Result<Bytes> MarshalBinary() const override;
  common::Error UnmarshalBinary(ByteView data) override;
  std::string String() const override;

  ErrorCode Code = ErrorCode::ErrNone;
};

}  // namespace rfid_agent::rfid::protocol::payloads
