#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "common/error.h"

namespace rfid_agent::common {

// A value or an error. A Result made from an error never holds a value.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(error_ && "a Result built from an error needs a non-empty error");
  }

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace rfid_agent::common
