/*
 * Follows a folder of event logs and shows the sessions in it, either as a full-screen view that
 * redraws or as plain frames written to a pipe or file. Feed keeps the appended chunks and their
 * lines, ordered by log and place, and folds new events into a reducer state; frame builds rows
 * from the resulting graph. show loops on key waits, feed polls and redraws. run picks show
 * (through run_on_terminal) or print_frames depending on whether stdout is a terminal. on_signal
 * stores into `caught`, which ends the show loop; once the screen is put back, that signal is
 * raised again.
 */
#include "view/live.hpp"
#include "view/live_internal.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "core/event_read.hpp"
#include "core/memory.hpp"
#include "core/utf8.hpp"
#include "graph/choice.hpp"

namespace live {

namespace {

using namespace std::chrono_literals;

// The signal that asked the view to end, or 0.
std::atomic<int> caught{0};

// input_wait caps each wait for a key, and each poll of the output in print_frames, so the feed is
// read about four times a second; redraw_every redraws an unchanged view so its clock and derived
// counts move on.
constexpr auto input_wait = 250ms;
constexpr auto redraw_every = 5s;
// The handlers installed for these end the view cleanly instead of leaving the terminal in raw
// mode on the alternate screen.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Puts the terminal back when it goes: cursor shown, main screen, raw mode off.
class Screen {
 public:
  explicit Screen(terminal::Terminal& term) : term_(&term) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() { drop(); }

  // Restores the terminal; once only. Errors are of no use here.
  void drop() {
    // Clearing term_ before any write makes a second drop, or the destructor after an explicit
    // drop, return at once.
    if (!term_) return;
    terminal::Terminal& term = *term_;
    term_ = nullptr;
    // The flush only follows two successful writes, but raw_off runs whatever happened, so a
    // failing write never leaves raw mode on.
    if (term.write("\x1b[?25h") && term.write("\x1b[?1049l")) static_cast<void>(term.flush());
    term.raw_off();
  }

 private:
  terminal::Terminal* term_;
};

std::unexpected<std::string> terminal_error(const std::string& error) {
  return std::unexpected(fmt::format("terminal: {}", error));
}

// The row of a single text in `style`.
render::Row text_row(std::string text, render::Style style) {
  return render::Row{render::Span{std::move(text), style}};
}

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Counts UTF-8 lead bytes and skips continuation bytes (10xxxxxx), so a cut never splits a
  // character: for "héllo" and count 2, 'h' and 0xC3 use up the count, 0xA9 is skipped, and at 'l'
  // the result is "hé".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == 0) return text.substr(0, i);
    --count;
  }
  return text;
}

// Counts code points, not display columns, so wide or combining characters can make a row wider or
// narrower on screen than `width`.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Draws `rows` with the footer on the last line.
std::expected<void, std::string> draw(terminal::Terminal& term, const Frame& rows,
                                      bool show_older) {
  auto size = term.size();
  if (!size) return terminal_error(size.error());
  const std::size_t height = size->rows;
  const std::size_t width = size->columns;
  const std::size_t total = rows.size();
  // All rows are drawn when they fit with the footer; otherwise two lines are kept for the "more"
  // line and the footer. With height 10 and 20 rows, 8 are drawn, the ninth line reads "… 12 more
  // lines" and the footer goes on row 9.
  const std::size_t drawn = total + 1 <= height ? total : height >= 2 ? height - 2 : 0;

  std::expected<void, std::string> ok = term.write(terminal::move_to(0, 0));
  // Every step is skipped once `ok` holds an error, so the first failure is the one returned.
  // Erasing to the end of each line, and below the last one, clears what a longer earlier frame
  // left there.
  auto line = [&](const render::Row& row) {
    if (ok) ok = print_row(term, row, width);
    if (ok) ok = term.write("\x1b[K");
    if (ok) ok = term.write(terminal::next_line);
  };
  for (std::size_t i = 0; i < drawn; ++i) line(rows[i]);
  if (drawn < total)
    line(text_row(fmt::format("… {} more lines", total - drawn), render::Style::Muted));
  if (ok) ok = term.write("\x1b[J");
  // A zero height is kept from wrapping below zero here.
  if (ok) ok = term.write(terminal::move_to(0, static_cast<std::uint16_t>(height ? height - 1 : 0)));
  if (ok)
    ok = print_row(term,
                   text_row(fmt::format("q quit · a {} older sessions", show_older ? "hide" : "show"),
                            render::Style::Muted),
                   width);
  if (ok) ok = term.flush();
  if (!ok) return terminal_error(ok.error());
  return {};
}

