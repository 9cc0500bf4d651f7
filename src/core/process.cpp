#include "core/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace process {

namespace {

// Reads the whole file at `path` into `out`; false when it cannot be opened
// or read. /proc files report no size, so read until end of file.
bool read_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t len = out.size();
  for (;;) {
    if (out.size() - len < 1024) out.resize(std::max<std::size_t>(out.size() * 2, len + 4096));
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return ok;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The unsigned parse of identity texts: one optional "+", then one or more
// ASCII digits, no overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  return parse_decimal<T>(s);
}

// The system's boot time in microseconds since 1970, from the "btime" line of
// /proc/stat; process start times are counted in clock ticks from it.
std::optional<std::uint64_t> boot_time_us() {
  std::string text;
  text.reserve(16384);
  if (!read_file("/proc/stat", text)) return std::nullopt;
  constexpr std::string_view key = "btime ";
  std::size_t at = text.starts_with(key) ? 0 : text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  if (at != 0) ++at;
  std::string_view rest = std::string_view(text).substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  auto secs = parse_decimal<std::uint64_t>(rest);
  if (!secs) return std::nullopt;
  return *secs * 1'000'000;
}

// The process table read from /proc. The boot time is read once per table,
// on first need, so that one walk over a lineage reads /proc/stat once and
// compares start times computed from the same boot time.
class ProcTable final : public Table {
 public:
  std::optional<Process> get(std::uint32_t pid) override {
    if (pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    std::array<char, 40> path{};
    fmt::format_to_n(path.data(), path.size() - 1, "/proc/{}/stat", pid);
    std::string stat;
    stat.reserve(512);
    if (!read_file(path.data(), stat)) return std::nullopt;

    // "pid (name) state ppid ... starttime ...": the name may hold spaces and
    // parentheses of its own, so it ends at the last ")".
    std::size_t open = stat.find('(');
    std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Process p;
    p.name = c_string(std::span<const char>(stat.data() + open + 1, close - open - 1));
    p.pid = pid;

    // Fields after the name, counted from 0: state, ppid, ..., starttime (19).
    std::string_view rest = std::string_view(stat).substr(close + 1);
    std::optional<std::uint32_t> ppid;
    std::optional<std::uint64_t> ticks;
    for (int field = 0; field <= 19; ++field) {
      std::size_t begin = rest.find_first_not_of(' ');
      if (begin == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(begin);
      std::size_t end = std::min(rest.find(' '), rest.size());
      std::string_view token = rest.substr(0, end);
      rest.remove_prefix(end);
      if (field == 1) ppid = parse_decimal<std::uint32_t>(token);
      if (field == 19) ticks = parse_decimal<std::uint64_t>(token);
    }
    if (!ppid || !ticks) return std::nullopt;
    p.ppid = *ppid;

    if (!boot_read_) {
      boot_us_ = boot_time_us();
      boot_read_ = true;
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!boot_us_ || hz <= 0) return std::nullopt;
    auto per_sec = static_cast<std::uint64_t>(hz);
    p.start = *boot_us_ + *ticks / per_sec * 1'000'000 + *ticks % per_sec * 1'000'000 / per_sec;
    return p;
  }

 private:
  std::optional<std::uint64_t> boot_us_;
  bool boot_read_ = false;
};

}  // namespace

std::string Process::identity() const { return fmt::format("{}@{}", pid, start); }

bool Process::is_shell() const {
  static constexpr std::array<std::string_view, 15> shells = {
      "sh",   "nu",   "zsh",  "ksh",  "csh",  "cmd",     "wsl",       "env",
      "bash", "dash", "fish", "tcsh", "pwsh", "timeout", "powershell"};
  // Longer names can't be shells; this keeps the lower-cased copy on the stack.
  constexpr std::size_t longest = 10 + 1 + 4;  // "-powershell.exe"
  if (name.empty() || name.size() > longest) return false;
  std::array<char, longest> buf{};
  std::transform(name.begin(), name.end(), buf.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string_view lower(buf.data(), name.size());
  if (lower.ends_with(".exe")) {
    if (lower.size() == 4) return false;
    lower.remove_suffix(4);
  }
  if (lower.starts_with('-')) lower.remove_prefix(1);
  return std::find(shells.begin(), shells.end(), lower) != shells.end();
}

std::optional<Process> info(std::uint32_t pid) {
  ProcTable table;
  return table.get(pid);
}

std::string c_string(std::span<const char> field) {
  std::string_view bytes(field.data(), field.size());
  bytes = bytes.substr(0, bytes.find('\0'));
  return json::to_utf8(bytes);
}

std::vector<Process> lineage(std::uint32_t pid) {
  ProcTable table;
  return lineage(pid, table);
}

std::vector<Process> lineage(std::uint32_t pid, Table& table) {
  std::vector<Process> list;
  std::uint32_t current = pid;
  while (current > 1) {
    if (std::any_of(list.begin(), list.end(), [&](const Process& p) { return p.pid == current; }))
      break;
    std::optional<Process> p = table.get(current);
    if (!p) break;
    // A parent that started after its child is a reused pid, not the parent.
    if (!list.empty() && p->start > list.back().start) break;
    current = p->ppid;
    if (list.empty()) list.reserve(max_lineage);
    list.push_back(std::move(*p));
    if (list.size() == max_lineage) break;
  }
  return list;
}

std::optional<bool> alive(std::string_view text) {
  ProcTable table;
  return alive(text, table);
}

std::optional<bool> alive(std::string_view text, Table& table) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto pid = parse_unsigned<std::uint32_t>(text.substr(0, at));
  auto start = parse_unsigned<std::uint64_t>(text.substr(at + 1));
  if (!pid || !start) return std::nullopt;
  std::optional<Process> p = table.get(*pid);
  return p && p->start == *start;
}

std::optional<Agent> agent_of_this_hook() {
  ProcTable table;
  return agent_of(static_cast<std::uint32_t>(::getpid()), table);
}

std::optional<Agent> agent_of(std::uint32_t self, Table& table) {
  std::vector<Process> list = lineage(self, table);
  auto first = list.begin();
  if (first != list.end() && first->pid == self) ++first;
  // The shells and wrappers through which the agent ran the hook command;
  // only those right above the hook are passed over.
  first = std::find_if(first, list.end(), [](const Process& p) { return !p.is_shell(); });
  if (first == list.end()) return std::nullopt;
  Agent agent{std::move(*first), {}};
  agent.ancestors.assign(std::make_move_iterator(first + 1), std::make_move_iterator(list.end()));
  return agent;
}

namespace {

/// The C argument vector of `args`, ended by a null pointer.
std::vector<char*> c_args(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

/// Waits for `child`: its exit status, or 128 and the signal that ended it.
int wait_for(pid_t child) {
  int status = 0;
  pid_t waited;
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

std::expected<void, int> start_detached(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(ENOENT);
  // The system would cut an argument at a NUL byte.
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::vector<char*> argv = c_args(args);
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The program runs as a grandchild, so that nobody waits for it: the child
  // only starts it and exits with the start's error number, and is reaped at
  // once; init adopts the program. Everything the child needs is made before
  // the fork.
  pid_t child = ::fork();
  if (child == 0) {
    pid_t started;
    ::_exit(::posix_spawnp(&started, argv[0], &actions, &attributes, argv.data(), environ));
  }
  const int fork_error = child < 0 ? errno : 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (child < 0) return std::unexpected(fork_error);
  const int status = wait_for(child);
  if (status != 0) return std::unexpected(status > 0 ? status : ECHILD);
  return {};
}

std::optional<std::string> command_line(std::uint32_t pid) {
  child::Options options;
  options.deadline = ps_deadline;
  auto ran = child::run("ps", {"-ww", "-o", "command=", "-p", fmt::format("{}", pid)}, options);
  if (!ran || ran->status != 0) return std::nullopt;
  std::string decoded = json::to_utf8(ran->out);
  std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace process
