/*
 * Tests the command-line parser, both in process through cli::parse and as the built program. The
 * local parse wrapper turns string arguments into the pointer list cli::parse takes, under the
 * program name "kestrune". Then ending expects the result to be an Exit, meaning printed text and
 * a status, rather than a parsed Command. Help pages are compared with golden text files kept
 * beside the tests, and listed fixes the order in which the top-level page must name the
 * subcommands. The colour tests strip escape sequences with plain, and run the program with
 * standard error on a pseudo-terminal so that its NO_COLOR handling can be seen.
 */
#include "cli/parse.hpp"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/agents.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cli;
using testsupport::lines_of;
using testsupport::read_file;

// The pointers borrow from args, which outlives them because they are used only inside this call.
// Colours default to off, so no text carries escapes unless a test asks for them.
std::variant<Command, Exit> parse(const std::vector<std::string>& args, Colours colours = {}) {
  std::vector<const char*> pointers;
  for (const std::string& a : args) pointers.push_back(a.c_str());
  return cli::parse("kestrune", pointers, colours);
}

/// The text and status that the arguments end with; fails the test when they
/// parse into a command instead.
Exit ending(const std::vector<std::string>& args, Colours colours = {}) {
  auto parsed = parse(args, colours);
  // An Exit is returned as it is. Otherwise the failure is recorded and an empty Exit is returned,
  // so the caller's own checks still run and fail in their own words.
  if (auto* exit = std::get_if<Exit>(&parsed)) return *exit;
  ADD_FAILURE() << "parsed into a command: " << fmt::format("{}", fmt::join(args, " "));
  return {};
}

std::string show(const std::vector<std::string>& args) {
  // Renders the arguments as they would be typed, for failure messages: {"tree", "--all"} becomes
  // "kestrune tree --all".
  return fmt::format("kestrune {}", fmt::join(args, " "));
}

/// The page kept beside this test as the expected text.
std::string golden(const std::string& name) {
  // For example, golden("tree") reads cli_help/tree.txt. The two top-level pages are named
  // "kestrune-h" and "kestrune--help", after the flag that prints them.
  return read_file(fs::path(KESTRUNE_TESTS_DIR) / "cli_help" / (name + ".txt"));
}

// These are the subcommands in the order the top-level pages list them. emit is left out because
// no page may show it, and help is appended where that order is checked.
const std::vector<std::string> listed = {"install", "uninstall",    "tail",        "view", "tree",
                                         "snapshot", "watch-remote", "diagnostics", "run"};

// ---- Parsing into commands -------------------------------------------------

