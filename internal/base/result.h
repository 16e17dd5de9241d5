// A value or the text of the error that kept it from being made; Status
// (Result<void>) for an operation that makes no value.
//
//   Result<int> parsePort(std::string_view text);
//   ...
//   if (!port) return Error{"bad port: " + port.error()};
//   use(*port);
//
// Below the diagnostics, this is how an operation that can fail returns.
// Error texts never carry secrets.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zelk::base {

// The failure side of a Result; converts to a Result of any type.
struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error.text)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The error text; empty when ok().
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Success or the text of an error, for an operation that makes no value.
//
//   Status removeSocket(const std::string& path);
//   if (Status s = removeSocket(path); !s) log(s.error());
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), failed_(true) {}  // NOLINT: implicit

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // The error text; empty when ok().
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace zelk::base
