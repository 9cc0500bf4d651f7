/*
 * Tests for the process module. They cover the "pid@start" identity of a Process, the capped walk
 * up parent links over a Table, and agent_of picking the nearest non-shell ancestor. They also
 * cover alive parsing identity text, shell-name matching, fixed-buffer name conversion, command
 * lines read through a ps run bound by a deadline, and start_detached. FakeTable feeds fixed
 * records to lineage, agent_of and alive; the remaining tests check the live process table against
 * getpid, getppid, prctl and spawned children.
 */
#include "core/process.hpp"

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace {

using process::Process;
using std::nullopt;
using std::optional;
using std::string;
using std::vector;

// A process table built from records; missing pids cannot be read.
class FakeTable : public process::Table {
 public:
  // Process fields go in the order name, start, pid, ppid. A repeated pid replaces the earlier
  // record, and returning *this lets the cases chain calls.
  FakeTable& add(std::uint32_t pid, std::uint32_t ppid, std::uint64_t start, string name = "p") {
    procs_[pid] = Process{std::move(name), start, pid, ppid};
    return *this;
  }
  // A pid with no record reads as unreadable, which is how vanished or inaccessible processes are
  // modelled.
  optional<Process> get(std::uint32_t pid) override {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return nullopt;
    return it->second;
  }

 private:
  std::map<std::uint32_t, Process> procs_;
};

vector<std::uint32_t> pids(const vector<Process>& list) {
  vector<std::uint32_t> out;
  for (const Process& p : list) out.push_back(p.pid);
  return out;
}

// Wall-clock microseconds since the epoch, the same unit Process::start uses in the real-table
// test.
std::uint64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(Process, IdentityText) {
  EXPECT_EQ((Process{"x", 170, 42, 1}).identity(), "42@170");
  // The largest uint32 pid and uint64 start are printed in full decimal.
  EXPECT_EQ((Process{"x", 18446744073709551615ULL, 4294967295u, 1}).identity(),
            "4294967295@18446744073709551615");
}

TEST(Process, Lineage) {
  struct Case {
    const char* what;
    FakeTable table;
    std::uint32_t pid;
    vector<std::uint32_t> want;
  };
  // lineage follows ppid from pid and stops before pid 0 or 1, at an unreadable process, or at a
  // parent that started later than its child (a reused pid). A parent with an equal start is
  // accepted, and a cycle ends before any pid repeats.
  Case cases[] = {
      {"stops before pid 1", FakeTable().add(10, 9, 50).add(9, 8, 40).add(8, 1, 30).add(1, 0, 0),
       10, {10, 9, 8}},
      {"pid 0 and 1 give nothing", FakeTable().add(1, 0, 0), 1, {}},
      {"pid 0", FakeTable(), 0, {}},
      {"unreadable process", FakeTable(), 7, {}},
      {"vanished parent ends it", FakeTable().add(10, 9, 50), 10, {10}},
      {"reused parent pid ends it", FakeTable().add(10, 9, 50).add(9, 8, 51).add(8, 2, 1), 10, {10}},
      {"equal start is taken", FakeTable().add(10, 9, 50).add(9, 1, 50), 10, {10, 9}},
      {"own parent", FakeTable().add(5, 5, 50), 5, {5}},
      {"loop", FakeTable().add(5, 6, 50).add(6, 7, 50).add(7, 5, 50), 5, {5, 6, 7}},
  };
  for (Case& c : cases) EXPECT_EQ(pids(process::lineage(c.pid, c.table)), c.want) << c.what;

  FakeTable deep;
  // This builds a 40-process chain from 100 down to 61, each with start equal to its pid.
  for (std::uint32_t pid = 100; pid > 60; --pid) deep.add(pid, pid - 1, pid);
  vector<Process> list = process::lineage(100, deep);
  // The walk is capped at 16 entries, so it ends at pid 85 even though the chain goes further.
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front().pid, 100u);
  EXPECT_EQ(list.back().pid, 85u);
  EXPECT_EQ(list[1], (Process{"p", 99, 99, 98}));
}

