#pragma once

#include <string_view>

namespace rfid_agent::common {

// Writes "YYYY/MM/DD hh:mm:ss message" (local time) to standard error and ends the process
// with status 1. For start-up failures only.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace rfid_agent::common
