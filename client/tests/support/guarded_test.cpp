/*
 * Checks that Guarded runs a callable on the value it guards and hands back the callable's result,
 * whether it was built from a mutex and a value or from a runner function that supplies the value.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/guarded.h"

namespace kelvo_client::support {
namespace {

TEST(Guarded, ReturnsWhatTheCallReturnsWhileHoldingTheLock) {
  std::mutex mutex;
  std::vector<std::string> value{"a"};
  const Guarded<std::vector<std::string>> guarded(mutex, value);

  const std::size_t size = guarded.with([&](std::vector<std::string>& v) {
    EXPECT_FALSE(mutex.try_lock()) << "the lock is held during the call";
    v.push_back("b");
    return v.size();
  });
  EXPECT_EQ(size, 2u);
  // A successful try_lock() takes the mutex, so it is given back before the next with(), which
  // would otherwise block.
  ASSERT_TRUE(mutex.try_lock()) << "and released after it";
  mutex.unlock();

  // The return type is spelled out because the two returns, an Error and a string, would not
  // deduce to one type.
  const Result<std::string> first = guarded.with([](std::vector<std::string>& v) -> Result<std::string> {
    if (v.empty()) return Error("empty");
    return v.front();
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "a");
  guarded.with([](std::vector<std::string>& v) { v.clear(); });
  EXPECT_TRUE(value.empty());
}

TEST(Guarded, RunnerIsTheOwnersWayIn) {
  int calls = 0;
  int value = 41;
  // Here the owner supplies the value by calling fn; with() still has to carry the result, 42, out
  // of a runner that returns void.
  const Guarded<int> guarded([&](const std::function<void(int&)>& fn) {
    ++calls;
    fn(value);
  });
  EXPECT_EQ(guarded.with([](int& v) { return ++v; }), 42);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvo_client::support
