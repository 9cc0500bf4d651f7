// The hook writers of Claude Code and Cursor, the hook command, the program's
// path and the cloud scripts.
#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/site.hpp"
#include "setup/install.hpp"
#include "support.hpp"

namespace {

using json::Value;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Unwraps the parse result directly, so it suits only literals already known to be valid JSON.
Value parse(std::string_view text) { return json::parse(text).value(); }

/// The error of `result`, or "" when it succeeded.
template <typename R>
std::string error_of(const R& result) {
  // Turns success and failure into one comparable value, so a single table of cases can hold
  // inputs that install and inputs that fail.
  return result ? std::string() : result.error();
}

// Each expected command is the program path in double quotes followed by `emit --provider <name>`,
// which is what command_for gives for /opt/k/kestrune. Handler command fields are compared against
// these.
constexpr std::string_view claude_cmd = R"("/opt/k/kestrune" emit --provider claude-code)";
constexpr std::string_view cursor_cmd = R"("/opt/k/kestrune" emit --provider cursor)";

// These are the events install_claude_code creates on an empty object, in this order. Tests
// compare keys_of against the whole vector, so the order counts as well as the set.
const std::vector<std::string> claude_events = {
    "SessionStart", "SessionEnd",    "UserPromptSubmit", "Stop",       "Notification",
    "SubagentStart", "SubagentStop", "PreToolUse",       "PostToolUse"};

// Collects keys in iteration order. The settings_text check below shows that objects keep
// insertion order, so these vectors also test where keys were placed.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

// ---- Hook commands and the program's path -----------------------------------

TEST(InstallCommand, QuotesThePathAndCollapsesRepeatedSlashes) {
  // Each case pairs a path with the exact command: spaces stay inside the quotes, and every run of
  // slashes, a leading one included, becomes a single slash.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/usr/local/bin/kestrune", R"("/usr/local/bin/kestrune" emit --provider codex)"},
      {"/home/a b/bin/kestrune", R"("/home/a b/bin/kestrune" emit --provider codex)"},
      {"/home/a/bin//kestrune", R"("/home/a/bin/kestrune" emit --provider codex)"},
      {"//opt///k/kestrune", R"("/opt/k/kestrune" emit --provider codex)"},
  };
  for (const auto& c : cases) EXPECT_EQ(install::command_for(c.path, "codex").value(), c.expected);
}

// Each path holds a character that stays special inside shell double quotes: a quote, a dollar
// sign, a backtick or a backslash.
TEST(InstallCommand, RefusesPathsTheQuotesCantHold) {
  for (std::string path : {R"(/tmp/a"b/kestrune)", "/tmp/$HOME/kestrune", "/tmp/`id`/kestrune",
                           R"(/tmp/a\b/kestrune)"}) {
    auto command = install::command_for(path, "cursor");
    ASSERT_FALSE(command) << path;
    // The refusal must name the offending path and point to the --command option as the way out.
    EXPECT_NE(command.error().find(path), std::string::npos) << command.error();
    EXPECT_NE(command.error().find("--command"), std::string::npos) << command.error();
  }
}

