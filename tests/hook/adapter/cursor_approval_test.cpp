/*
 * Tests how the adapter guesses whether the command-line agent will stop to ask before running a
 * shell command. glob_match matches rule patterns with '*', and asks sorts a command under
 * Shell(...) allow and deny rules into WontAsk, WillAsk or MayAsk. run_mode reads the agent's
 * flags, and permission_rules joins the user's and project's lists. The Guess fixture writes
 * configuration files in a temporary home and project and calls approval_guess. The tests show
 * which source decides: the agent's command line, then the chat's stored settings, then the
 * allow-list configuration.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_approval.hpp"
#include "hook/adapter/cursor_fixtures.hpp"
#include "hook/adapter/cursor_store.hpp"

namespace {

namespace cursor = adapter::cursor;
namespace fs = std::filesystem;
using cursor::ApprovalGuess;
using cursor_fixtures::CliStore;
using cursor_fixtures::Env;
using testsupport::TempDir;

constexpr ApprovalGuess Wont = ApprovalGuess::WontAsk;
constexpr ApprovalGuess Will = ApprovalGuess::WillAsk;
constexpr ApprovalGuess May = ApprovalGuess::MayAsk;

TEST(CursorApproval, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The whole text must match: '*' covers any run, including an empty one, and other characters
  // match only themselves.
  const Case cases[] = {
      {"git", "git", true},       {"git", "gitx", false},     {"", "", true},
      {"", "x", false},           {"*", "", true},            {"*", "anything", true},
      {"npm*", "npmx", true},     {"npm*", "np", false},      {"*.sh", "run.sh", true},
      {"*.sh", "run.shx", false}, {"a*b*c", "abc", true},     {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},    {"a*a", "a", false},        {"a*a", "aa", true},
      {"a**b", "ab", true},       {"*b*", "abc", true},       {"*b*", "ac", false},
      {"status*", "status -s", true},
      // Middle pieces are taken leftmost; the last piece must still fit after them.
      {"*ab*b", "abab", true},    {"*x*x*", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cursor::glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(CursorApproval, CommandsUnderAllowAndDenyRules) {
  struct Case {
    const char* command;
    std::vector<std::string> allow, deny;
    ApprovalGuess guess;
  };
  const std::vector<std::string> git_status = {"Shell(git:status*)"};
  // A rule is Shell(program) or Shell(program:argument glob); arguments are split at the first
  // colon, so "cat:a:b" expects the arguments "a:b". Pipes, &&, ;, &, $() and backticks, or an
  // empty command, always give MayAsk. Malformed rules are ignored, and a matching deny rule also
  // gives WontAsk, even where an allow rule matches too.
  const Case cases[] = {
      {"git status -s", git_status, {}, Wont},
      {"  git\tstatus ", git_status, {}, Wont},
      {"git push", git_status, {}, Will},
      {"git status && rm x", git_status, {}, May},
      {"ls | wc", {"Shell(ls)", "Shell(wc)"}, {}, May},
      {"echo $(id)", {"Shell(echo)"}, {}, May},
      {"sleep 1 &", {"Shell(sleep)"}, {}, May},
      {"a; b", {"Shell(*)"}, {}, May},
      {"echo `id`", {"Shell(*)"}, {}, May},
      {"   ", {"Shell(*)"}, {}, May},
      // The program alone: arguments are not looked at.
      {"npm install x", {"Shell(npm)"}, {}, Wont},
      {"npmx", {"Shell(npm*)"}, {}, Wont},
      {"npm", {"Shell()", "Read(npm)", "Shell(npm", "Shell(npm) "}, {}, Will},
      // A single word has empty arguments.
      {"ls", {"Shell(ls:)"}, {}, Wont},
      {"ls -l", {"Shell(ls:)"}, {}, Will},
      {"rm -rf /", {"Shell(rm:*)"}, {"Shell(rm:-rf*)"}, Wont},
      {"rm x", {}, {"Shell(rm)"}, Wont},
      {"cat a:b", {"Shell(cat:a:b)"}, {}, Wont},
  };
  for (const Case& c : cases) EXPECT_EQ(cursor::asks(c.command, c.allow, c.deny), c.guess) << c.command;
}

TEST(CursorApproval, RunModeOfTheAgentsCommandLine) {
  struct Case {
    const char* line;
    cursor::RunMode mode;
  };
  using cursor::RunMode;
  // -p, -f, --force, --yolo and --print run everything, even with --auto-review beside them.
  // Near-miss flags such as --forced or a combined -pf fall back to Default.
  const Case cases[] = {
      {"cursor-agent --force", RunMode::RunEverything},
      {"node agent.js -p hi", RunMode::RunEverything},
      {"agent --auto-review -f", RunMode::RunEverything},
      {"agent --print --auto-review", RunMode::RunEverything},
      {"agent --yolo", RunMode::RunEverything},
      {"agent --auto-review", RunMode::AutoReview},
      {"agent --forced --auto-reviewer -pf", RunMode::Default},
      {"agent", RunMode::Default},
      {"", RunMode::Default},
  };
  for (const Case& c : cases) EXPECT_EQ(cursor::run_mode(c.line), c.mode) << c.line;
}

TEST(CursorApproval, RulesOfUserAndProject) {
  // Entries that are not strings are skipped, and a deny that is not a list gives no rules. User
  // rules come before project rules, and the project may be null.
  auto user = json::parse(R"j({"permissions": {"allow": ["Shell(a)", 3, "Shell(b)"], "deny": "Shell(x)"}})j");
  auto project = json::parse(R"j({"permissions": {"allow": ["Shell(c)"], "deny": ["Shell(d)"]}})j");
  ASSERT_TRUE(user && project);
  EXPECT_EQ(cursor::permission_rules(*user, &*project, "allow"),
            (std::vector<std::string>{"Shell(a)", "Shell(b)", "Shell(c)"}));
  EXPECT_EQ(cursor::permission_rules(*user, &*project, "deny"), std::vector<std::string>{"Shell(d)"});
  EXPECT_EQ(cursor::permission_rules(*user, nullptr, "allow"),
            (std::vector<std::string>{"Shell(a)", "Shell(b)"}));
}

/// A home with the agent's configuration, a project and chat stores, under
/// the command-line agent.
struct Guess {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "project";
  Env env;
  int asked = 0;  // how often the agent's command line was read

  Guess() {
    cursor_fixtures::app_setting(env, home);
    // Marks the hook as running under the command-line agent; the last test shows that the app is
    // assumed when this is unset.
    env.set("CURSOR_INVOKED_AS", "agent");
    fs::create_directories(home / ".cursor");
    fs::create_directories(project / ".cursor");
  }
  void user_config(const std::string& text) {
    testsupport::write_file(home / ".cursor" / "cli-config.json", text);
  }
  void project_config(const std::string& text) {
    testsupport::write_file(project / ".cursor" / "cli.json", text);
  }
  ApprovalGuess operator()(const std::string& command, bool before,
                           std::optional<std::string> agent = "cursor-agent",
                           const std::string& chat = "c1") {
    // conversation_id selects the chat's stored settings, and the first workspace root is the
    // project whose .cursor/cli.json is read.
    json::Value payload = {{"conversation_id", chat},
                           {"command", command},
                           {"workspace_roots", json::Value::array({project.string()})}};
    return cursor::approval_guess(payload, before, [&] {
      ++asked;
      return agent;
    });
  }
};

// In allow-list mode, a deny match gives WontAsk ("--evil"), an unmatched command gives WillAsk,
// and a pipe gives MayAsk. A command line that can't be read (nullopt) also gives MayAsk.
TEST(CursorApproval, GuessFromCommandLineStoreAndConfiguration) {
  Guess guess;
  guess.user_config(R"j({"approvalMode": "allowlist", "permissions": {"allow": ["Shell(git:status*)"]}})j");
  guess.project_config(R"j({"permissions": {"allow": ["Shell(make)"], "deny": ["Shell(git:status --evil)"]}})j");
  EXPECT_EQ(guess("git status -s", true), Wont);
  EXPECT_EQ(guess("make all", false), Wont);
  EXPECT_EQ(guess("git status --evil", true), Wont);
  EXPECT_EQ(guess("git push", true), Will);
  EXPECT_EQ(guess("git push", false), Will);
  EXPECT_EQ(guess("git status | cat", true), May);
  // The agent's own command line wins over everything else.
  EXPECT_EQ(guess("git push", true, "cursor-agent --force"), Wont);
  EXPECT_EQ(guess("git push", false, "cursor-agent --auto-review -p x"), Wont);
  EXPECT_EQ(guess("git push", true, "cursor-agent --auto-review"), May);
  EXPECT_EQ(guess("git push", true, std::nullopt), May);

  // The chat's stored settings, before the command only.
  fs::path chats = cursor::cli_chats(guess.home);
  CliStore(chats, "c2").meta(R"({"approvalMode": "auto-review"})");
  CliStore(chats, "c3").meta(R"({"isRunEverything": true})");
  // A subagent's chat follows its root chat (c3), not its parent (c2).
  CliStore(chats, "c4").meta(R"({"subagentInfo": {"parentAgentId": "c2", "rootParentAgentId": "c3", "toolCallId": "t"}})");
  CliStore(chats, "c5").meta(R"({"approvalMode": "auto-review", "subagentInfo": {"parentAgentId": "c9", "toolCallId": "t"}})");
  EXPECT_EQ(guess("git push", true, "agent", "c2"), May);
  // After the command (before == false), the stored auto-review setting is not used, so the
  // allow-list decides: WillAsk.
  EXPECT_EQ(guess("git push", false, "agent", "c2"), Will);
  EXPECT_EQ(guess("git push", true, "agent", "c3"), Wont);
  EXPECT_EQ(guess("git push", true, "agent", "c4"), Wont);
  // Without the root's store, the subagent's own settings count.
  EXPECT_EQ(guess("git push", true, "agent", "c5"), May);

  // Without the allow-list mode, or without a readable configuration.
  guess.user_config(R"j({"approvalMode": "ask", "permissions": {"allow": ["Shell(git:status*)"]}})j");
  EXPECT_EQ(guess("git status", true), May);
  guess.user_config("{broken");
  EXPECT_EQ(guess("git status", true), May);
  fs::remove(guess.home / ".cursor" / "cli-config.json");
  EXPECT_EQ(guess("git status", true), May);

  // A project configuration that can't be read only leaves its rules out.
  guess.user_config(R"({"approvalMode": "allowlist"})");
  guess.project_config("not json");
  // With allow-list mode but no project rules, make matches nothing and gives WillAsk.
  EXPECT_EQ(guess("make", true), Will);
}

TEST(CursorApproval, HugeConfigurationsCountAsAbsentAndArentRead) {
  // A cloned repository supplies the project's file: one of 2 GB (sparse,
  // so it costs the test nothing) mustn't hold the hook or fill its memory.
  Guess guess;
  guess.user_config(R"j({"approvalMode": "allowlist", "permissions": {"allow": ["Shell(ls)"]}})j");
  auto huge = [](const fs::path& file) {
    std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
  };
  guess.project_config(R"j({"permissions": {"allow": ["Shell(make)"]}})j");
  EXPECT_EQ(guess("make", true), Wont);
  huge(guess.project / ".cursor" / "cli.json");
  // The block runs in a child process. alarm(10) kills it if reading hangs, and the exit code is 0
  // only if every guess, the 2 s limit and the memory limit hold. On Linux ru_maxrss is in
  // kilobytes, so the limit is 512 MiB.
  EXPECT_EXIT(
      {
        ::alarm(10);
        const auto start = std::chrono::steady_clock::now();
        // The project's rules are left out; the user's still count.
        bool ok = guess("make", true) == Will && guess("ls", true) == Wont;
        huge(guess.home / ".cursor" / "cli-config.json");
        ok = ok && guess("ls", true) == May;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto took = std::chrono::steady_clock::now() - start;
        std::_Exit(ok && took < std::chrono::seconds(2) && usage.ru_maxrss < 512 * 1024 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CursorApproval, TheAppAlwaysMayAsk) {
  Guess guess;
  guess.user_config(R"({"approvalMode": "allowlist"})");
  guess.env.set("CURSOR_INVOKED_AS", std::nullopt);
  // Without CURSOR_INVOKED_AS every command gives MayAsk, whatever the flags, and the command line
  // is never read.
  EXPECT_EQ(guess("git push", true, "cursor --force"), May);
  // No process is looked at in the app.
  EXPECT_EQ(guess.asked, 0);
  // An empty value still counts as the command-line agent, so the command line is read once and,
  // with no rules, git push gives WillAsk.
  guess.env.set("CURSOR_INVOKED_AS", "");
  EXPECT_EQ(guess("git push", true), Will);
  EXPECT_EQ(guess.asked, 1);
}

}  // namespace
