/*
 * Runs another program with standard input from /dev/null and captures its standard output and
 * standard error under a deadline. run builds the child's argument list and environment, then
 * spawns it in a new process group. It reads both pipes until each reaches end of file or the
 * deadline passes. When the deadline passes it kills the whole group, reaps the child and reports
 * an error; otherwise it returns the captured text and an exit status.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "store.hpp"

extern char** environ;

namespace child {

namespace {

/// Closes the descriptors it holds when it goes.
struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Sets the slot to -1 so that the destructor does not close the same descriptor a second time.
  void close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Inherited entries whose names appear in `unset` or `set` are dropped, and each `set` pair is
// appended at the end, so an overridden name such as PATH appears once, with its new value; an
// entry without '=' is matched on its whole text.
std::vector<std::string> environment(const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset) drop = drop || name == u;
    for (const auto& [n, v] : options.set) drop = drop || name == n;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [n, v] : options.set) env.push_back(n + "=" + v);
  return env;
}

}  // namespace

std::expected<Output, std::string> run(std::string_view program,
                                       const std::vector<std::string>& args,
                                       const Options& options) {
  Fds out, err;
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below create
  // descriptors 0 to 2 without that flag, so only those copies survive the exec.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return std::unexpected(store::Error::os(errno).text());
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return std::unexpected(store::Error::os(errno).text());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // Its own process group, so that the deadline stops what it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what `kill(-pid, ...)` below relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  std::string name(program);
  std::vector<std::string> argv_text{name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_text and env_text, which must stay alive until posix_spawnp
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(null);
  if (spawned != 0) return std::unexpected(store::Error::os(spawned).text());
  // The parent's write ends must be closed, or reads would never see end of file after the child
  // closes its own ends.
  out.close(1);
  err.close(1);

  Output result;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  bool late = false;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // Waiting at most one second, and never past the time left, means the deadline is checked
    // again after each wakeup; when poll is interrupted, ready is below zero, the reads are
    // skipped and the loop continues.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // POLLHUP and POLLERR are read too, so a closed pipe yields 0 and is counted as finished.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A negative pid signals the whole process group, including anything the child started.
  if (late) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late)
    return std::unexpected(
        fmt::format("it didn't finish in time ({} ms), so it was stopped", options.deadline.count()));
  // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace child
