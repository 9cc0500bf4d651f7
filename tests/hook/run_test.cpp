/*
 * Tests the `run` wrapper, which starts a command, records its life as events in a single log
 * under data/events, and passes output, exit status and signals through. Wrap extends
 * testsupport::Sandbox with events(), which also checks the log's name against its node id. Most
 * tests run the program through the sandbox and inspect stdout, stderr, status and events. Two
 * call run::record and run::run in-process, and the signal tests use Background to spawn the
 * program, signal it and read its signal masks from /proc.
 */
#include "hook/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/sandbox.hpp"

namespace {

using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

/// A sandbox for `run`, and the one log it wrote.
struct Wrap : testsupport::Sandbox {
  /// The one log in the events folder, read line by line.
  std::vector<event::Envelope> events() const {
    // Exactly one log is expected; any other count fails the test and returns nothing, so the
    // caller's size assertions fail rather than index past the end.
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(data / "events")) logs.push_back(entry.path());
    EXPECT_EQ(logs.size(), 1u);
    if (logs.size() != 1) return {};
    std::vector<event::Envelope> out = testsupport::read_events(logs[0]);
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      // The log is named after the run's node id.
      std::string node = out[0].node;
      // The id is "run:" plus 26 characters from digits and uppercase letters without I, L, O and
      // U; the file name is "run-" followed by the part after the colon.
      EXPECT_TRUE(std::regex_match(node, std::regex("run:[0-9A-HJKMNP-TV-Z]{26}"))) << node;
      EXPECT_EQ(logs[0].filename(), "run-" + node.substr(4) + ".jsonl");
      for (const auto& e : out) EXPECT_EQ(e.node, node);
    }
    return out;
  }
};

// Non-strings come back as their JSON in angle brackets, so they can't equal an expected string
// and the failure message still shows the value.
std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : "<" + v.dump() + ">"; }

