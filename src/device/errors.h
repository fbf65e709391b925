#pragma once

#include "common/error.h"

namespace rfid_agent::device {

inline const common::Error ErrAddressNotFound = common::Error::New("address not found");
inline const common::Error ErrRegionNotFound = common::Error::New("region not found");
inline const common::Error ErrPowerNotFound = common::Error::New("power not found");
// "reconnect" is optional, but when given it must be a boolean: anything else would leave a
// site believing recovery is on while it is off.
inline const common::Error ErrInvalidReconnect =
    common::Error::New("invalid reconnect setting, allowed values [true,false]");
inline const common::Error ErrRequestNotSupported =
    common::Error::New("this request is not allowed for TAVU-RFID devices");

}  // namespace rfid_agent::device
