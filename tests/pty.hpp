// Runs code or the built program under a pseudo-terminal, for tests of
// full-screen views: what it writes is read back, keys are typed, the window
// can be resized and signals sent.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace testsupport {

class Pty {
 public:
  /// Runs `child` in a new process whose terminal is a new pseudo-terminal of
  /// `columns` by `rows`; the process exits with what `child` returns.
  Pty(std::uint16_t columns, std::uint16_t rows, const std::function<int()>& child) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // A stuck child fails its test instead of hanging the suite; a slow
      // one, on a busy machine under the sanitizers, is well within this.
      ::alarm(300);
      std::_Exit(child());
    }
  }

  /// Runs the built program with `args` and `env` (added to a clean one).
  static std::function<int()> program(std::vector<std::string> args,
                                      std::map<std::string, std::string> env) {
    return [args = std::move(args), env = std::move(env)]() {
      std::vector<std::string> argv_text = {testsupport::program()};
      argv_text.insert(argv_text.end(), args.begin(), args.end());
      std::vector<std::string> env_text = clean_env(env);
      ::execve(testsupport::program(), c_strings(argv_text).data(), c_strings(env_text).data());
      return 127;
    };
  }

  ~Pty() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  /// Reads until everything read so far holds `text` after `from`; false
  /// after `timeout` or at the end of the output.
  bool wait_for(std::string_view text, std::size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return false;
    }
    return true;
  }

  /// Types `bytes`.
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  /// Changes the window size (the process gets SIGWINCH).
  void resize(std::uint16_t columns, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }

  void signal(int sig) { ::kill(pid_, sig); }

  /// Reads the rest of the output and waits for the process: its exit
  /// status, or 128 + the signal that ended it.
  int finish() {
    while (read_some(std::chrono::seconds(5))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  /// Everything the process wrote to the terminal so far.
  std::string out;

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the process and its terminal are gone
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace testsupport
