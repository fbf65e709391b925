#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace rfid_agent::common {

// Several errors gathered as one; safe to use from several threads.
class MultiError final : public ErrorObject {
 public:
  MultiError() = default;
  explicit MultiError(std::vector<Error> errors) : errors_(std::move(errors)) {}

  // Appends every non-empty error, in order.
  void Append(std::initializer_list<Error> errors);
  void Append(const Error& error) { Append({error}); }
  bool Empty() const;
  // No error when empty, else a snapshot of the collection as one error.
  Error Return() const;
  // "" for none, the message itself for one, else a header and the messages sorted by text.
  std::string Message() const override;

 private:
  mutable SharedMutex mutex_;
  std::vector<Error> errors_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::common
