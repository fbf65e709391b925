#pragma once

#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace rfid_agent::device {

// Opens and at once closes a TCP connection to the reader, within the reader link's connect
// time-out: no error when the reader accepts connections. The attempt ends as soon as ctx
// does, with ctx's error, so an address that drops connection attempts holds up no stop.
common::Error ProbeReader(const common::ContextPtr& ctx, std::string_view ip, std::uint16_t port);

}  // namespace rfid_agent::device