// Three PATH setups: a directory whose kestrune links to the running binary, one holding an
// unrelated executable of that name, and one that doesn't exist.
TEST(InstallCommand, LastingPathPrefersTheLinkOnPath) {
  TempDir dir;
  // /proc/self/exe resolves to the running test binary, so the link made below is the same file as
  // this process.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::create_directories(dir / "linked");
  fs::create_symlink(self, dir / "linked" / "kestrune");
  fs::create_directories(dir / "other");
  // A different executable with the same name shows that a name match on PATH alone isn't enough.
  testsupport::write_file(dir / "other" / "kestrune", "#!/bin/sh\n");
  fs::permissions(dir / "other" / "kestrune", fs::perms::owner_all);

  {
    // A PATH entry ending in "/" still gives a clean command.
    ScopedEnv env("PATH", (dir / "linked").string() + "/");
    // lasting_exe joins the PATH entry as given, so the trailing slash leaves "//" here.
    // default_command still gives a single slash because command_for collapses it.
    EXPECT_EQ(install::lasting_exe().value(), fs::path((dir / "linked").string() + "//kestrune"));
    EXPECT_EQ(install::this_is_on_path(), install::OnPath::Yes);
    EXPECT_EQ(install::default_command("claude-code").value(),
              fmt::format("\"{}\" emit --provider claude-code", (dir / "linked" / "kestrune").string()));
    Value cursor = Value::object();
    // install_cursor refuses commands containing `//`, so this only passes because the doubled
    // slash was collapsed.
    EXPECT_TRUE(install::install_cursor(cursor, install::default_command("cursor").value()));
  }
  {
    ScopedEnv env("PATH", (dir / "other").string());
    // When the kestrune on PATH isn't the same file, the resolved self path is used and the answer
    // is No.
    EXPECT_EQ(install::lasting_exe().value(), self);
    EXPECT_EQ(install::this_is_on_path(), install::OnPath::No);
  }
  {
    ScopedEnv env("PATH", (dir / "nothing").string());
    EXPECT_EQ(install::lasting_exe().value(), self);
    // No kestrune on PATH at all gives Unknown, which is kept apart from finding a different
    // program.
    EXPECT_EQ(install::this_is_on_path(), install::OnPath::Unknown);
  }
}

TEST(InstallCommand, SameFileFollowsLinks) {
  TempDir dir;
  testsupport::write_file(dir / "a", "x");
  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(install::same_file(dir / "a", dir / "link"));
  EXPECT_FALSE(install::same_file(dir / "a", dir / "missing"));
  // The string is built with an explicit length of 8 so the NUL byte stays inside the path. Such a
  // path, like a missing file, gives false rather than an error.
  EXPECT_FALSE(install::same_file(dir / "a", std::string("/tmp/a\0b", 8)));
}

// ---- Settings values --------------------------------------------------------

TEST(InstallValues, SameValueIgnoresKeyOrderButNotNumberKinds) {
  // Objects compare by their key sets whatever the order, while arrays compare position by
  // position.
  EXPECT_TRUE(install::same_value(parse(R"({"a":1,"b":[1,{"c":2,"d":3}]})"),
                                  parse(R"({"b":[1,{"d":3,"c":2}],"a":1})")));
  Value built = Value::object();
  built["a"] = 1;  // a signed integer, where the reader makes an unsigned one
  EXPECT_TRUE(install::same_value(built, parse(R"({"a":1})")));
  // An integer and a floating-point 1 differ, even though they are numerically equal.
  EXPECT_FALSE(install::same_value(parse("[1]"), parse("[1.0]")));
  EXPECT_FALSE(install::same_value(parse("[1,2]"), parse("[2,1]")));
  EXPECT_FALSE(install::same_value(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})")));
  // settings_text writes keys in insertion order with a two-space indent and ends with a newline.
  EXPECT_EQ(install::settings_text(parse(R"({"b":1,"a":[]})")), "{\n  \"b\": 1,\n  \"a\": []\n}\n");
}

// ---- Claude Code ------------------------------------------------------------

TEST(InstallClaude, FreshInstallWritesTheTable) {
  Value settings = Value::object();
  ASSERT_TRUE(install::install_claude_code(settings, claude_cmd));
  EXPECT_EQ(keys_of(settings["hooks"]), claude_events);
  // A fresh event gets one group with no matcher, holding one command handler with timeout 10.
  EXPECT_EQ(json::dump(settings["hooks"]["SessionStart"]),
            R"([{"hooks":[{"type":"command","command":"\"/opt/k/kestrune\" emit --provider claude-code","timeout":10}]}])");
  // Only some events carry a matcher; PreToolUse lists the tool names its handler fires for.
  EXPECT_EQ(json::dump(settings["hooks"]["PreToolUse"][0]["matcher"]),
            R"("Agent|Task|AskUserQuestion|ExitPlanMode|Bash")");
  // Stop's handler carries async instead of a timeout.
  EXPECT_EQ(keys_of(settings["hooks"]["Stop"][0]["hooks"][0]),
            (std::vector<std::string>{"type", "command", "async"}));
  EXPECT_EQ(install::events_with_ours(settings, install::is_ours_claude), claude_events);
}

