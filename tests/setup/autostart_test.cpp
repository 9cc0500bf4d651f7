// Sharing at login: the agent's arguments and files, and `watch-remote
// --autostart` and `--no-autostart` with fake service managers on PATH.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "core/site.hpp"
#include "setup/autostart.hpp"
#include "share/account.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::fake_program;
using testsupport::Forked;
using testsupport::read_file;

// The default site gives no `--url` at all. Other sites lose every trailing slash ("///" as well
// as "//") and travel as a single `--url=` argument.
TEST(AutostartArgs, TheDefaultSiteIsLeftOutAndOthersLoseTheirTrailingSlashes) {
  const std::vector<std::string> plain{"watch-remote", "--background"};
  EXPECT_EQ(autostart::args(site::default_url), plain);
  EXPECT_EQ(autostart::args(std::string(site::default_url) + "///"), plain);
  const std::vector<std::string> other{"watch-remote", "--background",
                                       "--url=https://example.test"};
  EXPECT_EQ(autostart::args("https://example.test"), other);
  EXPECT_EQ(autostart::args("https://example.test//"), other);
}

// The program path has `&`, `<` and `>` escaped. The log path serves as both standard output and
// standard error. Without a data folder, no environment block appears.
TEST(AutostartPlist, HoldsTheAgentEscapedAndTheDataFolderOnlyWhenGiven) {
  const std::string plist = autostart::launchd_plist(
      "/Apps/K&<k>/kestrune", {"watch-remote", "--background"}, "/d/watch-remote.log",
      std::nullopt);
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<!-- Written by `kestrune watch-remote --autostart`; removed by --no-autostart. -->\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.brelloc.kestrune.watch-remote</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Apps/K&amp;&lt;k&gt;/kestrune</string>\n"
            "    <string>watch-remote</string>\n"
            "    <string>--background</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <dict>\n"
            "    <key>SuccessfulExit</key>\n"
            "    <false/>\n"
            "  </dict>\n"
            "  <key>ThrottleInterval</key>\n"
            "  <integer>60</integer>\n"
            "  <key>ProcessType</key>\n"
            "  <string>Background</string>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/d/watch-remote.log</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/d/watch-remote.log</string>\n"
            "</dict>\n"
            "</plist>\n");
  // The environment block sits between the argument array and `RunAtLoad`. The double quotes in
  // the folder are written as they are.
  const std::string with_home =
      autostart::launchd_plist("/k", {}, "/d/l", std::string("/data \"x\""));
  EXPECT_NE(with_home.find("  </array>\n"
                           "  <key>EnvironmentVariables</key>\n"
                           "  <dict>\n"
                           "    <key>KESTRUNE_HOME</key>\n"
                           "    <string>/data \"x\"</string>\n"
                           "  </dict>\n"
                           "  <key>RunAtLoad</key>\n"),
            std::string::npos);
}

// In `ExecStart` each argument is quoted, `%` and `$` are doubled, and `"` and `\` get a
// backslash. So `100%$x"\` becomes `100%%$$x\"\\`. The log path only has `%` doubled, and its
// space is kept.
TEST(AutostartUnit, QuotesWhatSystemdWouldExpandAndRefusesLineBreaks) {
  auto unit = autostart::systemd_unit("/opt/a b/100%$x\"\\", {"watch-remote", "--background"},
                                      "/d 1/50%.log", std::string("/h"));
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_NE(unit->find("ExecStart=\"/opt/a b/100%%$$x\\\"\\\\\" \"watch-remote\" "
                       "\"--background\"\n"),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("Environment=\"KESTRUNE_HOME=/h\"\n"), std::string::npos);
  EXPECT_NE(unit->find("StandardOutput=append:/d 1/50%%.log\n"), std::string::npos);
  EXPECT_NE(unit->find("Restart=on-failure\nRestartSec=60\n"), std::string::npos);
  // A line break in the log path makes the unit fail to build instead of being written.
  EXPECT_FALSE(autostart::systemd_unit("/k", {}, "/d/\nx.log", std::nullopt));
  EXPECT_EQ(autostart::systemd_unit("/k", {}, "/l", std::nullopt)->find("Environment="),
            std::string::npos);
}

/// `watch-remote --autostart` with a saved login and fakes that log their calls.
class Autostart : public testsupport::CliRun {
 protected:
  // One file that every fake appends its name and arguments to, in call order.
  fs::path calls = tmp / "calls";
  fs::path plist = home / "Library/LaunchAgents/com.brelloc.kestrune.watch-remote.plist";
  fs::path unit = home / ".config/systemd/user/kestrune-watch-remote.service";

  void SetUp() override {
    CliRun::SetUp();
    // With nothing but the fakes on PATH, a manager without a fake can't be found at all.
    env["PATH"] = bin.string();  // only the fakes
    // Unset so the managers really get called. `NoServiceManagerWritesAndRemovesTheFileAlone` sets
    // it.
    env["KESTRUNE_NO_SERVICE_MANAGER"] = std::nullopt;
    // The saved email is what the success message reports the sharing as.
    ASSERT_TRUE(account::save(data, {std::string(site::default_url), "kst_x", "me@example.test"}));
    // The 501 it prints ends up in the `gui/501` domain of the launchctl calls.
    fake_program(bin, "id", "echo \"id $*\" >> '" + calls.string() + "'\necho 501\n");
  }

  /// A fake manager that logs its arguments and exits with `status`.
  void fake_manager(const std::string& name, int status = 0, const std::string& err = "") {
    fake_program(bin, name,
                 "echo \"" + name + " $*\" >> '" + calls.string() + "'\n" +
                     (err.empty() ? "" : "echo '" + err + "' >&2\n") + "exit " +
                     std::to_string(status) + "\n");
  }

