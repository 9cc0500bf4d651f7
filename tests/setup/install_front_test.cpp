// install and uninstall end to end: a fake home and project per case, the
// command line run in a child process with its own folder and environment.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/install_entry.hpp"
#include "cli_fixture.hpp"
#include "core/json.hpp"
#include "setup/install.hpp"
#include "setup/install_front.hpp"
#include "setup/slash.hpp"
#include "support.hpp"
#include "support/sanitizers.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Forked;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Returns all permission bits, setuid, setgid and sticky included, of the file a path leads to,
// following links. A failed stat gives 0, which no expected mode equals, so a missing file fails
// the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a link counts as present even when it leads nowhere; the tests use this to check
// that nothing at all was left.
bool there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the parent folders, writes the text, then sets the mode with chmod so it holds whatever
// the umask; chmod's result isn't checked.
void write_mode(const fs::path& path, const std::string& text, unsigned mode) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  ::chmod(path.c_str(), mode);
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

/// A settings text as the program writes it.
std::string pretty(const std::string& json_text) {
  return install::settings_text(*json::parse(json_text));
}

/// The command line in a fake home and project.
class InstallRun : public testsupport::CliRun {
 protected:
  /// This program's hook command for `provider`, as the user scope writes it.
  std::string user_command(const std::string& provider) {
    // Resolves the running test binary through the Linux path /proc/self/exe and builds the hook
    // command from it. The result is dereferenced, so command_for must give one for the provider.
    return *install::command_for(fs::read_symlink("/proc/self/exe"), provider);
  }
  /// As run, but a run that waits or grows without end is stopped: by an
  /// alarm, and (but under the sanitizers, which map memory of their own)
  /// by a bound on its memory. The alarm is far past any run's time on a
  /// busy machine under the sanitizers: it tells a wait without end, not a
  /// slow run.
  Forked run_bounded(std::vector<std::string> args) {
    // The command is built before the fork, so the child only sets its limits and runs it.
    auto command = body(std::move(args), project);
    return testsupport::forked([command] {
      ::alarm(300);
      if (!testsupport::sanitized()) {
        // 2 << 30 is 2 GiB of address space, many times a 16 MiB settings file. A run that keeps
        // reading an endless device runs out inside the child rather than on the machine.
        const rlimit memory{std::size_t{2} << 30, std::size_t{2} << 30};
        ::setrlimit(RLIMIT_AS, &memory);
      }
      return command();
    });
  }
};

// ---- Claude Code -------------------------------------------------------------

