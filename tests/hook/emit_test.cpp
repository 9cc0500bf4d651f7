/*
 * Drives the `emit` hook end to end through testsupport::Sandbox, whose emit() and env() run the
 * program with a payload on stdin and extra environment variables. Each test checks what the hook
 * leaves behind: one JSONL event log per provider and session under data/events, the export lines
 * of an env file, raw captures under data/raw, and emit.log, which receives failures instead of
 * stderr. Process-level tests spawn the binary directly so they can send it a signal, shrink its
 * file-size limit or list its shared libraries. The last test calls emit's helpers provider_arg,
 * env_flag and export_line in-process.
 */
#include "hook/emit_internal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/sandbox.hpp"
#include "support/sanitizers.hpp"

namespace {

using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
namespace fs = std::filesystem;

/// A sandbox for `emit`, and the logs it wrote.
struct Hook : testsupport::Sandbox {
  // The key is the provider's canonical name, a dash and the session id: the alias "claude" still
  // writes to "claude-code-s", as the tests below read it.
  std::vector<event::Envelope> events(const std::string& key) const {
    return testsupport::read_events(data / "events" / (key + ".jsonl"));
  }
  // Each entry follows a stamp ending in "Z" and a space, so tests search for a message with a
  // leading space rather than at the start of a line.
  std::string emit_log() const { return read_file(data / "emit.log"); }
};

// A full SessionStart checks several things: the node and parent choice, source, trace
// continuation, the shape of the id and timestamp, process identity and ancestors, the env file's
// export lines, and the private permissions of the events folder and log.
TEST(Emit, SessionStartIsLinkedTracedAndExported) {
  Hook hook;
  fs::path env_file = hook.tmp.path() / "claude.env";
  // The parent value carries surrounding spaces and CODEX_THREAD_ID holds a quote, so both
  // trimming and shell quoting in the env file are exercised.
  auto r = hook.emit("claude-code",
                     R"({"session_id":"s1","hook_event_name":"SessionStart","cwd":"/w","source":"startup"})",
                     {{"KESTRUNE_PARENT", " codex:t1 "},
                      {"CLAUDE_ENV_FILE", env_file.string()},
                      {"CODEX_THREAD_ID", "it's"},
                      {"TRACEPARENT", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto events = hook.events("claude-code-s1");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.type, "session.started");
  EXPECT_EQ(e.node, "claude-code:s1");
  // "it's" is no usable thread id, so KESTRUNE_PARENT (trimmed) is the parent.
  EXPECT_EQ(e.parent, "codex:t1");
  // "env" marks a parent taken from KESTRUNE_PARENT; ParentFromRunAndFromEnv shows that a "run:"
  // parent gets "run" instead.
  EXPECT_EQ(e.data["link_method"], "env");
  EXPECT_EQ(e.source, (event::Source{"claude-code", std::nullopt, "claude-code@1"}));
  ASSERT_TRUE(e.trace);
  std::string trace = (*e.trace)["traceparent"];
  // Only the version and trace-id part of the incoming traceparent must carry over; the rest isn't
  // pinned, so the recorded value is reused below when checking the env file.
  EXPECT_TRUE(trace.starts_with("00-4bf92f3577b34da6a3ce929d0e0e4736-")) << trace;
  EXPECT_EQ(e.data["cwd"], "/w");
  EXPECT_EQ(e.data["source"], "startup");
  // Event ids have a fixed length of 26 characters.
  EXPECT_EQ(e.id.size(), 26u);
  // Timestamps are written in UTC with a trailing Z.
  EXPECT_TRUE(e.ts.ends_with("Z"));
  // The hook was started straight from this process, which is its agent:
  // "{pid}@{start}" of this process, then its own ancestors, nearest first.
  auto lineage = process::lineage(static_cast<std::uint32_t>(getpid()));
  ASSERT_FALSE(lineage.empty());
  EXPECT_EQ(e.data["process"], lineage[0].identity());
  std::vector<std::string> ancestors;
  // The hook's own lineage holds at most 16: the hook, its agent, 14 more.
  for (std::size_t i = 1; i < lineage.size() && i < process::max_lineage - 1; ++i)
    ancestors.push_back(lineage[i].identity());
  // With no ancestors the key is left out entirely rather than written as an empty array.
  if (ancestors.empty())
    EXPECT_FALSE(e.data.contains("ancestors"));
  else
    EXPECT_EQ(e.data["ancestors"], json::Value(ancestors));

  // One export per linking variable. The new session becomes KESTRUNE_PARENT. The thread id is
  // single-quoted, with its embedded quote closed, escaped and reopened. The cursor variable is
  // empty because no input supplied it. The recorded traceparent comes last.
  EXPECT_EQ(read_file(env_file),
            "export KESTRUNE_PARENT='claude-code:s1'\n"
            "export KESTRUNE_PARENT_CODEX='it'\\''s'\n"
            "export KESTRUNE_PARENT_CURSOR=''\n"
            "export TRACEPARENT='" + trace + "'\n");
  // The permission bits from stat must show the events folder at 0700 and the log at 0600, so only
  // the owner can read recorded events.
  struct stat st{};
  ASSERT_EQ(stat((hook.data / "events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((hook.data / "events" / "claude-code-s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Here a KESTRUNE_PARENT starting with "run:" is linked by method "run", and a session node by
// "env"; either value becomes the parent unchanged.
TEST(Emit, ParentFromRunAndFromEnv) {
  Hook hook;
  hook.emit("codex", R"({"session_id":"c1","hook_event_name":"SessionStart"})",
            {{"KESTRUNE_PARENT", "run:01J9ZZ"}});
  hook.emit("codex", R"({"session_id":"c2","hook_event_name":"SessionStart"})",
            {{"KESTRUNE_PARENT", "claude-code:s1"}});
  auto c1 = hook.events("codex-c1");
  auto c2 = hook.events("codex-c2");
  ASSERT_EQ(c1.size(), 1u);
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c1[0].parent, "run:01J9ZZ");
  EXPECT_EQ(c1[0].data["link_method"], "run");
  EXPECT_EQ(c2[0].parent, "claude-code:s1");
  EXPECT_EQ(c2[0].data["link_method"], "env");
}

// Unrecognized hook names, and payloads without any name, still produce an "unknown" event whose
// data keeps hook_event_name and tool_name. For the codex payload the missing fields show up as an
// empty name and a null tool name.
TEST(Emit, UntranslatedHooksAreRecordedAsUnknown) {
  Hook hook;
  hook.emit("claude-code", R"({"session_id":"s","hook_event_name":"Fancy","tool_name":"X"})");
  hook.emit("codex", R"({"session_id":"s"})");
  auto claude = hook.events("claude-code-s");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].type, "unknown");
  EXPECT_EQ(json::dump(claude[0].data), R"({"hook_event_name":"Fancy","tool_name":"X"})");
  auto codex = hook.events("codex-s");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(json::dump(codex[0].data), R"({"hook_event_name":"","tool_name":null})");
}

// The "cursor" provider expects a JSON answer on stdout, so "{}\n" is printed even for empty or
// unparsable input, and status stays 0.
TEST(Emit, CursorAlwaysGetsAnAnswer) {
  Hook hook;
  for (const std::string payload : {"{}", "not json", R"({"conversation_id":"c","hook_event_name":"stop"})"}) {
    auto r = hook.emit("cursor", payload);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n") << payload;
    EXPECT_EQ(r.err, "");
  }
  // A Cursor chat whose log doesn't exist yet and that brings no session
  // start records nothing outside Cursor's cloud.
  EXPECT_FALSE(fs::exists(hook.data / "events"));
  // Provider names are matched by case: "Cursor" is not the cursor provider, so no answer is
  // printed.
  auto r = testsupport::run({"emit", "--provider", "Cursor"}, "{}", hook.env());
  EXPECT_EQ(r.out, "");
}

TEST(Emit, OnlyTheFirstArgumentSelectsTheHook) {
  // Anywhere else, "emit" is the command line's to judge: a usage error, no answer.
  Hook hook;
  // Each argument list either puts "emit" somewhere other than first or capitalizes it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"tree", "emit"},
                                              {"Emit", "--provider", "cursor"},
                                              {"--", "emit", "--provider", "cursor"}}) {
    auto r = testsupport::run(args, "{}", hook.env());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
  // Not even the data folder is created, so these invocations never reached the hook's setup.
  EXPECT_FALSE(fs::exists(hook.data));
}

// Each malformed invocation or payload must exit 0 with nothing on stderr, log a specific message
// and create no events folder; a fresh sandbox per case keeps the logs apart.
TEST(Emit, FailuresAreLoggedNeverShown) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string logged;
  };
  // 200 levels of nested arrays, beyond the 127-level limit named in the expected message.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // About 10 MiB of padding, far past the 4096-byte cap on a recorded line.
  const std::string huge = R"({"session_id":"s","hook_event_name":"Fancy","pad":")" +
                           std::string(10 * 1024 * 1024, 'x') + "\"}";
  // "--provider=" is matched up to its newline, proving the logged name is empty, while a bare
  // "--provider" counts as missing. A byte that isn't valid UTF-8 is reported under "reading
  // stdin", apart from JSON syntax errors. A numeric session_id counts as absent.
  const Case cases[] = {
      {{"emit"}, "{}", "emit: missing --provider"},
      {{"emit", "--provider"}, "{}", "emit: missing --provider"},
      {{"emit", "--provider="}, "{}", "emit: unknown provider \n"},
      {{"emit", "--provider", "gemini"}, "{}", "emit: unknown provider gemini"},
      {{"emit", "--provider", "claude"}, "not json", "emit: stdin is not JSON: "},
      {{"emit", "--provider", "claude"}, "", "emit: stdin is not JSON: "},
      {{"emit", "--provider", "claude"}, deep, "emit: stdin is not JSON: nesting deeper than 127 levels"},
      {{"emit", "--provider", "claude"}, "{\"session_id\":\"\xff\"}", "emit: reading stdin: "},
      // A raw control character inside a block of sixteen bytes; a lone surrogate.
      {{"emit", "--provider", "claude"}, "{\"session_id\":\"0123456789\x1a\"}", "emit: stdin is not JSON: "},
      {{"emit", "--provider", "claude"}, R"({"session_id":"\udc00"})", "emit: stdin is not JSON: "},
      {{"emit", "--provider", "claude"}, R"({"hook_event_name":"Stop"})", "payload has no session_id"},
      {{"emit", "--provider=codex"}, R"({"session_id":7})", "payload has no session_id"},
      {{"emit", "--provider", "cursor"}, R"({"session":"x"})", "payload has no conversation_id"},
  };
  for (const Case& c : cases) {
    Hook hook;
    auto r = testsupport::run(c.args, c.input, hook.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string log = hook.emit_log();
    // The leading space anchors the message right after the entry's stamp.
    EXPECT_NE(log.find(" " + c.logged), std::string::npos) << c.logged << "\n" << log;
    EXPECT_FALSE(fs::exists(hook.data / "events")) << c.logged;
  }
  // A huge payload is recorded, its line cut to the limit.
  Hook hook;
  auto r = hook.emit("claude", huge);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto events = hook.events("claude-code-s");
  ASSERT_EQ(events.size(), 1u);
  // The stored event, serialized again, must fit in 4096 bytes, and the event name must survive
  // the cut.
  EXPECT_LE(events[0].to_json().size(), 4096u);
  EXPECT_EQ(events[0].data["hook_event_name"], "Fancy");
}

TEST(Emit, LongDecimalNumbersAreRecorded) {
  // Numbers that once made the reader read out of bounds.
  Hook hook;
  // Long mantissas with exponents below the smallest double, which must parse, be recorded and log
  // nothing.
  auto r = hook.emit("claude", R"({"session_id":"s","hook_event_name":"Fancy","x":[1.00000000000000000000001e-344,)"
                               R"(-1.000000000000000000000000000000000000001e-330]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(hook.emit_log(), "");
  auto events = hook.events("claude-code-s");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["hook_event_name"], "Fancy");
}

// KESTRUNE_HOME points below a regular file, so no data folder can be made; the hook must still
// exit 0 and print nothing.
TEST(Emit, UnwritableDataFolderIsSilent) {
  Hook hook;
  testsupport::write_file(hook.tmp.path() / "file", "x");
  auto r = testsupport::run({"emit", "--provider", "claude"},
                            R"({"session_id":"s","hook_event_name":"SessionStart"})",
                            {{"KESTRUNE_HOME", (hook.tmp.path() / "file" / "data").string()},
                             {"HOME", hook.home.string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The events folder can't be made: the message lands in emit.log.
  fs::create_directories(hook.data);
  // A plain file named "events" blocks the folder from being created.
  testsupport::write_file(hook.data / "events", "not a folder");
  r = hook.emit("claude", R"({"session_id":"s","hook_event_name":"SessionStart"})");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(hook.emit_log().find("emit: creating " + (hook.data / "events").string() + ": "),
            std::string::npos)
      << hook.emit_log();

  // The log itself can't be appended to (a folder stands in its place).
  Hook other;
  // A folder at the log's own path makes the append fail while the events folder itself exists.
  fs::create_directories(other.data / "events" / "claude-code-s.jsonl");
  other.emit("claude", R"({"session_id":"s","hook_event_name":"SessionEnd"})");
  EXPECT_NE(other.emit_log().find("emit: writing " +
                                  (other.data / "events" / "claude-code-s.jsonl").string() + ": "),
            std::string::npos);
}

// An env file in a missing directory is logged, but the event is still written.
TEST(Emit, EnvFileFailureStillRecords) {
  Hook hook;
  fs::path missing = hook.tmp.path() / "no" / "such" / "env";
  hook.emit("claude", R"({"session_id":"s","hook_event_name":"SessionStart"})",
            {{"CLAUDE_ENV_FILE", missing.string()}});
  EXPECT_NE(hook.emit_log().find("emit: writing " + missing.string() + ": "), std::string::npos);
  EXPECT_EQ(hook.events("claude-code-s").size(), 1u);
}

// KESTRUNE_RAW enables raw capture. Unparsable input is wrapped as {"unparsed":...} in
// <provider>-unparsed.jsonl. Parsed input is dumped again compactly, spaces removed, under the
// session's key.
TEST(Emit, RawCapture) {
  Hook hook;
  hook.emit("claude-code", "not json", {{"KESTRUNE_RAW", "TRUE"}});
  EXPECT_EQ(read_file(hook.data / "raw" / "claude-code-unparsed.jsonl"),
            "{\"unparsed\":\"not json\"}\n");
  hook.emit("claude-code", "{ \"session_id\" : \"s\", \"a\":[1, 2] }", {{"KESTRUNE_RAW", "yes"}});
  EXPECT_EQ(read_file(hook.data / "raw" / "claude-code-s.jsonl"),
            "{\"session_id\":\"s\",\"a\":[1,2]}\n");
  // None of these is a truthy spelling for env_flag, even "TRUE " with a trailing space, so the
  // raw folder is never created.
  for (const std::string off : {"on", "2", "TRUE ", ""}) {
    Hook quiet;
    quiet.emit("claude-code", "{}", {{"KESTRUNE_RAW", off}});
    EXPECT_FALSE(fs::exists(quiet.data / "raw")) << off;
  }
}

// At exactly 1,000,000 bytes the log is appended to. One byte more and it is started again, so the
// new message leaves it under 200 bytes.
TEST(Emit, EmitLogIsStartedAgainWhenTooLarge) {
  for (std::size_t size : {1'000'000u, 1'000'001u}) {
    Hook hook;
    fs::create_directories(hook.data);
    testsupport::write_file(hook.data / "emit.log", std::string(size, 'x'));
    hook.emit("nobody", "{}");
    std::string log = hook.emit_log();
    if (size == 1'000'000u)
      EXPECT_GT(log.size(), size);
    else
      EXPECT_LT(log.size(), 200u);
    EXPECT_NE(log.find("emit: unknown provider nobody\n"), std::string::npos);
  }
}

TEST(Emit, ConcurrentHooksLeaveWholeLines) {
  // Half the calls write a small line, half a task list of about 12 KB (task
  // lists may pass the 4 KiB limit of other lines).
  std::string todos;
  // 52 entries of about 220 bytes each; the letter cycles through the alphabet so the entries
  // differ.
  for (int i = 0; i < 52; ++i)
    todos += std::string(i ? "," : "") + R"({"content":")" + std::string(190, 'a' + i % 26) +
             R"(","status":"pending"})";
  Hook hook;
  std::vector<std::thread> threads;
  for (int i = 0; i < 96; ++i) {
    threads.emplace_back([&hook, &todos, i] {
      std::string payload =
          i % 2 ? R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"TodoWrite",)"
                  R"("tool_use_id":"t)" + std::to_string(i) + R"(","tool_input":{"todos":[)" + todos + "]}}"
                : R"({"session_id":"s","hook_event_name":"N)" + std::to_string(i) + R"("})";
      auto r = hook.emit("claude", payload);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    });
  }
  for (auto& t : threads) t.join();
  // Every write must land as a whole line: exactly 96 lines, each parsing on its own.
  auto lines = lines_of(read_file(hook.data / "events" / "claude-code-s.jsonl"));
  ASSERT_EQ(lines.size(), 96u);
  std::set<std::string> small;
  int large = 0;
  for (const auto& line : lines) {
    auto e = event::Envelope::from_json(line);
    ASSERT_TRUE(e) << line.substr(0, 200);
    if (e->type == "tasks.updated") {
      EXPECT_GT(line.size(), 12'000u);
      EXPECT_EQ(e->data["items"].size(), 52u);
      ++large;
    } else {
      small.insert(e->data.value("hook_event_name", ""));
    }
  }
  // 48 large events and 48 distinct small names prove that no line was lost, duplicated or merged.
  EXPECT_EQ(large, 48);
  EXPECT_EQ(small.size(), 48u);
  // No emit.log means no write failure was logged during the race.
  EXPECT_FALSE(fs::exists(hook.data / "emit.log")) << hook.emit_log();
}

// EXPECT_EXIT runs the block in a child process; the guard must turn SIGSEGV into a "panic" log
// entry naming the signal, and exit with status 0.
TEST(Emit, CrashGuardLogsAndExitsZero) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        setenv("KESTRUNE_HOME", tmp.path().c_str(), 1);
        emit::install_crash_guard(true);
        std::raise(SIGSEGV);
      },
      testing::ExitedWithCode(0), "");
  std::string log = read_file(tmp.path() / "emit.log");
  EXPECT_NE(log.find(" panic: "), std::string::npos) << log;
  EXPECT_NE(log.find("SEGV"), std::string::npos) << log;
}

