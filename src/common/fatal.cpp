#include "common/fatal.h"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "common/exit_status.h"
#include "common/journal_stream.h"

namespace rfid_agent::common {

void WriteFatalLine(int fd, std::string_view message, const char* journalStream) noexcept {
  try {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line;
    if (log::IsJournalStream(fd, journalStream)) line = log::PriorityPrefix(spdlog::level::err);
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec, message);
    // One write per line where the descriptor allows, so the journal never sees half of it.
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t got = ::write(fd, line.data() + written, line.size() - written);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // nowhere to tell it; the exit status still does
      written += static_cast<std::size_t>(got);
    }
  } catch (...) {
    // No memory for the line: the exit status is all that is left to tell.
  }
}

void Fatal(std::string_view message) {
  std::fflush(stdout);
  std::fflush(stderr);
  WriteFatalLine(STDERR_FILENO, message, std::getenv("JOURNAL_STREAM"));
  std::exit(kExitConfigError);
}

}  // namespace rfid_agent::common
