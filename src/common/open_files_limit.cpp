/*
 * Reads the process's descriptor limits, then asks for a soft limit equal to the hard one and
 * reports the outcome.
 */
#include "common/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace rfid_agent::common {

OpenFilesLimit RaiseOpenFilesLimit() {
  OpenFilesLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = Error::New(std::string("getrlimit: ") + std::strerror(errno));
    return result;
  }
  // Filled in before the raise is tried, so a failed setrlimit still reports the limit in force.
  result.soft = result.before = limit.rlim_cur;
  result.hard = limit.rlim_max;
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = Error::New(std::string("setrlimit: ") + std::strerror(errno));
    return result;
  }
  result.soft = limit.rlim_cur;
  return result;
}

}  // namespace rfid_agent::common
