/*
 * Checks that view::open_browser starts whatever `xdg-open` comes first on PATH with the URL as
 * its only argument and returns without waiting for it. It also checks that nothing starts when
 * KESTRUNE_NO_BROWSER is set, even to an empty value, or when no opener can be found. The fixture
 * builds the fake opener in a temporary directory and points PATH at it. opened() then polls for
 * the record the fake leaves behind.
 */
#include "share/browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A PATH holding only a fake `xdg-open` that writes its arguments to a file
// and then lingers.
class OpenBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    // The fake writes each argument followed by a bar into opened.tmp and only then renames it to
    // opened, so opened() never reads a half-written record. Its printed noise and its
    // three-second sleep give open_browser output to ignore and a child that outlives the call.
    testsupport::write_file(dir_ / "bin" / "xdg-open",
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"" +
                                (dir_ / "opened.tmp").string() + "\"\n/bin/mv \"" +
                                (dir_ / "opened.tmp").string() + "\" \"" +
                                (dir_ / "opened").string() + "\"\necho noise\necho more >&2\n"
                                "/bin/sleep 3\n");
    // Without execute permission, PATH lookup would not find the fake.
    std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  }
  // What the fake was given, waiting up to two seconds for it.
  std::optional<std::string> opened() {
    // Polls every 20 ms; a missing file after two seconds yields nullopt, which fails the
    // comparison with the URL.
    for (auto deadline = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (std::filesystem::exists(dir_ / "opened")) return testsupport::read_file(dir_ / "opened");
    return std::nullopt;
  }
  TempDir dir_;
  // Declared after dir_, so the directory already exists when PATH is set; members are built in
  // declaration order.
  ScopedEnv env_{"PATH", (dir_ / "bin").string()};
};

TEST_F(OpenBrowserTest, StartsTheOpenerWithTheUrlAndDoesNotWait) {
  ScopedEnv browser("KESTRUNE_NO_BROWSER", std::nullopt);
  // The ampersand, space and quote show that the URL reaches the opener unsplit and unchanged: one
  // argument, so exactly one bar.
  const std::string url = "https://s.example/login?cli=1&state=a b\"c";
  auto started = std::chrono::steady_clock::now();
  view::open_browser(url);
  // Well under the fake's three-second sleep, so the call must not wait for the opener.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(opened(), url + "|");
}

TEST_F(OpenBrowserTest, NothingIsOpenedWhenAskedNotToOrWithoutAnOpener) {
  {
    // An empty value still counts as set.
    ScopedEnv browser("KESTRUNE_NO_BROWSER", "");
    view::open_browser("https://s.example/");
    // There is no record to wait for here, so a fixed pause gives a wrongly started opener time to
    // write one.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "opened"));
  }
  ScopedEnv browser("KESTRUNE_NO_BROWSER", std::nullopt);
  // A directory that doesn't exist, so no opener can be found and the call must simply return.
  ScopedEnv path("PATH", (dir_ / "nothing-here").string());
  view::open_browser("https://s.example/");  // no opener: ignored
  EXPECT_FALSE(std::filesystem::exists(dir_ / "opened"));
}

}  // namespace