TEST(Process, AgentOfHook) {
  // Flattens the result to the agent's pid followed by its ancestors' pids, or nullopt when no
  // agent is found.
  auto agent_pids = [](std::uint32_t self, FakeTable table) -> optional<vector<std::uint32_t>> {
    auto agent = process::agent_of(self, table);
    if (!agent) return nullopt;
    vector<std::uint32_t> out{agent->process.pid};
    for (const Process& p : agent->ancestors) out.push_back(p.pid);
    return out;
  };
  // hook 100 <- sh 99 <- -bash 98 <- claude 97 <- zsh 96 <- login 95
  FakeTable table;
  table.add(100, 99, 9, "kestrune").add(99, 98, 8, "sh").add(98, 97, 7, "-bash")
      .add(97, 96, 6, "claude").add(96, 95, 5, "zsh").add(95, 1, 4, "login");
  // A shell further up than the agent stays among its ancestors.
  EXPECT_EQ(agent_pids(100, table), (vector<std::uint32_t>{97, 96, 95}));
  // The hook itself is never the agent, shell or not.
  EXPECT_EQ(agent_pids(97, table), (vector<std::uint32_t>{95}));

  FakeTable shells;
  shells.add(100, 99, 9, "kestrune").add(99, 98, 8, "sh").add(98, 1, 7, "timeout");
  // "timeout" counts as a shell, so a chain of only shells has no agent.
  EXPECT_EQ(agent_pids(100, shells), nullopt);
  EXPECT_EQ(agent_pids(100, FakeTable().add(100, 1, 9, "kestrune")), nullopt);
  EXPECT_EQ(agent_pids(100, FakeTable()), nullopt);
}

TEST(Process, Alive) {
  FakeTable table;
  table.add(12, 1, 5);
  struct Case {
    const char* text;
    optional<bool> want;
  };
  // Text must be decimal digits with at most one leading '+' on each side of a single '@'; leading
  // zeros are fine, and spaces, '-' and values beyond uint32 or uint64 give nullopt. Parsed text
  // is true only when the table holds that pid with exactly that start.
  const Case cases[] = {
      {"12@5", true},          {"+12@+5", true},   {"012@05", true},
      {"12@6", false},         {"13@5", false},    {"0@0", false},
      {"", nullopt},           {"12", nullopt},    {"@5", nullopt},
      {"12@", nullopt},        {"1a@5", nullopt},  {"12@5x", nullopt},
      {"12@5@5", nullopt},     {"++12@5", nullopt}, {"-12@5", nullopt},
      {" 12@5", nullopt},      {"+@5", nullopt},   {"4294967296@5", nullopt},
      {"12@18446744073709551616", nullopt},        {"4294967295@18446744073709551615", false},
  };
  for (const Case& c : cases) EXPECT_EQ(process::alive(c.text, table), c.want) << c.text;
}

TEST(Process, IsShell) {
  // A name matches, regardless of case, after dropping one leading '-' and one trailing ".exe";
  // "env", "timeout", "wsl" and "cmd" count as shells.
  for (const char* name : {"-zsh", "ZSH", "bash.EXE", "-bash", "env", "timeout", "sh", "nu", "ksh",
                           "csh", "cmd.exe", "wsl", "dash", "fish", "tcsh", "pwsh", "PowerShell.exe",
                           "-powershell.exe"})
    EXPECT_TRUE((Process{name, 0, 2, 1}).is_shell()) << name;
  for (const char* name : {"", ".exe", "-", "claude", "codex", "zsh5", "--zsh", "zsh.exe.exe",
                           "-.exe", "bash ", "shell", "powershell-preview"})
    EXPECT_FALSE((Process{name, 0, 2, 1}).is_shell()) << name;
}

TEST(Process, CString) {
  // c_string stops at the first NUL or at the array's end, and replaces invalid UTF-8 bytes with
  // U+FFFD.
  const char padded[8] = {'z', 's', 'h', 0, 0, 0, 0, 0};
  EXPECT_EQ(process::c_string(padded), "zsh");
  const char full[4] = {'b', 'a', 's', 'h'};
  EXPECT_EQ(process::c_string(full), "bash");
  const char inner[5] = {'a', 0, 'b', 0, 0};
  EXPECT_EQ(process::c_string(inner), "a");
  const char bad[4] = {'a', '\xff', 'b', 0};
  EXPECT_EQ(process::c_string(bad), "a\uFFFDb");
}

