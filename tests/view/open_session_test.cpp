// Opening a recorded session again: the route's decision and answers with
// the launcher replaced, and the launcher itself with fake openers, agents
// and terminals on $PATH.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support.hpp"
#include "view/open.hpp"
#include "view/server_internal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// n sets both the id's suffix and the timestamp's seconds, so lines built with a rising n get
// distinct ids and later times. n must stay below 60 for the seconds to be valid. The trailing
// newline lets lines be concatenated into one JSONL file.
std::string start_line(int n, std::string_view node, const json::Value& data,
                       std::string_view type = "session.started") {
  return fmt::format(R"({{"v":1,"id":"01JX{:022}","ts":"2025-06-01T10:00:{:02}.000Z","type":"{}","node":"{}","data":{}}})",
                     n, n, type, node, json::dump(data)) +
         "\n";
}

void executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  // Replaces every permission bit with read, write and execute for the owner alone.
  fs::permissions(path, fs::perms::owner_all);
}

/// A viewer's shared state over sessions of each kind, whose launcher
/// records the plans it is given.
struct Sessions {
  Sessions() {
    fs::create_directories(work());
    fs::create_directories(dir / "events");
    // t1.jsonl exists, so s1's transcript is present. lost.jsonl and the gone folder are never
    // created.
    write_file(dir / "t1.jsonl", "{}\n");
    auto started = [&](std::string_view node, std::optional<fs::path> cwd,
                       std::optional<fs::path> transcript = std::nullopt) {
      json::Value data = json::Value::object();
      if (cwd) data["cwd"] = cwd->string();
      if (transcript) data["transcript_path"] = transcript->string();
      return start_line(++n, node, data);
    };
    // One after the other: each takes the next time.
    std::string lines = started("claude-code:s1", work(), dir / "t1.jsonl");
    lines += started("claude-code:gone", dir / "gone");
    lines += started("claude-code:lost", work(), dir / "lost.jsonl");
    // Logged paths that hold a NUL byte, up to which they name what exists.
    lines += started("claude-code:nulcwd", nul_work());
    lines += started("claude-code:nultr", work(), (dir / "t1.jsonl").string() + std::string(nul_tail));
    lines += started("codex:x1", work());
    // x1 has ended, yet the cases still expect it to open, so an ended session can be resumed.
    lines += start_line(++n, "codex:x1", json::Value{{"reason", "exit"}}, "session.ended");
    lines += started("codex:nocwd", std::nullopt);
    lines += started("cursor:c1", work());
    lines += started("cursor:aa", work());
    lines += start_line(++n, "claude-code:s1/a1", json::Value::object(), "agent.spawned");
    write_file(dir / "events" / "all.jsonl", lines);
    // poll reads the events file written above into the shared state.
    shared = std::make_shared<view::Shared>(dir / "events", "k", std::chrono::hours(24 * 365 * 100),
                                            7777, false);
    EXPECT_TRUE(shared->poll());
    // Marks c1, and not aa, as a chat of the CLI; the cases expect only c1 to be resumable.
    shared->edit_names([](view::names::Names& names) { names.cli_chats["cursor:c1"] = {}; });
    // Replaces the real launcher: each plan is recorded, and the launch fails with "boom" while
    // fail is set, so no program ever runs.
    shared->launcher = [this](const view::open::Plan& plan) -> view::open::Opened {
      plans.push_back(plan);
      if (fail) return std::unexpected(std::string("boom"));
      return {};
    };
  }
  fs::path work() const { return dir / "it's work"; }
  // The length is given explicitly because the literal contains a NUL, where a length taken from
  // the character pointer would stop.
  static constexpr std::string_view nul_tail{"\0/gone", 6};
  std::string nul_work() const { return work().string() + std::string(nul_tail); }
  std::string quoted_work() const { return view::open::shell_quote(work().string()); }
  TempDir dir;
  // PATH names a folder that doesn't exist, so no agent resolves to an absolute path and commands
  // keep bare program names.
  ScopedEnv env{{{"PATH", (dir / "no-bin").string()}, {"HOME", (dir / "home").string()}}};
  int n = 0;
  std::shared_ptr<view::Shared> shared;
  std::vector<view::open::Plan> plans;
  bool fail = false;
};

