#include "common/result.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rfid_agent::common::detail {

void ResultHoldsNoValue(const Error& error) {
  // Only the error's own message: nothing else of the caller's state reaches the output.
  const std::string message = error.Message();
  std::fprintf(stderr, "Result holds no value: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace rfid_agent::common::detail