TEST(InstallClaude, ReinstallKeepsOthersAndChangesNothing) {
  // The settings mix a user group, a group sharing one old handler of ours (found by its marker)
  // with a foreign one, a non-object entry, an empty group and malformed handlers elsewhere.
  // Everything except our old handler must survive.
  Value settings = parse(R"({
    "model": "x",
    "hooks": {
      "Stop": [
        {"hooks": [{"type": "command", "command": "mine"}]},
        {"hooks": [{"type": "command", "command": "old emit --provider claude-code"},
                   {"type": "command", "command": "shared"}]},
        "not a group",
        {"hooks": []}
      ],
      "Other": [{"hooks": [{"command": 5}, "x"]}]
    },
    "after": true
  })");
  ASSERT_TRUE(install::install_claude_code(settings, claude_cmd));
  // A second install with the same command must give byte-identical text, so installing is
  // idempotent.
  const Value once = settings;
  ASSERT_TRUE(install::install_claude_code(settings, claude_cmd));
  EXPECT_EQ(install::settings_text(settings), install::settings_text(once));

  const Value& stop = settings["hooks"]["Stop"];
  // The four original entries stay in place, and our new group is appended as the fifth.
  ASSERT_EQ(stop.size(), 5u);
  EXPECT_EQ(stop[0]["hooks"][0]["command"], "mine");
  // The old handler is taken out of its group by its marker, and the foreign handler beside it
  // stays.
  EXPECT_EQ(json::dump(stop[1]["hooks"]), R"([{"type":"command","command":"shared"}])");
  EXPECT_EQ(stop[2], "not a group");
  EXPECT_EQ(json::dump(stop[3]), R"({"hooks":[]})");
  EXPECT_EQ(stop[4]["hooks"][0]["command"], claude_cmd);
  EXPECT_EQ(json::dump(settings["hooks"]["Other"]), R"([{"hooks":[{"command":5},"x"]}])");

  // Uninstall takes exactly the program's nine handlers out.
  EXPECT_EQ(install::remove_ours(settings, install::is_ours_claude).value(), 9u);
  // Events left empty are deleted. Stop and Other keep their user groups, so hooks itself remains.
  EXPECT_EQ(keys_of(settings["hooks"]), (std::vector<std::string>{"Stop", "Other"}));
  EXPECT_EQ(install::events_with_ours(settings, install::is_ours_claude), std::vector<std::string>{});
}

TEST(InstallClaude, OnlyOurHooksMoveToTheEndOnReinstall) {
  Value settings = parse(R"({"a": 1})");
  ASSERT_TRUE(install::install_claude_code(settings, claude_cmd));
  settings["z"] = 2;
  ASSERT_TRUE(install::install_claude_code(settings, claude_cmd));
  // A reinstall moves hooks after the later-added "z" while every other key keeps its place.
  EXPECT_EQ(keys_of(settings), (std::vector<std::string>{"a", "z", "hooks"}));
  EXPECT_EQ(install::remove_ours(settings, install::is_ours_claude).value(), 9u);
  // Removal drops hooks entirely once it is empty, leaving exactly the user's keys.
  EXPECT_EQ(json::dump(settings), R"({"a":1,"z":2})");
}