  // Empty when no fake has run yet, since the file only appears on the first call.
  std::string logged() { return fs::exists(calls) ? read_file(calls) : ""; }
};

TEST_F(Autostart, LaunchdWritesThePropertyListAndReloadsIt) {
  fake_manager("launchctl");
  Forked out = run({"watch-remote", "--autostart"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out,
            "It'll share your sessions live to https://kestrune.dev/watch whenever you log in to "
            "this computer, as me@example.test. It's started now too.\n"
            "What it says goes to " +
                (data / "watch-remote.log").string() +
                ".\n"
                "To stop it, and not start it again: kestrune watch-remote --no-autostart\n");
  EXPECT_NE(read_file(plist).find("<string>--background</string>\n  </array>"),
            std::string::npos);
  // Even the first run boots out before bootstrapping, and `id -u` runs once per enable.
  const std::string once = "id -u\n"
                           "launchctl bootout gui/501/com.brelloc.kestrune.watch-remote\n"
                           "launchctl bootstrap gui/501 " +
                           plist.string() + "\n";
  EXPECT_EQ(logged(), once);

  ASSERT_EQ(run({"watch-remote", "--autostart"}).status, 0);
  // A second enable repeats exactly the same calls.
  EXPECT_EQ(logged(), once + once);

  Forked off = run({"watch-remote", "--no-autostart"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Stopped. It won't start when you log in any more.\n");
  EXPECT_FALSE(fs::exists(plist));
  // Turning it off when it is already off still exits 0, with its own message.
  Forked again = run({"watch-remote", "--no-autostart"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "It wasn't set to start when you log in.\n");
  // The last call logged is a bootout of the same label.
  EXPECT_TRUE(logged().ends_with("launchctl bootout gui/501/com.brelloc.kestrune.watch-remote\n"));
}

TEST_F(Autostart, FailuresOfTheServiceManagerAreTheErrorAndTheFileStays) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bootstrap fails",
       [&] { fake_manager("launchctl", 5, "Bootstrap failed: 5: Input/output error"); },
       "`launchctl bootstrap gui/501 " + plist.string() +
           "` failed: Bootstrap failed: 5: Input/output error"},
      {"no service manager", [] {}, "can't run launchctl: No such file or directory"},
      {"a user id that isn't one",
       [&] {
         fake_manager("launchctl");
         fake_program(bin, "id", "echo nobody\n");
       },
       "can't find your user id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding `bin` for each case keeps earlier fakes from lingering. The `id` put back here
    // prints 501 without logging.
    fs::remove_all(bin);
    fs::create_directories(bin);
    fake_program(bin, "id", "echo 501\n");
    c.prepare();
    Forked out = run({"watch-remote", "--autostart"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "kestrune: " + c.error + "\n");
    // The property list is written before the manager is called and stays when the manager fails.
    EXPECT_TRUE(fs::exists(plist));
  }
}

// With only `systemctl` on PATH the user unit is used. The saved login has no email, so the
// message says "your account". The `--url` flag's trailing slash is dropped in the unit.
TEST_F(Autostart, WithoutLaunchctlASystemdUserUnitStandsIn) {
  fake_manager("systemctl");
  ASSERT_TRUE(account::save(data, {"https://example.test", "kst_y", std::nullopt}));
  Forked out = run({"watch-remote", "--autostart", "--url", "https://example.test/"});
  ASSERT_EQ(out.status, 0) << out.err;
  const std::string text = read_file(unit);
  EXPECT_NE(text.find("\" \"watch-remote\" \"--background\" \"--url=https://example.test\"\n"),
            std::string::npos)
      << text;
  // No `id -u` call appears on this path. The order is reload, enable, restart.
  EXPECT_EQ(logged(),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable kestrune-watch-remote.service\n"
            "systemctl --user restart kestrune-watch-remote.service\n");
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_NE(out.out.find(", as your account. It's started now too.\n"), std::string::npos);

  Forked off = run({"watch-remote", "--no-autostart"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Stopped. It won't start when you log in any more.\n");
  EXPECT_FALSE(fs::exists(unit));
  // Turning it off disables and stops the unit in one call, then reloads.
  EXPECT_TRUE(logged().ends_with("systemctl --user disable --now kestrune-watch-remote.service\n"
                                 "systemctl --user daemon-reload\n"));
}

TEST_F(Autostart, NoServiceManagerWritesAndRemovesTheFileAlone) {
  fake_manager("launchctl");
  // Setting the variable at all, even to "" or "0", skips the managers. The launchctl fake is
  // present, yet nothing is logged.
  for (const std::string value : {"", "0"}) {
    SCOPED_TRACE(value);
    env["KESTRUNE_NO_SERVICE_MANAGER"] = value;
    // With the data folder set explicitly, the property list carries it as an environment
    // variable.
    env["KESTRUNE_HOME"] = data.string();
    Forked on = run({"watch-remote", "--autostart"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find("It's started now too.\n"), std::string::npos);
    EXPECT_NE(read_file(plist).find("<key>KESTRUNE_HOME</key>\n    <string>" + data.string()),
              std::string::npos);
    Forked off = run({"watch-remote", "--no-autostart"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_EQ(logged(), "");
  }
}

// The check on the URL comes first, so a refused site leaves neither a file nor a manager call.
TEST_F(Autostart, APlainSiteIsRefusedBeforeAnythingIsWritten) {
  fake_manager("launchctl");
  Forked out = run({"watch-remote", "--autostart", "--url", "http://example.test/"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "kestrune: http://example.test isn't HTTPS or this machine, so your login would be "
            "sent in the clear. Use an https:// URL.\n");
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(logged(), "");
}

}  // namespace
