/*
 * Drives a real terminal through termios, poll and ioctl, and turns raw input bytes into Events.
 * open picks the input descriptor, makes a non-blocking self-pipe and installs a SIGWINCH handler
 * that writes to it. The Tty it returns owns both pipe ends, and its destructor restores the
 * terminal mode and the old handler. Input goes poll, then read, then decode, into a queue of
 * pending events that read hands out one at a time. Output collects in a string until flush writes
 * it to standard output. The pipe's write end is shared with the handler through winch_pipe.
 */
#include "view/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace terminal {

namespace {

std::string os_error(int code) {
  return std::strerror(code);
}

// The key at the start of `bytes` (not empty, not ESC) and its length.
std::pair<Event, std::size_t> decode_key(std::string_view bytes) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  Event key{.type = Event::Type::Key};
  // Bytes 1 to 26 are Control with a letter: 0x03 gives 'a' + 2, which is Control+C. Byte 0 is
  // Control+Space.
  if (b >= 1 && b <= 26) {
    key.code = U'a' + (b - 1);
    key.control = true;
    return {key, 1};
  }
  if (b == 0) {
    key.code = U' ';
    key.control = true;
    return {key, 1};
  }
  // Bytes from 0x20 up to 0x7F are plain keys that carry their byte; the rest below 0x20 (28 to
  // 31, ESC aside) keep their code but become type Other.
  if (b < 0x80) {
    if (b < 0x20) key.type = Event::Type::Other;
    key.code = b;
    return {key, 1};
  }
  // UTF-8: a whole sequence, else one stray byte.
  const std::size_t length = json::utf8_sequence(bytes, 0);
  // A length of 0 means there is no whole UTF-8 sequence here. An empty Event, of type Other,
  // stands for the byte, and decoding resumes at the next byte.
  if (length == 0) return {Event{}, 1};
  // The lead byte keeps its low 7 − length bits and each continuation byte adds 6. For C3 A9,
  // length 2 gives 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t code = b & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (bytes[i] & 0x3F);
  key.code = code;
  return {key, length};
}

// The write end of the self-pipe that SIGWINCH writes a byte to; -1 while no
// terminal is open.
int winch_pipe = -1;

void on_winch(int) {
  // The write can change errno under whatever code the signal interrupted, so the value is put
  // back.
  const int saved = errno;
  // A failed write on a full non-blocking pipe is ignored: one unread byte already wakes wait,
  // which queues a single Resize however many bytes wait.
  if (winch_pipe >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(winch_pipe, &byte, 1);
  }
  errno = saved;
}

class Tty final : public Terminal {
 public:
  Tty(int in, bool own_in, int wake_read, int wake_write, struct sigaction old_winch)
      : in_(in), own_in_(own_in), wake_read_(wake_read), wake_write_(wake_write),
        old_winch_(old_winch) {}

  // The terminal mode comes back first. The old SIGWINCH action is restored and winch_pipe cleared
  // before the pipe ends are closed, so the handler is not left writing to a closed descriptor.
  ~Tty() override {
    raw_off();
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
    winch_pipe = -1;
    ::close(wake_read_);
    ::close(wake_write_);
    if (own_in_) ::close(in_);
  }

  std::expected<void, std::string> raw_on() override {
    // A second call keeps saved_ as the mode found before raw mode, not the raw one, so raw_off
    // still restores the original.
    if (raw_) return {};
    if (::tcgetattr(in_, &saved_) != 0) return std::unexpected(os_error(errno));
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(in_, TCSANOW, &raw) != 0) return std::unexpected(os_error(errno));
    raw_ = true;
    return {};
  }

  void raw_off() override {
    if (!raw_) return;
    ::tcsetattr(in_, TCSANOW, &saved_);
    raw_ = false;
  }

  std::expected<bool, std::string> wait(std::chrono::milliseconds timeout) override {
    // Queued events answer at once without polling, so read can hand out everything one input read
    // decoded.
    if (!pending_.empty()) return true;
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) return false;
      return std::unexpected(os_error(errno));
    }
    // The drain loop ends when the non-blocking pipe is empty. All SIGWINCH signals since the last
    // wait fold into one Resize, queued ahead of keys read in the same pass.
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      pending_.push_back(Event{.type = Event::Type::Resize});
    }
    // Hang-up and error count as readable too, so a closed terminal surfaces through n == 0 or a
    // read error.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[4096];
      ssize_t n = ::read(in_, bytes, sizeof bytes);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(os_error(errno));
      if (n == 0) return std::unexpected(std::string("the terminal's input ended"));
      if (n > 0)
        for (const Event& e : decode(std::string_view(bytes, static_cast<std::size_t>(n))))
          pending_.push_back(e);
    }
    return !pending_.empty();
  }

  std::expected<Event, std::string> read() override {
    // With nothing queued, read blocks in wait with a negative timeout, which poll treats as no
    // limit. An interrupted wait, or a wake with no events, gives a default Event of type Other
    // rather than an error.
    if (pending_.empty()) {
      auto ready = wait(std::chrono::milliseconds(-1));
      if (!ready) return std::unexpected(ready.error());
      if (pending_.empty()) return Event{};
    }
    Event e = pending_.front();
    pending_.pop_front();
    return e;
  }

  std::expected<Size, std::string> size() override {
    winsize ws{};
    // Standard output is asked first, then the input descriptor; the error text comes from the
    // second failure.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_, TIOCGWINSZ, &ws) != 0)
      return std::unexpected(os_error(errno));
    return Size{ws.ws_col, ws.ws_row};
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

  std::expected<void, std::string> flush() override {
    std::size_t done = 0;
    // Partial writes advance done until everything is out, and EINTR retries. On any other error
    // the buffer is dropped as well, so the next flush does not send those bytes again.
    while (done < out_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        out_.clear();
        return std::unexpected(os_error(err));
      }
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return {};
  }

 private:
  int in_;
  bool own_in_;
  int wake_read_;
  int wake_write_;
  struct sigaction old_winch_;
  termios saved_{};
  bool raw_ = false;
  std::string out_;
  std::deque<Event> pending_;
};

}  // namespace