TEST(Process, RealProcessTable) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());
  vector<Process> list = process::lineage(self);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].pid, self);
  EXPECT_EQ(list[0].ppid, parent);
  EXPECT_FALSE(list[0].name.empty());
  // The start time is wall-clock microseconds: this process started a moment ago.
  EXPECT_LE(list[0].start, now_us() + 1'000'000);
  EXPECT_GE(list[0].start, now_us() - 3600ULL * 1'000'000);
  if (parent > 1) {
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[1].pid, parent);
    EXPECT_LE(list[1].start, list[0].start);
  }
  // Pid 1 never appears, because lineage stops before it.
  for (const Process& p : list) EXPECT_GT(p.pid, 1u);

  // The identity text is stable and names exactly this process.
  optional<Process> again = process::info(self);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity(), list[0].identity());
  EXPECT_EQ(process::alive(list[0].identity()), true);
  // The same pid with a later start is a different process, so it is not alive.
  EXPECT_EQ(process::alive(fmt::format("{}@{}", self, list[0].start + 1)), false);

  EXPECT_EQ(process::lineage(0), vector<Process>{});
  EXPECT_EQ(process::lineage(1), vector<Process>{});
  // 0x80000000 is beyond the range of pids; alive parses it fine and answers false rather than
  // nullopt.
  EXPECT_EQ(process::info(0x80000000u), nullopt);
  EXPECT_EQ(process::alive("2147483648@1"), false);
}

TEST(Process, NameWithParenthesesAndSpaces) {
  // PR_GET_NAME fills up to 16 bytes, so 17 zeroed bytes always leave a terminator for restoring
  // the name.
  char old[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, old), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) b (c) d"), 0);
  optional<Process> p = process::info(static_cast<std::uint32_t>(::getpid()));
  ::prctl(PR_SET_NAME, old);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "a) b (c) d");
  // A correct ppid shows the fields after the name were read from the right position despite the
  // ')' and spaces in it.
  EXPECT_EQ(p->ppid, static_cast<std::uint32_t>(::getppid()));
}

TEST(Process, CommandLine) {
  optional<string> own = process::command_line(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_NE(own->find("kestrune_tests"), string::npos) << *own;
  // No process has this pid, so there is no command line.
  EXPECT_EQ(process::command_line(0x7ffffffeu), nullopt);

  // A shell waiting on a pipe, whose last argument ends in spaces.
  int in[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the read end dup'ed onto its stdin.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  char a0[] = "sh", a1[] = "-c", a2[] = "read line", a3[] = "name  ";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawnp(&child, "sh", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // The child blocks in read until the write end closes, so it is still running while its command
  // line is read.
  optional<string> line = process::command_line(static_cast<std::uint32_t>(child));
  ::close(in[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Arguments are joined with single spaces, and the trailing spaces of the last one are dropped.
  EXPECT_EQ(line, "sh -c read line name");
}

TEST(Process, CommandLineOfAPsThatHangsIsNone) {
  // Cursor's hook waits for the approval guess: a `ps` that never answers
  // is stopped at its deadline.
  testsupport::TempDir tmp;
  const auto bin = tmp.path() / "bin";
  std::filesystem::create_directories(bin);
  testsupport::write_file(bin / "ps", "#!/bin/sh\nsleep 30\necho late\n");
  std::filesystem::permissions(bin / "ps", std::filesystem::perms::owner_all);
  // The fake ps placed first on PATH sleeps 30 seconds, so only the deadline can end the call.
  testsupport::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(process::command_line(static_cast<std::uint32_t>(::getpid())), nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, process::ps_deadline);
  // The three-second margin allows for stopping the hung ps after the deadline passes.
  EXPECT_LT(took, process::ps_deadline + std::chrono::seconds(3));
}

TEST(ProcessRun, StartsDetachedPrograms) {
  // Started and left alone: it doesn't hold up the caller.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(process::start_detached({"sleep", "3"}));
  // "sleep 3" must return well within two seconds, so start_detached does not wait for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(process::start_detached({"kestrune-no-such-program"}), std::unexpected(ENOENT));
  // A NUL inside an argument is refused with EINVAL before anything is started.
  EXPECT_EQ(process::start_detached({"true", string("a\0b", 3)}), std::unexpected(EINVAL));
}

}  // namespace