TEST(CliParse, ArgumentsBecomeTheirCommand) {
  // This is the largest value --stale-minutes must accept, 18446744073709551615, passed in its
  // "--opt=value" form.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Each of these starts from a default WatchRemote and sets only its flags, so every other field
  // must still parse to its default for the comparison to hold.
  WatchRemote autostart;
  autostart.autostart = true;
  autostart.url = "U";
  WatchRemote autostarted;
  autostarted.autostarted = true;
  autostarted.data_dir = fs::path("D");
  WatchRemote combined;
  combined.session = "current";
  combined.new_share = combined.logout = combined.background = true;
  WatchRemote check;
  check.check = true;
  check.url = "http://localhost:3000";
  WatchRemote stop;
  stop.no_autostart = true;

  struct Case {
    std::vector<std::string> args;
    Command expected;
  };
  // Designated initializers leave the unnamed fields at their defaults. So the claude-code case
  // holds only if the default provider is the one "claude-code" parses to, and "tree" alone gives
  // the default of 30 stale minutes. "-og.svg" takes the value joined to the short flag. The
  // "odd\xff" path and run word are accepted as bytes, unlike --session and --name, which must be
  // UTF-8.
  const std::vector<Case> cases = {
      {{"install", "codex"}, Install{.provider = Provider::Codex}},
      {{"install", "cursor"}, Install{.provider = Provider::Cursor}},
      {{"install", "--scope", "local", "gemini", "--dry-run", "-y", "--no-slash-command"},
       Install{Provider::Gemini, ScopeArg::Local, true, true, std::nullopt, true, false}},
      {{"install", "claude-code", "--cloud", "--scope=project", "--yes"},
       Install{.scope = ScopeArg::Project, .yes = true, .cloud = true}},
      {{"install", "claude-code", "--command", "/opt/bin/kestrune emit --provider claude-code"},
       Install{.command = "/opt/bin/kestrune emit --provider claude-code"}},
      {{"uninstall", "codex", "--scope", "project", "--dry-run"},
       Uninstall{Provider::Codex, ScopeArg::Project, true, false}},
      {{"uninstall", "cursor", "-y"}, Uninstall{.provider = Provider::Cursor, .yes = true}},
      {{"tree"}, Tree{false, 30}},
      {{"tree", "--stale-minutes", "0", "--all"}, Tree{true, 0}},
      {{"tree", fmt::format("--stale-minutes={}", most)}, Tree{false, most}},
      {{"snapshot"}, Snapshot{}},
      {{"snapshot", "-o", "a.png", "--force"}, Snapshot{.out = fs::path("a.png"), .force = true}},
      {{"snapshot", "-og.svg"}, Snapshot{.out = fs::path("g.svg")}},
      {{"snapshot", "--json", "--out", "g.json"}, Snapshot{.out = fs::path("g.json"), .json = true}},
      {{"snapshot", "--session", "5f2c", "--theme", "dark", "--stale-minutes", "5"},
       Snapshot{.session = "5f2c", .theme = ThemeArg::Dark, .stale_minutes = 5}},
      {{"snapshot", "--all", "--out", "odd\xff.png"},
       Snapshot{.all = true, .out = fs::path("odd\xff.png")}},
      {{"tail"}, Tail{}},
      {{"tail", "--session", "current", "--ascii", "--all", "--stale-minutes", "10"},
       Tail{"current", true, true, 10}},
      {{"view"}, View{7777, false, 30}},
      {{"view", "--port", "0"}, View{.port = 0}},
      {{"view", "--port=65535", "--open"}, View{.port = 65535, .open = true}},
      {{"watch-remote"}, WatchRemote{}},
      {{"watch-remote", "--autostart", "--url=U"}, autostart},
      {{"watch-remote", "--autostarted", "--data-dir", "D"}, autostarted},
      {{"watch-remote", "--session", "current", "--new", "--logout", "--background"}, combined},
      {{"watch-remote", "--check", "--url", "http://localhost:3000"}, check},
      {{"watch-remote", "--no-autostart"}, stop},
      {{"diagnostics"}, Diagnostics{}},
      {{"diagnostics", "--json", "--report", "--url", "U"}, Diagnostics{"U", true, true}},
      // run's command begins at its first word that isn't one of run's
      // options, and takes every word after it, options included.
      {{"run", "ls", "-la"}, cli::Run{std::nullopt, {"ls", "-la"}}},
      {{"run", "--", "ls", "-la"}, cli::Run{std::nullopt, {"ls", "-la"}}},
      {{"run", "--name", "n", "--", "tool", "--name", "m"}, cli::Run{"n", {"tool", "--name", "m"}}},
      {{"run", "-x", "--name", "y"}, cli::Run{std::nullopt, {"-x", "--name", "y"}}},
      {{"run", "tool", "--", "-h"}, cli::Run{std::nullopt, {"tool", "--", "-h"}}},
      {{"run", "--name=n", "tool", "--help"}, cli::Run{"n", {"tool", "--help"}}},
      {{"run", "--", "--"}, cli::Run{std::nullopt, {"--"}}},
      {{"run", "odd\xff"}, cli::Run{std::nullopt, {"odd\xff"}}},
      {{"emit", "--provider", "claude"}, Emit{"claude"}},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    // A case that ends in an Exit is reported with its status and error text. The loop then
    // continues, so one bad case doesn't hide the rest.
    if (auto* exit = std::get_if<Exit>(&parsed)) {
      ADD_FAILURE() << show(c.args) << " ended with " << exit->status << ": " << exit->err;
      continue;
    }
    // The whole Command variant is compared, so a wrong subcommand type fails just as a wrong
    // field does.
    EXPECT_TRUE(std::get<Command>(parsed) == c.expected) << show(c.args);
  }
  // This is the site URL watch-remote uses when --url isn't given.
  EXPECT_EQ(WatchRemote{}.url, "https://kestrune.dev");
}

