// Result<T, E>: the codebase's one error-as-value type.
//
// A Result holds either a value of T or an error of E. Construct a success from a T
// (implicitly) and a failure with `Err(e)`:
//
//     Result<int, std::string> parse(std::string_view s) {
//       if (s.empty()) return Err(std::string("empty"));
//       return 42;
//     }
//
// `Result<void, E>` carries no value; return `Ok()` for success.
// Accessing the wrong side is a programming error and aborts (checked in every build).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmor_base {

template <typename E>
struct ErrValue {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <typename E>
ErrValue<std::decay_t<E>> Err(E&& e) {
  return ErrValue<std::decay_t<E>>{std::forward<E>(e)};
}

struct OkVoid {};
inline OkVoid Ok() { return {}; }

[[noreturn]] inline void result_misuse(const char* what) {
  std::fprintf(stderr, "velmor: Result misuse: %s\n", what);
  std::abort();
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename F>
  Result(ErrValue<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <typename F>
  Result(const ErrValue<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  bool is_err() const { return v_.index() == 1; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) result_misuse("value() on an error");
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    if (!ok()) result_misuse("value() on an error");
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    if (!ok()) result_misuse("value() on an error");
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    if (ok()) result_misuse("error() on a value");
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    if (ok()) result_misuse("error() on a value");
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    if (ok()) result_misuse("error() on a value");
    return std::move(*std::get_if<1>(&v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Applies f to the value; errors pass through unchanged.
  template <typename F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (ok()) return std::forward<F>(f)(std::move(*std::get_if<0>(&v_)));
    return Err(std::move(*std::get_if<1>(&v_)));
  }
  // Applies f to the error; values pass through unchanged.
  template <typename F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (!ok()) return Err(std::forward<F>(f)(std::move(*std::get_if<1>(&v_))));
    return std::move(*std::get_if<0>(&v_));
  }

  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(OkVoid) {}
  template <typename F>
  Result(ErrValue<F>&& e) : err_(std::move(e.error)), has_err_(true) {}
  template <typename F>
  Result(const ErrValue<F>& e) : err_(e.error), has_err_(true) {}

  bool ok() const { return !has_err_; }
  bool is_err() const { return has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) result_misuse("value() on an error");
  }

  E& error() & {
    if (!has_err_) result_misuse("error() on a value");
    return err_;
  }
  const E& error() const& {
    if (!has_err_) result_misuse("error() on a value");
    return err_;
  }
  E&& error() && {
    if (!has_err_) result_misuse("error() on a value");
    return std::move(err_);
  }

  template <typename F>
  auto map_err(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    if (has_err_) return Err(std::forward<F>(f)(std::move(err_)));
    return Ok();
  }

  friend bool operator==(const Result& a, const Result& b) {
    return a.has_err_ == b.has_err_ && (!a.has_err_ || a.err_ == b.err_);
  }

 private:
  E err_{};
  bool has_err_ = false;
};

}  // namespace velmor_base

// Propagates an error out of the enclosing function, else yields the value:
//   auto n = VELMOR_TRY(parse(s));
// Written as a GNU statement-expression `({ ... })`, an extension that g++ and clang accept and
// standard C++ has no form for (a `return` inside an expression); keep -Wpedantic off for it.
// In a coroutine, use an explicit check and co_return instead.
#define VELMOR_TRY(expr)                                            \
  ({                                                                \
    auto velmor_try_r_ = (expr);                                    \
    if (!velmor_try_r_.ok())                                        \
      return ::velmor_base::Err(std::move(velmor_try_r_).error());  \
    std::move(velmor_try_r_).value();                               \
  })
