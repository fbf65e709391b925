/*
 * Builds error values and compares them by the address of their shared object, so copies of an
 * Error stay equal while two errors with the same text differ. Wrapping puts a new object in front
 * of its cause, and matching walks that chain.
 */
#include "common/error.h"

namespace rfid_agent::common {
namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorObject {
 public:
  WrappedError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const TextError>(std::move(message)));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const WrappedError>(std::move(message), std::move(cause)));
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; the loop below then compares real objects alone.
  if (!target) return !object_;
  for (const Error* current = this; current != nullptr && *current;
       current = current->object_->Cause()) {
    if (current->object_ == target.object_) return true;
  }
  return false;
}

}  // namespace rfid_agent::common
