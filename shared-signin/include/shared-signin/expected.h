// A value or a typed error: the return type of the sign-in operations that can fail.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace signin {

// Wraps an error so that Expected<T, E> can be built from it even when T and E are alike.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<E> unexpected(E e) {
  return Unexpected<E>{std::move(e)};
}

template <class T, class E>
class Expected {
 public:
  Expected(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Expected(Unexpected<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success or an error.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  Expected(Unexpected<E> e) : err_(std::move(e.error)) {}  // NOLINT: implicit on purpose
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};

}  // namespace signin
