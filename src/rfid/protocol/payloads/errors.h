/*
 * Holds the limits that payload fields are checked against and the error values that payload
 * setters, encoders and decoders return. The size and power messages are built from the limits, so
 * a changed limit shows up in its text as well.
 */
#pragma once

#include <string>

#include "common/error.h"

namespace rfid_agent::rfid::protocol::payloads {

// In bytes; MaxSize returns it for every bank.
inline constexpr int maxDataLength = 32;
// In dBm; both power limits are themselves allowed values.
inline constexpr int minPower = 5;
inline constexpr int maxPower = 30;

inline const common::Error ErrInvalidPayload = common::Error::New("invalid payload");
inline const common::Error ErrNotSupported = common::Error::New("not supported");
inline const common::Error ErrInvalidBank = common::Error::New("invalid memory bank");
inline const common::Error ErrInvalidAddress = common::Error::New("starting address must be even");
inline const common::Error ErrInvalidLength = common::Error::New("data length must be even");
inline const common::Error ErrInvalidDataSize =
    common::Error::New("data size must not exceed " + std::to_string(maxDataLength) + " bytes");
// With the present limits the text ends in "[5,30]".
inline const common::Error ErrInvalidPower =
    common::Error::New("invalid power setting, allowed interval [" + std::to_string(minPower) +
                       "," + std::to_string(maxPower) + "]");
inline const common::Error ErrInvalidRegion = common::Error::New("invalid region code");
inline const common::Error ErrInvalidSearchMode = common::Error::New("invalid search mode");

}  // namespace rfid_agent::rfid::protocol::payloads
