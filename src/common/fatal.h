#pragma once

#include <string_view>

namespace rfid_agent::common {

// Writes "YYYY/MM/DD hh:mm:ss message" (local time) to standard error and ends the process
// with status 1. For start-up failures only, before the logger runs.
[[noreturn]] void Fatal(std::string_view message);

// Fatal's line, written whole to fd. When fd is the journal's stream (journalStream is the
// JOURNAL_STREAM value, null when unset) the line starts with the error priority "<3>", so that
// the journal keeps a failed start's reason at the level `journalctl -p warning` shows.
void WriteFatalLine(int fd, std::string_view message, const char* journalStream) noexcept;

}  // namespace rfid_agent::common
