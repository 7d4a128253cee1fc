// Result<T, E>: the one way operations report failure in this project.
//
// Where the standard library has std::expected it is that type; elsewhere
// (clang-14 over libstdc++ 12 in the fuzz builds, emscripten's libc++ in the
// page module) it is BasicResult below, which offers the subset of the
// std::expected interface the code base uses. Code must only use that subset:
// has_value, operator bool, value, error, operator*, operator->, value_or,
// construction from a value and from Unexpected.
#pragma once

#include <new>
#include <type_traits>
#include <optional>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected) && !defined(VELBROOK_RESULT_FALLBACK)
#include <expected>
#define VELBROOK_HAVE_STD_EXPECTED 1
#endif

namespace velbrook {
namespace detail {

template <class E>
class BasicUnexpected {
 public:
  constexpr explicit BasicUnexpected(const E& e) : error_(e) {}
  constexpr explicit BasicUnexpected(E&& e) : error_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// A minimal stand-in for std::expected. Accessing the wrong alternative is
// a programming error and aborts (this code is built without exceptions in
// places, so there is nothing to throw).
template <class T, class E>
class BasicResult {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, BasicResult> &&
                                 !std::is_same_v<std::decay_t<U>, BasicUnexpected<E>>,
                             int> = 0>
  constexpr BasicResult(U&& v) : has_(true) {  // NOLINT(google-explicit-constructor)
    ::new (&val_) T(std::forward<U>(v));
  }
  template <class G>
  constexpr BasicResult(const BasicUnexpected<G>& u) : has_(false) {  // NOLINT
    ::new (&err_) E(u.error());
  }
  template <class G>
  constexpr BasicResult(BasicUnexpected<G>&& u) : has_(false) {  // NOLINT
    ::new (&err_) E(std::move(u).error());
  }
  BasicResult(const BasicResult& o) : has_(o.has_) {
    if (has_) ::new (&val_) T(o.val_);
    else ::new (&err_) E(o.err_);
  }
  BasicResult(BasicResult&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                        std::is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_) ::new (&val_) T(std::move(o.val_));
    else ::new (&err_) E(std::move(o.err_));
  }
  BasicResult& operator=(BasicResult o) {
    destroy();
    has_ = o.has_;
    if (has_) ::new (&val_) T(std::move(o.val_));
    else ::new (&err_) E(std::move(o.err_));
    return *this;
  }
  ~BasicResult() { destroy(); }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }

  T& value() & { check(has_); return val_; }
  const T& value() const& { check(has_); return val_; }
  T&& value() && { check(has_); return std::move(val_); }
  E& error() & { check(!has_); return err_; }
  const E& error() const& { check(!has_); return err_; }
  E&& error() && { check(!has_); return std::move(err_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& d) const& { return has_ ? val_ : static_cast<T>(std::forward<U>(d)); }
  template <class U>
  T value_or(U&& d) && { return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(d)); }

 private:
  static void check(bool ok) {
    if (!ok) __builtin_trap();
  }
  void destroy() {
    if (has_) val_.~T();
    else err_.~E();
  }
  bool has_;
  union {
    T val_;
    E err_;
  };
};

template <class E>
class BasicResult<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr BasicResult() : has_(true) {}
  template <class G>
  constexpr BasicResult(const BasicUnexpected<G>& u) : has_(false), err_(u.error()) {}  // NOLINT
  template <class G>
  constexpr BasicResult(BasicUnexpected<G>&& u) : has_(false), err_(std::move(u).error()) {}  // NOLINT

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  void value() const {
    if (!has_) __builtin_trap();
  }
  const E& error() const& {
    if (has_) __builtin_trap();
    return *err_;
  }
  E&& error() && {
    if (has_) __builtin_trap();
    return std::move(*err_);
  }

 private:
  bool has_;
  // Engaged only on failure, so that E needs no default constructor.
  std::optional<E> err_;
};

}  // namespace detail

#if defined(VELBROOK_HAVE_STD_EXPECTED)
template <class T, class E>
using Result = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
#else
template <class T, class E>
using Result = detail::BasicResult<T, E>;
template <class E>
using Unexpected = detail::BasicUnexpected<E>;
#endif

// fail(e): the error alternative of any Result whose error type is
// constructible from e.
template <class E>
constexpr Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace velbrook
