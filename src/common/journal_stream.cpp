/*
 * Decides whether a descriptor is the journal's stream by comparing its device and inode with
 * those in the given text, and maps log levels to the prefixes used there. A missing or malformed
 * text, or a failed fstat, counts as no match.
 */
#include "common/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace rfid_agent::common::log {

namespace {

// Parses "<device>:<inode>", both decimal, and nothing else.
bool ParseDeviceInode(std::string_view text, std::uint64_t& device, std::uint64_t& inode) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const char* const end = text.data() + text.size();
  // For unsigned values from_chars takes no sign or space and reports empty or overflowing digits
  // as an error; stopping short of the colon, as in "8x:12", fails too.
  const auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
  if (deviceError != std::errc() || deviceEnd != text.data() + colon) return false;
  const auto [inodeEnd, inodeError] = std::from_chars(text.data() + colon + 1, end, inode);
  return inodeError == std::errc() && inodeEnd == end && colon + 1 < text.size();
}

}  // namespace

bool IsJournalStream(int fd, const char* journalStream) noexcept {
  if (journalStream == nullptr) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!ParseDeviceInode(journalStream, device, inode)) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

std::string_view PriorityPrefix(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "<3>";
    case spdlog::level::warn:
      return "<4>";
    case spdlog::level::info:
      return "<6>";
    case spdlog::level::debug:
    case spdlog::level::trace:
    // These two are bounds, not levels of a line; naming them instead of using a default lets the
    // compiler point out a new level.
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return "<7>";
}

}  // namespace rfid_agent::common::log
