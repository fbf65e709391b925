#pragma once

#include <ostream>

namespace rfid_agent::reader_check {

// Exit statuses of rfid-reader-check.
inline constexpr int kExitAnswered = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitNoReader = 2;

// rfid-reader-check's whole run: parses the command line, checks the reader and writes the
// report to out (the text table, or JSON with --json). A usage error, an unreachable address and
// a peer that does not answer the reader protocol each write one line to err. Returns the exit
// status.
int RunReaderCheck(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace rfid_agent::reader_check