TEST_F(InstallRun, ClaudeCodeRoundTripKeepsModesBacksUpAndGivesBackTheBytes) {
  const fs::path settings = home / ".claude" / "settings.json";
  const fs::path backup = home / ".claude" / "settings.json.kestrune.bak";
  // Written in the program's own format, so uninstall must give back exactly these bytes, not just
  // an equivalent JSON.
  const std::string original =
      pretty(R"~({"model": "opus", "permissions": {"allow": ["Bash(ls)"]}})~");
  // Written as 0644 rather than the 0600 a new file gets, to show that install keeps the mode it
  // finds.
  write_mode(settings, original, 0644);

  Forked first = run({"install", "claude-code", "--yes"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string command = user_command("claude-code");
  // The plan opens with the settings path and the hook command built from this test binary's own
  // path.
  EXPECT_TRUE(contains(first.out, "Settings file: " + settings.string() + "\n" +
                                      "Hook command:  " + command + "\nAdds hooks for: "))
      << first.out;
  EXPECT_TRUE(contains(first.out, "Command file: " +
                                      (home / ".claude/skills/kestrune/SKILL.md").string() +
                                      "\nAdds the /kestrune command.\n"));
  EXPECT_TRUE(contains(first.out, "Backed up the old file to " + backup.string() + "\n"));
  EXPECT_TRUE(contains(first.out, "Installed. New Claude Code sessions will be recorded in " +
                                      data.string() + ".\n"));
  // --yes: the sharing offer asks nothing, and without a login gives the hint.
  EXPECT_TRUE(contains(first.out, "whenever you log in to this computer: kestrune watch-remote "
                                  "--autostart\nTo share them later: sign up at "));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(mode_of(settings), 0644u);
  // The backup holds the file as it was before install and carries its mode.
  EXPECT_EQ(read_file(backup), original);
  EXPECT_EQ(mode_of(backup), 0644u);
  auto installed = json::parse(read_file(settings));
  ASSERT_TRUE(installed);
  // The hooks of ours land under nine events.
  EXPECT_EQ(install::events_with_ours(*installed, install::is_ours_claude).size(), 9u);
  const fs::path skill = home / ".claude/skills/kestrune/SKILL.md";
  EXPECT_TRUE(contains(read_file(skill), "argument-hint: \"[all | share | <session id>]\""));
  // The command file is written private, 0600, whatever mode the settings file has.
  EXPECT_EQ(mode_of(skill), 0600u);

  Forked again = run({"install", "claude-code", "--yes"});
  EXPECT_EQ(again.status, 0);
  // Nothing differs from what is installed, so the second run writes nothing and says so.
  EXPECT_EQ(again.out, "Nothing to do: Kestrune is already set up.\n");

  Forked removed = run({"uninstall", "claude-code", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "Removes hooks for: SessionStart, "));
  EXPECT_TRUE(contains(removed.out, "Removes the /kestrune command: " + skill.string() + "\n"));
  EXPECT_TRUE(removed.out.ends_with("Uninstalled.\n")) << removed.out;
  // Uninstall gives back the original bytes and keeps the file's mode.
  EXPECT_EQ(read_file(settings), original);
  EXPECT_EQ(mode_of(settings), 0644u);
  // The skills folder went with the command file because nothing else was in it.
  EXPECT_FALSE(there(home / ".claude/skills"));

  Forked nothing = run({"uninstall", "claude-code", "--yes"});
  // With nothing of ours left, uninstall reports that and changes nothing.
  EXPECT_EQ(nothing.out, "Nothing to do: nothing of Kestrune's is installed.\n");
}

TEST_F(InstallRun, NewSettingsArePrivateAndUninstallRemovesWhatItLeavesEmpty) {
  // No settings file exists beforehand: the new one is made 0600 and nothing is backed up.
  // Uninstall then removes the file and every folder it leaves empty, up to .claude.
  Forked first = run({"install", "claude-code", "--yes"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(contains(first.out, "Backed up"));
  EXPECT_EQ(mode_of(home / ".claude/settings.json"), 0600u);

  Forked removed = run({"uninstall", "claude-code", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "Removes the settings file: nothing else is in it.\n"));
  EXPECT_FALSE(there(home / ".claude"));
}

TEST_F(InstallRun, AnEmptiedFileStaysWithItsBackupBeside) {
  const fs::path settings = home / ".claude/settings.json";
  // A settings file holding no settings, but present before install.
  write_mode(settings, "{}\n", 0644);
  ASSERT_EQ(run({"install", "claude-code", "--yes"}).status, 0);
  EXPECT_EQ(read_file(home / ".claude/settings.json.kestrune.bak"), "{}\n");

  Forked removed = run({"uninstall", "claude-code", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The file existed before install, so uninstall writes it back as "{}\n" rather than removing
  // it.
  EXPECT_FALSE(contains(removed.out, "Removes the settings file"));
  EXPECT_EQ(read_file(settings), "{}\n");

  // Installing again over a file without our hooks backs it up anew.
  write_file(settings, pretty(R"({"a": 1})"));
  ASSERT_EQ(run({"install", "claude-code", "--yes"}).status, 0);
  // The backup now holds the second starting text, not the "{}" of the first install.
  EXPECT_EQ(read_file(home / ".claude/settings.json.kestrune.bak"), pretty(R"({"a": 1})"));
}

TEST_F(InstallRun, AUserLevelLinkIsFollowedAndNamedAndBackedUpBesideTheLink) {
  const fs::path target = home / "dotfiles/claude.json";
  const fs::path link = home / ".claude/settings.json";
  write_mode(target, pretty(R"({"theme": "dark"})"), 0644);
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);

  // --no-slash-command keeps the run to the settings file alone.
  Forked out = run({"install", "claude-code", "--yes", "--no-slash-command"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The plan names both the link and its target.
  EXPECT_TRUE(contains(out.out, "Settings file: " + link.string() + " (a link to " +
                                    target.string() + ")\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  // The backup goes beside the link, under the link's name, not beside the target.
  EXPECT_EQ(read_file(home / ".claude/settings.json.kestrune.bak"),
            pretty(R"({"theme": "dark"})"));
  // Writes go to the target, so its mode stays and the link itself stays a link.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_TRUE(contains(read_file(target), "emit --provider claude-code"));

  // Uninstalling writes the target back, and the link stays a link.
  ASSERT_EQ(run({"uninstall", "claude-code", "--yes"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), pretty(R"({"theme": "dark"})"));
}

TEST_F(InstallRun, OtherToolsNumbersKeepTheirTextAsWritten) {
  // Numbers that a reader would round or reformat are another tool's to
  // change: installing and uninstalling write them back as they stand.
  const fs::path settings = home / ".claude/settings.json";
  // A mix of number texts that reformatting would change: an integer beyond 64 bits, an exponent,
  // negative zeros, a trailing zero, an upper-case E, and values beyond double's range either way.
  const std::string original =
      "{\n"
      "  \"big\": 12345678901234567890123,\n"
      "  \"e\": 1e3,\n"
      "  \"x\": -0,\n"
      "  \"list\": [\n"
      "    1.50,\n"
      "    -2,\n"
      "    2.5E-3,\n"
      "    1.5,\n"
      "    -0.0\n"
      "  ],\n"
      "  \"tiny\": 1e-400,\n"
      "  \"huge\": 1e309\n"
      "}\n";
  write_mode(settings, original, 0644);
  ASSERT_EQ(run({"install", "claude-code", "--yes", "--no-slash-command"}).status, 0);
  const std::string installed = read_file(settings);
  // "huge" gains a comma after install because the new hooks member is added after it, at the end
  // of the object. Every other number line keeps its text.
  for (const char* text : {"\"big\": 12345678901234567890123,\n", "\"e\": 1e3,\n",
                           "\"x\": -0,\n", "    1.50,\n", "    2.5E-3,\n", "    -0.0\n",
                           "\"tiny\": 1e-400,\n", "\"huge\": 1e309,\n"})
    EXPECT_TRUE(contains(installed, text)) << text << "\n" << installed;
  EXPECT_TRUE(contains(installed, "emit --provider claude-code"));

  ASSERT_EQ(run({"uninstall", "claude-code", "--yes"}).status, 0);
  // Uninstall gives back the exact original bytes, numbers included.
  EXPECT_EQ(read_file(settings), original);
}

TEST_F(InstallRun, CodexSettingsThatAreALinkAreWrittenAtTheTarget) {
  // A config.toml kept with the user's dotfiles stays a link to them.
  const fs::path target = home / "dotfiles/codex.toml";
  const fs::path link = home / ".codex/config.toml";
  const std::string original = "model = \"o3\"\n";
  write_mode(target, original, 0644);
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);

  Forked out = run({"install", "codex", "--yes", "--no-slash-command"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The plan names the link and its target for Codex's config too.
  EXPECT_TRUE(contains(out.out, "Codex settings: " + link.string() + " (a link to " +
                                    target.string() + ")\nTrusts Kestrune's hooks"))
      << out.out;
  EXPECT_TRUE(fs::is_symlink(link));
  // The trust entries are written into the target.
  EXPECT_TRUE(contains(read_file(target), "trusted_hash = \"sha256:"));
  EXPECT_EQ(mode_of(target), 0644u);
  // The backup goes beside the link.
  EXPECT_EQ(read_file(home / ".codex/config.toml.kestrune.bak"), original);

  ASSERT_EQ(run({"uninstall", "codex", "--yes"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), original);
}

TEST_F(InstallRun, PlanningErrorsPrintNothingAndChangeNothing) {
  // Each case sets up one obstacle, gives the arguments, and gives the start of the expected
  // error. Every case must end with status 1, nothing on standard output and nothing written.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string error;
  };
  const fs::path settings = home / ".claude/settings.json";
  // A named pipe: opening it for reading waits for a writer, so the run_bounded alarm backs this
  // check.
  auto pipe_at = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // A link to /dev/zero, which reads without end; the child's memory bound backs this check.
  auto zero_at = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::create_symlink("/dev/zero", path);
  };
  // A compact settings file of about 15.7 MB, under the cap, that the
  // program's indentation would push over it: its 350,000 numbers grow from
  // two bytes each to seven.
  auto compact_at = [&](const std::string& members) {
    std::string text = "{" + members + "\"notes\":\"" + std::string(15'000'000, 'x') + "\",\"list\":[";
    for (int i = 0; i < 350'000; ++i) text += "0,";
    // The last "0," becomes "0]", so the list is closed without a trailing comma.
    text.back() = ']';
    text += '}';
    // Checked before writing, so the refusal can only come from the size the program would write,
    // not the size it read.
    ASSERT_LT(text.size(), std::size_t{16} << 20);
    write_mode(settings, text, 0644);
  };
  const std::string too_large = settings.string() +
                                " would be larger than 16 MiB once written, too large for Kestrune to "
                                "read again, so nothing was changed";
  const std::vector<Case> cases = {
      {"a link in a project",
       [&] {
         // The project's .claude is a link to a folder outside it, which project scope refuses.
         fs::create_directories(tmp / "elsewhere");
         fs::create_symlink(tmp / "elsewhere", project / ".claude");
       },
       {"install", "claude-code", "--scope", "project", "--yes"},
       (project / ".claude").string() +
           " is a symbolic link; Kestrune won't read or write through links in a project"},
      {"a link to the command file's folder in a project",
       [&] {
         fs::create_directories(tmp / "elsewhere" / "skills");
         fs::create_directories(project / ".cursor");
         // The same refusal applies to the command file's folder, here skills under the project's
         // .cursor.
         fs::create_symlink(tmp / "elsewhere" / "skills", project / ".cursor/skills");
       },
       {"install", "cursor", "--scope", "project", "--yes"},
       (project / ".cursor/skills").string() +
           " is a symbolic link; Kestrune won't read or write through links in a project"},
      {"not JSON",
       [&] { write_mode(settings, "{\"a\": [1,}\n", 0644); },
       {"install", "claude-code", "--yes"},
       settings.string() + " isn't valid JSON, so it wasn't changed: "},
      {"unreadable",
       [&] { fs::create_directories(settings); },
       {"install", "claude-code", "--yes"},
       "reading " + settings.string() + ": Is a directory"},
      {"a dangling link",
       [&] {
         fs::create_directories(settings.parent_path());
         // A link to a file that doesn't exist, met by uninstall.
         fs::create_symlink(home / "gone.json", settings);
       },
       {"uninstall", "claude-code", "--yes"},
       settings.string() + " is a link that can't be followed: No such file or directory"},
      {"not an object",
       [&] { write_mode(settings, "[1, 2]\n", 0644); },
       {"install", "claude-code", "--yes"},
       ""},
      // Nothing in a settings file's place may hold the run or fill its memory.
      {"a named pipe", [&] { pipe_at(settings); }, {"install", "claude-code", "--yes"},
       "reading " + settings.string() + ": it's a named pipe, not a regular file"},
      {"a socket",
       [&] {
         fs::create_directories(settings.parent_path());
         // mknod with S_IFSOCK makes a socket file without any listener behind it.
         ASSERT_EQ(::mknod(settings.c_str(), S_IFSOCK | 0600, 0), 0);
       },
       {"uninstall", "claude-code", "--yes"},
       "reading " + settings.string() + ": it's a socket, not a regular file"},
      {"a link to a device", [&] { zero_at(settings); }, {"install", "claude-code", "--yes"},
       "reading " + settings.string() + " (a link to /dev/zero): it's a device, not a regular file"},
      {"larger than any settings file",
       [&] {
         write_mode(settings, "{}", 0644);
         // The file is grown to 17 MiB, past the cap, so it is refused by its size before anything
         // is read.
         fs::resize_file(settings, std::size_t{17} << 20);
       },
       {"install", "claude-code", "--yes"},
       "reading " + settings.string() + ": it's larger than 16 MiB"},
      // Nothing is written that install or uninstall would then refuse.
      {"a compact file that install would write too large", [&] { compact_at(""); },
       {"install", "claude-code", "--yes"}, too_large},
      {"a compact file that uninstall would write too large",
       [&] {
         // This file holds one handler of ours, so uninstall has something to remove and must
         // write the file, which the size check stops.
         compact_at(R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":)"
                    R"("kestrune emit --provider claude-code"}]}]},)");
       },
       {"uninstall", "claude-code", "--yes"}, too_large},
      {"Codex's hooks file a named pipe", [&] { pipe_at(home / ".codex/hooks.json"); },
       {"install", "codex", "--yes"},
       "reading " + (home / ".codex/hooks.json").string() +
           ": it's a named pipe, not a regular file"},
      {"Codex's config.toml a named pipe", [&] { pipe_at(home / ".codex/config.toml"); },
       {"install", "codex", "--yes"},
       "reading " + (home / ".codex/config.toml").string() +
           ": it's a named pipe, not a regular file"},
      {"Cursor's hooks file a link to a device", [&] { zero_at(home / ".cursor/hooks.json"); },
       {"uninstall", "cursor", "--yes"},
       "reading " + (home / ".cursor/hooks.json").string() +
           " (a link to /dev/zero): it's a device, not a regular file"},
      {"Codex's config.toml a link that can't be followed",
       [&] {
         fs::create_directories(home / ".codex");
         fs::create_symlink(home / "dotfiles/gone.toml", home / ".codex/config.toml");
       },
       {"install", "codex", "--yes"},
       (home / ".codex/config.toml").string() +
           " is a link that can't be followed: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty home and project folders, and the outside folder used by the
    // link cases is cleared too.
    fs::remove_all(home);
    fs::remove_all(project);
    fs::remove_all(tmp / "elsewhere");
    fs::create_directories(home);
    fs::create_directories(project);
    c.prepare();
    // Only a regular file is read: a pipe would block the test itself, and is_regular_file follows
    // links, so /dev/zero isn't read either.
    const std::string before = fs::is_regular_file(settings) ? read_file(settings) : "";
    Forked out = run_bounded(c.args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    // starts_with lets cases give only the lead of messages that end in a system or parser text.
    // The non-object case gives an empty one, so only the prefix is checked.
    EXPECT_TRUE(out.err.starts_with("kestrune: " + c.error)) << out.err;
    if (fs::is_regular_file(settings)) {
      // Not shown when it differs: it may be megabytes long.
      EXPECT_TRUE(read_file(settings) == before) << "the settings file changed";
    }
    EXPECT_FALSE(there(home / ".claude/skills"));
    EXPECT_FALSE(there(home / ".claude/settings.json.kestrune.bak"));
    EXPECT_FALSE(there(home / ".agents"));
    // symlink_status doesn't follow links, so a pipe or link placed by prepare doesn't count; only
    // a regular file written by the run would.
    for (const char* file : {".codex/hooks.json", ".codex/config.toml", ".cursor/hooks.json"})
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(home / file))) << file;
  }
}

TEST_F(InstallRun, ProjectScopeRunsKestruneFromPathAndSaysWhetherItIsThere) {
  // --dry-run shows the plan without writing, so each run here starts from the same home.
  Forked out = run({"install", "claude-code", "--scope", "project", "--dry-run"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(contains(out.out, "Hook command:  kestrune emit --provider claude-code\n"));
  EXPECT_TRUE(contains(out.out, "Project settings are shared, so the hooks run `kestrune` from "
                                "PATH: everyone who uses the project needs it installed.\n"));
  // The fixture's PATH has no kestrune yet, so the note says the hooks won't run.
  EXPECT_TRUE(contains(out.out, "Note: `kestrune` isn't on your PATH, so these hooks won't run "
                                "for you until it is.\n"));

  // Another copy on PATH is named as the one the hooks will run.
  write_mode(bin / "kestrune", "#!/bin/sh\n", 0755);
  Forked other = run({"install", "claude-code", "--scope", "project", "--dry-run"});
  EXPECT_TRUE(contains(other.out, "Note: the `kestrune` on your PATH is a different copy from "
                                  "this one; the hooks will run that.\n"));

  // A command given with --command is used as it is, without the PATH lines.
  Forked given = run({"install", "claude-code", "--scope", "project", "--dry-run", "--command",
                      "/opt/k emit --provider claude-code"});
  EXPECT_TRUE(contains(given.out, "Hook command:  /opt/k emit --provider claude-code\n"));
  EXPECT_FALSE(contains(given.out, "Project settings are shared"));
  EXPECT_FALSE(contains(given.out, "Note:"));
}

// ---- Showing and confirming --------------------------------------------------

TEST_F(InstallRun, DryRunShowsEveryNewTextAndChangesNothing) {
  // Runs with and without --yes: a dry run writes nothing either way.
  for (const auto& extra : std::vector<std::string>{"", "--yes"}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> args{"install", "cursor", "--dry-run"};
    if (!extra.empty()) args.push_back(extra);
    Forked out = run(args);
    ASSERT_EQ(out.status, 0) << out.err;
    const fs::path hooks = home / ".cursor/hooks.json";
    const fs::path skill = home / ".cursor/skills/kestrune/SKILL.md";
    // Each file's new text follows a header marking it as not written; for the hooks file, only
    // its opening brace is checked here.
    EXPECT_TRUE(contains(out.out, "\n--- " + hooks.string() + " (not written) ---\n{\n"));
    EXPECT_TRUE(contains(out.out, "\n--- " + skill.string() + " (not written) ---\n" +
                                      slash::skill_text() + "\n"));
    EXPECT_FALSE(there(home / ".cursor"));
    EXPECT_FALSE(contains(out.out, "\nInstalled. "));
  }
  // A removal is previewed as such.
  ASSERT_EQ(run({"install", "cursor", "--yes"}).status, 0);
  Forked preview = run({"uninstall", "cursor", "--dry-run"});
  EXPECT_TRUE(contains(preview.out, "\n--- " + (home / ".cursor/hooks.json").string() +
                                        " (not removed) ---\n"));
  // The preview leaves the installed hooks file in place.
  EXPECT_TRUE(there(home / ".cursor/hooks.json"));
}

TEST_F(InstallRun, WithoutTerminalOrYesTheRunStopsAfterThePlan) {
  // With no terminal and no --yes, the plan is printed, then the run refuses to go on and exits 1.
  Forked out = run({"install", "claude-code"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.out.starts_with("Settings file: ")) << out.out;
  EXPECT_EQ(out.err,
            "kestrune: not running in a terminal; re-run with --yes to confirm, or --dry-run to "
            "preview\n");
  // Nothing was made, not even the .claude folder.
  EXPECT_FALSE(there(home / ".claude"));
}

TEST_F(InstallRun, TheAnswerOnATerminalDecides) {
  struct Case {
    std::string typed;
    bool changes;
  };
  // In these cases, an answer whose first non-blank letter is y or Y counts as yes. "ja", an empty
  // line and an end of input (\x04, Ctrl-D on a terminal) all leave things as they are.
  const std::vector<Case> cases = {{"y\n", true},       {"  Yes please\n", true},
                                   {"Y\n", true},       {"\n", false},
                                   {"no\n", false},     {"ja\n", false},
                                   {"\x04", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Cleared each time so every case starts without settings.
    fs::remove_all(home / ".claude");
    // After the changes, the offer to share asks to log in: declined.
    Forked out = run_on_terminal({"install", "claude-code", "--no-slash-command"}, c.typed + "n\n");
    // Declining either question still exits 0.
    EXPECT_EQ(out.status, 0) << out.out;
    EXPECT_TRUE(contains(out.out, "Make these changes? [y/N] ")) << out.out;
    EXPECT_EQ(there(home / ".claude/settings.json"), c.changes);
    EXPECT_EQ(contains(out.out, "Nothing changed.\n"), !c.changes) << out.out;
    if (c.changes) {
      EXPECT_TRUE(contains(out.out, "Log in to https://kestrune.dev now? (It opens your "
                                    "browser.) [Y/n] "))
          << out.out;
      EXPECT_TRUE(contains(out.out, "To share them later: sign up at "));
    }
  }
}

TEST_F(InstallRun, WithTheTokenTheOfferAsksOnlyAboutSharingAtLogin) {
  // With a token in the environment, no login is needed, so the offer only asks whether to share
  // at each login; "n" declines it.
  env["KESTRUNE_TOKEN"] = "kst_secret";
  Forked out = run_on_terminal({"install", "claude-code", "--no-slash-command"}, "y\nn\n");
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_TRUE(contains(out.out, "\nAlso share your sessions live to your account at "
                                "https://kestrune.dev/watch, to see them from anywhere, whenever "
                                "you log in to this computer? (It'll use your API token, from "
                                "KESTRUNE_TOKEN.) [Y/n] "))
      << out.out;
  EXPECT_TRUE(contains(out.out, "Not now. To later: kestrune watch-remote --autostart\n"));
  EXPECT_FALSE(contains(out.out, "Log in to"));
}

// An existing user unit file for watch-remote counts as sharing already set up at login.
TEST_F(InstallRun, NoOfferOnceSharingStartsAtLogin) {
  fs::create_directories(home / ".config/systemd/user");
  write_file(home / ".config/systemd/user/kestrune-watch-remote.service", "");
  Forked out = run({"install", "claude-code", "--yes"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The output ends at the Installed line, with no offer or hint after it.
  EXPECT_TRUE(out.out.ends_with("Installed. New Claude Code sessions will be recorded in " +
                                data.string() + ".\n"))
      << out.out;
}

// ---- Applying ----------------------------------------------------------------

TEST_F(InstallRun, AFailureHalfwayLeavesEachFileWholeAndTheLaterOnesUntouched) {
  // The command file's folder can't be made: a dangling link is in its way.
  fs::create_directories(home / ".claude");
  // A link to a folder that doesn't exist stands where the command file's folder must be made.
  fs::create_symlink(tmp / "nowhere/skills", home / ".claude/skills");
  Forked out = run({"install", "claude-code", "--yes"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.err.starts_with("kestrune: creating " +
                                  (home / ".claude/skills/kestrune").string() + ": "))
      << out.err;
  // The settings, planned first, were written whole.
  auto settings = json::parse(read_file(home / ".claude/settings.json"));
  // The settings file, the first step of the plan, was replaced as a whole and parses with our
  // hooks in it.
  ASSERT_TRUE(settings);
  EXPECT_FALSE(install::events_with_ours(*settings, install::is_ours_claude).empty());
  // No temporary file is left beside the settings.
  for (const auto& entry : fs::directory_iterator(home / ".claude")) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
  EXPECT_FALSE(contains(out.out, "Installed."));
}

TEST_F(InstallRun, ABackupThatCantBeWrittenStopsBeforeTheFileIsReplaced) {
  const fs::path settings = home / ".claude/settings.json";
  write_mode(settings, pretty(R"({"a": 1})"), 0644);
  // A folder with something in it sits at the backup's path, so the backup can't be written there.
  fs::create_directories(home / ".claude/settings.json.kestrune.bak/full");
  Forked out = run({"install", "claude-code", "--yes"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.err.starts_with("kestrune: backing up to " + settings.string() +
                                  ".kestrune.bak: "))
      << out.err;
  // The settings keep their text because the backup step failed first, and the command file step
  // was never reached.
  EXPECT_EQ(read_file(settings), pretty(R"({"a": 1})"));
  EXPECT_FALSE(there(home / ".claude/skills"));
}

// ---- Codex ---------------------------------------------------------------------

TEST_F(InstallRun, CodexTrustsItsHooksTurnsOnThePlanToolAndAsksForARestart) {
  const fs::path config = home / ".codex/config.toml";
  const std::string original = "model = \"o3\"\n\n[profiles.fast]\nmodel = \"mini\"\n";
  write_mode(config, original, 0644);

  Forked out = run({"install", "codex", "--yes"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(contains(out.out, "Codex hooks file: " + (home / ".codex/hooks.json").string()));
  EXPECT_TRUE(contains(
      out.out, "Codex settings: " + config.string() +
                   "\nTrusts Kestrune's hooks, as Codex's /hooks would, so Codex runs them (it "
                   "won't run a hook until it's trusted).\nTurns on Codex's plan tool "
                   "([tools.update_plan]), off by default, so a session's plan shows as its "
                   "tasks.\nNothing else is changed.\n"));
  EXPECT_TRUE(contains(out.out, "Command file: " +
                                    (home / ".agents/skills/kestrune/SKILL.md").string() +
                                    "\nAdds the $kestrune command.\n"));
  EXPECT_TRUE(contains(out.out, "Installed. New Codex sessions will be recorded in "));
  // The install form of the restart notice, uncoloured and without the ChatGPT lines, closes the
  // output.
  EXPECT_TRUE(out.out.ends_with("\n" + cli::restart_notice(true, false, false) + "\n"));
  EXPECT_EQ(read_file(home / ".codex/config.toml.kestrune.bak"), original);
  EXPECT_EQ(mode_of(config), 0644u);
  EXPECT_NE(read_file(config), original);

  Forked again = run({"install", "codex", "--yes"});
  EXPECT_EQ(again.out, "Nothing to do: Kestrune is already set up.\n");

  Forked removed = run({"uninstall", "codex", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "Removes the trust Kestrune's hooks had.\nTurns Codex's plan "
                                    "tool back off, as Kestrune turned it on.\n"));
  // The uninstall form of the notice follows a blank line.
  EXPECT_TRUE(contains(removed.out, "Uninstalled.\n\n" + cli::restart_notice(false, false, false)));
  // Uninstall gives back config.toml's original bytes and removes hooks.json and the command
  // file's folders, which held nothing else.
  EXPECT_EQ(read_file(config), original);
  EXPECT_FALSE(there(home / ".codex/hooks.json"));
  EXPECT_FALSE(there(home / ".agents"));

  // The backup of config.toml is written once and never replaced.
  write_file(config, "model = \"changed\"\n");
  ASSERT_EQ(run({"install", "codex", "--yes"}).status, 0);
  // The config changed and held nothing of ours, yet the backup still holds the very first text.
  // The Claude Code settings backup above is replaced in that case.
  EXPECT_EQ(read_file(home / ".codex/config.toml.kestrune.bak"), original);
}

TEST_F(InstallRun, TheRestartNoticeNamesTheChatGptAppWhenItIsThere) {
  // This folder is the only difference from the other Codex runs, and it makes the notice name the
  // app.
  fs::create_directories(home / "Applications/ChatGPT.app");
  Forked out = run({"install", "codex", "--yes", "--no-slash-command"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(contains(out.out, "RESTART THE CHATGPT APP NOW"));
  EXPECT_TRUE(contains(out.out, "- ChatGPT: quit it (Cmd+Q, not just closing its window),"));
}

TEST_F(InstallRun, CodexAndCursorHaveNoLocalScopeButTheirCommandFiles) {
  // Each case gives the agent, the note it prints, the folder under the project that takes its
  // command file, and the command's label.
  struct Case {
    std::string agent, note, file, label;
  };
  for (const auto& c : std::vector<Case>{
           {"codex", "Codex has no project settings that aren't committed", ".agents",
            "$kestrune"},
           {"cursor", "Cursor has no project settings that aren't committed", ".cursor",
            "/kestrune"}}) {
    SCOPED_TRACE(c.agent);
    // Local scope writes only the command file into the project; nothing goes under the home's
    // .codex.
    Forked out = run({"install", c.agent, "--scope", "local", "--yes"});
    ASSERT_EQ(out.status, 0) << out.err;
    const fs::path skill = project / c.file / "skills/kestrune/SKILL.md";
    EXPECT_TRUE(out.out.starts_with(c.note)) << out.out;
    EXPECT_TRUE(contains(out.out, "\nCommand file: " + skill.string() + "\nAdds the " + c.label +
                                      " command.\n"));
    EXPECT_TRUE(out.out.ends_with("Installed.\n")) << out.out;
    EXPECT_EQ(read_file(skill), slash::skill_text());
    EXPECT_FALSE(there(home / ".codex"));
  }
}

// ---- Gemini CLI and the command files -------------------------------------------

TEST_F(InstallRun, GeminiGetsItsCommandFileAndUninstallTidiesOnlyEmptyFolders) {
  // GEMINI_CLI_HOME moves Gemini's folder under tmp.
  env["GEMINI_CLI_HOME"] = (tmp / "gemini").string();
  const fs::path file = tmp / "gemini/.gemini/commands/kestrune.toml";
  Forked out = run({"install", "gemini", "--yes"});
  ASSERT_EQ(out.status, 0) << out.err;
  // Gemini gets no hooks, only the command file, and the output says so first.
  EXPECT_TRUE(out.out.starts_with("Gemini CLI sessions aren't recorded yet: only Claude Code, "
                                  "Codex and Cursor have hooks so far. The command shows the "
                                  "sessions that are.\n"));
  EXPECT_TRUE(out.out.ends_with("Installed.\n"));
  const std::string text = read_file(file);
  // The file opens with a comment line of ours, which marks it as written by the program.
  EXPECT_TRUE(text.starts_with("# Installed by kestrune. `kestrune uninstall` removes this "
                               "file; reinstalling replaces it.\ndescription = \"Show the user"));
  EXPECT_TRUE(text.ends_with("and stop.\n'''\n"));

  // A settings file of Gemini's own keeps .gemini in place when the commands folder is emptied.
  write_file(tmp / "gemini/.gemini/settings.json", "{}");
  ASSERT_EQ(run({"uninstall", "gemini", "--yes"}).status, 0);
  EXPECT_FALSE(there(tmp / "gemini/.gemini/commands"));
  EXPECT_TRUE(there(tmp / "gemini/.gemini/settings.json"));

  ASSERT_EQ(run({"install", "gemini", "--yes"}).status, 0);
  // Without that file, uninstall removes .gemini as well, but never the home folder given in
  // GEMINI_CLI_HOME.
  fs::remove(tmp / "gemini/.gemini/settings.json");
  Forked removed = run({"uninstall", "gemini", "--yes"});
  EXPECT_EQ(removed.out,
            "Removes the /kestrune command: " + file.string() + "\nUninstalled.\n");
  EXPECT_FALSE(there(tmp / "gemini/.gemini"));
  EXPECT_TRUE(there(tmp / "gemini"));
}

TEST_F(InstallRun, ACommandFileIsReplacedOnlyWhenItCarriesOurMarker) {
  const fs::path skill = home / ".claude/skills/kestrune/SKILL.md";
  ASSERT_EQ(run({"install", "claude-code", "--yes"}).status, 0);

  // An older text of ours is replaced.
  write_file(skill, "<!-- Installed by kestrune. -->\nold\n");
  Forked older = run({"install", "claude-code", "--yes"});
  EXPECT_TRUE(older.out.starts_with("Command file: " + skill.string() +
                                    "\nAdds the /kestrune command.\n"))
      << older.out;
  EXPECT_TRUE(contains(read_file(skill), "allowed-tools: "));

  // A hand-written one is never touched.
  write_file(skill, "my own skill\n");
  // A file without the marker is left alone and reported, and the run still succeeds with nothing
  // else to do.
  Forked mine = run({"install", "claude-code", "--yes"});
  EXPECT_EQ(mine.out, "Left " + skill.string() + " alone: it isn't one Kestrune wrote.\n"
                      "Nothing else to do.\n");
  Forked removed = run({"uninstall", "claude-code", "--yes"});
  ASSERT_EQ(removed.status, 0);
  EXPECT_FALSE(contains(removed.out, "Left"));
  // Uninstall doesn't remove that file either, and says nothing of it.
  EXPECT_EQ(read_file(skill), "my own skill\n");

  // One that can't be read is a note, and the rest goes ahead.
  fs::remove(skill);
  // A folder at the command file's path can't be read as a file.
  fs::create_directories(skill);
  Forked unreadable = run({"install", "claude-code", "--yes"});
  EXPECT_TRUE(unreadable.out.starts_with("Left " + skill.string() +
                                         " alone: can't read it (Is a directory).\n"))
      << unreadable.out;
  EXPECT_EQ(unreadable.status, 0);
}

TEST_F(InstallRun, ClaudeConfigDirPlacesTheUserSkillUnlessEmpty) {
  // CLAUDE_CONFIG_DIR, when set and not empty, is where the user-scope command file goes.
  env["CLAUDE_CONFIG_DIR"] = (tmp / "claude").string();
  ASSERT_EQ(run({"install", "claude-code", "--yes"}).status, 0);
  EXPECT_TRUE(there(tmp / "claude/skills/kestrune/SKILL.md"));
  // An empty value is treated as unset, so the file goes under the fake home's .claude.
  env["CLAUDE_CONFIG_DIR"] = "";
  ASSERT_EQ(run({"install", "claude-code", "--yes"}).status, 0);
  EXPECT_TRUE(there(home / ".claude/skills/kestrune/SKILL.md"));
}

// ---- git: a local command file the project has committed ----------------------

class InstallGit : public InstallRun {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    // Skipped when git is at neither of these two paths.
    if (!has_git()) GTEST_SKIP() << "git isn't installed";
  }
  static bool has_git() {
    return ::access("/usr/bin/git", X_OK) == 0 || ::access("/bin/git", X_OK) == 0;
  }
  void git(const std::string& args) {
    // Runs git in the project with a name and email given on the command line, so commits work
    // without a configured identity. Git's output is discarded, and any nonzero exit fails the
    // test.
    const std::string command = "cd '" + project.string() +
                                "' && git -c user.name=t -c user.email=t@t " + args +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(InstallGit, ALocalUninstallKeepsACommittedCommandFile) {
  const fs::path skill = project / ".claude/skills/kestrune/SKILL.md";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool kept;
  };
  // Only a command file in the project's last commit counts as the project's. A repository without
  // a commit, or no repository at all, lets local uninstall remove the file.
  const std::vector<Case> cases = {
      {"committed",
       [&] {
         git("init -q");
         git("add .claude/skills/kestrune/SKILL.md");
         git("commit -q -m skill");
       },
       true},
      {"no first commit", [&] { git("init -q"); }, false},
      {"no repository", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project);
    fs::create_directories(project);
    // Installed fresh each time, before the case sets up git, so the file is there to commit.
    ASSERT_EQ(run({"install", "claude-code", "--scope", "local", "--yes"}).status, 0);
    ASSERT_TRUE(there(skill));
    c.prepare();
    Forked out = run({"uninstall", "claude-code", "--scope", "local", "--yes"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(there(skill), c.kept);
    EXPECT_EQ(contains(out.out, "Left the /kestrune command (" + skill.string() +
                                    ") alone: it's committed, so it's the project's. Remove it "
                                    "with --scope project.\n"),
              c.kept)
        << out.out;
  }
}

TEST_F(InstallRun, ALocalUninstallKeepsTheCommandFileWhenGitCantSay) {
  const fs::path skill = project / ".claude/skills/kestrune/SKILL.md";
  ASSERT_EQ(run({"install", "claude-code", "--scope", "local", "--yes"}).status, 0);
  // A git that records how it was run, and fails in a way that says nothing
  // of whether the file is committed.
  testsupport::fake_program(bin, "git",
                            "echo \"$* LC_ALL=$LC_ALL GIT_DIR=${GIT_DIR-unset}\" > '" +
                                (tmp / "git-args").string() +
                                "'\nprintf 'fatal: \\377 bad object\\n\\n' >&2\nexit 128\n");
  // A GIT_DIR in the environment that the run must not pass on; the recorded arguments below show
  // it unset for git.
  env["GIT_DIR"] = (tmp / "elsewhere.git").string();
  Forked out = run({"uninstall", "claude-code", "--scope", "local", "--yes"});
  EXPECT_EQ(out.status, 0) << out.err;
  // With git's answer unknown, the file is kept, as a committed one would be.
  EXPECT_TRUE(there(skill));
  // Git's error is shown with its invalid byte replaced by U+FFFD (EF BF BD in UTF-8) and its
  // trailing blank line dropped.
  EXPECT_TRUE(contains(out.out, "Left the /kestrune command (" + skill.string() +
                                    ") alone: git couldn't say whether it's committed, as the "
                                    "project's would be. If it isn't, remove it with --scope "
                                    "project. What git said:\nfatal: \xEF\xBF\xBD bad object\n"))
      << out.out;
  // Git runs in the project through -C and is asked with ls-tree whether HEAD holds the file, with
  // LC_ALL=C and without GIT_DIR.
  EXPECT_EQ(read_file(tmp / "git-args"),
            "-C " + project.string() +
                " ls-tree HEAD -- .claude/skills/kestrune/SKILL.md LC_ALL=C GIT_DIR=unset\n");
}

// ---- --cloud -------------------------------------------------------------------

TEST_F(InstallRun, CloudIsRefusedWhereItHasNoMeaningBeforeAnythingIsRead) {
  // A local settings file that isn't JSON: if it were read first, the error would be about JSON,
  // so the cloud refusal must come before any reading.
  write_mode(project / ".claude/settings.local.json", "not json", 0644);
  // Gemini, Claude Code with local scope and Codex with project scope each fall outside what
  // --cloud covers.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"install", "gemini", "--cloud", "--yes"},
           {"install", "claude-code", "--cloud", "--scope", "local", "--yes"},
           {"install", "codex", "--cloud", "--scope", "project", "--yes"}}) {
    SCOPED_TRACE(args[1]);
    Forked out = run(args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err,
              "kestrune: --cloud is for Claude Code or Cursor, in a project's settings (--scope "
              "project), or for Codex, in its cloud environment's setup script\n");
  }
}

TEST_F(InstallRun, CodexCloudNeedsCodexInTheCloud) {
  // Skipped on a machine that has /opt/codex, the folder the check looks for.
  if (fs::is_directory("/opt/codex")) GTEST_SKIP() << "/opt/codex is here";
  // With CODEX_HOME empty and no /opt/codex, the run finds no cloud environment and refuses.
  env["CODEX_HOME"] = "";
  Forked out = run({"install", "codex", "--cloud", "--yes"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "kestrune: install codex --cloud is for the setup script of a Codex cloud environment "
            "(chatgpt.com/codex), where Codex is in /opt/codex; it isn't here. On a computer, use "
            "`kestrune install codex`.\n");
}

TEST_F(InstallRun, CodexCloudFailsItsCheckWithoutTheSiteAndKeepsItsFiles) {
  // A CODEX_HOME under tmp lets the cloud install go ahead and write its hooks there.
  env["CODEX_HOME"] = (tmp / "codex").string();
  Forked out = run({"install", "codex", "--cloud", "--yes"});
  // The files are written before the sharing check, so a failed check exits 1 but leaves them in
  // place.
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(contains(out.out, "Installed. Codex's cloud tasks in this environment will be "
                                "recorded, and shared live at https://kestrune.dev/watch"));
  EXPECT_TRUE(contains(out.out, "\nChecking what sharing from the cloud needs:\n  ✗ "));
  EXPECT_EQ(out.err,
            "kestrune: not everything sharing needs is in place (see above), so nothing will be "
            "shared yet\n");
  EXPECT_TRUE(there(tmp / "codex/hooks.json"));
  EXPECT_FALSE(there(home / ".agents"));  // no command file with --cloud
}

TEST_F(InstallRun, CursorCloudGoesIntoTheProjectWithoutTheCommandFile) {
  // Cursor's --cloud writes the hooks file into the project, not the home, and writes no command
  // file.
  Forked out = run({"install", "cursor", "--cloud", "--yes"});
  EXPECT_TRUE(contains(out.out, "Cursor hooks file: " +
                                    (project / ".cursor/hooks.json").string() +
                                    "\nAdds hooks for Cursor's cloud agents: "));
  EXPECT_TRUE(contains(out.out, "Installed. Commit .cursor/hooks.json (the hooks do nothing but "
                                "in Cursor's cloud), then, at cursor.com/dashboard:\n"));
  // Without the token here, its line is the note that it belongs in the cloud.
  EXPECT_TRUE(contains(out.out, "• KESTRUNE_TOKEN isn't set here, which is fine: it goes in the "
                                "cloud environment's settings.\n"));
  EXPECT_TRUE(there(project / ".cursor/hooks.json"));
  EXPECT_FALSE(there(home / ".cursor"));
  EXPECT_FALSE(there(project / ".cursor/skills"));
}

// ---- The restart notice ------------------------------------------------------------

TEST(RestartNotice, IsAsWideAsItsLongestLine) {
  // The uncoloured install notice without the ChatGPT lines.
  const std::string box = cli::restart_notice(true, false, false);
  const auto lines = testsupport::lines_of(box);
  // The longest line of this notice, which sets the box's width; it is plain ASCII, so its size in
  // bytes is its width in columns.
  const std::string widest = "- Codex in a terminal: exit any that's running, and start";
  std::string rule;
  // The rule spans that line plus two spaces on each side, in ━ characters. Each ━ is three bytes
  // in UTF-8, so the rule is built by count rather than by byte size.
  for (std::size_t i = 0; i < widest.size() + 4; ++i) rule += "━";
  EXPECT_EQ(lines.front(), "┏" + rule + "┓");
  // "RESTART CODEX NOW" is 17 characters, so it is padded with widest.size() - 17 spaces to line
  // up with the widest line.
  EXPECT_EQ(lines[1], "┃  RESTART CODEX NOW" + std::string(widest.size() - 17, ' ') + "  ┃");
  // This 29-character line is padded the same way.
  EXPECT_EQ(lines[4], "┃  its sessions aren't recorded." + std::string(widest.size() - 29, ' ') +
                          "  ┃");
  EXPECT_EQ(lines.back(), "┗" + rule + "┛");
  // No newline after the last line; the Codex install test above adds one itself.
  EXPECT_FALSE(box.ends_with("\n"));
  // Nine lines in all: the two rules and seven lines of text.
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(box.find("ChatGPT"), std::string::npos);

  // The uninstall form, coloured and with the ChatGPT lines.
  const std::string coloured = cli::restart_notice(false, true, true);
  // The colour wraps the whole box: bold yellow before the first corner and a reset after the
  // last.
  EXPECT_TRUE(coloured.starts_with("\x1b[1;33m┏"));
  EXPECT_TRUE(coloured.ends_with("┛\x1b[0m"));
  EXPECT_NE(coloured.find("it keeps running Kestrune's."), std::string::npos);
  EXPECT_NE(coloured.find("RESTART THE CHATGPT APP NOW"), std::string::npos);
}

TEST(InstallAbsolute, ResolvesWhatExistsAndKeepsTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  // The temp folder may itself sit behind a link, so expected paths are built from its canonical
  // form.
  const fs::path root = fs::canonical(tmp.path());
  EXPECT_EQ(cli::absolute(tmp / "link/a/b.json"), root / "real/a/b.json");
  // The .. is applied after the link is resolved, so link/../real names real/x under the temp
  // folder.
  EXPECT_EQ(cli::absolute(tmp / "link/../real/x"), root / "real/x");
  // A path with no existing part is returned as given.
  EXPECT_EQ(cli::absolute("/nonexistent-top/a"), fs::path("/nonexistent-top/a"));
}

}  // namespace
