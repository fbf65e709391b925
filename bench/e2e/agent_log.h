#pragma once

// Reads the agent's own account of reads it dropped, from its log file. The agent queues at
// most 1000 tags per scan run; when the queue is full it drops the tags the reader sends,
// warns `Tags buffer full` at the start of a burst and, once the queue has room again (or the
// run ends), warns `Tags dropped while the buffer was full` with `"dropped": N` in its fields.

#include <cstdint>
#include <optional>
#include <string>

namespace rfid_agent::bench {

struct AgentDrops {
  std::uint64_t dropped = 0;       // the sum of N over the "Tags dropped ..." lines
  std::uint64_t bursts_ended = 0;  // "Tags dropped ..." lines
  std::uint64_t bursts_begun = 0;  // "Tags buffer full" lines
  std::uint64_t unreadable = 0;    // "Tags dropped ..." lines without a readable count
};

// Nothing when the file cannot be opened. Lines are the agent's format: time, tab, level, tab,
// message, and optionally tab and a JSON object of fields.
std::optional<AgentDrops> CountAgentDrops(const std::string& log_path);

}  // namespace rfid_agent::bench
