// Helpers for tests: temporary folders, files, and running the built program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents.hpp"
#include "core/link.hpp"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

/// A fresh folder under the test temp dir, removed when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "kestrune-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

/// Sets environment variables for a scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, std::optional<std::string> value) { set(name, std::move(value)); }
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) set(name.c_str(), value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  /// Sets `name` to `value`, or unsets it for none.
  ScopedEnv& set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// Writes `text` over the file at `path` in place, as `cat new > path` does:
/// the same device and inode. Again until its status change time has moved
/// (file systems count it in ticks of a few milliseconds), so that a reader
/// that looked at the file before can tell.
inline void rewrite_in_place(const fs::path& path, const std::string& text) {
  struct stat was{}, now{};
  ASSERT_EQ(::stat(path.c_str(), &was), 0) << path;
  for (int tries = 0; tries < 2000; ++tries) {
    write_file(path, text);
    ASSERT_EQ(::stat(path.c_str(), &now), 0) << path;
    if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
      return;
    ::usleep(1000);
  }
  FAIL() << "the change time of " << path << " never moved";
}

/// Renames two new files holding `first`, then `second`, over `path`, the
/// second at the inode of the file the first replaced: as a file system may
/// hand a freed inode to the next new file.
inline void renamed_over_twice(const fs::path& path, const std::string& first,
                               const std::string& second) {
  const fs::path spare = path.string() + ".spare", other = path.string() + ".other";
  fs::create_hard_link(path, spare);
  write_file(other, first);
  fs::rename(other, path);
  rewrite_in_place(spare, second);
  fs::rename(spare, path);
}

/// `text` with one to three bytes replaced, put in or taken out at random
/// places: half of them bytes that JSON reading turns on, half any byte.
inline std::string changed_bytes(std::string text, std::mt19937& rng) {
  const char bytes[] = {'"', '\\', '{', '}', '[', ']', ':', ',', ' ', '0', '1', '9', '-', '.',
                        'e', 'n', 't', '\0', '\x7f', '\x80', '\xc3', '\xa9', '\xff', '\x1f'};
  for (int n = 1 + rng() % 3; n > 0; --n) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    const char b = rng() % 2 ? bytes[rng() % std::size(bytes)] : static_cast<char>(rng());
    switch (rng() % 3) {
      case 0: if (at < text.size()) text[at] = b; break;
      case 1: text.insert(at, 1, b); break;
      default: if (at < text.size()) text.erase(at, 1); break;
    }
  }
  return text;
}

/// The lines of a text, without their newlines (a last line without one too).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// The built program the tests run: the `kestrune` beside this test program
/// (the sanitized twins are both in build/asan).
inline const char* program() {
  static const std::string path =
      (fs::read_symlink("/proc/self/exe").parent_path() / "kestrune").string();
  return path.c_str();
}

/// The parent links' variables, each unset, for a ScopedEnv: KESTRUNE_PARENT,
/// TRACEPARENT and each agent's (taken from its row, so that a test run in a
/// new agent's session doesn't take that session for its parent).
inline std::map<std::string, std::optional<std::string>> no_links() {
  std::map<std::string, std::optional<std::string>> out;
  // KESTRUNE_PARENT, each agent's marker, TRACEPARENT.
  for (const auto& [name, value] : link::for_children("", "")) out.emplace(name, std::nullopt);
  for (const agents::Agent& agent : agents::all)
    for (std::string_view name : {agent.link.id, agent.link.outer, agent.link.marker})
      if (!name.empty()) out.emplace(name, std::nullopt);
  return out;
}

/// The variables that change the program's behaviour, which a test's run of
/// it doesn't take from the test's own environment.
inline const std::set<std::string, std::less<>>& behaviour_variables() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out = {
        "KESTRUNE_HOME", "KESTRUNE_NOW", "KESTRUNE_RAW", "KESTRUNE_CAPTURE_BODIES",
        "KESTRUNE_AGENT_COMMANDS", "CLAUDE_ENV_FILE", "CURSOR_INVOKED_AS",
        "CLOUD_AGENT_ALL_SECRET_NAMES", "CODEX_HOME", "CLAUDE_CODE_SESSION_ID", "HOME"};
    for (const auto& [name, value] : no_links()) out.insert(name);
    return out;
  }();
  return names;
}

/// An environment for running the program: the current one with the
/// variables that change its behaviour removed, plus `set`.
inline std::vector<std::string> clean_env(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) == 0 && !behaviour_variables().contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

/// The null-terminated list of pointers to `texts`, as argv and envp are
/// given to a new process (valid while `texts` is).
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

/// Runs the built program with `args`, feeding `input` on stdin.
inline Result run(const std::vector<std::string>& args, const std::string& input,
                  const std::map<std::string, std::string>& env) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text = {testsupport::program()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<std::string> env_text = clean_env(env);
  std::vector<char*> envp = c_strings(env_text);
  pid_t pid;
  if (posix_spawn(&pid, testsupport::program(), &actions, nullptr, argv.data(), envp.data()) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);

  Result result;
  std::size_t written = 0;
  bool in_open = true;
  if (input.empty()) {
    close(in[1]);
    in_open = false;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_outputs = 2;
  while (open_outputs > 0 || in_open) {
    fds[2].fd = in_open ? in[1] : -1;
    if (::poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_outputs;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = (fds[2].revents & POLLOUT)
                      ? write(in[1], input.data() + written, input.size() - written)
                      : -1;
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in_open = false;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport
