#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "common/error.h"

namespace rfid_agent::common {

namespace detail {
// Reached when a Result without a value is dereferenced: writes "Result holds no value: "
// and the error's message to standard error, then aborts. Out of line so that the
// accessors stay small enough to inline.
[[noreturn]] void ResultHoldsNoValue(const Error& error);
}  // namespace detail

// A value or an error. A Result made from an error never holds a value; value(), * and ->
// on such a Result abort the process with the error's message, in every build.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(error_ && "a Result built from an error needs a non-empty error");
  }

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    checkValue();
    return *value_;
  }
  const T& value() const& {
    checkValue();
    return *value_;
  }
  T&& value() && {
    checkValue();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void checkValue() const {
    if (!value_) [[unlikely]] {
      detail::ResultHoldsNoValue(error_);
    }
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace rfid_agent::common
