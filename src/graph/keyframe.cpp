#include "graph/keyframe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace keyframe {

Replay::Replay(const event::Envelope* start) {
  if (start == nullptr) return;
  if (auto s = reducer::whole_keyframe_state(*start)) state = std::move(*s);
}

std::string Replay::write() const {
  std::string json;
  json.reserve(written_ + written_ / 8);
  reducer::write_state(state, json);
  written_ = json.size();
  return json;
}

std::vector<event::Envelope> Replay::parts(const event::Envelope& at, std::string_view json,
                                           std::size_t part_size) {
  const std::string packed = pack_state(json);
  const std::size_t piece = std::max<std::size_t>(part_size, 4);
  // A packed state is never empty, so there is at least one part, and no
  // empty last part when the length is a multiple of the piece.
  const std::size_t parts = (packed.size() + piece - 1) / piece;
  std::vector<event::Envelope> out;
  out.reserve(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    event::Envelope& e = out.emplace_back();
    e.v = 1;
    e.id = fmt::format("{}~{:06}", at.id, part);
    e.ts = at.ts;
    e.type = "keyframe";
    e.node = "kestrune:keyframe";
    e.data = event::Payload(event::Keyframe{part, parts, packed.substr(part * piece, piece), false})
                 .to_data();
  }
  return out;
}

// ---- Joining keyframe parts -------------------------------------------------

std::optional<event::Envelope> merge_keyframe(std::span<const event::Envelope> events,
                                              std::optional<reducer::Reducer>* state) {
  struct Part {
    const event::Envelope* event;
    event::Keyframe keyframe;
  };
  std::vector<Part> run;
  for (const event::Envelope& e : events) {
    if (e.type != "keyframe") break;
    event::Payload payload = event::Payload::parse(e.type, e.data);
    auto* k = payload.get<event::Keyframe>();
    if (k == nullptr) break;
    if (run.size() == max_keyframe_parts) return std::nullopt;  // more parts than any keyframe
    run.push_back(Part{&e, std::move(*k)});
  }
  const std::size_t n = run.size();
  if (n == 0) return std::nullopt;
  std::vector<const Part*> slots(n, nullptr);
  std::size_t length = 0;
  for (const Part& p : run) {
    if (p.keyframe.parts != n || p.keyframe.part >= n || slots[p.keyframe.part] != nullptr)
      return std::nullopt;
    slots[p.keyframe.part] = &p;
    length += p.keyframe.text.size();
  }
  std::string text;
  text.reserve(length);
  for (const Part* p : slots) text += p->keyframe.text;
  std::optional<reducer::Reducer> decoded = reducer::decode_state(text);
  if (!decoded) return std::nullopt;
  if (state) *state = std::move(decoded);

  event::Envelope whole = *slots[0]->event;
  whole.data = event::Payload(event::Keyframe{0, 1, std::move(text), false}).to_data();
  return whole;
}

void write_envelopes(std::string& out, std::vector<std::size_t>& offsets,
                     const std::vector<event::Envelope>& events) {
  if (events.empty()) return;
  offsets.push_back(out.size());
  for (const event::Envelope& e : events) {
    e.to_json(out);
    out += '\n';
  }
}

// ---- The trimmer -----------------------------------------------------------

namespace {

// A line of the log without its line feed, as the fold's reader takes it.
std::string_view without_newline(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

Trimmer::Trimmer(std::string_view text, std::size_t interval, bool replay_only)
    : text_(text),
      interval_(std::max<std::size_t>(interval, 1)),
      replay_only_(replay_only) {}

bool Trimmer::step(std::size_t count) {
  for (std::size_t unit = 0; unit < std::max<std::size_t>(count, 1); ++unit) {
    if (finished()) break;
    if (replaying_)
      replay_line();
    else if (position_ < text_.size())
      scan_line();
    else
      start_replaying();
  }
  return finished();
}

void Trimmer::scan_line() {
  const std::size_t start = position_;
  std::size_t newline = text_.find('\n', start);
  position_ = newline == std::string::npos ? text_.size() : newline + 1;
  auto e = parser_.read(without_newline(std::string_view(text_).substr(start, position_ - start)));
  if (!e) return;  // blank lines and lines that aren't events are dropped
  if ((*e)->type == "keyframe") {
    // Only the keyframes at the head of the log are kept; any later one is
    // dropped. They are read again whole: the scan leaves out their data.
    if (leading_ && keyframes_.size() < max_keyframe_parts)
      keyframes_.push_back(line_envelope(start, position_));
    return;
  }
  leading_ = false;
  lines_.push_back(Line{reducer::event_time(**e), std::move((*e)->id), start, position_});
}

void Trimmer::start_replaying() {
  std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.id < b.id;
  });
  std::optional<reducer::Reducer> head_state;
  std::optional<event::Envelope> head = merge_keyframe(keyframes_, &head_state);
  keyframes_.clear();
  if (head_state) replay_ = Replay(std::move(*head_state));
  cut_state_ = replay_.state;

