#pragma once

#include <string>
#include <string_view>

namespace rfid_agent::agentconfig {

// Build-time values: the project's version, the abbreviated revision ("-dirty" when the
// checkout had uncommitted changes) and the build time (day.month.year hours:minutes:seconds).
// Defined by a source the build generates, in a library only the programs link.
extern const char* const VVersion;
extern const char* const VCommit;
extern const char* const VDate;

// The block written to standard output at every start.
std::string VersionBlock(std::string_view version, std::string_view commit, std::string_view date);

// The block of the program being run, from its build's values; only the programs, which link
// those, call it.
inline std::string BuildVersionBlock() {
  return VersionBlock(VVersion, VCommit, VDate);
}

}  // namespace rfid_agent::agentconfig
