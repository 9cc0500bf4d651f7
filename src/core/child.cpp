/*
 * Runs another program with posix_spawnp, giving it /dev/null as standard input and two pipes for
 * standard output and error, in a process group of its own. The parent then loops: each pass asks
 * waitpid, without blocking, whether the child has ended, and otherwise reads the pipes for up to
 * 50 ms. Output is thus taken while the program runs, so a full pipe doesn't hold it back. At the
 * deadline the whole group is killed and the child reaped; after a normal end, what is left in the
 * pipes is read without waiting.
 */
#include "core/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/store.hpp"

extern char** environ;

namespace child {

namespace {

/// A pipe whose ends are closed when it goes.
struct Pipe {
  // -1 marks a closed end, so close may be called more than once.
  int fd[2] = {-1, -1};
  ~Pipe() {
    close(0);
    close(1);
  }
  void close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// An inherited entry is dropped when its name is unset or set; set entries are then appended, so a
// set value replaces the inherited one rather than adding a second.
std::vector<std::string> environment(const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset) drop = drop || name == u;
    for (const auto& s : options.set) drop = drop || name == s.first;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.set) env.push_back(name + "=" + value);
  return env;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The pointers point into the strings' own buffers: `texts` must stay alive and unchanged until
// the spawn. The closing null is what exec-style argument and environment lists need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

/// Reads what the open pipes hold, waiting at most `wait_ms` for the first
/// bytes; a pipe at its end is closed.
void drain(Pipe& out, Pipe& err, Output& result, int wait_ms) {
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  // With both pipes closed, it only sleeps, so the caller's waitpid loop keeps its pace instead of
  // spinning.
  if (fds[0].fd < 0 && fds[1].fd < 0) {
    if (wait_ms > 0) ::poll(nullptr, 0, wait_ms);
    return;
  }
  if (::poll(fds, 2, wait_ms) <= 0) return;
  Pipe* pipes[2] = {&out, &err};
  std::string* texts[2] = {&result.out, &result.err};
  for (int i = 0; i < 2; ++i) {
    // POLLHUP counts too: a pipe whose writer has gone must be read once more to see end of file
    // and be closed.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0)
      texts[i]->append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      pipes[i]->close(0);
  }
}

}  // namespace

std::expected<Output, std::string> run(std::string_view program,
                                       const std::vector<std::string>& args,
                                       const Options& options) {
  bool nul = holds_nul(program);
  for (const auto& arg : args) nul = nul || holds_nul(arg);
  for (const auto& [name, value] : options.set) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) return std::unexpected(std::string("it can't be given a NUL byte"));
  Pipe out, err;
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 puts copies on 1 and 2 without
  // that flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return std::unexpected(store::Error::os(errno).text());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // A process group of its own, so that the deadline also stops what it
  // started (ssh under git, say).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which kill(-pid, ...) below depends on.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argv_text{std::string(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = environment(options);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number rather than setting errno.
  if (spawned != 0) return std::unexpected(store::Error::os(spawned).text());
  // Without closing the parent's write ends, the read ends would never reach end of file.
  out.close(1);
  err.close(1);

  Output result;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      // Reaping after the kill keeps the killed child from staying behind as a zombie; an
      // interrupted wait is retried.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(fmt::format("it didn't finish within {} seconds",
                                         (options.deadline.count() + 999) / 1000));
    }
    drain(out, err, result, 50);
  }
  // What it wrote before it ended; a pipe still held open by something it
  // left running is read no further.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    const std::size_t before = result.out.size() + result.err.size();
    const bool open_before = out.fd[0] >= 0 || err.fd[0] >= 0;
    drain(out, err, result, 0);
    const bool same = result.out.size() + result.err.size() == before;
    // The loop stops once a pass neither reads a byte nor closes a pipe.
    if (same && open_before == (out.fd[0] >= 0 || err.fd[0] >= 0)) break;
  }
  // A child ended by signal 15 gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace child
