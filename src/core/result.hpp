#pragma once
// How a fallible operation reports back, in every library: Result<T, E> holds
// a value or an error, Status<E> (Result<void, E>) success or an error.
// ok() is true on success. A Result also tests true on success, like the
// value it may hold; a Status has no conversion to bool and is asked
// `ok()`: code written when a status was an optional error (true on
// failure) then fails to compile instead of reading backwards.
//
// E is the library's own error type. Most libraries use Error<Kind>: their
// own enum of what went wrong, and the display text that reaches console
// lines and status messages. The LED link keeps a richer error (its transport
// and protocol variants); it plugs in the same way.
//
// Plain values: no thread affinity, copy and move like their contents.
#include <cassert>
#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantro::core {

// A failure: what went wrong, in the library's terms, and its display text.
template <class Kind>
struct Error {
  Kind kind;
  std::string message;
};

// A value of type T, or an error of type E.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Whatever the error type is built from (e.g. one of its variants).
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, E> && !std::is_convertible_v<U, T> &&
             std::is_constructible_v<E, U>)
  Result(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

// Success, or an error of type E. Default-constructed: success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, E> && std::is_constructible_v<E, U>)
  Result(U&& error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }

  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<std::monostate, E> v_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace vantro::core
