// Failures as values, one shape everywhere: a Result<T> holds either a T or
// an Error (an Estonian message for people and the kind of failure), never
// both; Result<void> is success or an Error.
//
//   core::base::Result<Analysis> Read(std::string_view text);
//   auto a = Read(body);
//   if (!a.ok()) return a.error();            // passes the same kind and message on
//   Use(*a);
//
//   core::base::Result<void> Save(...);
//   if (auto done = Save(...); !done.ok()) Log(done.error().message);
//
// Asking an error for its value (value(), *, ->) stops the program with the
// error's message: a checked failure, never undefined behaviour.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::base {

// What kind of failure an Error is, so that the service can choose a status
// in one place and a caller can tell "nothing there" from "try again later".
enum class ErrorKind {
  kInvalid,      // the input or request cannot be done as given
  kNotFound,     // no such thing
  kConflict,     // changed meanwhile, or clashes with what is there
  kUnavailable,  // a database or service cannot be reached now; a later try may succeed
  kInternal,     // this system failed
  kRefused,      // a rule does not let this caller do it (the owner rule, say)
  kLimited,      // this caller is over a limit; Error::wait says when a new try may succeed
  kBusy,         // too much is under way at once; Error::wait says when a new try may succeed
};

// An error: one Estonian message meant for people, its kind, and for a
// failure that a later try may not meet the seconds to wait (0: not known).
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInvalid;
  std::int64_t wait = 0;
  friend bool operator==(const Error&, const Error&) = default;
};

// Errors of each kind, for brevity at the places that make them.
inline Error Invalid(std::string message) { return {std::move(message), ErrorKind::kInvalid}; }
inline Error NotFound(std::string message) { return {std::move(message), ErrorKind::kNotFound}; }
inline Error Conflict(std::string message) { return {std::move(message), ErrorKind::kConflict}; }
inline Error Unavailable(std::string message) { return {std::move(message), ErrorKind::kUnavailable}; }
inline Error Internal(std::string message) { return {std::move(message), ErrorKind::kInternal}; }
inline Error Refused(std::string message) { return {std::move(message), ErrorKind::kRefused}; }
inline Error Limited(std::string message, std::int64_t wait) { return {std::move(message), ErrorKind::kLimited, wait}; }
inline Error Busy(std::string message, std::int64_t wait) { return {std::move(message), ErrorKind::kBusy, wait}; }

namespace internal {
// Stops the program: a value was asked of a Result holding an error.
[[noreturn]] inline void ValueOfError(const Error& e) {
  std::fprintf(stderr, "Result::value() tulemusel, mis on viga: %s\n", e.message.c_str());
  std::abort();
}
}  // namespace internal

// Result<T> is the outcome of an operation that can fail: a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return Checked(), *value_; }
  T& value() & { return Checked(), *value_; }
  T&& value() && { return Checked(), std::move(*value_); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The value, or fallback when this is an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  // The error; an empty message when ok().
  const Error& error() const { return error_; }

 private:
  void Checked() const {
    if (!value_.has_value()) internal::ValueOfError(error_);
  }
  std::optional<T> value_;
  Error error_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  [[nodiscard]] bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  // The error; an empty message when ok().
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

// The success of a Result<void>: `return core::base::Ok();`.
[[nodiscard]] inline Result<void> Ok() { return {}; }

}  // namespace core::base
