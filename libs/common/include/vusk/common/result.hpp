#pragma once
// Result<T, E>: a value or an error, with the interface of std::expected.
// Errors are values here; nothing throws across a module border. The usual
// way to make an error is fail() from vusk/common/fail.hpp.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vusk/common/error.hpp"

namespace vusk {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> error) : v_(std::in_place_index<1>, E(std::move(error).error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

  // Adds a context message to the error, if there is one. Returns a new
  // Result (not a reference), so VUSK_TRY(f().context("...")) is safe.
  Result context(std::string message) && {
    if (!has_value()) std::get<1>(v_).add_context(std::move(message));
    return std::move(*this);
  }

  // Sets the code of the error, if there is one.
  Result with_code(ErrorCode code) && {
    if (!has_value()) std::get<1>(v_).set_code(code);
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> error) : error_(std::in_place, std::move(error).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

  Result context(std::string message) && {
    if (error_) error_->add_context(std::move(message));
    return std::move(*this);
  }

  Result with_code(ErrorCode code) && {
    if (error_) error_->set_code(code);
    return std::move(*this);
  }

 private:
  std::optional<E> error_;  // empty on success: nothing is constructed
};

}  // namespace vusk

#define VUSK_CONCAT_INNER_(a, b) a##b
#define VUSK_CONCAT_(a, b) VUSK_CONCAT_INNER_(a, b)

// Returns the error of `expr` from the enclosing function, if it failed.
#define VUSK_TRY(expr)                                                     \
  do {                                                                     \
    auto&& vusk_try_result_ = (expr);                                      \
    if (!vusk_try_result_)                                                 \
      return ::vusk::Unexpected(std::move(vusk_try_result_).error());      \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define VUSK_ASSIGN_OR_RETURN(lhs, expr) \
  VUSK_ASSIGN_OR_RETURN_IMPL_(VUSK_CONCAT_(vusk_result_, __LINE__), lhs, expr)
#define VUSK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)           \
  auto tmp = (expr);                                          \
  if (!tmp) return ::vusk::Unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
