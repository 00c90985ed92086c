// Errors as values: an error text with an optional cause, and Result<T>, which holds
// either a value or an Error.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>

namespace corvane {

// An error as text, optionally wrapping the lower error it was made from. The text is
// the whole message; the cause is kept for callers that want to inspect it.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  explicit Error(const boost::system::error_code& ec) : text_(ec.message()), code_(ec) {}
  // An error with its own text that can still be recognised by its code.
  Error(std::string text, const boost::system::error_code& ec) : text_(std::move(text)), code_(ec) {}

  const std::string& text() const noexcept { return text_; }
  // The wrapped lower error, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // The error code this error was made from, if any (empty otherwise).
  const boost::system::error_code& code() const noexcept { return code_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  boost::system::error_code code_;
};

// Either a T or an Error. Kept deliberately small: test with `ok()` or `operator bool`,
// then use `value()` / `*` / `->`, or `error()`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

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

// Result of an operation that gives no value: empty optional-like success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}  // NOLINT

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

// The text of an exception that reached a task's completion handler, for its log line.
inline std::string DescribeException(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace corvane