// Every usage error must exit with status 2, print nothing on standard output, and write its
// message to standard error after "error: ".
TEST(CliParse, UsageErrorsEndWithStatusTwoAndNothingOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the error's first line, or lines, after "error: "
  };
  // The expected "[possible values: …]" list is built from the agent registry in its order, so
  // adding an agent changes the expected text without editing these cases.
  std::vector<std::string_view> values;  // the registry's, in its order
  for (const agents::Agent& agent : agents::all) values.push_back(agent.provider);
  const std::string providers = fmt::format("\n  [possible values: {}]", fmt::join(values, ", "));
  // Values are matched exactly and case-sensitively, so "Codex", "LOCAL" and "Dark" are all
  // refused. "+80" is refused as a port although it reads as a number, and one past the largest
  // 64-bit value is refused as a minute count. For conflicts, the message names first the option
  // that came first.
  const std::vector<Case> cases = {
      // Subcommands and options that don't exist.
      {{"trees"}, "unrecognized subcommand 'trees'"},
      {{"emitx"}, "unrecognized subcommand 'emitx'"},
      {{"Tree"}, "unrecognized subcommand 'Tree'"},
      {{"--verbose"}, "unexpected argument '--verbose' found"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
      {{"help", "emit"}, "unrecognized subcommand 'emit'"},
      {{"help", "tree", "x"}, "unexpected argument 'x' found"},
      {{"tree", "stray"}, "unexpected argument 'stray' found"},
      {{"tree", "-V"}, "unexpected argument '-V' found"},
      {{"tree", "--version"}, "unexpected argument '--version' found"},
      {{"uninstall", "codex", "--cloud"}, "unexpected argument '--cloud' found"},
      {{"install", "codex", "cursor"}, "unexpected argument 'cursor' found"},
      {{"watch-remote", "--new=yes"}, "unexpected value 'yes' for '--new' found; no more were expected"},
      // Missing values and arguments.
      {{"install"}, "the following required arguments were not provided:\n  <PROVIDER>"},
      {{"uninstall", "--dry-run"}, "the following required arguments were not provided:\n  <PROVIDER>"},
      {{"run"}, "the following required arguments were not provided:\n  <COMMAND>..."},
      {{"run", "--name", "n"}, "the following required arguments were not provided:\n  <COMMAND>..."},
      {{"run", "--name", "n", "--"}, "the following required arguments were not provided:\n  <COMMAND>..."},
      {{"snapshot", "--force"}, "the following required arguments were not provided:\n  --out <OUT>"},
      {{"tail", "--session"}, "a value is required for '--session <SESSION>' but none was supplied"},
      {{"emit"}, "the following required arguments were not provided:\n  --provider <PROVIDER>"},
      // Values outside their lists, exactly matched.
      {{"install", "Codex"}, "invalid value 'Codex' for '<PROVIDER>'" + providers},
      {{"install", "Cursor"}, "invalid value 'Cursor' for '<PROVIDER>'" + providers},
      {{"install", "claude"}, "invalid value 'claude' for '<PROVIDER>'" + providers},
      {{"uninstall", "gemini-cli"}, "invalid value 'gemini-cli' for '<PROVIDER>'" + providers},
      {{"install", "codex", "--scope", "LOCAL"},
       "invalid value 'LOCAL' for '--scope <SCOPE>'\n  [possible values: user, project, local]"},
      {{"snapshot", "--theme", "Dark"},
       "invalid value 'Dark' for '--theme <THEME>'\n  [possible values: light, dark]"},
      // Numbers.
      {{"view", "--port", "65536"}, "invalid value '65536' for '--port <PORT>': give a port from 0 to 65535"},
      {{"view", "--port", "-1"}, "invalid value '-1' for '--port <PORT>': give a port from 0 to 65535"},
      {{"view", "--port", "+80"}, "invalid value '+80' for '--port <PORT>': give a port from 0 to 65535"},
      {{"view", "--port="}, "invalid value '' for '--port <PORT>': give a port from 0 to 65535"},
      {{"tree", "--stale-minutes", "x"},
       "invalid value 'x' for '--stale-minutes <STALE_MINUTES>': give a whole number of minutes, "
       "from 0 to 18446744073709551615"},
      {{"tail", "--stale-minutes", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--stale-minutes <STALE_MINUTES>': give a whole "
       "number of minutes, from 0 to 18446744073709551615"},
      {{"view", "--stale-minutes", "1.5"},
       "invalid value '1.5' for '--stale-minutes <STALE_MINUTES>': give a whole number of "
       "minutes, from 0 to 18446744073709551615"},
      // Text must be UTF-8; the bad bytes are shown replaced.
      {{"snapshot", "--session", "a\xff"},
       "invalid value 'a\uFFFD' for '--session <SESSION>': it isn't UTF-8 text"},
      {{"run", "--name", "\xc3"}, "invalid value '\uFFFD' for '--name <NAME>': it isn't UTF-8 text"},
      // Given twice.
      {{"tree", "--all", "--all"}, "the argument '--all' cannot be used multiple times"},
      {{"snapshot", "-o", "a.png", "--out", "b.png"},
       "the argument '--out <OUT>' cannot be used multiple times"},
      {{"run", "--name", "a", "--name", "b", "--", "x"},
       "the argument '--name <NAME>' cannot be used multiple times"},
      // Conflicts, whichever comes first.
      {{"install", "claude-code", "--cloud", "--command", "x"},
       "the argument '--cloud' cannot be used with '--command <COMMAND>'"},
      {{"install", "claude-code", "--command", "x", "--cloud"},
       "the argument '--command <COMMAND>' cannot be used with '--cloud'"},
      {{"snapshot", "--json", "--all"}, "the argument '--json' cannot be used with '--all'"},
      {{"snapshot", "--all", "--json"}, "the argument '--all' cannot be used with '--json'"},
      {{"snapshot", "--json", "--session", "s"},
       "the argument '--json' cannot be used with '--session <SESSION>'"},
      {{"snapshot", "--session", "s", "--all"},
       "the argument '--session <SESSION>' cannot be used with '--all'"},
      {{"snapshot", "--all", "--session", "s"},
       "the argument '--all' cannot be used with '--session <SESSION>'"},
      {{"watch-remote", "--autostart", "--background"},
       "the argument '--autostart' cannot be used with '--background'"},
      {{"watch-remote", "--background", "--autostart"},
       "the argument '--background' cannot be used with '--autostart'"},
      {{"watch-remote", "--check", "--new"}, "the argument '--check' cannot be used with '--new'"},
      {{"watch-remote", "--no-autostart", "--autostart"},
       "the argument '--no-autostart' cannot be used with '--autostart'"},
      {{"watch-remote", "--autostarted", "--check"},
       "the argument '--autostarted' cannot be used with '--check'"},
      {{"watch-remote", "--session", "s", "--autostarted"},
       "the argument '--session <SESSION>' cannot be used with '--autostarted'"},
      {{"watch-remote", "--logout", "--no-autostart"},
       "the argument '--logout' cannot be used with '--no-autostart'"},
      {{"watch-remote", "--check", "--background"},
       "the argument '--check' cannot be used with '--background'"},
  };
  for (const Case& c : cases) {
    Exit exit = ending(c.args);
    EXPECT_EQ(exit.status, 2) << show(c.args);
    EXPECT_EQ(exit.out, "") << show(c.args);
    // Only the start is compared, because a tip and the usage line may stand between the message
    // and the closing hint checked next.
    EXPECT_TRUE(exit.err.starts_with("error: " + c.says + "\n")) << show(c.args) << "\n" << exit.err;
    EXPECT_TRUE(exit.err.ends_with("\n\nFor more information, try '--help'.\n")) << exit.err;
  }
}

TEST(CliParse, UsageErrorsShowTheUsageAndSuggestCloseNames) {
  // Here the whole text is compared. A close subcommand name gets a tip, followed by the usage
  // line of the level where the error happened.
  EXPECT_EQ(ending({"trees"}).err,
            "error: unrecognized subcommand 'trees'\n\n"
            "  tip: a similar subcommand exists: 'tree'\n\n"
            "Usage: kestrune <COMMAND>\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(ending({"tree", "--stale-minute", "3"}).err,
            "error: unexpected argument '--stale-minute' found\n\n"
            "  tip: a similar argument exists: '--stale-minutes'\n\n"
            "Usage: kestrune tree [OPTIONS]\n\nFor more information, try '--help'.\n");
  // Hidden options are never suggested; nothing close gets no tip.
  EXPECT_EQ(ending({"watch-remote", "--autostartd"}).err.find("--autostarted"), std::string::npos);
  // Nothing is close to "--zzzzzz", so the text goes from the error straight to the subcommand's
  // usage line.
  EXPECT_EQ(ending({"install", "--zzzzzz"}).err,
            "error: unexpected argument '--zzzzzz' found\n\n"
            "Usage: kestrune install [OPTIONS] <PROVIDER>\n\nFor more information, try '--help'.\n");
  EXPECT_NE(ending({"run"}).err.find("\nUsage: kestrune run [OPTIONS] <COMMAND>...\n"),
            std::string::npos);
}

// ---- Help and version --------------------------------------------------------

TEST(CliHelp, VersionAndTheTopLevelPages) {
  // Both version flags print the same line, on standard output, with status 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"-V"}, {"--version"}}) {
    Exit exit = ending(args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "kestrune 0.1.25\n");
    EXPECT_EQ(exit.err, "");
  }
  const std::string short_help = golden("kestrune-h");
  const std::string full_help = golden("kestrune--help");
  // No arguments and -h give the short page. --help, "help" and "help help" give the full one.
  for (const auto& [args, page] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, short_help}, {{"-h"}, short_help}, {{"--help"}, full_help}, {{"help"}, full_help},
           {{"help", "help"}, full_help}}) {
    Exit exit = ending(args);
    EXPECT_EQ(exit.status, 0) << show(args);
    EXPECT_EQ(exit.err, "");
    EXPECT_EQ(exit.out, page) << show(args);
  }
  // The short page holds the after-help text and none of the long one's.
  EXPECT_EQ(lines_of(short_help).front(),
            "Record, watch and share a live graph of your AI coding agents.");
  EXPECT_TRUE(short_help.ends_with(
      "\n\nGet started: `kestrune install claude-code` (or `codex`), then start a new session.\n"
      "Run `kestrune --help` for examples, where data lives, and settings.\n"));
  EXPECT_EQ(short_help.find("Getting started:"), std::string::npos);
  std::vector<std::string> full = lines_of(full_help);
  // The full page's about text ends on its thirteenth line, followed by a blank line and the usage
  // line. "Getting started:" sits 45 lines before the end. These fixed offsets tie the test to the
  // golden page's layout, so lengthening either text shifts them.
  EXPECT_EQ(full.at(12), "https://kestrune.dev.");
  EXPECT_EQ(full.at(13), "");
  EXPECT_EQ(full.at(14), "Usage: kestrune <COMMAND>");
  EXPECT_EQ(full.at(full.size() - 46), "");
  EXPECT_EQ(full.at(full.size() - 45), "Getting started:");
  EXPECT_EQ(full.back(),
            "`kestrune <command> -h` (or --help) explains a command in full, with examples.");
}

