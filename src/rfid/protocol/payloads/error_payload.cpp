/*
 * Puts the reader's one-byte error codes into words and decodes them from a received body.
 * Decoding keeps the first byte as the code, which String then looks up; encoding is refused,
 * since this payload only arrives.
 */
#include "rfid/protocol/payloads/error_payload.h"

#include "rfid/protocol/payloads/errors.h"

namespace rfid_agent::rfid::protocol::payloads {

std::string_view String(ErrorCode code) {
  switch (code) {
    case ErrorCode::ErrNone:
      return "no error";
    case ErrorCode::ErrMcuComFailure:
      return "failure of MCU communication with RFID";
    case ErrorCode::ErrReadFailure:
      return "read failure";
    case ErrorCode::ErrWriteFailure:
      return "write failure";
    case ErrorCode::ErrSetParameterFailed:
      return "set parameters failed";
    case ErrorCode::ErrAbnormalWorkingState:
      return "abnormal working state, power unset";
    case ErrorCode::ErrCommandError:
      return "command error";
    case ErrorCode::ErrAbnormalError:
      return "abnormal error";
  }
  // Decoding casts the byte unchecked, so a value without an enumerator, such as 7, falls through
  // the switch to here.
  return "unknown error";
}

common::Result<Bytes> Error::MarshalBinary() const {
  return ErrNotSupported;
}

common::Error Error::UnmarshalBinary(ByteView data) {
  if (data.empty()) return ErrInvalidPayload;
  // Bytes after the first are ignored.
  Code = static_cast<ErrorCode>(data[0]);
  return {};
}

std::string Error::String() const {
  return std::string(payloads::String(Code));
}

}  // namespace rfid_agent::rfid::protocol::payloads
