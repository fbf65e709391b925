#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace rfid_agent::common {

// The immutable object behind a non-empty Error.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string Message() const = 0;
  // The error this one wraps, if any; Error::Is follows this chain.
  virtual const class Error* Cause() const { return nullptr; }
};

// An error value: empty means success. Catalogue entries are process-wide constants
// compared by identity (Is), never by text. [[nodiscard]]: a dropped error is a silent failure;
// write (void) and say why where ignoring one is intended.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  // A new error with a fixed message, distinct from every other error.
  static Error New(std::string message);
  // A new error with its own message that still Is() the given cause.
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return object_ != nullptr; }
  std::string Message() const { return object_ ? object_->Message() : std::string(); }

  // True when this error, or an error it wraps, is the very same value as target.
  bool Is(const Error& target) const;

  const ErrorObject* Object() const { return object_.get(); }
  // The error object as a more specific kind, or nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(object_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

}  // namespace rfid_agent::common
