/*
 * Collects errors under a reader/writer lock, hands them out as one Error and renders them as
 * text.
 */
#include "common/multi_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace rfid_agent::common {

void MultiError::Append(std::initializer_list<Error> errors) {
  const WriterLock lock(mutex_);
  for (const Error& error : errors) {
    if (error) errors_.push_back(error);
  }
}

bool MultiError::Empty() const {
  const ReaderLock lock(mutex_);
  return errors_.empty();
}

Error MultiError::Return() const {
  const ReaderLock lock(mutex_);
  if (errors_.empty()) return {};
  // The new object has its own list and mutex, so later appends here do not reach it.
  return Error(std::make_shared<const MultiError>(errors_));
}

std::string MultiError::Message() const {
  std::vector<std::string> messages;
  {
    // Held only while the texts are gathered; sorting and formatting work on the local vector.
    const ReaderLock lock(mutex_);
    messages.reserve(errors_.size());
    for (const Error& error : errors_)
      messages.push_back(error.Message());
  }
  if (messages.empty()) return {};
  if (messages.size() == 1) return messages.front();
  std::sort(messages.begin(), messages.end());
  std::string text = fmt::format("{} Errors:", messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Numbers are right-aligned to two places, so 1 to 9 line up with 10 to 99.
    fmt::format_to(std::back_inserter(text), "\n{:>2}: {}", i + 1, messages[i]);
  }
  return text;
}

}  // namespace rfid_agent::common
