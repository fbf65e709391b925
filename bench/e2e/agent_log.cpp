/*
 * Reads the log line by line, splits each at its tabs and matches the message field exactly
 * against two fixed warnings, so a text that merely contains one is not counted. A burst's end
 * adds its count from the JSON fields to the total.
 */
#include "e2e/agent_log.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace rfid_agent::bench {
namespace {

constexpr std::string_view kBurstBegun = "Tags buffer full";
constexpr std::string_view kBurstEnded = "Tags dropped while the buffer was full";
constexpr std::string_view kDroppedField = "dropped";

// The parts are views into line and last only as long as its buffer. Empty fields are kept, so
// "a\t\tb" gives three parts and later fields keep their index.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t tab = line.find('\t');
    parts.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    line.remove_prefix(tab + 1);
  }
}

// The "dropped" count of a line's fields object; nothing when absent or no unsigned number.
std::optional<std::uint64_t> DroppedCount(std::string_view fields) {
  // With exceptions off, malformed text gives a discarded value, which the object check turns into
  // nothing.
  const nlohmann::json object = nlohmann::json::parse(fields, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(kDroppedField);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::optional<AgentDrops> CountAgentDrops(const std::string& log_path) {
  std::ifstream file(log_path);
  if (!file) return std::nullopt;
  AgentDrops drops;
  std::string line;
  while (std::getline(file, line)) {
    const std::vector<std::string_view> parts = SplitTabs(line);
    if (parts.size() < 3) continue;
    const std::string_view message = parts[2];
    if (message == kBurstBegun) {
      ++drops.bursts_begun;
    } else if (message == kBurstEnded) {
      ++drops.bursts_ended;
      const std::optional<std::uint64_t> count =
          parts.size() > 3 ? DroppedCount(parts[3]) : std::nullopt;
      if (count) {
        drops.dropped += *count;
      } else {
        // The burst still counts as ended, so a nonzero figure here means dropped is a lower
        // bound.
        ++drops.unreadable;
      }
    }
  }
  return drops;
}

}  // namespace rfid_agent::bench
