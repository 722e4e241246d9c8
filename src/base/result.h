// Errors are values: every fallible operation returns a Result<T> (or Status) instead of
// throwing. An Error carries one English sentence; wrapping puts a prefix that names the value
// or step in front of the cause's text. An Error may also carry named values that say what the
// failure involved, for the log line of whoever reports it (a start-up failure that ends the
// process is logged as its sentence with these fields).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane {

// One named value of an Error ("signal" DATA). `failure`: the value is the text of another
// error (the field "error"), which the log writes as an error rather than as plain text.
struct ErrorField {
  std::string name;
  std::string value;
  bool failure = false;

  friend bool operator==(const ErrorField&, const ErrorField&) = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // The named values, in the order they were added.
  const std::vector<ErrorField>& fields() const { return fields_; }

  // "<context>: <cause>", the usual form of a wrapped error; the fields stay.
  Error Wrap(std::string_view context) const {
    Error wrapped(fmt::format("{}: {}", context, message_));
    wrapped.fields_ = fields_;
    return wrapped;
  }

  // The same error with one more named value: a text, or the text of another error.
  Error With(std::string name, std::string value) const {
    Error with = *this;
    with.fields_.push_back(ErrorField{std::move(name), std::move(value), false});
    return with;
  }
  Error With(std::string name, const Error& failure) const {
    Error with = *this;
    with.fields_.push_back(ErrorField{std::move(name), failure.message(), true});
    return with;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<ErrorField> fields_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace zorvane