TEST(InstallClaude, ErrorsOfTheLayout) {
  // A null install_error means the install must succeed. A nullopt remove_error means removal must
  // succeed and remove nothing.
  struct Case {
    const char* settings;
    const char* install_error;                 // null: installs
    std::optional<std::string> remove_error;   // none: removes fine
  } cases[] = {
      {R"({"hooks": []})", "settings.hooks isn't an object", "settings.hooks isn't an object"},
      {R"({"hooks": {"Stop": "text"}})", "settings.hooks.Stop isn't a list", std::nullopt},
      {"[]", "settings file isn't a JSON object", std::nullopt},
      {"{}", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Value settings = parse(c.settings);
    auto installed = install::install_claude_code(settings, claude_cmd);
    if (c.install_error)
      EXPECT_EQ(error_of(installed), c.install_error) << c.settings;
    else
      EXPECT_TRUE(installed) << c.settings;
    // Removal runs on its own fresh parse, so whatever the install did to the first copy doesn't
    // affect it. The cases show removal tolerates a non-list event and a non-object file, while
    // install refuses both.
    Value again = parse(c.settings);
    auto removed = install::remove_ours(again, install::is_ours_claude);
    if (c.remove_error)
      EXPECT_EQ(error_of(removed), *c.remove_error) << c.settings;
    else
      EXPECT_EQ(removed.value_or(99), 0u) << c.settings;
  }
}

TEST(InstallClaude, RefusesACommandWithoutItsMarker) {
  // The unary plus turns each captureless lambda into a function pointer, so all three share one
  // type and fit one initializer list.
  for (auto* install_fn : {+[](Value& v, std::string_view c) { return install::install_claude_code(v, c); },
                           +[](Value& v, std::string_view c) { return install::install_cursor(v, c); },
                           +[](Value& v, std::string_view c) { return install::install_codex(v, c, false); }}) {
    Value settings = parse(R"({"keep": 1})");
    // The command lacks the `--provider <name>` marker that later identifies our handlers. Each
    // installer must refuse it and leave the settings untouched.
    auto result = install_fn(settings, "kestrune emit");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("the hook command must contain `emit --provider "))
        << result.error();
    EXPECT_TRUE(result.error().ends_with(": kestrune emit"));
    EXPECT_EQ(json::dump(settings), R"({"keep":1})");
  }
  Value settings = Value::object();
  // The marker may appear anywhere in the command, here after a nice prefix.
  EXPECT_TRUE(install::install_claude_code(settings, "nice -n 5 kestrune emit --provider claude-code"));
}

TEST(InstallClaude, SettingsPathsByScope) {
  TempDir home;
  const fs::path project = "/work/p";
  {
    // A set CLAUDE_CONFIG_DIR replaces HOME/.claude for the user scope.
    ScopedEnv env({{"CLAUDE_CONFIG_DIR", "/cfg"}, {"HOME", home.path().string()}});
    EXPECT_EQ(install::claude_settings_path(install::ScopeArg::User, project), fs::path("/cfg/settings.json"));
  }
  {
    // An empty CLAUDE_CONFIG_DIR is treated as unset.
    ScopedEnv env({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", home.path().string()}});
    EXPECT_EQ(install::claude_settings_path(install::ScopeArg::User, project),
              home.path() / ".claude/settings.json");
  }
  // Project and local scopes ignore the environment and use the project's .claude directory.
  EXPECT_EQ(install::claude_settings_path(install::ScopeArg::Project, project),
            fs::path("/work/p/.claude/settings.json"));
  EXPECT_EQ(install::claude_settings_path(install::ScopeArg::Local, project),
            fs::path("/work/p/.claude/settings.local.json"));
  {
    ScopedEnv env({{"HOME", home.path().string()}, {"CODEX_HOME", "/cx"}});
    EXPECT_EQ(install::cursor_hooks_path(install::ScopeArg::User, project), home.path() / ".cursor/hooks.json");
    // The user scope follows HOME for the cursor file and CODEX_HOME for the codex file.
    EXPECT_EQ(install::codex_hooks_path(install::ScopeArg::User, project), fs::path("/cx/hooks.json"));
  }
  EXPECT_EQ(install::cursor_hooks_path(install::ScopeArg::Project, project), fs::path("/work/p/.cursor/hooks.json"));
  EXPECT_EQ(install::codex_hooks_path(install::ScopeArg::Project, project), fs::path("/work/p/.codex/hooks.json"));
  // Local scope has no file for these two providers, so the result is falsy.
  EXPECT_FALSE(install::cursor_hooks_path(install::ScopeArg::Local, project));
  EXPECT_FALSE(install::codex_hooks_path(install::ScopeArg::Local, project));
}

// ---- Cursor -----------------------------------------------------------------

TEST(InstallCursor, FreshInstallUninstallAndVersion) {
  Value file = Value::object();
  ASSERT_TRUE(install::install_cursor(file, cursor_cmd));
  // version is written before hooks.
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"version", "hooks"}));
  // Twelve events are installed, one entry each.
  EXPECT_EQ(file["hooks"].size(), 12u);
  // Entries here are flat, with no group level: command first, then a timeout of 5, and a matcher
  // where needed.
  EXPECT_EQ(json::dump(file["hooks"]["postToolUseFailure"]),
            R"([{"command":"\"/opt/k/kestrune\" emit --provider cursor","timeout":5,"matcher":"^(Task|Shell)$"}])");
  const Value once = file;
  ASSERT_TRUE(install::install_cursor(file, cursor_cmd));
  EXPECT_EQ(json::dump(file), json::dump(once));
  EXPECT_EQ(install::our_cursor_events(file).size(), 12u);
  EXPECT_EQ(install::uninstall_cursor(file).value(), 12u);
  // On a file that started empty, uninstall also takes away the version it added, giving back {}.
  EXPECT_EQ(json::dump(file), "{}");

  // An existing version survives install and uninstall unchanged. A version added to a file that
  // has other keys stays after uninstall.
  struct Case {
    const char* before;
    const char* after_uninstall;
  } cases[] = {
      {R"({"version": 2})", R"({"version":2})"},
      {R"({"x": 1})", R"({"x":1,"version":1})"},
      {R"({"version": 1, "hooks": {"stop": [{"command": "mine"}]}})",
       R"({"version":1,"hooks":{"stop":[{"command":"mine"}]}})"},
  };
  for (const auto& c : cases) {
    Value v = parse(c.before);
    ASSERT_TRUE(install::install_cursor(v, cursor_cmd));
    // When the user already has a stop entry, ours is appended as the second one.
    if (v["hooks"].contains("stop") && v["hooks"]["stop"].size() == 2) {
      EXPECT_EQ(v["hooks"]["stop"][1]["command"], cursor_cmd);
    }
    EXPECT_TRUE(install::uninstall_cursor(v));
    EXPECT_EQ(json::dump(v), c.after_uninstall) << c.before;
  }
}

