#pragma once

#include <optional>
#include <string_view>

namespace rfid_agent::common::log {

// Levels of a log line, lowest first. A logger writes the lines at or above its threshold.
enum class Level { Debug, Info, Warn, Error };

// "debug", "info", "warn" or "error" in any letter case (the level names of the log lines);
// nothing for any other text.
std::optional<Level> ParseLevel(std::string_view text);

}  // namespace rfid_agent::common::log