// Installs on_signal for the signals that end the view, leaving ignored ones
// ignored; returns the actions it replaced.
std::vector<std::pair<int, struct sigaction>> catch_signals() {
  std::vector<std::pair<int, struct sigaction>> replaced;
  for (int sig : ending_signals) {
    struct sigaction old{};
    // A signal that was ignored on entry stays ignored and is not recorded, so restore_signals
    // leaves it alone.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND returns a signal to its default action after one delivery, so a second one ends
    // the process even if the loop is stuck. SA_RESTART lets interrupted calls carry on.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    if (::sigaction(sig, &action, nullptr) == 0) replaced.emplace_back(sig, old);
  }
  return replaced;
}

// The full-screen view on this process's terminal, and the end a caught
// signal asks for.
std::expected<void, std::string> run_on_terminal(Feed& feed, const Options& options) {
  // Cleared first, so a signal from an earlier run does not end this view at once.
  caught.store(0);
  const auto replaced = catch_signals();
  auto restore_signals = [&] {
    for (const auto& [sig, old] : replaced) ::sigaction(sig, &old, nullptr);
  };
  std::expected<void, std::string> result;
  try {
    auto term = terminal::open();
    result = term ? show(feed, options, **term) : terminal_error(term.error());
  } catch (...) {
    // Caught here so that the stack unwinds, and the terminal is restored,
    // wherever the exception ends up.
    restore_signals();
    throw;
  }
  // Told once the screen is put back, where they can be read.
  cli::tell_left_out(feed.left_out.take_fresh());
  // With its default action back, raising the signal ends the process as that signal would have.
  // The default action of all three signals ends the process, so restore_signals below is normally
  // reached only when none was caught.
  if (const int sig = caught.load(std::memory_order_acquire)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  restore_signals();
  return result;
}

// The frame of what `feed` read, now.
std::expected<Frame, std::string> frame_of(Feed& feed, const Options& options,
                                           bool show_older, bool live) {
  // Taken once, so the stale check in the graph and the time in the header agree.
  const clock::Time now = clock::now();
  return frame(feed.graph(now, options.stale), feed.size(), options, show_older, live, now);
}

}  // namespace

Feed::Feed(std::filesystem::path folder) : folder(std::move(folder)) {}

namespace {

// The log and offset a chunk came from, which is the key that orders spans and events.
timeline::Source source_of(const view::tail::Chunk& text) { return {text.log, text.offset}; }

}  // namespace

void Feed::refold() {
  // The fold keeps equal places in the order of the lines: that of their
  // logs' names and places in them, as a reader of the whole folder has it.
  if (!in_order_) {
    // Spans are sorted only after a chunk arrived out of order. lines_ is then rebuilt span by
    // span: each span's `first` is moved to its new place, and the views still point into the kept
    // chunks.
    std::ranges::stable_sort(spans_, [](const Span& a, const Span& b) {
      return timeline::compare(source_of(*a.text), source_of(*b.text)) < 0;
    });
    std::vector<std::string_view> ordered;
    ordered.reserve(lines_.size());
    for (Span& span : spans_) {
      const auto from = lines_.begin() + static_cast<std::ptrdiff_t>(span.first);
      span.first = ordered.size();
      ordered.insert(ordered.end(), from, from + static_cast<std::ptrdiff_t>(span.count));
    }
    lines_ = std::move(ordered);
    in_order_ = true;
  }
  // fold_lines counts the lines it could not read, so the fold is told how many lines it holds,
  // and it reports the time and key of the latest place.
  std::size_t unreadable = 0;
  std::optional<std::pair<clock::Time, std::string>> last;
  reducer::Reducer state = reducer::fold_lines(lines_, unreadable, &last);
  // Which of the lines of the latest place came last isn't told: the next
  // event of that place folds everything again.
  std::optional<timeline::Place> place;
  if (last) place = timeline::Place{last->first, std::move(last->second), std::nullopt};
  fold_.reset(std::move(state), lines_.size() - unreadable, std::move(place));
  // The fold owns its state again, so graph may hand it out once more.
  taken_ = false;
}

// After graph moved the fold state out, it has to be rebuilt before anything reads or extends
// fold_.
void Feed::restore() {
  if (taken_) refold();
}

