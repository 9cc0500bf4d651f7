/*
 * Tests aside::share_out. It calls a function once for each index in [0, count) across a given
 * number of helper threads, and rethrows a call's exception only after every thread has stopped.
 */
#include "core/aside.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AsideShareOut, CallsEveryIndexOnceWhateverTheThreads) {
  for (unsigned helpers : {0u, 1u, 3u, 64u}) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5000}}) {
      // One slot past `count` catches any call with an index out of range.
      auto calls = std::make_unique<std::atomic<int>[]>(count + 1);
      aside::share_out(count, helpers, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count << ", " << helpers;
      EXPECT_EQ(calls[count].load(), 0);
    }
  }
}

TEST(AsideShareOut, ThrowsWhatACallThrewOnceEveryThreadIsDone) {
  std::atomic<int> running{0}, finished{0};
  try {
    aside::share_out(2000, 3, [&](std::size_t i) {
      running.fetch_add(1);
      if (i == 700) throw std::runtime_error("index 700");
      finished.fetch_add(1);
    });
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "index 700");
  }
  // Every call that began has ended: none runs on after the throw.
  EXPECT_EQ(finished.load() + 1, running.load());
}

}  // namespace