TEST(ViewOpenSession, AnswersForEachKindOfSession) {
  Sessions s;
  // shell_quote makes the apostrophe in the folder's name safe in the command that is copied.
  const std::string cd = "cd " + s.quoted_work() + " && ";
  struct Case {
    std::string node;
    int status;
    std::string body;  // the JSON answer
    std::vector<std::string> args;  // of the plan launched, when one is
  };
  const std::string cant =
      R"({"error":"That can't be opened: only sessions whose agent can resume them can."})";
  const Case cases[] = {
      {"claude-code:s1", 200,
       json::dump(json::Value{{"ok", true}, {"command", cd + "claude --resume s1 --fork-session"}}),
       {"--resume", "s1", "--fork-session"}},
      {"codex:x1", 200, json::dump(json::Value{{"ok", true}, {"command", cd + "codex resume x1"}}),
       {"resume", "x1"}},
      {"cursor:c1", 200, json::dump(json::Value{{"ok", true}, {"command", cd + "agent --resume c1"}}),
       {"--resume", "c1"}},
      {"claude-code:gone", 404,
       json::dump(json::Value{
           {"error", fmt::format("Its folder, {}, isn't on this computer.", (s.dir / "gone").string())},
           {"command", "cd " + view::open::shell_quote((s.dir / "gone").string()) +
                           " && claude --resume gone --fork-session"}})},
      {"claude-code:lost", 404,
       json::dump(json::Value{
           {"error", fmt::format("Claude Code doesn't have it any more: {} is gone.",
                                 (s.dir / "lost.jsonl").string())},
           {"command", cd + "claude --resume lost --fork-session"}})},
      // The folder and the transcript exist up to the NUL byte, and no further.
      {"claude-code:nulcwd", 404,
       json::dump(json::Value{
           {"error", fmt::format("Its folder, {}, isn't on this computer.", s.nul_work())},
           {"command", "cd " + view::open::shell_quote(s.nul_work()) +
                           " && claude --resume nulcwd --fork-session"}})},
      {"claude-code:nultr", 404,
       json::dump(json::Value{
           {"error", fmt::format("Claude Code doesn't have it any more: {}{} is gone.",
                                 (s.dir / "t1.jsonl").string(), Sessions::nul_tail)},
           {"command", cd + "claude --resume nultr --fork-session"}})},
      // A chat of Cursor's app, an agent, a node with no folder, nothing.
      {"cursor:aa", 404, cant},
      {"claude-code:s1/a1", 404, cant},
      {"codex:nocwd", 404, cant},
      {"no:such-node", 404, cant},
      {"", 404, cant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    s.plans.clear();
    // The answer's body is compared as dumped JSON, so key order and every field must match
    // exactly.
    auto answer = view::open_session(*s.shared, c.node);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(json::dump(answer.body), c.body);
    if (c.args.empty()) {
      EXPECT_TRUE(s.plans.empty());
    } else {
      ASSERT_EQ(s.plans.size(), 1u);
      EXPECT_EQ(s.plans[0].args, c.args);
      // Each launched plan runs in the logged folder and carries no app link.
      EXPECT_EQ(s.plans[0].cwd, s.work().string());
      EXPECT_FALSE(s.plans[0].link);
    }
  }
}

TEST(ViewOpenSession, DesktopLinksOpenTheAppWhereverTheFolderWent) {
  Sessions s;
  s.shared->edit_desktop([](view::desktop::Desktop& desktop) {
    desktop.links = {{"claude-code:gone", "claude://code/continue?session=local_abc"},
                     {"codex:nocwd", "codex://threads/nocwd"},
                     {"claude-code:lost", "claude://code/continue?session=nope"}};
  });
  auto answer = view::open_session(*s.shared, "claude-code:gone");
  EXPECT_EQ(answer.status, 200) << json::dump(answer.body);
  ASSERT_EQ(s.plans.size(), 1u);
  // The missing folder doesn't matter when an app link exists; the plan carries the link instead.
  EXPECT_EQ(s.plans[0].link, "claude://code/continue?session=local_abc");

  // A link alone: the app opens it; no command to copy.
  answer = view::open_session(*s.shared, "codex:nocwd");
  // With no folder there is no command to copy, so command is null rather than absent.
  EXPECT_EQ(json::dump(answer.body), R"({"ok":true,"command":null})");
  ASSERT_EQ(s.plans.size(), 2u);
  // Only the link, label and program are set; every other field stays at its default.
  EXPECT_EQ(s.plans[1], (view::open::Plan{.link = "codex://threads/nocwd", .label = "Codex",
                                          .program = "codex"}));

  // A link it doesn't know is set into the plan, and the launcher says no.
  s.fail = true;
  answer = view::open_session(*s.shared, "claude-code:lost");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body["error"], "Couldn't open a terminal: boom.");
  // The same failure reads differently for a link plan, and the answer still offers the terminal
  // command.
  answer = view::open_session(*s.shared, "claude-code:gone");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body["error"], "Couldn't open it in the Claude app: boom.");
  EXPECT_EQ(answer.body["command"], "cd " + view::open::shell_quote((s.dir / "gone").string()) +
                                        " && claude --resume gone --fork-session");

  // A link of no app on a session without a plan.
  s.shared->edit_desktop([](view::desktop::Desktop& desktop) {
    // A link that isn't to an app session gives no plan at all, so nothing is launched.
    desktop.links["codex:nocwd"] = "https://example.com/";
  });
  answer = view::open_session(*s.shared, "codex:nocwd");
  EXPECT_EQ(json::dump(answer.body),
            R"({"error":"That can't be opened: its app's link isn't one Kestrune opens."})");
}

