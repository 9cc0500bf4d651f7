// Running another program with a deadline.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/child.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

TEST(Child, OutputsStatusAndEnvironment) {
  ScopedEnv env({{"CHILD_KEEP", "kept"}, {"CHILD_DROP", "dropped"}, {"CHILD_SET", "old"}});
  child::Options options;
  options.unset = {"CHILD_DROP"};
  options.set = {{"CHILD_SET", "new"}};
  // The script prints the three variables, showing CHILD_DROP as "unset" once removed. It reads
  // one line from stdin and writes it to stderr, then exits with status 3.
  auto ran = child::run("sh",
                        {"-c", "echo \"$CHILD_KEEP/${CHILD_DROP-unset}/$CHILD_SET\"; read x; "
                               "echo \"in:${x-eof}\" >&2; exit 3"},
                        options);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 3);
  EXPECT_EQ(ran->out, "kept/unset/new\n");
  EXPECT_EQ(ran->err, "in:\n");  // standard input is empty
}

TEST(Child, LargeOutputIsReadWhileItRuns) {
  // 300000 bytes overflows a pipe's buffer, so run must drain the output while the child runs or
  // both would block.
  auto ran = child::run("sh", {"-c", "head -c 300000 /dev/zero"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out.size(), 300000u);
}

TEST(Child, SignalsAndMissingPrograms) {
  auto killed = child::run("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  // A child killed by a signal reports 128 plus the signal number, here 128 + 15 = 143 for
  // SIGTERM.
  EXPECT_EQ(killed->status, 128 + 15);
  auto missing = child::run("no-such-program-here", {});
  ASSERT_FALSE(missing);
  // A program that can't be found yields an error with the system's message rather than a status.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Child, NothingHoldingANulByteIsPassedOn) {
  // The system would cut each text at the byte: "echo a\0; rm x" would run
  // as "echo a".
  const std::string nul("a\0b", 3);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> set;
  };
  const Case cases[] = {
      {"sh", {"-c", "echo " + nul}, {}},
      {"sh" + nul, {"-c", "echo a"}, {}},
      {"sh", {"-c", "echo \"$CHILD_NUL\""}, {{"CHILD_NUL", nul}}},
      {"sh", {"-c", "echo a"}, {{"CHILD" + nul, "x"}}},
  };
  for (const Case& c : cases) {
    child::Options options;
    options.set = c.set;
    auto ran = child::run(c.program, c.args, options);
    ASSERT_FALSE(ran) << ran->out;
    EXPECT_EQ(ran.error(), "it can't be given a NUL byte");
  }
}

TEST(Child, KilledWithWhatItStartedAtTheDeadline) {
  child::Options options;
  options.deadline = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The sleeping grandchild holds the output pipe open too.
  auto ran = child::run("sh", {"-c", "sleep 30 & sleep 30"}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "it didn't finish within 1 seconds");
  EXPECT_LT(took, 5s);
  // The run fails, taking at least the deadline but far less than the 30-second sleeps.
  EXPECT_GE(took, 300ms);
}

TEST(Child, AnEndedProgramsLeftoverDoesntHoldItUp) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep sends its output away, so the pipe closes when sh exits and run returns
  // at once with "hi".
  auto ran = child::run("sh", {"-c", "echo hi; sleep 30 >/dev/null 2>&1 & exit 0"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
