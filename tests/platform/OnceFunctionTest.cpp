/*
 * Checks a move-only wrapper that can be called only once. The static asserts fix its traits: no
 * copying, a move that never throws, and calls allowed only through an rvalue. Each test builds a
 * lambda, hands it to the wrapper, calls it through `std::move`, and then checks the result, that
 * the wrapper is empty afterwards, and when the captures are destroyed. `Tracked` counts its live
 * instances through a shared counter, so the tests can see exactly when a capture is released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/functional/OnceFunction.h"

namespace {

using platform::OnceFunction;

static_assert(!std::is_copy_constructible_v<OnceFunction<void()>>);
static_assert(!std::is_copy_assignable_v<OnceFunction<void()>>);
static_assert(std::is_nothrow_move_constructible_v<OnceFunction<void()>>);
// Only an rvalue can be called: the call uses the function up.
static_assert(std::is_invocable_v<OnceFunction<void()>&&>);
static_assert(!std::is_invocable_v<OnceFunction<void()>&>);
static_assert(!std::is_invocable_v<const OnceFunction<void()>&>);

// Counts how many copies of it are alive, to see when a capture is released.
struct Tracked {
  explicit Tracked(std::shared_ptr<int> counter) : alive(std::move(counter)) { ++*alive; }
  // The moved-from object still decrements when it is destroyed, so the move increments to keep
  // the counter equal to the number of live instances.
  Tracked(Tracked&& other) noexcept : alive(other.alive) { ++*alive; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --*alive; }
  std::shared_ptr<int> alive;
};

TEST(OnceFunction, CallsAMoveOnlyCallableOnceWithItsArgumentsAndResult) {
  auto owned = std::make_unique<std::string>("kept");
  OnceFunction<std::string(std::string, const std::string&)> f =
      [owned = std::move(owned)](std::string a, const std::string& b) mutable {
        return std::move(*owned) + a + b;
      };
  ASSERT_TRUE(f);
  EXPECT_EQ(std::move(f)("-a", "-b"), "kept-a-b");
}

TEST(OnceFunction, EmptyAfterTheCallAndAfterAMoveAndCallingItAgainThrows) {
  int runs = 0;
  OnceFunction<void()> f = [&runs] { ++runs; };
  // Moving out leaves `f` empty, so calling it throws `std::bad_function_call` instead of running
  // the lambda.
  OnceFunction<void()> g = std::move(f);
  EXPECT_FALSE(f);  // NOLINT(bugprone-use-after-move): moved-from is documented as empty
  EXPECT_THROW(std::move(f)(), std::bad_function_call);
  std::move(g)();
  EXPECT_FALSE(g);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(std::move(g)(), std::bad_function_call);
  // Only `g`'s single call ran the lambda, because both calls on empty wrappers threw first.
  EXPECT_EQ(runs, 1);

  EXPECT_FALSE(OnceFunction<void()>());
  EXPECT_FALSE(OnceFunction<void()>(nullptr));
}

TEST(OnceFunction, ReleasesWhatItCapturedOnceCalledOrDestroyed) {
  auto alive = std::make_shared<int>(0);
  {
    OnceFunction<int()> f = [t = Tracked(alive)] { return *t.alive; };
    EXPECT_EQ(*alive, 1);
    // The capture is still alive while the lambda runs, so it reads 1, and it is destroyed by the
    // time the call returns.
    EXPECT_EQ(std::move(f)(), 1);  // still held while it runs
    EXPECT_EQ(*alive, 0);
  }
  {
    OnceFunction<void()> f = [t = Tracked(alive)] {};
    EXPECT_EQ(*alive, 1);
  }
  EXPECT_EQ(*alive, 0);
}

TEST(OnceFunction, ReleasesWhatItCapturedWhenTheCallThrows) {
  auto alive = std::make_shared<int>(0);
  // The capture must be released even though the call exits by an exception.
  OnceFunction<void()> f = [t = Tracked(alive)] { throw std::runtime_error("boom"); };
  EXPECT_THROW(std::move(f)(), std::runtime_error);
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(f);  // NOLINT(bugprone-use-after-move)
}

TEST(OnceFunction, WrapsAnotherOnceFunction) {
  OnceFunction<int(int)> inner = [](int x) { return x + 1; };
  // The `int` result converts to `long`, so one signature can wrap a wrapper of another.
  OnceFunction<long(int)> outer = std::move(inner);
  EXPECT_EQ(std::move(outer)(41), 42);
}

}  // namespace
