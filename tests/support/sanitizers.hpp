// What the tests need to know of the sanitized test program.
#pragma once

#include <gtest/gtest.h>

// Defined by the address sanitizer's runtime, which only the sanitized test
// program links; elsewhere the weak reference stays null.
extern "C" void __asan_init() __attribute__((weak));

namespace testsupport {

/// Whether this test program runs under the sanitizers.
inline bool sanitized() { return &__asan_init != nullptr; }

}  // namespace testsupport

/// Skips the running test under the sanitizers; `why` (a string literal) says
/// what the sanitizers change that the test relies on.
#define SKIP_UNDER_SANITIZERS(why)  \
  if (!testsupport::sanitized()) { \
  } else                            \
    GTEST_SKIP() << "not under the sanitizers: " why