/// Whether process `pid` catches SIGSEGV and is asleep (blocked reading its
/// standard input).
bool waiting_with_guard(pid_t pid) {
  std::string status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
  std::size_t at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  // The 16 hex digits after the tab form the mask.
  unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  std::size_t close = stat.rfind(')');
  return (caught >> (SIGSEGV - 1) & 1) != 0 && close != std::string::npos &&
         stat.compare(close, 4, ") S ") == 0;
}

// Spawns the cursor hook with stdin held open so that it blocks in a read, waits until its handler
// is installed, then sends SIGSEGV. The hook must still answer "{}", exit 0 and log a panic line,
// creating both missing folders for emit.log.
TEST(Emit, FatalSignalIsLoggedAnsweredAndExitsZero) {
  Hook hook;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps this process's pipe ends out of the child; dup2 gives the child its standard
  // descriptors without that flag.
  ASSERT_EQ(pipe2(in, O_CLOEXEC) | pipe2(out, O_CLOEXEC) | pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = {testsupport::program(), "emit", "--provider", "cursor"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The data folder and the one above it don't exist yet.
  fs::path data = hook.tmp.path() / "a" / "b";
  std::vector<std::string> env = testsupport::clean_env(hook.env({{"KESTRUNE_HOME", data.string()}}));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, testsupport::program(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the child's ends here lets the drains below reach end of file once the hook has
  // exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // The hook blocks on its standard input, which stays open; the fault hits it there.
  for (int i = 0; i < 1000 && !waiting_with_guard(pid); ++i) usleep(5000);
  ASSERT_TRUE(waiting_with_guard(pid));
  kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The write end of stdin is closed only after the exit, so the hook never saw end of input
  // before the signal.
  close(in[1]);
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  };
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(drain(out[0]), "{}\n");
  EXPECT_EQ(drain(err[0]), "");
  std::string log = read_file(data / "emit.log");
  EXPECT_NE(log.find("Z panic: the hook process received the fatal signal SIGSEGV\n"), std::string::npos)
      << log;
}

// A 4096-byte log and a 2048-byte RLIMIT_FSIZE make the append exceed the limit; the failed write
// must be logged, and the hook must not die of SIGXFSZ.
TEST(Emit, FileSizeLimitIsLoggedNotFatal) {
  Hook hook;
  fs::create_directories(hook.data / "events");
  testsupport::write_file(hook.data / "events" / "claude-code-s.jsonl", std::string(4096, '\n'));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 2048;
  // The spawned hook inherits the lowered limit; it is restored right after the call.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = hook.emit("claude", R"({"session_id":"s","hook_event_name":"SessionEnd"})");
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(hook.emit_log().find("emit: writing " +
                                 (hook.data / "events" / "claude-code-s.jsonl").string() + ": "),
            std::string::npos)
      << hook.emit_log();
}

TEST(Emit, ProgramLoadsOnlyTheRuntimes) {
  SKIP_UNDER_SANITIZERS("ldd lists the sanitizer runtimes, which that build links on purpose");
  // Every hook call pays for each shared library the program loads.
  FILE* pipe = popen(("ldd " + std::string(testsupport::program())).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) listing.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << listing;
  // Names are matched by prefix, so version suffixes such as ".6" still match.
  const std::string allowed[] = {"linux-vdso.so", "ld-linux", "libc.so", "libm.so",
                                 "libstdc++.so",  "libgcc_s.so", "libz.so"};
  for (const std::string& line : lines_of(listing)) {
    // "\tlibm.so.6 => /lib/...", or the loader by its path.
    std::string_view name = text::trim(line);
    name = name.substr(0, name.find(' '));
    // Taking the text after the last '/' turns the loader's path into its file name; when there is
    // no '/', npos + 1 wraps to 0 and the name stays whole.
    name = name.substr(name.rfind('/') + 1);
    bool known = false;
    for (const auto& a : allowed) known = known || name.starts_with(a);
    EXPECT_TRUE(known) << line;
  }
}

// provider_arg accepts "--provider VALUE" or "--provider=VALUE". The first occurrence wins, even
// when empty, and a flag with no value or a longer flag name gives nullopt.
TEST(EmitUnits, ProviderArgAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> provider;
  };
  const Case cases[] = {
      {{"--provider", "claude"}, "claude"},
      {{"--provider=claude"}, "claude"},
      {{"x", "--provider=", "--provider", "codex"}, ""},
      {{"--provider"}, std::nullopt},
      {{"--providers", "x"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    EXPECT_EQ(emit::provider_arg(argv), c.provider);
  }
  // env_flag accepts "1", "yes" and "true" whatever their case, as "TRUE" and "Yes" show, but no
  // surrounding white space and no other words.
  const std::pair<const char*, bool> flags[] = {
      {"1", true}, {"yes", true}, {"TRUE", true}, {"Yes", true},
      {" 1", false}, {"on", false}, {"2", false}, {"", false}};
  for (auto [value, on] : flags) {
    setenv("KESTRUNE_TEST_FLAG", value, 1);
    EXPECT_EQ(emit::env_flag("KESTRUNE_TEST_FLAG"), on) << value;
  }
  unsetenv("KESTRUNE_TEST_FLAG");
  // An unset variable counts as off.
  EXPECT_FALSE(emit::env_flag("KESTRUNE_TEST_FLAG"));
  EXPECT_EQ(emit::export_line("A", "it's"), "export A='it'\\''s'\n");
}

}  // namespace