TEST(CliHelp, TheTopLevelListsTheSubcommandsInOrder) {
  // Both pages must list the same names in the same order, under "Commands:".
  for (const std::string& page : {golden("kestrune-h"), golden("kestrune--help")}) {
    std::vector<std::string> lines = lines_of(page);
    auto at = std::find(lines.begin(), lines.end(), "Commands:");
    ASSERT_NE(at, lines.end());
    std::vector<std::string> names;
    // The list runs from the line after "Commands:" to the first blank line.
    for (++at; at != lines.end() && !at->empty(); ++at) {
      ASSERT_TRUE(at->starts_with("  ")) << *at;
      // The name runs from the two-space indent to the next space, so "  install  Set up…" yields
      // "install".
      names.push_back(at->substr(2, at->find(' ', 2) - 2));
      // The about lines start in one column.
      EXPECT_EQ(at->find_first_not_of(' ', 2 + names.back().size()), 16u) << *at;
    }
    std::vector<std::string> expected = listed;
    // help is listed last on both pages.
    expected.push_back("help");
    EXPECT_EQ(names, expected);
  }
}

TEST(CliHelp, EverySubcommandPageIsItsGoldenPage) {
  for (const std::string& name : listed) {
    const std::string page = golden(name);
    ASSERT_FALSE(page.empty()) << name;
    // The subcommand's -h, its --help and "help <name>" all print the same golden page, with
    // status 0 and nothing on standard error.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {name, "-h"}, {name, "--help"}, {"help", name}}) {
      Exit exit = ending(args);
      EXPECT_EQ(exit.status, 0) << show(args);
      EXPECT_EQ(exit.err, "");
      EXPECT_EQ(exit.out, page) << show(args);
    }
  }
  // The help flag wins wherever it stands among a subcommand's options,
  // even after ones that would be refused.
  EXPECT_EQ(ending({"snapshot", "--json", "--theme", "dark", "-h"}).out, golden("snapshot"));
  EXPECT_EQ(ending({"install", "--help", "Codex"}).out, golden("install"));
  EXPECT_EQ(ending({"run", "--name", "n", "-h"}).out, golden("run"));
}