// A clean exit yields three events: the start, a working status and an end with reason "exit 0".
// The child's stdout and stderr pass through untouched.
TEST(Run, CleanExitRecordsStartWorkingAndEnd) {
  Wrap w;
  auto r = w.run({"sh", "-c", "echo hi; echo oops >&2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "oops\n");

  auto events = w.events();
  ASSERT_EQ(events.size(), 3u);
  const auto& start = events[0];
  EXPECT_EQ(start.type, "session.started");
  // With no KESTRUNE_PARENT set, the start has no parent and no link_method.
  EXPECT_EQ(start.source, (event::Source{"run", std::nullopt, std::nullopt}));
  EXPECT_FALSE(start.parent);
  EXPECT_EQ(str(start.data["source"]), "run");
  EXPECT_EQ(str(start.data["title"]), "sh");
  EXPECT_EQ(str(start.data["cwd"]), fs::current_path().string());
  EXPECT_FALSE(start.data.contains("link_method"));
  EXPECT_FALSE(start.data.contains("transcript_path"));
  EXPECT_TRUE(std::regex_match(str(start.data["process"]), std::regex("[0-9]+@[0-9]+")));
  // This test process started the run, so it is its nearest ancestor.
  ASSERT_TRUE(start.data["ancestors"].is_array());
  ASSERT_FALSE(start.data["ancestors"].empty());
  EXPECT_EQ(str(start.data["ancestors"][0]), process::lineage(getpid()).at(0).identity());
  ASSERT_TRUE(start.trace);
  // A fresh traceparent has version 00, a 32-hex trace id, a 16-hex span id and flags 01.
  EXPECT_TRUE(std::regex_match(str((*start.trace)["traceparent"]),
                               std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01")));

  EXPECT_EQ(events[1].type, "status");
  EXPECT_EQ(events[1].data, json::Value::parse(R"({"state":"working"})"));
  EXPECT_EQ(events[1].ts, start.ts);  // stamped in one batch with the start
  EXPECT_EQ(events[2].type, "session.ended");
  EXPECT_EQ(events[2].data, json::Value::parse(R"({"reason":"exit 0"})"));
  // Only the start event carries a trace and a parent.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].trace);
    EXPECT_FALSE(events[i].parent);
  }
}

// A failure adds a status event between working and end. A nonzero exit gives "failed", while
// death by a signal gives "canceled" and status 128+n (kill -9 yields 137). A start failure gives
// 127 when nothing is found or 126 when the file can't be executed, plus one line on stderr.
TEST(Run, BadEndsRecordStatusAndGiveExitCode) {
  Wrap w;
  fs::path not_executable = w.tmp / "script";
  // Written without execute permission, so starting it fails with "Permission denied".
  testsupport::write_file(not_executable, "#!/bin/sh\necho no\n");
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string state, summary, err;
  } cases[] = {
      {{"sh", "-c", "exit 3"}, 3, "failed", "Exited with code 3", ""},
      {{"sh", "-c", "kill -9 $$"}, 137, "canceled", "Stopped by signal 9", ""},
      {{"/nonexistent/prog", "-x"}, 127, "failed", "Couldn't start: No such file or directory",
       "kestrune run: can't run /nonexistent/prog: No such file or directory\n"},
      {{"no-such-program-anywhere"}, 127, "failed", "Couldn't start: No such file or directory",
       "kestrune run: can't run no-such-program-anywhere: No such file or directory\n"},
      {{not_executable.string()}, 126, "failed", "Couldn't start: Permission denied",
       "kestrune run: can't run " + not_executable.string() + ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    // Clearing the data folder lets events() see only this case's log.
    fs::remove_all(w.data);
    auto r = w.run(c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    auto events = w.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, "session.started");
    EXPECT_EQ(events[1].data, json::Value::parse(R"({"state":"working"})"));
    EXPECT_EQ(events[2].type, "status");
    EXPECT_EQ(str(events[2].data["state"]), c.state);
    EXPECT_EQ(str(events[2].data["summary"]), c.summary);
    EXPECT_EQ(events[3].type, "session.ended");
    EXPECT_EQ(str(events[3].data["reason"]), fmt::format("exit {}", c.status));
    EXPECT_EQ(events[3].ts, events[2].ts);  // one batch
  }
}

TEST(Run, ChildGetsTheLinkingVariables) {
  Wrap w;
  // The child prints each linking variable. ${KESTRUNE_PARENT_CODEX-unset} prints "unset" only
  // when the variable is absent, so an empty line proves it was set to empty.
  // CURSOR_CONVERSATION_ID reappears as KESTRUNE_PARENT_CURSOR.
  auto r = w.run({"sh", "-c",
                  R"(printf '%s\n' "$KESTRUNE_PARENT" "${KESTRUNE_PARENT_CODEX-unset}" )"
                  R"("$KESTRUNE_PARENT_CURSOR" "$TRACEPARENT" "$OTHER")"},
                 {{"CURSOR_CONVERSATION_ID", "chat-1"},
                  {"KESTRUNE_PARENT_CODEX", "stale"},
                  {"OTHER", "kept"},
                  {"TRACEPARENT", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  EXPECT_EQ(r.status, 0);
  auto events = w.events();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events[0].trace);
  std::string trace = str((*events[0].trace)["traceparent"]);
  EXPECT_TRUE(trace.starts_with("00-4bf92f3577b34da6a3ce929d0e0e4736-")) << trace;
  // CODEX_THREAD_ID is unset: the child sees an empty KESTRUNE_PARENT_CODEX,
  // not the one we were given.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{events[0].node, "", "chat-1", trace, "kept"}));
}

// An unset KESTRUNE_PARENT gives no parent; a "run:" value is linked by "run" and a session node
// by "env".
TEST(Run, ParentComesFromTheLinkingVariables) {
  struct Case {
    std::optional<std::string> parent_var;
    std::optional<std::string> parent, method;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"claude-code:s1", "claude-code:s1", "env"},
      {"run:01J00000000000000000000000", "run:01J00000000000000000000000", "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent_var.value_or("(unset)"));
    Wrap w;
    std::map<std::string, std::string> env;
    if (c.parent_var) env["KESTRUNE_PARENT"] = *c.parent_var;
    EXPECT_EQ(w.run({"true"}, env).status, 0);
    auto events = w.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].parent, c.parent);
    if (c.method)
      EXPECT_EQ(str(events[0].data["link_method"]), *c.method);
    else
      EXPECT_FALSE(events[0].data.contains("link_method"));
  }
}

// The title is the given name, kept with its spaces, unless that name is blank, Unicode space
// included; otherwise it is the program's base name. A 250-character name is cut to 199 characters
// plus an ellipsis. A program that doesn't exist still gets its title recorded.
TEST(Run, TitleIsTheNameOrTheProgram) {
  struct Case {
    std::optional<std::string> name;
    std::string program, title;
  } cases[] = {
      {std::nullopt, "/nonexistent/usr/bin/make", "make"},
      {"   ", "/nonexistent/usr/bin/make", "make"},
      {"\t\u3000 ", "true", "true"},  // Unicode white space is blank too
      {" my job ", "true", " my job "},
      {std::string(250, 'x'), "true", std::string(199, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    Wrap w;
    w.run({c.program}, {}, c.name);
    auto events = w.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(str(events[0].data["title"]), c.title);
  }
}

// With the data folder below a regular file, run still executes the command and passes its output
// and status 3 through; the one warning names the log path it couldn't create.
TEST(Run, UnwritableDataFolderWarnsOnceAndStillRuns) {
  Wrap w;
  fs::path file = w.tmp / "file";
  testsupport::write_file(file, "");
  auto r = testsupport::run({"run", "--", "sh", "-c", "echo out; exit 3"}, "",
                            {{"KESTRUNE_HOME", (file / "data").string()}, {"HOME", w.home.string()}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("kestrune run: not recording this run: " + (file / "data").string() +
                        "/events/run-[0-9A-Z]{26}\\.jsonl: Not a directory\n")))
      << r.err;
}

TEST(Run, RecordWithoutDataFolderWarnsOnce) {
  // Built with nullopt in its second place, this RunLog leads record to report that it can't find
  // a home directory; two calls must print that warning once and set warned.
  run::RunLog log{event::Source{"run", std::nullopt, std::nullopt}, std::nullopt, false};
  testing::internal::CaptureStderr();
  run::record(log, {adapter::Draft::make("run:x", event::Status{event::State::Working})});
  run::record(log, {adapter::Draft::make("run:x", event::SessionEnded{"exit 0"})});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrune run: not recording this run: can't find your home directory\n");
  EXPECT_TRUE(log.warned);
}

TEST(Run, NoCommandIsAnError) {
  testing::internal::CaptureStderr();
  // An empty command returns 2 with a hint to put the command after "--".
  EXPECT_EQ(run::run({}, std::nullopt), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestrune run: give a command to run, after --\n");
}

// ---- Signals ---------------------------------------------------------------

/// A program started in the background with its standard output on a pipe.
class Background {
 public:
  // Spawns argv with a cleaned copy of env and stdout on a pipe. With own_group the child leads a
  // new process group (pgroup 0 means its own pid), so signals can reach the whole group. Any
  // setup failure aborts the test binary.
  Background(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             bool own_group) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text = testsupport::clean_env(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // args[0] must be a path, because posix_spawn doesn't search PATH.
    if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Closing the write end here lets read_line reach end of file once the child and its
    // descendants close stdout.
    close(out[1]);
    out_ = out[0];
  }
  // Kills the group first (it has no effect when the child leads none), then the process itself,
  // and reaps it; skipped once signal_until_exit has reaped it.
  ~Background() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  /// Standard output up to and including the first newline (or the end).
  std::string read_line() {
    std::string line;
    char c;
    // Reads one byte at a time, so nothing past the newline is taken from the pipe.
    while (read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  /// Sends `signal` to `target` every 50 ms until the program ends (at most
  /// 10 s); gives its wait status, or -1 when it didn't end.
  int signal_until_exit(pid_t target, int signal) {
    // 200 tries 50 ms apart give the 10 s bound; the signal is resent on every try until the
    // program ends.
    for (int i = 0; i < 200; ++i) {
      kill(target, signal);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Reset so the destructor neither kills nor waits for a pid already reaped.
        pid_ = -1;
        return status;
      }
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// run, in its own group, starts sh, which prints "ready" and becomes sleep. Each signal, whether
// sent to run alone or to the whole group, must end the child while run exits normally with 128
// plus the signal (143 for SIGTERM) and records "canceled".
TEST(Run, SignalsReachTheChildWhileRunSurvives) {
  struct Case {
    int signal;
    bool to_group;  // as the terminal sends Ctrl-C, else to `run` alone
  } cases[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGQUIT, true}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("signal {} to {}", c.signal, c.to_group ? "the group" : "run"));
    Wrap w;
    // No core file from SIGQUIT.
    Background b({testsupport::program(), "run", "--", "sh", "-c", "ulimit -c 0; echo ready; exec sleep 30"},
                 w.env(), true);
    // Waiting for "ready" makes sure sh is running before the first signal.
    ASSERT_EQ(b.read_line(), "ready\n");
    int status = b.signal_until_exit(c.to_group ? -b.pid() : b.pid(), c.signal);
    ASSERT_TRUE(WIFEXITED(status)) << status;  // `run` itself wasn't killed
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    auto events = w.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(str(events[2].data["state"]), "canceled");
    EXPECT_EQ(str(events[2].data["summary"]), fmt::format("Stopped by signal {}", c.signal));
    EXPECT_EQ(str(events[3].data["reason"]), fmt::format("exit {}", 128 + c.signal));
  }
}

/// The signal masks "SigIgn" and "SigCgt" in a /proc status text, in order.
std::vector<std::uint64_t> signal_masks(const std::string& text) {
  std::vector<std::uint64_t> masks;
  std::smatch m;
  std::string rest = text;
  std::regex line("Sig(Ign|Cgt):\\s*([0-9a-f]+)");
  while (std::regex_search(rest, m, line)) {
    masks.push_back(std::stoull(m[2].str(), nullptr, 16));
    rest = m.suffix();
  }
  return masks;
}

// If run starts with SIGINT ignored, it keeps it ignored and the child inherits that. Otherwise
// run catches SIGINT and the child gets the default action. run always catches SIGTERM and the
// child never does.
TEST(Run, SigintIgnoredAtStartStaysIgnored) {
  constexpr std::uint64_t sigint = std::uint64_t{1} << (SIGINT - 1);
  constexpr std::uint64_t sigterm = std::uint64_t{1} << (SIGTERM - 1);
  for (bool ignored : {true, false}) {
    SCOPED_TRACE(ignored);
    Wrap w;
    // The child prints the masks of `run` (its parent) and then its own.
    std::string report = "exec cat /proc/$PPID/status /proc/self/status";
    // The outer sh may ignore SIGINT, then execs the program, passing the remaining words as $0
    // and $@; a disposition set to ignore survives exec.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     ignored ? "trap '' INT; exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\"",
                                     testsupport::program(), "run", "--", "sh", "-c", report};
    Background b(argv, w.env(), false);
    std::string out, line;
    while (!(line = b.read_line()).empty()) out += line;
    auto masks = signal_masks(out);
    // Two status files, each listing SigIgn before SigCgt, give run's masks first and then the
    // child's.
    ASSERT_EQ(masks.size(), 4u) << out;
    auto [run_ignored, run_caught, child_ignored, child_caught] =
        std::tuple(masks[0], masks[1], masks[2], masks[3]);
    EXPECT_EQ((run_ignored & sigint) != 0, ignored);
    EXPECT_EQ((run_caught & sigint) != 0, !ignored);
    EXPECT_EQ((child_ignored & sigint) != 0, ignored);
    EXPECT_EQ(child_caught & sigint, 0u);  // default action when not ignored
    EXPECT_NE(run_caught & sigterm, 0u);
    EXPECT_EQ(child_caught & sigterm, 0u);
  }
}

}  // namespace
