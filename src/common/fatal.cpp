#include "common/fatal.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/exit_status.h"

namespace rfid_agent::common {

void Fatal(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n",
                                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                       local.tm_hour, local.tm_min, local.tm_sec, message);
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(kExitConfigError);
}

}  // namespace rfid_agent::common