TEST(CliHelp, EverySubcommandPageHasTheLayoutOfLongAboutUsageOptionsAndExamples) {
  // The line counts pin each page's layout: the long-about count includes its last text line, and
  // the example count includes the "Examples:" heading itself.
  struct Page {
    std::string name;
    std::size_t long_about_lines, example_lines;
    std::vector<std::string> options;  // as listed, the help flag last
  };
  const std::vector<Page> pages = {
      {"install", 76, 38,
       {"--scope <SCOPE>", "--dry-run", "-y, --yes", "--command <COMMAND>", "--no-slash-command",
        "--cloud", "-h, --help"}},
      {"uninstall", 12, 12, {"--scope <SCOPE>", "--dry-run", "-y, --yes", "-h, --help"}},
      {"tail", 33, 18,
       {"--session <SESSION>", "--all", "--ascii", "--stale-minutes <STALE_MINUTES>", "-h, --help"}},
      {"view", 34, 9,
       {"--port <PORT>", "--open", "--stale-minutes <STALE_MINUTES>", "-h, --help"}},
      {"tree", 5, 9, {"--all", "--stale-minutes <STALE_MINUTES>", "-h, --help"}},
      {"snapshot", 22, 18,
       {"--session <SESSION>", "--all", "-o, --out <OUT>", "--force", "--json", "--theme <THEME>",
        "--stale-minutes <STALE_MINUTES>", "-h, --help"}},
      {"watch-remote", 62, 20,
       {"--url <URL>", "--session <SESSION>", "--new", "--logout", "--autostart",
        "--no-autostart", "--background", "--check", "-h, --help"}},
      {"diagnostics", 15, 9, {"--url <URL>", "--json", "--report", "-h, --help"}},
      {"run", 16, 9, {"--name <NAME>", "-h, --help"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> lines = lines_of(ending({p.name, "--help"}).out);
    // The page must be longer than the long about and examples plus the lines between them, so
    // every index used below stays in range.
    ASSERT_GT(lines.size(), p.long_about_lines + p.example_lines + 4);
    // The long about, a blank line, the usage line.
    EXPECT_FALSE(lines[p.long_about_lines - 1].empty());
    EXPECT_EQ(lines[p.long_about_lines], "");
    EXPECT_TRUE(lines[p.long_about_lines + 1].starts_with("Usage: kestrune " + p.name + " [OPTIONS]"));
    for (std::size_t i = 0; i < p.long_about_lines; ++i) {
      EXPECT_FALSE(lines[i].starts_with("Usage:") || lines[i] == "Options:") << lines[i];
    }
    // The examples: a blank line, then "Examples:" and their lines to the end.
    std::size_t examples = lines.size() - p.example_lines;
    EXPECT_EQ(lines[examples - 1], "");
    EXPECT_EQ(lines[examples], "Examples:");
    // "Examples:" must appear only once in that tail, so no example line repeats the heading.
    EXPECT_EQ(std::count(lines.begin() + examples, lines.end(), "Examples:"), 1);
    // Between them, the options: each entry's form at an indent of two, its
    // help at ten, the help flag last with its own line.
    auto options = std::find(lines.begin(), lines.end(), "Options:");
    ASSERT_NE(options, lines.end());
    std::vector<std::string> forms;
    // Lines indented ten spaces are option help and are skipped, as are blank lines. Every other
    // line up to the blank before the examples must be an option's form.
    for (auto it = options + 1; it != lines.begin() + examples - 1; ++it) {
      if (it->empty() || it->starts_with("          ")) continue;
      ASSERT_TRUE(it->starts_with("  ")) << *it;
      // The indent is stripped, so "  -h, --help" and a long-only option indented further both
      // reduce to their bare forms.
      std::string form = it->substr(it->find_first_not_of(' '));
      forms.push_back(form);
    }
    EXPECT_EQ(forms, p.options);
    // The help flag and its one help line sit just above the blank line that precedes "Examples:".
    EXPECT_EQ(lines[examples - 3], "  -h, --help");
    EXPECT_EQ(lines[examples - 2], "          Explain this command in full, with examples");
    // Positionals come apart, before the options.
    bool has_arguments = std::find(lines.begin(), lines.end(), "Arguments:") != lines.end();
    // Only the subcommands with positionals have an "Arguments:" section, and those are install,
    // uninstall and run.
    EXPECT_EQ(has_arguments, p.name == "install" || p.name == "uninstall" || p.name == "run");
  }
}

TEST(CliHelp, PagesShowValueListsAndDefaultsButNoHiddenNames) {
  const std::string install = golden("install");
  // The provider list is shown one per line, and only the entry for cursor carries a description.
  EXPECT_NE(install.find("          - claude-code\n          - codex\n          - gemini\n"
                         "          - cursor: Its app and CLI, and (with --cloud) its cloud agents\n"),
            std::string::npos);
  EXPECT_NE(install.find("          [default: user]\n"), std::string::npos);
  EXPECT_NE(golden("view").find("          [default: 7777]\n"), std::string::npos);
  EXPECT_NE(golden("watch-remote").find("          [default: https://kestrune.dev]\n"),
            std::string::npos);
  // The --cloud help names the site's host twice and the file store's once.
  std::string cloud = install.substr(install.find("      --cloud\n"));
  cloud = cloud.substr(0, cloud.find("\n\n"));
  // find and rfind agree only when the file store's host appears at most once in that entry.
  EXPECT_EQ(cloud.find("dl.kestrune.dev"), cloud.rfind("dl.kestrune.dev"));
  std::size_t hosts = 0;
  // Searching for " kestrune.dev", with its leading space, skips "dl.kestrune.dev", where a dot
  // precedes the name. So only the bare host is counted, and it must be counted twice.
  for (std::size_t at = cloud.find(" kestrune.dev"); at != std::string::npos;
       at = cloud.find(" kestrune.dev", at + 1))
    ++hosts;
  EXPECT_EQ(hosts, 2u);
  // The token line shows the prefix and an ellipsis, never a whole token.
  EXPECT_NE(golden("watch-remote").find("`KESTRUNE_TOKEN=kst_… kestrune watch-remote`. The site's"),
            std::string::npos);
  EXPECT_NE(golden("view").find("prints its link (http://127.0.0.1:7777/?key=…), which carries"),
            std::string::npos);

  std::vector<std::string> pages = {golden("kestrune-h"), golden("kestrune--help")};
  for (const std::string& name : listed) pages.push_back(golden(name));
  // Every page is checked: no hidden option or subcommand, no '@', no escape byte, and no line
  // ending in a space.
  for (const std::string& page : pages) {
    EXPECT_EQ(page.find("--autostarted"), std::string::npos);
    EXPECT_EQ(page.find("--data-dir"), std::string::npos);
    EXPECT_EQ(page.find("  emit "), std::string::npos);
    EXPECT_EQ(page.find('@'), std::string::npos);  // every site name filled in
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    for (const std::string& line : lines_of(page)) EXPECT_FALSE(line.ends_with(' ')) << line;
  }
}

// ---- Colours -----------------------------------------------------------------

/// `text` without its terminal escape sequences.
std::string plain(std::string text) {
  // Each sequence is erased from "\x1b[" through the next 'm'. For example,
  // "\x1b[1;4mUsage:\x1b[0m" becomes "Usage:".
  for (std::size_t at; (at = text.find("\x1b[")) != std::string::npos;)
    text.erase(at, text.find('m', at) - at + 1);
  return text;
}

// Colour for standard output styles the help page, and colour for standard error styles the error
// prefix. Stripping the escapes must give back the uncoloured text, and colour for standard output
// alone leaves the error text plain.
TEST(CliColours, ColoursTouchOnlyTheParsersOwnWords) {
  // Without them the texts are the same.
  Exit page = ending({"tree", "--help"}, {.out = true});
  EXPECT_NE(page.out.find("\x1b[1;4mUsage:\x1b[0m"), std::string::npos);
  EXPECT_EQ(plain(page.out), golden("tree"));
  Exit top = ending({"-h"}, {.out = true});
  EXPECT_EQ(plain(top.out), golden("kestrune-h"));
  Exit error = ending({"install", "Codex"}, {.out = true, .err = true});
  EXPECT_TRUE(error.err.starts_with("\x1b[1;31merror:\x1b[0m ")) << error.err;
  EXPECT_EQ(plain(error.err), ending({"install", "Codex"}).err);
  EXPECT_EQ(ending({"install", "Codex"}, {.out = true}).err.find('\x1b'), std::string::npos);
}

/// Runs the program with standard error on a terminal; gives what it wrote there.
std::string error_on_a_terminal(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  // openpty gives a controller end and a terminal end. The child gets the terminal as standard
  // error and doesn't keep the controller.
  int controller = -1, terminal = -1;
  if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return "no terminal";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal, 2);
  posix_spawn_file_actions_addclose(&actions, controller);
  std::vector<std::string> argv_text = {testsupport::program()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = testsupport::c_strings(argv_text);
  std::vector<std::string> env_text = testsupport::clean_env(env);
  std::vector<char*> envp = testsupport::c_strings(env_text);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, testsupport::program(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(terminal);
  std::string out;
  // If the spawn fails, nothing is read and an empty string is returned, which fails the callers'
  // checks.
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(controller, buf, sizeof buf)) > 0;) out.append(buf, n);
    waitpid(pid, nullptr, 0);
  }
  ::close(controller);
  return out;
}

