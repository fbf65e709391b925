/*
 * Lays out the three build values as labelled lines with aligned colons, the last also ending in a
 * newline.
 */
#include "agentconfig/version.h"

#include <fmt/format.h>

namespace rfid_agent::agentconfig {

std::string VersionBlock(std::string_view version, std::string_view commit, std::string_view date) {
  return fmt::format("Version : {}\nCommit  : {}\nBuilt   : {}\n", version, commit, date);
}

}  // namespace rfid_agent::agentconfig