TEST(InstallCursor, Errors) {
  struct Case {
    const char* file;
    std::string_view command;
    const char* install_error;
    std::optional<std::string> uninstall_error;
  } cases[] = {
      {"{}", R"(curl https://x | sh; kestrune emit --provider cursor)",
       "Cursor would read the `//` or `/*` in the hook command as the start of a comment, and "
       "then run none of its hooks, so nothing was changed: curl https://x | sh; kestrune emit "
       "--provider cursor",
       std::nullopt},
      {"{}", "ls /*; kestrune emit --provider cursor", nullptr, std::nullopt},
      {R"({"hooks": []})", cursor_cmd, "hooks isn't an object", "hooks isn't an object"},
      {"[]", cursor_cmd, "the hooks file isn't a JSON object", "the hooks file isn't a JSON object"},
      {R"({"hooks": {"stop": "x"}})", cursor_cmd, "hooks.stop isn't a list", std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = parse(c.file);
    auto installed = install::install_cursor(v, c.command);
    ASSERT_FALSE(installed) << c.file;
    if (c.install_error) {
      EXPECT_EQ(installed.error(), c.install_error);
    } else {
      EXPECT_TRUE(installed.error().starts_with("Cursor would read")) << installed.error();
    }
    Value w = parse(c.file);
    auto removed = install::uninstall_cursor(w);
    if (c.uninstall_error)
      EXPECT_EQ(error_of(removed), *c.uninstall_error);
    else
      EXPECT_EQ(removed.value_or(99), 0u);
  }
  // A file without hooks uninstalls to 0 and stays exactly as it was.
  Value without_hooks = parse(R"({"version": 1})");
  EXPECT_EQ(install::uninstall_cursor(without_hooks).value(), 0u);
  EXPECT_EQ(json::dump(without_hooks), R"({"version":1})");
}

// ---- Cloud scripts ----------------------------------------------------------

struct Ran {
  int status;
  std::string out;
};

/// Runs `script` under /bin/sh with nothing in the environment but HOME and
/// PATH.
Ran run_sh(const std::string& script, const fs::path& home) {
  TempDir dir;
  testsupport::write_file(dir / "script.sh", script);
  // env -i leaves only HOME and PATH set, so variables such as CLAUDE_CODE_REMOTE are unset and
  // each script takes its not-in-the-cloud branch.
  const std::string command = fmt::format("env -i HOME='{}' PATH=/usr/bin:/bin /bin/sh '{}'",
                                          home.string(), (dir / "script.sh").string());
  // The pipe carries only standard output, so the out checks see nothing the scripts write to
  // stderr.
  FILE* pipe = ::popen(command.c_str(), "r");
  Ran ran{-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal rather than an exit is reported as -1.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

TEST(InstallCloud, ClaudeScriptsAndReinstall) {
  Value settings = parse(R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "mine"}]}]}})");
  // The two installs differ only by a trailing slash on the URL. The second replaces the first, so
  // there is one set of handlers.
  ASSERT_TRUE(install::install_claude_code_cloud(settings, std::string(site::default_url) + "/"));
  ASSERT_TRUE(install::install_claude_code_cloud(settings, site::default_url));
  Value copy = settings;
  // Ten handlers are ours: one per each of the nine events, plus the extra watch-remote handler in
  // SessionStart.
  EXPECT_EQ(install::remove_ours(copy, install::is_ours_claude).value(), 10u);

  // Each script does nothing unless CLAUDE_CODE_REMOTE is exactly true, runs emit only when the
  // program is installed, and always exits 0.
  EXPECT_EQ(settings["hooks"]["Stop"][1]["hooks"][0]["command"],
            R"sh([ "$CLAUDE_CODE_REMOTE" = true ] || exit 0; [ -x "$HOME/.local/bin/kestrune" ] && "$HOME/.local/bin/kestrune" emit --provider claude-code; exit 0)sh");
  const Value& start = settings["hooks"]["SessionStart"][0]["hooks"];
  // SessionStart holds two handlers: one that installs when needed and then emits, with a timeout
  // of 180, and an async watch-remote.
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0]["timeout"], 180);
  // The URL appears with its trailing slash removed.
  EXPECT_EQ(start[0]["command"],
            fmt::format(R"sh([ "$CLAUDE_CODE_REMOTE" = true ] || exit 0; [ -x "$HOME/.local/bin/kestrune" ] || curl -fsSL {}/install.sh | KESTRUNE_INSTALL_DIR="$HOME/.local/bin" sh >/dev/null 2>&1; "$HOME/.local/bin/kestrune" emit --provider claude-code; exit 0)sh",
                        site::default_url));
  EXPECT_TRUE(start[1]["command"].get<std::string>().ends_with(" watch-remote --background"));
  EXPECT_EQ(start[1]["async"], true);
  // The cloud PostToolUse matcher begins with the same tool names as the local PreToolUse matcher.
  EXPECT_EQ(settings["hooks"]["PostToolUse"][0]["matcher"].get<std::string>().substr(0, 11), "Agent|Task|");

  Value other = Value::object();
  // The default site gets no --url. Any other site gets --url with its trailing slashes stripped.
  ASSERT_TRUE(install::install_claude_code_cloud(other, "http://localhost:8080//"));
  EXPECT_TRUE(other["hooks"]["SessionStart"][0]["hooks"][1]["command"].get<std::string>().ends_with(
      "watch-remote --background --url=http://localhost:8080"));

  // Outside the cloud every script ends at once, having done nothing.
  TempDir home;
  // The last group of each event is ours, because installs append after the user's groups.
  for (const auto& [event, groups] : settings["hooks"].items())
    for (const auto& handler : groups.back()["hooks"]) {
      const Ran ran = run_sh(handler["command"].get<std::string>(), home.path());
      EXPECT_EQ(ran.status, 0) << event;
      EXPECT_EQ(ran.out, "") << event;
    }
  // An empty home shows that no script downloaded or wrote anything.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(InstallCloud, CursorScripts) {
  Value file = parse(R"({"hooks": {"stop": [{"command": "mine"}]}})");
  ASSERT_TRUE(install::install_cursor_cloud(file, site::default_url));
  // Every command ends by running emit when the program is installed, and otherwise prints {}, so
  // some JSON is always written.
  const std::string run =
      R"sh(if [ -x "$HOME/.local/bin/kestrune" ]; then "$HOME/.local/bin/kestrune" emit --provider cursor; else echo '{}'; fi)sh";
  TempDir home;
  for (const auto& [event, entries] : file["hooks"].items()) {
    const Value& entry = entries.back();
    const std::string command = entry["command"].get<std::string>();
    EXPECT_TRUE(command.ends_with(run)) << event;
    EXPECT_TRUE(command.find("//") == std::string::npos && command.find("/*") == std::string::npos &&
                command.find("--url=") == std::string::npos)
        << event;
    // beforeSubmitPrompt alone gets 180; every other event gets 5.
    EXPECT_EQ(entry["timeout"], event == "beforeSubmitPrompt" ? 180 : 5) << event;
    EXPECT_EQ(keys_of(entry).front(), "command");
    const Ran ran = run_sh(command, home.path());
    EXPECT_EQ(ran.status, 0) << event;
    // Outside the cloud, with no program installed, each script prints {} and exits 0.
    EXPECT_EQ(ran.out, "{}\n") << event;
  }
  // The user's own stop entry stays first and unchanged.
  EXPECT_EQ(file["hooks"]["stop"][0]["command"], "mine");
  EXPECT_TRUE(fs::is_empty(home.path()));

  // Another site is rewritten so that Cursor finds no comment in it, and the
  // shell still reads it whole.
  Value other = Value::object();
  ASSERT_TRUE(install::install_cursor_cloud(other, "https://example.test/a/*b/"));
  const std::string command = other["hooks"]["stop"][0]["command"].get<std::string>();
  // The slash pair and the slash-star pair are each split by an empty '' quote pair, and the
  // trailing slash is dropped.
  EXPECT_NE(command.find("--url=https:/''/example.test/a/''*b"), std::string::npos) << command;
  EXPECT_EQ(command.find("//"), std::string::npos);
  EXPECT_EQ(command.find("/*"), std::string::npos);
  // The shell joins the split pieces back into the original URL, minus its trailing slash.
  EXPECT_EQ(run_sh("printf '%s' https:/''/example.test/a/''*b", home.path()).out,
            "https://example.test/a/*b");
  // A plain install still accepts the file that the cloud install left.
  EXPECT_TRUE(install::install_cursor(other, "kestrune emit --provider cursor"));
}