// Returns true when the view has something new to draw: a reset, events that were folded, or a
// first fold that grew. A reset clears everything before the error check, so a failed read right
// after a reset still leaves an empty, consistent feed.
std::expected<bool, store::Error> Feed::poll() {
  bool reset = false;
  auto texts =
      view::tail::read_appended(folder, offsets_, skip_unreadable ? &left_out : nullptr, reset);
  if (reset) {
    texts_.clear();
    lines_.clear();
    spans_.clear();
    in_order_ = true;
    fold_.reset(reducer::Reducer(), 0, std::nullopt);
    taken_ = false;
  }
  if (!texts) return std::unexpected(std::move(texts.error()));
  restore();
  const std::size_t before = fold_.size();
  const std::size_t old_lines = lines_.size(), old_spans = spans_.size();
  for (view::tail::Chunk& text : *texts) {
    const view::tail::Chunk& kept = texts_.emplace_back(std::move(text));
    const std::size_t first = lines_.size();
    for (std::string_view line : view::tail::lines_of(kept.text())) lines_.push_back(line);
    // A chunk without a complete line is still kept, but it adds no span.
    if (lines_.size() == first) continue;
    // Only marks the order as broken; the sort waits for the next refold.
    if (!spans_.empty() &&
        timeline::compare(source_of(*spans_.back().text), source_of(kept)) > 0)
      in_order_ = false;
    spans_.push_back(Span{&kept, first, lines_.size() - first});
  }
  // No new lines: only a reset is worth a redraw.
  if (lines_.size() == old_lines) return reset;
  // The first lines are folded whole, and no event-by-event pass is needed.
  if (old_lines == 0) {
    refold();
    return reset || fold_.size() > before;
  }

  // The new events in order.
  std::vector<timeline::Timed> added;
  // Only the spans added by this poll are parsed. Lines that are not valid envelopes are skipped
  // here; the full fold counts them instead.
  for (std::size_t k = old_spans; k < spans_.size(); ++k) {
    const Span& span = spans_[k];
    for (std::size_t i = span.first; i < span.first + span.count; ++i)
      if (auto e = event::Envelope::from_json(lines_[i]))
        added.push_back(timeline::Timed::make(std::move(*e), span.text->source_of(lines_[i])));
  }
  if (added.empty()) return reset;
  std::ranges::sort(added, timeline::earlier);
  // An event earlier than one already folded: everything again, in order.
  if (!fold_.extend(added)) refold();
  return true;
}

// The first call that finds lines moves the fold state into the graph instead of copying it and
// sets taken_, so the next poll or graph pays for a refold. Later calls copy. The flag is cleared
// even when there are no lines, so the move is only ever tried on the very first call.
reducer::Graph Feed::graph(clock::Time now, std::chrono::nanoseconds stale) {
  restore();
  if (std::exchange(first_graph_, false) && !lines_.empty()) {
    taken_ = true;
    return std::move(fold_.state()).finish(now, stale);
  }
  reducer::Reducer state = fold_.state();
  return std::move(state).finish(now, stale);
}

void on_signal(int signal) {
  // The handler only stores into an atomic; the show loop reads it between waits.
  caught.store(signal);
}

int caught_signal() {
  return caught.load(std::memory_order_acquire);
}

