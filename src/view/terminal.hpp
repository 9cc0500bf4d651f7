// The terminal as a full-screen program sees it: raw mode, input events with
// a time-out, the window size and buffered output. Behind an interface so
// that tests can stand in for the terminal; the real one speaks termios,
// poll and TIOCGWINSZ, and learns of window-size changes from SIGWINCH
// through a self-pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

/// The code of the Esc key (other keys carry their character).
inline constexpr char32_t esc = 0x1B;

/// One input event.
struct Event {
  enum class Type : std::uint8_t { Key, Resize, Other };
  enum class Kind : std::uint8_t { Press, Repeat, Release };
  Type type = Type::Other;
  char32_t code = 0;  // the key's character, or esc
  bool control = false;
  bool alt = false;
  Kind kind = Kind::Press;
  bool operator==(const Event&) const = default;
};

/// The window size in character cells.
struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

/// The events in the input bytes `bytes`, read together: a control byte is
/// Control with its letter (0x03 is Control+C), ESC alone at the end is the
/// Esc key, ESC before another key is that key with Alt, an escape sequence
/// (CSI or SS3) is an event of type Other, UTF-8 gives its character.
std::vector<Event> decode(std::string_view bytes);

/// The foreground colours the views use.
enum class Colour : std::uint8_t { DarkGrey, Cyan, Yellow, Green, Red };

/// The sequence that sets the foreground colour.
std::string_view foreground(Colour colour);
/// The sequence that sets the foreground back to the terminal's default.
inline constexpr std::string_view default_foreground = "\x1b[39m";
/// The sequence that turns bold on.
inline constexpr std::string_view bold_on = "\x1b[1m";
/// The sequence that resets colours and attributes.
inline constexpr std::string_view reset_all = "\x1b[0m";
/// The sequence that moves the cursor to the start of the next line.
inline constexpr std::string_view next_line = "\x1b[1E";
/// The sequence that moves the cursor to `column` and `line`, from 0.
std::string move_to(std::uint16_t column, std::uint16_t line);

/// A terminal, one thread at a time. Errors are the system's texts.
class Terminal {
 public:
  virtual ~Terminal() = default;
  /// Turns raw mode on: no echo, no line editing, no signals from keys.
  virtual std::expected<void, std::string> raw_on() = 0;
  /// Puts back the mode that raw_on found; nothing when raw mode is off.
  virtual void raw_off() = 0;
  /// Waits at most `timeout` for an event: true when one is ready. An
  /// interrupted wait is no error: it returns false.
  virtual std::expected<bool, std::string> wait(std::chrono::milliseconds timeout) = 0;
  /// Takes the next event (after wait said one is ready).
  virtual std::expected<Event, std::string> read() = 0;
  /// The window size.
  virtual std::expected<Size, std::string> size() = 0;
  /// Adds `bytes` to the output.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  /// Writes out everything added.
  virtual std::expected<void, std::string> flush() = 0;
};

/// The terminal of this process: output to standard output, input from
/// standard input when that is a terminal, else from /dev/tty.
std::expected<std::unique_ptr<Terminal>, std::string> open();

}  // namespace terminal
