/*
 * Checks that terminal::decode turns raw input bytes into a list of Events, and that the
 * escape-sequence builders return the expected strings; every decode case shares one table and one
 * assertion.
 */
#include "view/terminal.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using terminal::Event;

// Builds a Key event; fields not named here keep their defaults.
Event key(char32_t code, bool control = false, bool alt = false) {
  return Event{.type = Event::Type::Key, .code = code, .control = control, .alt = alt};
}

// Default-constructed event, expected wherever decode consumes bytes that yield no key.
const Event other{};

TEST(TerminalDecode, KeysControlsEscapesAndText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> events;
  };
  // Control bytes map to letters by value, so 0x01 gives 'a' and 0x1a gives 'z'.
  const Case cases[] = {
      {"letters keep their case", "qQa", {key(U'q'), key(U'Q'), key(U'a')}},
      {"control bytes are Control and a letter", "\x03\x01\x1a",
       {key(U'c', true), key(U'a', true), key(U'z', true)}},
      {"a lone ESC is Esc", "\x1b", {key(terminal::esc)}},
      {"ESC ESC is Esc twice", "\x1b\x1b", {key(terminal::esc), key(terminal::esc)}},
      {"ESC before a key is Alt", "\x1bq", {key(U'q', false, true)}},
      {"CSI sequences are ignored whole", "\x1b[A\x1b[1;5Cq\x1b[200~",
       {other, other, key(U'q'), other}},
      {"SS3 sequences too", "\x1bOPq", {other, key(U'q')}},
      {"a cut-off sequence ends the input", "\x1b[1;", {other}},
      {"UTF-8 gives characters", "é€", {key(U'é'), key(U'€')}},
      {"a stray byte is nothing", "\xff" "a", {other, key(U'a')}},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal::decode(c.bytes), c.events);
  }
}

TEST(TerminalSequences, MovesAndColours) {
  EXPECT_EQ(terminal::move_to(0, 0), "\x1b[1;1H");
  // Arguments are zero-based column then row, while the sequence is one-based with row first, so
  // (4, 23) gives row 24, column 5.
  EXPECT_EQ(terminal::move_to(4, 23), "\x1b[24;5H");
  EXPECT_EQ(terminal::foreground(terminal::Colour::DarkGrey), "\x1b[90m");
}

}  // namespace
