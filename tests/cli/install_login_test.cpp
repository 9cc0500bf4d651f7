// The login a Codex cloud install saves for the sharing its hooks start,
// against the fake sharing site.
#include <gtest/gtest.h>

#include "cli/install_entry.hpp"
#include "fake_site.hpp"
#include "setup/install_front.hpp"
#include "share/account.hpp"
#include "support.hpp"

namespace {

using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(SaveCloudLogin, SavesTheTokenAsThisEnvironmentsLogin) {
  FakeSite site;
  site.add_account("kst_cloud", "cloud@example.test");
  TempDir data;
  ScopedEnv env({{"KESTRUNE_HOME", data.path().string()}, {"KESTRUNE_TOKEN", " kst_cloud\n"}});
  // Standard output is captured around the call so that its one confirmation line, which names the
  // account's email, can be compared whole.
  testing::internal::CaptureStdout();
  auto saved = cli::save_cloud_login(site.url());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(out,
            "  ✓ KESTRUNE_TOKEN saved as this environment's login (cloud@example.test), for the "
            "sharing Codex's hooks start (Codex doesn't give its hooks the environment's "
            "variables).\n");
  auto login = account::load(data.path(), site.url());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->token, "kst_cloud");
}

// A token of only spaces counts as unset and is refused before the site is asked. A token the site
// doesn't know gets an error that begins by naming the variable. In neither case is a login left
// in the data folder.
TEST(SaveCloudLogin, FailsWithoutATokenTheSiteKnows) {
  FakeSite site;
  TempDir data;
  ScopedEnv env({{"KESTRUNE_HOME", data.path().string()}, {"KESTRUNE_TOKEN", "  "}});
  auto unset = cli::save_cloud_login(site.url());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "KESTRUNE_TOKEN isn't set");

  env.set("KESTRUNE_TOKEN", "kst_unknown");
  auto unknown = cli::save_cloud_login(site.url());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("KESTRUNE_TOKEN isn't a login ")) << unknown.error();
  EXPECT_FALSE(account::load(data.path(), site.url()));
}

}  // namespace
