#include "e2e/process_census.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace rfid_agent::testing {
namespace {

// The first line of a small /proc file; nothing when it cannot be read.
std::optional<std::string> FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::optional<Census> TakeCensus(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const std::optional<std::string> name = FirstLine(proc / "comm");
  if (!name) return std::nullopt;
  Census census;
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc / "fd", error), end; !error && it != end;
       it.increment(error)) {
    ++census.fds;
  }
  if (error) return std::nullopt;
  for (std::filesystem::directory_iterator it(proc / "task", error), end; !error && it != end;
       it.increment(error)) {
    // A thread that ended meanwhile has no name left to read: it is not counted.
    const std::optional<std::string> thread = FirstLine(it->path() / "comm");
    if (!thread) continue;
    ++(*thread == *name ? census.ownThreads : census.libraryThreads);
  }
  if (error) return std::nullopt;
  return census;
}

std::ostream& operator<<(std::ostream& out, const Census& census) {
  return out << census.fds << " fds, " << census.ownThreads << " own threads + "
             << census.libraryThreads << " gRPC threads";
}

}  // namespace rfid_agent::testing