TEST(CliColours, TheProgramFollowsNoColor) {
  // "--al" is a usage error, and with standard error on a terminal and TERM set, its "error:"
  // prefix is printed in bold red. With NO_COLOR set, the same run must print no escape byte at
  // all.
  std::string coloured = error_on_a_terminal({"tree", "--al"}, {{"TERM", "xterm"}});
  EXPECT_NE(coloured.find("\x1b[1;31merror:"), std::string::npos) << coloured;
  std::string plain_text =
      error_on_a_terminal({"tree", "--al"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  EXPECT_TRUE(plain_text.starts_with("error: unexpected argument '--al' found")) << plain_text;
  EXPECT_EQ(plain_text.find('\x1b'), std::string::npos);
}

// ---- The program -----------------------------------------------------------

TEST(CliProgram, StatusesAndStreams) {
  // With no arguments the built program prints the short help page and exits with status 0,
  // matching the in-process result.
  auto none = testsupport::run({}, "", {});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, golden("kestrune-h"));
  EXPECT_EQ(none.err, "");

  auto version = testsupport::run({"--version"}, "", {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrune 0.1.25\n");

  // Each of these usage errors exits the real process with status 2, with nothing on standard
  // output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"install", "Codex"}, {"snapshot", "--force"}, {"view", "--port", "65536"},
           {"nope"}, {"run"}}) {
    auto r = testsupport::run(args, "", {});
    EXPECT_EQ(r.status, 2) << show(args);
    EXPECT_EQ(r.out, "") << show(args);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }

  auto page = testsupport::run({"watch-remote", "-h"}, "", {});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.out, golden("watch-remote"));
  EXPECT_EQ(page.err, "");
}

TEST(CliProgram, UsageLinesNameTheProgramAsItWasStarted) {
  // The name passed as the program's name appears in the usage lines of both error and help texts,
  // in place of "kestrune".
  Exit exit = std::get<Exit>(cli::parse("kr", std::vector<const char*>{"tree", "x"}));
  EXPECT_NE(exit.err.find("\nUsage: kr tree [OPTIONS]\n"), std::string::npos) << exit.err;
  Exit top = std::get<Exit>(cli::parse("kr", std::vector<const char*>{"-h"}));
  EXPECT_NE(top.out.find("\nUsage: kr <COMMAND>\n"), std::string::npos);
}

}  // namespace
