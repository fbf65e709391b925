#pragma once

#include <spdlog/common.h>

#include <string_view>

namespace rfid_agent::common::log {

// Whether fd is the stream systemd connected to the journal. systemd names that stream in
// JOURNAL_STREAM as "<device>:<inode>"; a descriptor redirected elsewhere (a pipe, a file) no
// longer matches, which is how a program under systemd tells its journal from a redirection.
// journalStream is the variable's value, null when it is not set.
bool IsJournalStream(int fd, const char* journalStream) noexcept;

// The syslog priority prefix ("<3>" for errors ... "<7>" for debug) that journald strips and
// stores as the line's level.
std::string_view PriorityPrefix(spdlog::level::level_enum level) noexcept;

}  // namespace rfid_agent::common::log
