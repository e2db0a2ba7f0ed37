/*
 * Carries either a value or an error text as a return value. A function returns its value directly
 * or returns fail(...), and the implicit constructors turn both into a Result. Callers test ok()
 * before reading either side.
 */
#pragma once
// A value or one sentence for the user.
#include <string>
#include <utility>
#include <variant>

namespace core {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class Result {
 public:
  // The alternative is chosen by index, not by type, so Result<std::string> still tells its value
  // from an error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Throws std::bad_variant_access on a success, whereas Result<void> returns an empty text there.
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace core
