#pragma once

// A function that runs at most once: the type of every completion that must be called once.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature>
class OnceFunction;

// Holds any callable that can be moved (move-only ones included) and calls it at most once.
//
// - Move-only: a completion has one owner at a time, so moving what it captured (a decoded
//   reply, another completion) through it needs no shared ownership.
// - The call is rvalue-qualified (`std::move(f)(args...)`): it uses the function up. The callable
//   is destroyed, with what it captured, once the call returns; `f` is then empty.
// - Calling an empty one (default-made, moved from, or already called) throws
//   std::bad_function_call, as std::function does.
//
// Not thread-safe: like any value, one thread at a time.
template <class R, class... Args>
class OnceFunction<R(Args...)> {
 public:
  OnceFunction() = default;
  OnceFunction(std::nullptr_t) {}  // NOLINT: implicit, as for std::function

  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, OnceFunction> &&
           std::move_constructible<std::decay_t<F>> &&
           std::is_invocable_r_v<R, std::decay_t<F>, Args...>)
      OnceFunction(F&& callable)  // NOLINT: implicit, as for std::function
      : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(callable))) {}

  OnceFunction(OnceFunction&&) noexcept = default;
  OnceFunction& operator=(OnceFunction&&) noexcept = default;
  OnceFunction(const OnceFunction&) = delete;
  OnceFunction& operator=(const OnceFunction&) = delete;

  explicit operator bool() const { return callable_ != nullptr; }

  R operator()(Args... args) && {
    if (!callable_) throw std::bad_function_call();
    const std::unique_ptr<Concept> callable = std::move(callable_);
    return callable->call(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& f) : callable(std::forward<G>(f)) {}
    R call(Args&&... args) override {
      return std::invoke(std::move(callable), std::forward<Args>(args)...);
    }
    F callable;
  };

  std::unique_ptr<Concept> callable_;
};

}  // namespace platform
