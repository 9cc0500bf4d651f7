// Runs a piece of the program in a child process of the test, with its own
// current folder and environment, its standard input given and its output
// captured: through pipes, or on a pseudo-terminal for code that asks
// questions only of a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace testsupport {

struct Forked {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output (on a terminal: everything the terminal showed)
  std::string err;  // standard error (empty on a terminal)
};

namespace detail {

inline void drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // end of file, or EIO once a terminal's last user has gone
    }
  }
}

[[noreturn]] inline void finish_child(const std::function<int()>& body) {
  int status = 99;
  try {
    status = body();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace detail

/// Runs `body` in a child whose standard input reads `input` (then its end)
/// and whose output goes to pipes; its result is the exit status.
inline Forked forked(const std::function<int()>& body, const std::string& input = "") {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    detail::finish_child(body);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs fit the pipe whole, so writing them first can't block.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) std::abort();
  ::close(in[1]);
  Forked result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  result.status = detail::wait_status(pid);
  return result;
}

/// Runs `body` in a child on a new pseudo-terminal (its standard input,
/// output and error), typing `input` into it; the terminal doesn't echo.
/// "\x04" at the start of a line is the end of input.
inline Forked on_terminal(const std::function<int()>& body, const std::string& input) {
  std::fflush(stdout);
  std::fflush(stderr);
  int master = -1;
  termios settings{};
  ::cfmakeraw(&settings);
  settings.c_iflag = ICRNL;
  settings.c_oflag = 0;  // no "\r" added to the child's newlines
  settings.c_lflag = ICANON;  // lines, no echo
  settings.c_cc[VEOF] = 4;
  settings.c_cc[VMIN] = 1;
  const pid_t pid = ::forkpty(&master, nullptr, &settings, nullptr);
  if (pid < 0) std::abort();
  if (pid == 0) detail::finish_child(body);
  if (!input.empty() && ::write(master, input.data(), input.size()) < 0) std::abort();
  Forked result;
  detail::drain(master, result.out);
  ::close(master);
  result.status = detail::wait_status(pid);
  return result;
}

}  // namespace testsupport
