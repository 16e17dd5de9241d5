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

namespace detail {
[[noreturn]] void valueOfFailedResult(const std::string& error) noexcept;
}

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

  // The value. Asking a failed Result for it is a programming error: the
  // process ends with the error text on stderr.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  // The error text; empty when ok().
  const std::string& error() const { return error_; }

 private:
  T& checked() {
    if (!value_) detail::valueOfFailedResult(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) detail::valueOfFailedResult(error_);
    return *value_;
  }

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
