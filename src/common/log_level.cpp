/*
 * Turns a level's name into its Level by walking a small table of lower-case names.
 */
#include "common/log_level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace rfid_agent::common::log {

std::optional<Level> ParseLevel(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 4> kNames = {{
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
  }};
  const auto same = [text](std::string_view name) {
    // The four-iterator form compares lengths too, so "warning" does not match "warn".
    return std::equal(text.begin(), text.end(), name.begin(), name.end(), [](char a, char b) {
      // The cast matters: tolower is undefined for a negative char.
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  for (const auto& [name, level] : kNames) {
    if (same(name)) return level;
  }
  return std::nullopt;
}

}  // namespace rfid_agent::common::log