// ---- The launcher ---------------------------------------------------------------

/// A PATH of fake programs: an opener that records its argument and fails
/// when asked to, a terminal that runs its script, and a Claude Code that
/// records where and how it ran.
struct Fakes {
  Fakes() {
    // The opener records its argument. A link containing fail writes to stderr, with leading
    // spaces and an invalid byte, and exits 3. One containing quiet exits 4 silently, and one
    // containing hang sleeps far past the deadline.
    executable(bin() / "xdg-open",
               "#!/bin/sh\necho \"$1\" > " + (dir / "opened").string() +
                   "\ncase \"$1\" in *fail*) printf '  no handler\\377\\n' >&2; exit 3;;"
                   " *quiet*) exit 4;; *hang*) sleep 30;; esac\n");
    // Accepts only the -e form and runs the script given after it, capturing its output.
    executable(bin() / "x-terminal-emulator",
               "#!/bin/sh\n[ \"$1\" = -e ] || exit 9\n\"$2\" > " + (dir / "terminal").string() +
                   " 2>&1\n");
    // Writes its folder, its arguments joined by bars, and its PATH to a temporary file, then
    // renames it into place. The await below therefore never reads a half-written file.
    executable(bin() / "claude", "#!/bin/sh\n{ pwd; printf '%s|' \"$@\"; echo; echo \"$PATH\"; } > " +
                                     (dir / "ran.tmp").string() + "; /bin/mv " + (dir / "ran.tmp").string() +
                                     " " + (dir / "ran").string() + "\n");
    fs::create_directories(tmp());
  }
  fs::path bin() const { return dir / "bin"; }
  fs::path tmp() const { return dir / "tmp"; }
  /// The file once it is there, waiting up to five seconds.
  std::optional<std::string> await(const fs::path& path) {
    // Checks every 20 ms until the deadline and gives up with nullopt.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (fs::exists(path)) return testsupport::read_file(path);
    return std::nullopt;
  }
  TempDir dir;
  // The relative and empty PATH entries test the script's filtering. SHELL is /bin/true so the
  // script's final exec returns at once. TMPDIR gathers the scripts where they can be counted.
  ScopedEnv env{{{"PATH", "relative:" + bin().string() + "::/usr/bin:/bin"},
                 {"TMPDIR", tmp().string()},
                 {"SHELL", "/bin/true"},
                 {"HOME", (dir / "home").string()}}};
};

TEST(ViewOpenLaunch, OpensAppLinksAndSaysWhyNot) {
  Fakes f;
  const view::open::Plan plan{.link = "claude://code/continue?session=local_ok",
                              .label = "Claude Code", .program = "claude"};
  EXPECT_TRUE(view::open::launch(plan));
  EXPECT_EQ(testsupport::read_file(f.dir / "opened"), "claude://code/continue?session=local_ok\n");

  // Why not, in words that don't name the app: the viewer's answer does
  // ("Couldn't open it in the Claude app: ...").
  auto failing = plan;
  failing.link = "claude://code/continue?session=local_fail";
  // The opener's stderr comes back trimmed of its spaces and newline, with the invalid byte turned
  // into U+FFFD.
  EXPECT_EQ(view::open::launch(failing),
            std::unexpected(std::string("no handler\xEF\xBF\xBD")));
  failing.link = "claude://code/continue?session=local_quiet";
  EXPECT_EQ(view::open::launch(failing),
            std::unexpected(std::string("the opener ended with status 4")));
  failing.link = "https://example.com/";
  // A web link is refused before any opener runs.
  EXPECT_EQ(view::open::launch(failing),
            std::unexpected(std::string("that isn't a link to a desktop app's session")));

  // An opener that hangs is stopped at its deadline: the viewer's thread
  // doesn't wait for ever.
  failing.link = "claude://code/continue?session=local_hang";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(view::open::launch(failing),
            std::unexpected(std::string("it didn't finish within 5 seconds")));
  // The opener would sleep 30 seconds; the result must arrive within a few seconds of the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, view::open::opener_deadline + 3s);

  // With no opener on PATH, the error is the system's own message for the failed run.
  ScopedEnv no_path("PATH", (f.dir / "none").string());
  EXPECT_EQ(view::open::launch(plan),
            std::unexpected(std::string("No such file or directory")));
}