std::vector<Event> decode(std::string_view bytes) {
  std::vector<Event> events;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != '\x1b') {
      auto [key, length] = decode_key(bytes.substr(i));
      events.push_back(key);
      i += length;
      continue;
    }
    // ESC followed by ESC is an Esc key, and only one byte is used, so \x1b\x1b gives two Esc
    // keys.
    if (i + 1 == bytes.size() || bytes[i + 1] == '\x1b') {
      events.push_back(Event{.type = Event::Type::Key, .code = esc});
      ++i;
    } else if (bytes[i + 1] == '[') {
      // CSI: parameters and intermediates up to a final byte from 0x40 to 0x7E.
      std::size_t j = i + 2;
      while (j < bytes.size() && (bytes[j] < 0x40 || bytes[j] > 0x7E)) ++j;
      events.push_back(Event{});
      // For \x1b[1;5A the scan stops on 'A' at offset 5 and i moves to 6. With no final byte, the
      // rest of the input is used up.
      i = std::min(j + 1, bytes.size());
    } else if (bytes[i + 1] == 'O') {
      // SS3: one more byte.
      events.push_back(Event{});
      // \x1bOP is one Other event of three bytes; a cut-off SS3 is clamped to the end.
      i = std::min(i + 3, bytes.size());
    } else {
      auto [key, length] = decode_key(bytes.substr(i + 1));
      // Alt is set only when the next byte decoded to a key: \x1b\x03 is Control+C with Alt, while
      // ESC before a stray byte gives an Other without Alt.
      key.alt = key.type == Event::Type::Key;
      events.push_back(key);
      i += 1 + length;
    }
  }
  return events;
}

std::string_view foreground(Colour colour) {
  switch (colour) {
    case Colour::DarkGrey: return "\x1b[90m";
    case Colour::Cyan: return "\x1b[36m";
    case Colour::Yellow: return "\x1b[33m";
    case Colour::Green: return "\x1b[32m";
    case Colour::Red: return "\x1b[31m";
  }
  // Reached only for a value outside the enumerators, which then gets the default colour.
  return default_foreground;
}

std::string move_to(std::uint16_t column, std::uint16_t line) {
  // The sequence takes line then column, counted from 1, so move_to(0, 0) is \x1b[1;1H. The + 1 is
  // done in int, so 65535 gives 65536 rather than wrapping.
  return fmt::format("\x1b[{};{}H", line + 1, column + 1);
}

std::expected<std::unique_ptr<Terminal>, std::string> open() {
  int in = STDIN_FILENO;
  bool own_in = false;
  // With standard input redirected, keys come from the process's terminal through /dev/tty, and
  // the Tty closes it later.
  if (!::isatty(STDIN_FILENO)) {
    in = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return std::unexpected(fmt::format("/dev/tty: {}", os_error(errno)));
    own_in = true;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    if (own_in) ::close(in);
    return std::unexpected(os_error(err));
  }
  // Set before the handler is installed, so the first SIGWINCH already finds the pipe.
  winch_pipe = wake[1];
  struct sigaction action{};
  action.sa_handler = on_winch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction old{};
  ::sigaction(SIGWINCH, &action, &old);
  // The old action goes to the Tty, whose destructor puts it back.
  return std::make_unique<Tty>(in, own_in, wake[0], wake[1], old);
}

}  // namespace terminal
