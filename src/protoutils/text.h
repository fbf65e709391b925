#pragma once

#include <string>
#include <string_view>

namespace rfid_agent::protoutils {

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
// Protocol text fields must hold valid UTF-8: the gateway refuses a whole message otherwise, and
// a refused call ends the connection. Valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace rfid_agent::protoutils