TEST(ViewOpenLaunch, RunsTheAgentInANewTerminalFromAScriptThatDeletesItself) {
  Fakes f;
  const fs::path folder = f.dir / "it's here";
  fs::create_directories(folder);
  const view::open::Plan plan{.args = {"--resume", "s1", "--fork-session"},
                              .cwd = folder.string(), .label = "Claude Code", .program = "claude",
                              .fork = true};
  const std::string claude = view::open::shell_quote((f.bin() / "claude").string());
  // command_line uses the absolute path that was found on PATH, already quoted.
  EXPECT_EQ(view::open::command_line(plan),
            "cd " + view::open::shell_quote(folder.string()) + " && " + claude +
                " --resume s1 --fork-session");
  // The script deletes itself first. It then keeps only absolute PATH entries, falling back to
  // /usr/bin:/bin when none remain, and stops if cd fails. It quotes each argument on its own and
  // ends by handing over to a login shell.
  EXPECT_EQ(view::open::script(plan, claude),
            "#!/bin/sh\n"
            "# Written by kestrune view to open a session. It deletes itself.\n"
            "rm -f -- \"$0\"\n"
            "set -f; kept=; IFS=:; for d in $PATH; do case $d in /*) kept=\"$kept${kept:+:}$d\";; "
            "esac; done; unset IFS; set +f; PATH=${kept:-/usr/bin:/bin}; export PATH\n"
            "cd -- '" + f.dir.path().string() + "/it'\\''s here' || exit 1\n" +
                claude + " '--resume' 's1' '--fork-session'\n"
            "exec \"${SHELL:-/bin/sh}\" -l\n");

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(view::open::launch(plan));
  // launch returns without waiting for the agent, which runs in the new terminal.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  auto ran = f.await(f.dir / "ran");
  ASSERT_TRUE(ran);
  // In the folder, with the arguments, and only the absolute PATH entries.
  EXPECT_EQ(*ran, folder.string() + "\n--resume|s1|--fork-session|\n" + f.bin().string() +
                      ":/usr/bin:/bin\n");
  // Polls for up to two seconds, since the script runs apart from the test.
  for (int i = 0; i < 100 && !fs::is_empty(f.tmp()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(f.tmp()));  // the script removed itself
}

TEST(ViewOpenLaunch, TerminalFailuresAndCodexFromTheChatGptApp) {
  Fakes f;
  view::open::Plan plan{.args = {"resume", "x1"}, .cwd = f.dir.path().string(), .label = "Codex",
                        .program = "codex"};
  // Without the program on PATH or the fallback below, no terminal is tried.
  EXPECT_EQ(view::open::in_terminal(plan),
            std::unexpected(std::string("can't find codex on your PATH")));
  EXPECT_EQ(view::open::command_line(plan),
            "cd " + view::open::shell_quote(f.dir.path().string()) + " && codex resume x1");

  // The Codex inside the ChatGPT app stands in.
  const fs::path in_app =
      f.dir / "home" / "Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";
  // A fallback under HOME is used when codex isn't on PATH.
  executable(in_app, "#!/bin/sh\n");
  EXPECT_EQ(view::open::command_line(plan),
            "cd " + view::open::shell_quote(f.dir.path().string()) + " && " +
                view::open::shell_quote(in_app.string()) + " resume x1");

  // No terminal to run it in: the script stays.
  fs::remove(f.bin() / "x-terminal-emulator");
  ScopedEnv only_fakes("PATH", f.bin().string());
  // With no terminal emulator on PATH, open is tried next and fails too.
  EXPECT_EQ(view::open::in_terminal(plan),
            std::unexpected(std::string("running open: No such file or directory")));
  ASSERT_EQ(std::distance(fs::directory_iterator(f.tmp()), fs::directory_iterator()), 1);
  const fs::path script = fs::directory_iterator(f.tmp())->path();
  EXPECT_TRUE(script.filename().string().starts_with("kestrune-"));
  // The name is the expected prefix, 26 characters, and .command.
  EXPECT_EQ(script.filename().string().size(), std::string("kestrune-.command").size() + 26);
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // Only the owner may read, write or run the script that is left behind.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

}

TEST(ViewOpenLaunch, ShellQuoting) {
  // An empty string still becomes a quoted empty argument.
  EXPECT_EQ(view::open::shell_quote(""), "''");
  EXPECT_EQ(view::open::shell_quote("plain"), "'plain'");
  // An apostrophe closes the quote, adds an escaped apostrophe, and reopens the quote.
  EXPECT_EQ(view::open::shell_quote("/tmp/it's"), "'/tmp/it'\\''s'");
  // Inside single quotes, substitutions and double quotes stay literal.
  EXPECT_EQ(view::open::shell_quote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
}

}  // namespace
