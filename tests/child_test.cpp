// Running child programs: by name from PATH, with their output, environment
// and exit status, and stopped at their deadline.
#include <chrono>

#include <gtest/gtest.h>

#include "child.hpp"
#include "cli_fixture.hpp"
#include "support.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Traces the probe script. $1 is one, KEEP is replaced with k2 by options.set, DROP is removed by
// options.unset and ADD is added as a. read gets nothing from standard input, so no stdin: line
// prints. Exit 3 becomes the status, and standard error is kept apart.
TEST(Child, RunsByNameWithItsEnvironmentAndGivesBackItsOutput) {
  TempDir bin;
  testsupport::fake_program(bin.path(), "probe",
                            "echo \"out:$1:${KEEP-unset}:${DROP-unset}:${ADD-unset}\"\n"
                            "read line && echo \"stdin:$line\"\n"
                            "echo err >&2\nexit 3\n");
  ScopedEnv env({{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                 {"KEEP", "k"},
                 {"DROP", "d"},
                 {"ADD", std::nullopt}});
  child::Options options;
  options.unset = {"DROP"};
  options.set = {{"ADD", "a"}, {"KEEP", "k2"}};
  auto done = child::run("probe", {"one"}, options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, 3);
  EXPECT_EQ(done->out, "out:one:k2:unset:a\n");  // and nothing read from standard input
  EXPECT_EQ(done->err, "err\n");
}

TEST(Child, FailsWhenItCantStartOrOverrunsItsDeadline) {
  TempDir bin;
  // PATH holds only the empty folder, so the name can't be found and the error is the system's
  // text.
  ScopedEnv env("PATH", bin.path().string());
  auto missing = child::run("no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // The script also starts a background sleep. The five-second bound shows run returns soon after
  // its 200 ms deadline despite both 30-second sleeps.
  testsupport::fake_program(bin.path(), "slow", "/bin/sleep 30 &\n/bin/sleep 30\n");
  child::Options options;
  options.deadline = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto late = child::run("slow", {}, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "it didn't finish in time (200 ms), so it was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