// Without show_older, keeps the roots whose last event falls within the last 24 hours or in the
// future. Roots missing from `nodes`, or with a time that does not parse, are dropped.
std::vector<std::string> recent(const std::vector<std::string>& roots,
                                const reducer::NodeMap& nodes, bool show_older, clock::Time now) {
  if (show_older) return roots;
  std::vector<std::string> kept;
  for (const std::string& id : roots) {
    auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    auto last = clock::parse(node->second.last_event_at);
    if (last && (*last > now || now - *last <= std::chrono::seconds(86'400))) kept.push_back(id);
  }
  return kept;
}

// A breadth-first walk per root, with `found` serving as the queue and `next` as its head. `seen`
// starts fresh for each root, so a cycle stops the walk, but a node reachable from two roots is
// counted twice.
std::vector<const reducer::Node*> descendants(const reducer::Graph& graph,
                                              const std::vector<std::string>& roots) {
  std::vector<const reducer::Node*> found;
  for (const std::string& root : roots) {
    auto top = graph.nodes.find(root);
    if (top == graph.nodes.end()) continue;
    std::unordered_set<std::string_view> seen{top->first};
    std::size_t next = found.size();
    found.push_back(&top->second);
    while (next < found.size()) {
      for (const std::string& child : found[next++]->children) {
        auto node = graph.nodes.find(child);
        if (node == graph.nodes.end() || !seen.insert(node->first).second) continue;
        found.push_back(&node->second);
      }
    }
  }
  return found;
}

std::expected<Frame, std::string> frame(std::span<const timeline::Timed> events,
                                        const Options& options, bool show_older, bool live) {
  const clock::Time now = clock::now();
  // Folds the whole span again from an empty state, copying the events.
  const reducer::Graph graph = reducer::reduce_from(
      nullptr, std::vector<timeline::Timed>(events.begin(), events.end()), now, options.stale);
  return frame(graph, events.size(), options, show_older, live, now);
}

std::expected<Frame, std::string> frame(const reducer::Graph& graph, std::size_t events,
                                        const Options& options, bool show_older, bool live,
                                        clock::Time now) {
  using render::Style;

  std::vector<std::string> roots;
  if (options.session) {
    std::optional<std::filesystem::path> here;
    std::error_code ec;
    if (auto cwd = std::filesystem::current_path(ec); !ec) here = std::move(cwd);
    // An explicit session is chosen with the current directory when it can be read, and a failed
    // pick ends the frame with its error.
    auto picked = cli::pick_roots(graph, options.session, false, here);
    if (!picked) return std::unexpected(picked.error());
    roots = std::move(*picked);
  } else {
    roots = recent(graph.roots, graph.nodes, show_older, now);
  }

  std::size_t working = 0, need_you = 0, stale = 0, deadlocked = 0;
  for (const reducer::Node* node : descendants(graph, roots)) {
    working += node->state == event::State::Working;
    need_you += node->state == event::State::InputRequired;
    stale += node->stale;
    // A node counts as deadlocked only when it is blocked and that block is part of a cycle.
    deadlocked += node->blocked && node->blocked->cycle;
  }
  const std::string stamp = clock::format(now);
  // Characters 11 to 18 of the stamp are shown as the time; a stamp shorter than 19 leaves the
  // time empty.
  const std::string time = stamp.size() >= 19 ? stamp.substr(11, 8) : std::string();

  Frame rows;
  render::Row header{{"Kestrune", Style::Name}};
  if (live) header.push_back({"  ● live", Style::Done});
  header.push_back({fmt::format("  {} UTC", time), Style::Muted});
  header.push_back({fmt::format("  {} session{} · {} working · {} events", roots.size(),
                                roots.size() == 1 ? "" : "s", working, events),
                    Style::Muted});
  if (need_you)
    header.push_back(
        {fmt::format("  {} need{} you", need_you, need_you == 1 ? "s" : ""), Style::Attention});
  if (stale) header.push_back({fmt::format("  {} stale?", stale), Style::Alarm});
  if (deadlocked) header.push_back({fmt::format("  {} deadlocked", deadlocked), Style::Alarm});
  rows.push_back(std::move(header));
  rows.emplace_back();

  // The message tells apart a folder with no sessions at all from one whose sessions the 24-hour
  // filter hid.
  if (roots.empty()) {
    rows.push_back(text_row(
        graph.roots.empty()
            ? "No sessions yet. Run `kestrune install claude-code` (or `install codex`), then "
              "start a new session."
            : "Nothing in the last 24 hours. Press a to show older sessions.",
        Style::Muted));
    return rows;
  }
  const render::TreeGlyphs& glyphs = options.ascii ? render::ASCII_GLYPHS : render::UNICODE_GLYPHS;
  // Each root gets its own tree, and a blank row separates it from the one before.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) rows.emplace_back();
    for (render::Row& row : render::lines(graph, {roots[i]}, glyphs)) rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<void, std::string> print_row(terminal::Terminal& out, const render::Row& row,
                                           std::size_t width) {
  using render::Style;
  using terminal::Colour;
  for (const render::Span& span : row) {
    // Once the width is used up, the remaining spans are dropped whole.
    if (width == 0) break;
    const std::string_view text = first_chars(span.text, width);
    width -= char_count(text);
    std::optional<Colour> colour;
    bool bold = false;
    switch (span.style) {
      case Style::Plain: break;
      case Style::Muted: colour = Colour::DarkGrey; break;
      case Style::Name: bold = true; break;
      case Style::Active: colour = Colour::Cyan; break;
      case Style::Attention: colour = Colour::Yellow, bold = true; break;
      case Style::Done: colour = Colour::Green; break;
      case Style::Alarm: colour = Colour::Red, bold = true; break;
    }
    std::string bytes;
    if (colour) bytes += terminal::foreground(*colour);
    if (bold) bytes += terminal::bold_on;
    bytes += text;
    // Bold is only undone by a full reset, which also clears the colour; a colour alone only needs
    // the foreground put back.
    if (bold)
      bytes += terminal::reset_all;
    else if (colour)
      bytes += terminal::default_foreground;
    if (auto written = out.write(bytes); !written) return written;
  }
  return {};
}

std::expected<void, std::string> show(Feed& feed, const Options& options,
                                      terminal::Terminal& term) {
  // Screen is built only after raw mode is on, so every later return, including a failure to enter
  // the alternate screen, restores the terminal.
  if (auto raw = term.raw_on(); !raw) return terminal_error(raw.error());
  Screen screen(term);
  {
    auto entered = term.write("\x1b[?1049h");
    if (entered) entered = term.write("\x1b[?25l");
    if (entered) entered = term.flush();
    if (!entered) return terminal_error(entered.error());
  }
  bool show_older = options.all;
  // Forces the first pass to draw at once, without waiting for events or for redraw_every.
  bool force = true;
  auto last_draw = std::chrono::steady_clock::now();
  while (caught.load(std::memory_order_acquire) == 0) {
    auto ready = term.wait(input_wait);
    if (!ready) return terminal_error(ready.error());
    if (*ready) {
      auto event = term.read();
      if (!event) return terminal_error(event.error());
      using Type = terminal::Event::Type;
      if (event->type == Type::Resize) {
        force = true;
      } else if (event->type == Type::Key && event->kind == terminal::Event::Kind::Press) {
        const char32_t code = event->code;
        // The keys that end the view: q, Escape and Ctrl-C.
        if (code == U'q' || code == terminal::esc || (code == U'c' && event->control)) break;
        if (code == U'a') {
          show_older = !show_older;
          force = true;
        }
      }
    }
    // A failed poll counts as no news and the view goes on with what it has.
    auto polled = feed.poll();
    const bool fresh = polled && *polled;
    // With nothing new, no resize and no key toggle, the loop only redraws every redraw_every.
    if (!fresh && !force && std::chrono::steady_clock::now() - last_draw < redraw_every) continue;
    auto rows = frame_of(feed, options, show_older, true);
    if (!rows) return std::unexpected(rows.error());
    if (auto drawn = draw(term, *rows, show_older); !drawn) return drawn;
    last_draw = std::chrono::steady_clock::now();
    force = false;
  }
  return {};
}

std::expected<void, std::string> print_frames(Feed& feed, const Options& options,
                                              int fd) {
  for (bool first = true;; first = false) {
    auto rows = frame_of(feed, options, options.all, false);
    if (!rows) return std::unexpected(rows.error());
    // Later frames are set apart from the previous one by a blank line.
    std::string text = first ? "" : "\n";
    for (const render::Row& row : *rows) text += render::row_text(row);
    // Partial writes are continued and EINTR is retried. Any other failure, or a zero write, ends
    // the output quietly.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      done += static_cast<std::size_t>(n);
    }
    // Wait for new events; a reader that goes away meanwhile (a pipe's
    // reading end closed) ends the view now rather than at the next frame.
    for (;;) {
      // With no events requested, poll reports only errors and hang-ups, and its timeout doubles
      // as the pause between feed polls.
      pollfd out{fd, 0, 0};
      if (::poll(&out, 1, static_cast<int>(input_wait.count())) > 0 && (out.revents & (POLLERR | POLLHUP)))
        return {};
      auto polled = feed.poll();
      // Lines left out are reported every round, since no screen hides this output.
      cli::tell_left_out(feed.left_out.take_fresh());
      // Only new events produce another frame; this loop never ends without a closed reader.
      if (polled && *polled) break;
    }
  }
}

std::expected<void, std::string> run(const std::filesystem::path& events, const Options& options) {
  // The view keeps the fold state for its whole life.
  memory::keep_freed();
  Feed feed(events);
  // Unreadable lines are collected in left_out and reported instead of failing the read.
  feed.skip_unreadable = true;
  if (auto first = feed.poll(); !first)
    return std::unexpected(fmt::format("reading {}: {}", json::to_utf8(events.native()),
                                       first.error().text()));
  cli::tell_left_out(feed.left_out.take_fresh());
  std::expected<void, std::string> shown;
  if (!::isatty(STDOUT_FILENO)) {
    // A closed pipe shows as a failed write, which ends the view quietly.
    ::signal(SIGPIPE, SIG_IGN);
    shown = print_frames(feed, options, STDOUT_FILENO);
  } else {
    shown = run_on_terminal(feed, options);
  }
  // The process ends now: freeing the fold state piece by piece would cost
  // more than the last frame.
  cli::leave_to_exit(std::move(feed));
  return shown;
}

}  // namespace live
