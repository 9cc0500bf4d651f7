// What the tests need to know of the sanitizer build (KESTRUNE_SANITIZE).
#pragma once

#include <gtest/gtest.h>

/// Skips the running test in the sanitizer build; `why` (a string literal)
/// says what the sanitizers change that the test relies on.
#ifdef KESTRUNE_SANITIZE
#define SKIP_UNDER_SANITIZERS(why) GTEST_SKIP() << "not under the sanitizers: " why
#else
#define SKIP_UNDER_SANITIZERS(why) static_cast<void>(0)
#endif
