/*
 * Tests the cloud-sharing command: its readiness check, its logout, its background loop forms, and
 * that the login token never shows up in output or files. WatchRemoteTest clears the login and
 * proxy variables, and gives each test a temporary folder and a FakeSite, a local site that
 * accounts can be added to. run() passes a command to cli::handle and returns the outcome with
 * everything printed to stdout and stderr. Each test adds accounts to the fake site, sets
 * variables with ScopedEnv, then compares the outcome and the printed text.
 */
#include "cli/watch_remote.hpp"
#include "setup/install_front.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_site.hpp"
#include "share/account.hpp"
#include "share/loop.hpp"
#include "support.hpp"

namespace {

using Answer = testsupport::FakeSite::Answer;
using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;

class WatchRemoteTest : public testing::Test {
 protected:
  // Each test starts with no token, no home override and no proxy variables. Browser opening is
  // turned off, so only the variables a test sets itself shape the handler.
  ScopedEnv env_{std::map<std::string, std::optional<std::string>>{
      {"KESTRUNE_TOKEN", std::nullopt},
      {"KESTRUNE_NO_BROWSER", "1"},
      {"HTTP_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"KESTRUNE_HOME", std::nullopt}}};
  TempDir dir_;
  FakeSite site_;

  // Runs the handler; its outcome with what it printed.
  struct Run {
    cli::Outcome outcome;
    std::string out, err;
  };
  // Both streams are captured before the handler runs, so nothing it prints reaches the terminal.
  // Stdout is read back before stderr, and the two never mix.
  Run run(const cli::WatchRemote& command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cli::Outcome outcome = cli::handle(command);
    std::string out = testing::internal::GetCapturedStdout();
    return {outcome, out, testing::internal::GetCapturedStderr()};
  }
};

TEST_F(WatchRemoteTest, CheckPrintsTheReadinessLines) {
  site_.add_account("kst_ready", "r@example.com");
  // The check names the site as host and port only, with no scheme and no trailing slash.
  const std::string label = "127.0.0.1:" + std::to_string(site_.port());
  // No data folder is looked for: the home folder needn't exist.
  ScopedEnv home("KESTRUNE_HOME", (dir_ / "nowhere").string());

  ScopedEnv token("KESTRUNE_TOKEN", "kst_ready");
  // The URL ends in a slash, but the expected lines use `label`, so the check prints the site
  // without the slash.
  Run ok = run({.url = site_.url() + "/", .check = true});
  EXPECT_EQ(ok.outcome, 0);
  EXPECT_EQ(ok.out, "\nChecking what sharing from the cloud needs:\n  ✓ " + label +
                        " can be reached\n  ✓ KESTRUNE_TOKEN is a valid login, for r@example.com\n"
                        "Everything sharing needs is in place.\n");

  // With the variable unset, the same strict check fails. It prints a ✗ line, the summary line
  // disappears, and the outcome carries the error.
  token.set("KESTRUNE_TOKEN", std::nullopt);
  Run unset = run({.url = site_.url(), .check = true});
  ASSERT_FALSE(unset.outcome);
  EXPECT_EQ(unset.outcome.error(),
            "not everything sharing needs is in place (see above), so nothing will be shared yet");
  EXPECT_NE(unset.out.find("  ✗ KESTRUNE_TOKEN isn't set."), std::string::npos) << unset.out;
  EXPECT_EQ(unset.out.find("Everything sharing"), std::string::npos);
  // The check never looks for a data folder, so it must not create the home it was pointed at.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(WatchRemoteTest, CheckWithoutStrictnessLetsAnUnsetTokenPass) {
  // Only `out` of this Run is used; check_cloud_ready is called directly with strictness off
  // instead of through run().
  Run lenient{cli::Outcome(0), "", ""};
  testing::internal::CaptureStdout();
  auto result = cli::check_cloud_ready(site_.url(), false);
  lenient.out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result);
  EXPECT_NE(lenient.out.find("\n• KESTRUNE_TOKEN isn't set here, which is fine: it goes in the "
                             "cloud environment's settings.\nEverything sharing needs is in "
                             "place.\n"),
            std::string::npos)
      << lenient.out;
  // Set, the token counts again.
  ScopedEnv token("KESTRUNE_TOKEN", "kst_unknown");
  testing::internal::CaptureStdout();
  // An unknown token still fails the lenient check; leniency covers only an unset variable.
  EXPECT_FALSE(cli::check_cloud_ready(site_.url(), false));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("  ✗ KESTRUNE_TOKEN isn't a login"),
            std::string::npos);
}

TEST_F(WatchRemoteTest, LogoutForAnySiteWithoutTheHttpsRule) {
  site_.add_account("kst_bye", std::nullopt);
  const auto data = dir_ / "data";
  ASSERT_TRUE(account::save(data, {site_.url(), "kst_bye", std::nullopt}));
  // A plain-http, non-local URL with doubled slashes is still accepted for logout. The message
  // names the site stored in account.json (site_.url()), not the URL given.
  Run out = run({.url = "http://not-local.example//", .logout = true, .data_dir = data});
  EXPECT_EQ(out.outcome, 0);
  EXPECT_EQ(out.err, "Logged out of " + site_.url() + " (your account).\n");
  EXPECT_EQ(out.out, "");
  EXPECT_FALSE(std::filesystem::exists(data / "account.json"));
  // Logout also ends the token on the site, not just the local file.
  EXPECT_FALSE(site_.knows("kst_bye"));

  // A second logout, with no saved account and no URL, still succeeds and prints "Not logged in.".
  Run again = run({.logout = true, .data_dir = data});
  EXPECT_EQ(again.outcome, 0);
  EXPECT_EQ(again.err, "Not logged in.\n");
}

TEST_F(WatchRemoteTest, TheLoopFormsRunTheSharingLoop) {
  // The hidden form started at login shares the given data folder in the
  // background: without a login it pauses quietly.
  Run paused = run({.url = site_.url(), .autostarted = true, .data_dir = dir_ / "d"});
  EXPECT_EQ(paused.outcome, 0);
  EXPECT_EQ(paused.err, remote::login_paused(site_.url(), "Not logged in") + "\n");
  // Without `autostarted`, a plain http URL to another host is refused before anything is sent.
  Run clear = run({.url = "http://example.com", .data_dir = dir_.path()});
  ASSERT_FALSE(clear.outcome);
  EXPECT_EQ(clear.outcome.error(),
            "http://example.com isn't HTTPS or this machine, so your login would be sent in the "
            "clear. Use an https:// URL.");
}

// The token never lands in a log, a raw payload, emit.log, or a message.
TEST_F(WatchRemoteTest, TheTokenStaysOutOfLogsAndMessages) {
  const std::string token = "kst_S3CRET_never_shown";
  const auto data = dir_ / "data";
  site_.add_account(token, "t@example.com");
  std::string said;
  ScopedEnv env("KESTRUNE_TOKEN", token);
  // Collects the message of each failing result so it can be searched for the token along with the
  // printed text.
  auto keep = [&](const auto& result) {
    if (!result) said += result.error().message;
  };

  // The login from the environment, checks, failures that quote the site.
  const remote::Client client(site_.url());
  keep(account::from_env(data, site_.url(), client));
  Run check = run({.url = site_.url(), .check = true});
  said += check.out + check.err;
  // The site's account answers quote the token in their bodies, so any error that repeats what the
  // site said would carry it.
  site_.script("GET /api/cli/account", {Answer{403, "refused " + token}, Answer{503, token}});
  keep(client.account_email(token));
  // A token unknown to the site makes from_env fail; it is called twice to cover a repeated
  // failure.
  env.set("KESTRUNE_TOKEN", token + "x");
  keep(account::from_env(data, site_.url(), client));
  keep(account::from_env(data, site_.url(), client));

  // A hook run with the token in its environment and raw payloads kept.
  auto hook = testsupport::run(
      {"emit", "--provider", "claude-code"},
      R"({"hook_event_name":"SessionStart","session_id":"s1","cwd":"/tmp","source":"startup"})",
      {{"KESTRUNE_HOME", data.string()}, {"KESTRUNE_RAW", "1"}, {"KESTRUNE_TOKEN", token},
       {"HOME", dir_.path().string()}});
  EXPECT_EQ(hook.status, 0);
  said += hook.out + hook.err;

  Run out = run({.url = site_.url(), .logout = true, .data_dir = data});
  said += out.out + out.err;

  EXPECT_EQ(said.find(token), std::string::npos) << said;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(testsupport::read_file(entry.path()).find(token), std::string::npos)
        << entry.path();
  }
  // Makes sure the scan found files at all, so an empty folder can't pass.
  EXPECT_GT(files, 0u);
}

}  // namespace
