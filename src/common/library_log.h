#pragma once

// Lines that the libraries the agent links (gRPC, protobuf) want to log, written in the agent's
// own line form and levels instead of raw to standard error. The adapters that catch the
// libraries' output live with the code that links those libraries; this is the library-free
// part: the line, and the secrets it must never carry.

#include <string>
#include <string_view>
#include <vector>

#include "common/log_level.h"

namespace rfid_agent::common::log {

// Writes one library's line: message "<library> library" with the fields "message" (the text,
// trailing white space trimmed, every hidden secret replaced) and "source" (the file's base
// name and the line, when a file is given). Never throws. Thread-safe: the libraries log from
// their own threads.
void LibraryLine(Level level, std::string_view library, const char* file, int line,
                 std::string_view text) noexcept;

// The texts no library line may carry (the agent token, the controller secret); each occurrence
// is written as "[redacted]". Replaces the earlier set; empty texts are ignored. Thread-safe.
void HideInLibraryLines(std::vector<std::string> secrets);

}  // namespace rfid_agent::common::log
