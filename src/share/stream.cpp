/*
 * Turns appended log bytes into upload text: event lines sorted by (time, id), with a keyframe
 * group after each interval of event lines. from_log and resume build the first stream, push takes
 * each poll, and next_keyframe folds the recent lines on top of the newest checkpoint that sorts
 * before any late line. recent holds the lines numbered from first_line on, and each checkpoint's
 * lines count indexes into it. When no checkpoint is old enough, restart_needed passes control
 * back and the caller must call restart.
 */
#include "share/stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace remote {

namespace {

LineKey key_of(const event::Envelope& e) {
  return {clock::parse(e.ts).value_or(clock::Time{}), e.id};
}

// A line the stream read once already; the same bytes read the same.
event::Envelope read_again(std::string_view bytes) {
  // Only bytes that parsed before come here, so a failure means the stream's state is corrupt;
  // aborting avoids a wrong fold.
  auto e = event::Envelope::from_json(bytes);
  if (!e) {
    std::fputs("kestrune: internal error: a kept line no longer reads\n", stderr);
    std::abort();
  }
  return std::move(*e);
}

bool blank(std::string_view line) {
  return std::ranges::all_of(
      line, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

}  // namespace

std::string_view lossy_text(std::string_view bytes, std::string& fixed) {
  if (json::valid_utf8(bytes)) return bytes;
  fixed = json::to_utf8(bytes);
  return fixed;
}

Checkpoint Checkpoint::at(std::string_view text, std::span<const keyframe::Line> lines,
                          std::size_t n, reducer::Reducer state) {
  Checkpoint c{std::move(state), std::nullopt, n};
  if (n == 0) return c;
  const keyframe::Line& line = lines[n - 1];
  c.last = Last{{line.time, line.id}, read_again(text.substr(line.start, line.end - line.start))};
  return c;
}

Stream Stream::from_log(std::string_view log) {
  std::string fixed;
  const std::string_view text = lossy_text(log, fixed);
  keyframe::Trimmed t = keyframe::Trimmer(text, default_interval, false).finish();
  Stream s;
  s.pending = std::move(t.text);
  for (std::size_t offset : t.keyframe_offsets) s.marks.push_back({offset, false});
  s.checkpoints.push_back(Checkpoint::at(text, t.lines, t.cut, std::move(t.cut_state)));
  // A second checkpoint at t.end is added only when lines lie past the cut, so late lines can roll
  // back to either.
  if (t.cut < t.end)
    s.checkpoints.push_back(Checkpoint::at(text, t.lines, t.end, std::move(t.end_state)));
  // Lines from the cut on stay in recent for later replay; a missing final newline is added so
  // each kept line is whole.
  for (std::size_t i = t.cut; i < t.lines.size(); ++i) {
    const keyframe::Line& line = t.lines[i];
    std::string bytes(text.substr(line.start, line.end - line.start));
    if (!bytes.ends_with('\n')) bytes += '\n';
    s.recent.push_back({{line.time, line.id}, std::move(bytes)});
  }
  s.first_line = t.cut;
  // Lines after t.end already count toward the next keyframe: 1,250 lines with end 1,000 leaves
  // 250.
  s.since_checkpoint = t.lines.size() - t.end;
  return s;
}

Stream Stream::resume(std::string_view log) {
  std::size_t n = 0;
  std::string fixed;
  auto whole = keyframe::replay_all(lossy_text(log, fixed), &n);
  if (!whole) {  // no event line: only the state of a keyframe at its head, if any
    Stream s = from_log(log);
    s.pending.clear();
    s.marks.clear();
    s.restart(log);
    return s;
  }
  auto& [replay, at] = *whole;
  Stream s;
  std::vector<event::Envelope> group = replay.keyframe(at, keyframe::part_size);
  // The same group goes in twice, flagged restart and then plain, each under its own mark, with
  // two equal checkpoints: the layout restart leaves, since its next_keyframe adds a plain group
  // and a checkpoint when there are no new lines.
  s.queue(group, true);
  s.queue(std::move(group), false);
  LineKey key = key_of(at);
  s.checkpoints.push_back({replay.state, Checkpoint::Last{key, at}, n});
  s.checkpoints.push_back(
      {std::move(replay.state), Checkpoint::Last{std::move(key), std::move(at)}, n});
  s.first_line = n;
  // Keeps the place in the interval: n = 2,300 with interval 1,000 gives 300.
  s.since_checkpoint = n % s.interval;
  return s;
}

void Stream::push(std::string_view bytes) {
  std::string fixed;
  const std::string_view text = lossy_text(bytes, fixed);
  std::vector<RecentLine> noted;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (blank(line)) continue;
    auto e = event::Envelope::from_json(line);
    std::string owned(line);
    if (!owned.ends_with('\n')) owned += '\n';
    // Lines that aren't events go into pending at once, ahead of this poll's sorted events, and
    // never reach recent.
    if (!e) {
      pending += owned;
      continue;
    }
    if (e->type == "keyframe") continue;
    noted.push_back({key_of(*e), std::move(owned)});
  }
  // Sorting is within one poll only; being stable, it keeps equal keys in arrival order.
  std::ranges::stable_sort(noted, {}, &RecentLine::key);
  for (RecentLine& line : noted) {
    pending += line.bytes;
    const Checkpoint& newest = checkpoints.back();
    // A line sorting before the newest checkpoint's last line is late; late_mark keeps the
    // smallest such key for next_keyframe.
    if (newest.last && line.key < newest.last->key && (!late_mark || line.key < *late_mark))
      late_mark = line.key;
    recent.push_back(std::move(line));
    if (++since_checkpoint == interval) {
      since_checkpoint = 0;
      next_keyframe();
    }
  }
}

void Stream::next_keyframe() {
  const bool late = late_mark.has_value();
  // Checkpoints whose last line sorts at or after the late line are dropped from the back; one
  // without a last line always stays.
  if (late) {
    std::size_t keep = checkpoints.size();
    while (keep > 0) {
      const Checkpoint& c = checkpoints[keep - 1];
      if (!c.last || c.last->key < *late_mark) break;
      --keep;
    }
    // Nothing is queued here; the caller must restart.
    if (keep == 0) {
      restart_needed = true;
      return;
    }
    checkpoints.resize(keep);
  }
  const Checkpoint& from = checkpoints.back();
  keyframe::Replay replay(from.state);
  std::optional<Checkpoint::Last> last = from.last;
  std::vector<const RecentLine*> lines;
  // from.lines - first_line is the index in recent of the first line this checkpoint hasn't
  // folded.
  for (auto i = static_cast<std::size_t>(from.lines - first_line); i < recent.size(); ++i)
    lines.push_back(&recent[i]);
  std::ranges::stable_sort(lines, {}, [](const RecentLine* l) -> const LineKey& { return l->key; });
  for (const RecentLine* line : lines) {
    event::Envelope e = read_again(line->bytes);
    replay.apply(e);
    // last tracks the greatest key replayed, which the keyframe stands at.
    if (!last || last->key < line->key) last = Checkpoint::Last{line->key, std::move(e)};
  }
  if (!last) return;
  queue(replay.keyframe(last->envelope, keyframe::part_size), late);
  checkpoints.push_back({std::move(replay.state), std::move(last), first_line + recent.size()});
  while (checkpoints.size() > 3) checkpoints.pop_front();
  while (first_line < checkpoints.front().lines) {
    if (recent.empty()) {
      first_line = checkpoints.front().lines;
      break;
    }
    recent.pop_front();
    ++first_line;
  }
  late_mark.reset();
}

void Stream::queue(std::vector<event::Envelope> events, bool restart) {
  if (events.empty()) return;
  // The offset is pending's length before the group, so the mark points at its first byte.
  marks.push_back({pending.size(), restart});
  for (event::Envelope& e : events) {
    if (restart && e.data.is_object()) e.data["restart"] = true;
    e.to_json(pending);
    pending += '\n';
  }
}

void Stream::restart(std::optional<std::string_view> log) {
  restart_needed = false;
  if (log) {
    std::string fixed;
    if (auto whole = keyframe::replay_all(lossy_text(*log, fixed))) {
      auto& [replay, at] = *whole;
      queue(replay.keyframe(at, keyframe::part_size), true);
      LineKey key = key_of(at);
      checkpoints.clear();
      checkpoints.push_back(
          {std::move(replay.state), Checkpoint::Last{std::move(key), std::move(at)},
           first_line + recent.size()});
      // recent is emptied and first_line moved past it, so the new checkpoint holds every line
      // read so far.
      first_line += recent.size();
      recent.clear();
    }
  }
  late_mark.reset();
  // With late_mark cleared, this queues the newest checkpoint's state again as a plain group.
  next_keyframe();
}

}  // namespace remote
