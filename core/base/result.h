// Failures as values: a Result<T> holds either a T or an Error, never both.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace core::base {

// An error carries one Estonian message meant for people.
struct Error {
  std::string message;
};

// Result<T> is the outcome of an operation that can fail: a value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

  // The error; empty message when ok().
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace core::base
