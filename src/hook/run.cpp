#include "hook/run.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/event.hpp"
#include "core/json.hpp"
#include "core/link.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/shell.hpp"

extern char** environ;

namespace run {

namespace fs = std::filesystem;

namespace {

/// The child's pid once it has started, 0 before (and again once it has
/// ended, so that a late signal can't reach a process that reused the pid).
std::atomic<pid_t> child_pid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr std::size_t title_chars = 200;

std::string os_error(int code) { return store::Error::os(code).text(); }

/// The session's title: the given name unless blank, else the program's name;
/// cut to 200 characters either way.
std::string title_of(const std::optional<std::string>& name, const std::string& program) {
  std::string given = name ? json::to_utf8(*name) : std::string();
  if (!text::is_blank(given)) return event::truncate_chars(given, title_chars);
  return event::truncate_chars(adapter::shell::program_name(json::to_utf8(program)), title_chars);
}

/// The current folder in display form, or none when it can't be read.
std::optional<std::string> current_folder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return text::display(cwd);
}

/// Our environment with the linking variables `set` set to their values.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string_view, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [variable, value] : set) replaced = replaced || name == variable;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [variable, value] : set) env.push_back(fmt::format("{}={}", variable, value));
  return env;
}

/// Installs `handler` for `signal` unless the signal is ignored already (as
/// in a background job), in which case it stays ignored for us and the child.
void handle_unless_ignored(int signal, void (*handler)(int)) {
  struct sigaction current{};
  if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      current.sa_handler == SIG_IGN)
    return;
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

/// How the child ended: the code `run` exits with, and the status event
/// that records a bad end.
struct End {
  int code = 0;
  std::optional<event::Status> status;  // the "failed"/"canceled" status, if any
};

/// The end of a child whose wait status is `wait_status`.
End end_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return {0, std::nullopt};
    return {code, event::Status{event::State::Failed, fmt::format("Exited with code {}", code)}};
  }
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    return {128 + signal,
            event::Status{event::State::Canceled, fmt::format("Stopped by signal {}", signal)}};
  }
  return {1, event::Status{event::State::Failed, "Exited abnormally"}};
}

/// The end of a child that could not be started or waited for with `error`.
End failed_start(const std::string& program, int error) {
  std::string text = os_error(error);
  std::fputs(fmt::format("kestrune run: can't run {}: {}\n", json::to_utf8(program), text).c_str(),
             stderr);
  return {error == ENOENT ? 127 : 126,
          event::Status{event::State::Failed, fmt::format("Couldn't start: {}", text)}};
}

/// Waits for the child `pid` to end, retrying when a signal interrupts, and
/// gives its wait status, or the error number. The child stays a zombie
/// (keeping its pid) until the forwarding handler has forgotten it.
std::expected<int, int> wait_for(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  child_pid.store(0, std::memory_order_release);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno);
  return status;
}

/// Starts `command` with `env` and the inherited standard streams and waits
/// for it to end.
End start_and_wait(const std::vector<std::string>& command, std::vector<std::string>& env) {
  std::vector<char*> argv;
  std::vector<std::string> words = command;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a failed exec (not found, not executable) as the result.
  int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (error != 0) return failed_start(command.front(), error);
  child_pid.store(pid > 0 ? pid : 0, std::memory_order_release);
  auto status = wait_for(pid);
  if (!status) return failed_start(command.front(), status.error());
  return end_of(*status);
}

}  // namespace

void ignore_signal(int) {}

void forward_signal(int signal) {
  // The interrupted code may be about to read errno: a failed kill mustn't
  // change it.
  const int saved = errno;
  pid_t pid = child_pid.load(std::memory_order_acquire);
  if (pid > 0) ::kill(pid, signal);
  errno = saved;
}

void record(RunLog& log, std::vector<event::Draft> drafts) {
  std::string text;
  for (const event::Envelope& e :
       event::stamp(std::move(drafts), log.source, std::chrono::system_clock::now())) {
    text += event::to_line(e);
    text += '\n';
  }
  std::optional<std::string> reason;
  if (!log.log) {
    reason = "can't find your home directory";
  } else if (auto made = store::make_dirs(log.log->parent_path()); !made) {
    reason = fmt::format("{}: {}", text::display(*log.log), made.error().text());
  } else if (auto written = store::append(*log.log, text); !written) {
    reason = fmt::format("{}: {}", text::display(*log.log), written.error().text());
  }
  if (!reason || log.warned) return;
  std::fputs(fmt::format("kestrune run: not recording this run: {}\n", *reason).c_str(), stderr);
  log.warned = true;
}

int run(const std::vector<std::string>& command, const std::optional<std::string>& name) {
  if (command.empty()) {
    std::fputs("kestrune run: give a command to run, after --\n", stderr);
    return 2;
  }

  std::string ulid = event::UlidGenerator().next(std::chrono::system_clock::now());
  std::string node = "run:" + ulid;
  RunLog log{event::Source{"run", std::nullopt, std::nullopt}, std::nullopt, false};
  if (auto data = paths::data_dir())
    log.log = paths::events_dir(*data) / fmt::format("{}.jsonl", paths::file_key("run", ulid));

  std::optional<std::string> parent = link::parent_here(node);
  std::string trace = link::traceparent(node, text::utf8_env("TRACEPARENT"));
  std::vector<process::Process> lineage = process::lineage(static_cast<std::uint32_t>(::getpid()));

  event::SessionStarted started;
  started.cwd = current_folder();
  started.source = "run";
  started.title = title_of(name, command.front());
  if (parent) started.link_method = parent->starts_with("run:") ? "run" : "env";
  if (!lineage.empty()) {
    started.process = lineage.front().identity();
    for (std::size_t i = 1; i < lineage.size(); ++i) started.ancestors.push_back(lineage[i].identity());
  }
  event::Draft start = event::Draft::make(node, std::move(started));
  start.parent = std::move(parent);
  start.trace = json::Value::object();
  (*start.trace)["traceparent"] = trace;
  std::vector<event::Draft> opening;
  opening.push_back(std::move(start));
  opening.push_back(event::Draft::make(node, event::Status{event::State::Working}));
  record(log, std::move(opening));

  std::vector<std::string> env = child_environment(link::for_children(node, trace));

  // The child starts with the default action for every signal caught here
  // (exec resets handlers), so the terminal's keys reach it, while we stay
  // alive to record its end.
  handle_unless_ignored(SIGINT, ignore_signal);
  handle_unless_ignored(SIGQUIT, ignore_signal);
  handle_unless_ignored(SIGHUP, forward_signal);
  handle_unless_ignored(SIGTERM, forward_signal);

  End end = start_and_wait(command, env);

  std::vector<event::Draft> closing;
  if (end.status) closing.push_back(event::Draft::make(node, std::move(*end.status)));
  closing.push_back(
      event::Draft::make(node, event::SessionEnded{fmt::format("exit {}", end.code)}));
  record(log, std::move(closing));
  return end.code;
}

}  // namespace run
