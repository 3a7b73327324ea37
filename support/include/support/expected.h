// A value or an error: the subset of C++23's std::expected that this project uses.
//
// Our own because clang (which builds the fuzz targets) cannot use libstdc++ 12's
// <expected>. Same names and semantics as std::expected, so code reads the same and
// can move to the standard type by changing the alias in each library.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// Wraps an error so that expected's constructors can tell it apart from a value; the rvalue
// error() moves the error out.
template <class E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Lets unexpected(e) deduce E from its argument, as in unexpected(Base64Error{...}).
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class [[nodiscard]] expected {
 public:
  using value_type = T;
  using error_type = E;

  // Only for a default-constructible T; holds a value-initialized T.
  expected()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  // The constraints keep copies of expected, and unexpected objects, out of this constructor, so
  // they reach the copy constructor and the error constructors instead.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G may differ from E as long as E can be built from it; the result holds the error.
  template <class G>
  expected(const unexpected<G>& u) : state_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : state_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The assert vanishes under NDEBUG, and std::get then throws std::bad_variant_access when an
  // error is held.
  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

  // Returns a copy of the value, or the fallback converted to T.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is the value and index 1 the error. Using indices rather than types keeps the two
  // apart even when T and E are the same type.
  std::variant<T, E> state_;
};

// For void the only state is the error: an empty optional means success.
template <class E>
class [[nodiscard]] expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Default construction means success.
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : error_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : error_(std::move(u).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  void operator*() const { assert(has_value()); }

  E& error() & {
    assert(error_);
    return *error_;
  }
  const E& error() const& {
    assert(error_);
    return *error_;
  }
  E&& error() && {
    assert(error_);
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace support