TEST(InstallCloud, CodexStarter) {
  // The starter runs the given command, then starts watch-remote in a background subshell: under
  // setsid when it exists, with stdin from /dev/null, appending output to a log under
  // KESTRUNE_HOME or ~/.kestrune.
  EXPECT_EQ(install::codex_cloud_starter("kestrune emit --provider codex"),
            R"sh(kestrune emit --provider codex; (if command -v setsid >/dev/null; then exec setsid kestrune watch-remote --background; else exec kestrune watch-remote --background; fi) </dev/null >>"${KESTRUNE_HOME:-$HOME/.kestrune}/watch-remote.log" 2>&1 &)sh");
  // Trailing spaces are trimmed. A command that doesn't end in the marker is kept whole as the
  // program part of the watch command.
  EXPECT_NE(install::codex_cloud_starter("k emit --provider codex --x  ")
                .find("exec setsid k emit --provider codex --x watch-remote --background;"),
            std::string::npos);

  Value hooks = Value::object();
  ASSERT_TRUE(install::install_codex(hooks, "kestrune emit --provider codex", true));
  for (const auto& [event, groups] : hooks["hooks"].items()) {
    // No codex cloud handler is marked async; the starter puts its own second part in the
    // background.
    EXPECT_FALSE(groups[0]["hooks"][0].contains("async")) << event;
  }
  // A stand-in program that records nothing: the starter must return as
  // soon as the recording call has.
  TempDir home;
  const std::string script = hooks["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  // The shell function named kestrune shadows any real program, so only the starter's own shell
  // logic runs.
  const Ran ran = run_sh("kestrune() { :; }\n" + script, home.path());
  EXPECT_EQ(ran.status, 0);
}

}  // namespace