  const std::size_t n = lines_.size();
  end_ = n / interval_ * interval_;
  cut_ = end_ < interval_ ? 0 : end_ - interval_;
  if (replay_only_) {
    cut_ = 0;
    end_ = n;
  } else if (head && cut_ == 0) {
    // Nothing is folded before the cut: the head keyframe is written again.
    at_cut_ = replay_.keyframe(*head, part_size);
  }
  replaying_ = true;
  position_ = 0;
  if (head_state) return;
  // From the empty state, the lines before the cut (every line, when only
  // replaying) are folded at once by the fold's own reader, as the graph
  // of a whole folder is: applying them one envelope at a time costs several
  // times as much. They are in the fold's order already.
  const std::size_t folded = replay_only_ ? end_ : cut_;
  if (folded == 0) return;
  std::vector<std::string_view> texts;
  texts.reserve(folded);
  for (std::size_t i = 0; i < folded; ++i)
    texts.push_back(
        without_newline(std::string_view(text_).substr(lines_[i].start, lines_[i].end - lines_[i].start)));
  std::size_t unreadable = 0;
  replay_.state = reducer::fold_lines(texts, unreadable);
  position_ = folded;
  if (!replay_only_) keep_cut(line_envelope(cut_ - 1));
}

void Trimmer::keep_cut(const event::Envelope& at) {
  cut_state_ = replay_.state;
  // Writing and packing the state is most of a keyframe's cost; the replay
  // goes on meanwhile, and nothing touches cut_state_ till finish.
  packing_cut_.emplace([this, at] {
    std::string json;
    reducer::write_state(cut_state_, json);
    return Replay::parts(at, json, part_size);
  });
}

void Trimmer::replay_line() {
  const std::size_t n = position_++;
  const event::Envelope e = line_envelope(n);
  replay_.apply(e);
  if (replay_only_) return;
  if (n + 1 == cut_) keep_cut(e);
  if (n + 1 == end_) at_end_ = replay_.keyframe(e, part_size);
}

event::Envelope Trimmer::line_envelope(std::size_t n) const {
  const Line& line = lines_.at(n);
  return line_envelope(line.start, line.end);
}

event::Envelope Trimmer::line_envelope(std::size_t start, std::size_t end) const {
  auto e = event::Envelope::from_json(std::string_view(text_).substr(start, end - start));
  if (!e) {
    // The line was read once while scanning; the same bytes read the same.
    std::fputs(
        fmt::format("kestrune: internal error: the line at byte {} no longer reads\n", start)
            .c_str(),
        stderr);
    std::abort();
  }
  return std::move(*e);
}

Trimmed Trimmer::finish() && {
  while (!step(1024)) {
  }
  if (packing_cut_) at_cut_ = packing_cut_->take();
  Trimmed t;
  write_envelopes(t.text, t.keyframe_offsets, at_cut_);
  auto copy_lines = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      std::string_view bytes =
          std::string_view(text_).substr(lines_[i].start, lines_[i].end - lines_[i].start);
      t.text += bytes;
      if (!bytes.ends_with('\n')) t.text += '\n';
    }
  };
  copy_lines(cut_, end_);
  write_envelopes(t.text, t.keyframe_offsets, at_end_);
  copy_lines(end_, lines_.size());
  t.lines = std::move(lines_);
  t.cut_state = std::move(cut_state_);
  t.end_state = std::move(replay_.state);
  t.cut = cut_;
  t.end = end_;
  return t;
}

std::optional<std::pair<Replay, event::Envelope>> replay_all(std::string_view text,
                                                             std::size_t* lines) {
  Trimmer t(text, 1, true);
  while (!t.step(1024)) {
  }
  if (lines) *lines = t.lines_.size();
  if (t.lines_.empty()) return std::nullopt;
  event::Envelope last = t.line_envelope(t.lines_.size() - 1);
  return std::pair{std::move(t.replay_), std::move(last)};
}

}  // namespace keyframe
