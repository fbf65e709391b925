#include "exporter/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace rfid_agent::exporter {

namespace {

std::optional<std::string> ReadText(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

// The fields of /proc/self/stat after the command name, which may itself hold spaces and
// parentheses: the first one is the state (field 3 of proc(5)).
std::optional<std::vector<std::string>> StatFields() {
  const std::optional<std::string> stat = ReadText("/proc/self/stat");
  if (!stat) return std::nullopt;
  const std::size_t nameEnd = stat->rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(nameEnd + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;)
    fields.push_back(std::move(field));
  return fields;
}

std::optional<double> BootTimeSeconds() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::uint64_t OpenFds() {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  // Fields of proc(5), counted from the state (3): utime 14, stime 15, starttime 22, rss 24.
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kRss = 24 - 3;
  const std::optional<std::vector<std::string>> fields = StatFields();
  const std::optional<double> bootTime = BootTimeSeconds();
  if (!fields || fields->size() <= kRss || !bootTime) return std::nullopt;
  const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  try {
    ProcessStats stats;
    stats.cpuSeconds =
        (std::stod((*fields)[kUtime]) + std::stod((*fields)[kStime])) / ticksPerSecond;
    stats.startTimeSeconds = *bootTime + std::stod((*fields)[kStartTime]) / ticksPerSecond;
    stats.residentBytes = std::stoull((*fields)[kRss]) * pageSize;
    stats.openFds = OpenFds();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.maxFds = limit.rlim_cur;
    return stats;
  } catch (const std::exception&) {
    return std::nullopt;  // a field that is not a number: not this kernel's /proc
  }
}

}  // namespace rfid_agent::exporter
