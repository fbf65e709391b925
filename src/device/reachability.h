#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace rfid_agent::device {

// Opens and at once closes a TCP connection to the reader, within the reader link's connect
// time-out: no error when the reader accepts connections.
common::Error ProbeReader(std::string_view ip, std::uint16_t port);

}  // namespace rfid_agent::device
