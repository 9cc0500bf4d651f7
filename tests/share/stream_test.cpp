#include "share/stream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fold_text.hpp"
#include "graph/keyframe.hpp"
#include "scenario.hpp"
#include "support/events.hpp"

namespace {

using remote::Stream;

// One activity line of session s1 at second `sec` after 10:00.
std::string line(int sec, const std::string& id, const std::string& node = "claude-code:s1") {
  return testsupport::event_line(id, testsupport::at(sec), "activity", node, {{"tool", "Bash"}});
}

std::string id(int n) { return testsupport::event_id(n); }

// `n` activity lines at seconds from..from+n-1.
std::string lines(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += line(i, id(i));
  return out;
}

std::string text_of(const std::vector<event::Envelope>& events) {
  std::string out;
  for (const auto& e : events) out += e.to_json() + "\n";
  return out;
}

std::string fold(const std::string& text) { return testsupport::fold_text(text); }

std::vector<std::string> types_in(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto e = event::Envelope::from_json(text.substr(at, end - at));
    out.push_back(e ? e->type : "?");
    at = end + 1;
  }
  return out;
}

TEST(RemoteStream, PushOrdersEventsAndPassesOtherLinesFirst) {
  Stream s = Stream::from_log("");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.marks.empty());
  ASSERT_EQ(s.checkpoints.size(), 1u);
  EXPECT_FALSE(s.checkpoints[0].last);

  std::string keyframe_line =
      R"({"v":1,"id":"x~000000","ts":"2025-06-01T10:00:00Z","type":"keyframe","node":"kestrune:keyframe","data":{"part":0,"parts":1,"text":"AAAA"}})"
      "\n";
  s.push(line(2, id(2)) + "not json\n" + line(1, id(1)) + "  \t\n" + keyframe_line + line(3, id(3)));
  EXPECT_EQ(s.pending, "not json\n" + line(1, id(1)) + line(2, id(2)) + line(3, id(3)));
  EXPECT_EQ(s.since_checkpoint, 3u);
  EXPECT_EQ(s.recent.size(), 3u);
}

TEST(RemoteStream, AKeyframeGroupFollowsEveryThousandthLine) {
  Stream s = Stream::from_log("");
  std::string sent;
  for (int round = 0; round < 4; ++round) s.push(lines(round * 1000, 1000));
  s.push(lines(4000, 10));
  ASSERT_EQ(s.marks.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    // Each group starts right after the (k+1)000th event line.
    auto types = types_in(s.pending.substr(0, s.marks[k].offset));
    EXPECT_EQ(std::count(types.begin(), types.end(), "activity"), 1000 * (k + 1));
    EXPECT_EQ(types.back(), "activity");
    EXPECT_EQ(types_in(s.pending.substr(s.marks[k].offset)).front(), "keyframe");
    EXPECT_FALSE(s.marks[k].restart);
  }
  EXPECT_EQ(s.checkpoints.size(), 3u);
  EXPECT_EQ(s.checkpoints.back().lines, 4000u);
  EXPECT_EQ(s.first_line, 2000u);
  EXPECT_EQ(s.recent.size(), 2010u);
  // The text from the last group on folds to the same graph as every line.
  EXPECT_EQ(fold(s.pending.substr(s.marks.back().offset)), fold(lines(0, 4010)));
}

TEST(RemoteStream, FromLogTrimsAndKeepsTwoCheckpoints) {
  scenario::Generator gen(7, *clock::parse("2025-06-01T10:00:00Z"), false);
  const std::string log = text_of(gen.take(2500));
  Stream s = Stream::from_log(log);
  keyframe::Trimmed t = keyframe::Trimmer(log, 1000, false).finish();
  EXPECT_EQ(s.pending, t.text);
  ASSERT_EQ(s.marks.size(), 2u);
  EXPECT_EQ(s.marks[0].offset, 0u);
  EXPECT_EQ(s.marks[1].offset, t.keyframe_offsets[1]);
  ASSERT_EQ(s.checkpoints.size(), 2u);
  EXPECT_EQ(s.checkpoints[0].lines, 1000u);
  EXPECT_EQ(s.checkpoints[1].lines, 2000u);
  EXPECT_EQ(s.recent.size(), 1500u);
  EXPECT_EQ(s.first_line, 1000u);
  EXPECT_EQ(s.since_checkpoint, 500u);
  EXPECT_EQ(fold(s.pending), fold(log));

  // The next keyframe comes after 500 more lines, and stands for them all.
  const std::string more = text_of(gen.take(500));
  s.push(more);
  ASSERT_EQ(s.marks.size(), 3u);
  EXPECT_EQ(fold(s.pending.substr(s.marks[2].offset)), fold(log + more));
}

TEST(RemoteStream, LateLinesRollBackToAnEarlierCheckpoint) {
  Stream s = Stream::from_log("");
  s.push(lines(0, 1000));
  s.push(lines(2000, 1000));
  ASSERT_EQ(s.checkpoints.size(), 3u);  // empty, after 1000, after 2000
  // A line between the two keyframes: the newest checkpoint is dropped.
  std::string late = line(1500, id(1500));
  s.push(late + lines(3000, 999));
  ASSERT_EQ(s.marks.size(), 3u);
  EXPECT_TRUE(s.marks[2].restart);
  EXPECT_FALSE(s.restart_needed);
  std::string group = s.pending.substr(s.marks[2].offset);
  EXPECT_NE(group.find("\"restart\":true"), std::string::npos);
  EXPECT_EQ(fold(group), fold(lines(0, 1000) + late + lines(2000, 1000) + lines(3000, 999)));

  // A line before every checkpoint that has a last line: back to the empty
  // start, which has none.
  Stream t = Stream::from_log("");
  t.push(lines(1000, 1000));
  t.push(line(5, id(5)) + lines(2000, 999));
  ASSERT_EQ(t.marks.size(), 2u);
  EXPECT_TRUE(t.marks[1].restart);
  EXPECT_EQ(fold(t.pending.substr(t.marks[1].offset)),
            fold(line(5, id(5)) + lines(1000, 1000) + lines(2000, 999)));
}

TEST(RemoteStream, LinesBeforeEveryCheckpointAskForARestart) {
  const std::string log = lines(100, 2500);
  Stream s = Stream::from_log(log);
  const std::string before = s.pending;
  const std::size_t marks = s.marks.size();
  std::string late = line(1, id(1));
  s.push(late + lines(3000, 499));
  EXPECT_TRUE(s.restart_needed);
  EXPECT_EQ(s.marks.size(), marks);  // nothing queued

  const std::string all = log + late + lines(3000, 499);
  const std::size_t length = s.pending.size();
  s.restart(all);
  EXPECT_FALSE(s.restart_needed);
  ASSERT_EQ(s.marks.size(), marks + 2);
  const auto& restart_mark = s.marks[marks];
  const auto& plain_mark = s.marks[marks + 1];
  EXPECT_EQ(restart_mark.offset, length);
  EXPECT_TRUE(restart_mark.restart);
  EXPECT_FALSE(plain_mark.restart);
  std::string with_flag = s.pending.substr(restart_mark.offset, plain_mark.offset - restart_mark.offset);
  std::string plain = s.pending.substr(plain_mark.offset);
  EXPECT_EQ(fold(with_flag), fold(all));
  EXPECT_EQ(fold(plain), fold(all));
  std::string unflagged = with_flag;
  for (auto at = unflagged.find(",\"restart\":true"); at != std::string::npos;
       at = unflagged.find(",\"restart\":true"))
    unflagged.erase(at, 15);
  EXPECT_EQ(unflagged, plain);
  ASSERT_EQ(s.checkpoints.size(), 2u);
  EXPECT_EQ(s.checkpoints[0].lines, s.checkpoints[1].lines);
  EXPECT_TRUE(s.recent.empty());
  (void)before;
}

TEST(RemoteStream, QueueOfNothingAddsNothing) {
  Stream s = Stream::from_log("");
  s.queue({}, true);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.marks.empty());
}

TEST(RemoteStream, RandomLogsFoldTheSameAfterEveryPush) {
  // Random logs with late statuses and unreadable times, pushed in pieces:
  // from the last keyframe group, the text folds to the graph of all the
  // lines whenever no line since sorts before that keyframe (late ones wait
  // for the next group, which rolls back for them).
  int checked = 0;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    scenario::Generator gen(seed);
    std::string all = text_of(gen.take(1200));
    Stream s = Stream::from_log(all);
    for (int push = 0; push < 6; ++push) {
      std::string more = text_of(gen.take(700));
      all += more;
      s.push(more);
      if (s.restart_needed) s.restart(all);
      ASSERT_FALSE(s.marks.empty());
      if (s.late_mark) continue;
      ++checked;
      EXPECT_EQ(fold(s.pending.substr(s.marks.back().offset)), fold(all))
          << "seed " << seed << " push " << push;
    }
  }
  EXPECT_GT(checked, 3);
}

}  // namespace

namespace {

// A saved share carried on the long way: the trimmed stream, its text
// dropped, then started over from the whole log.
Stream resumed_the_long_way(const std::string& log) {
  Stream s = Stream::from_log(log);
  s.pending.clear();
  s.marks.clear();
  s.restart(log);
  return s;
}

}  // namespace

TEST(RemoteStream, ResumeMatchesTrimmingThenRestarting) {
  scenario::Generator gen(11, *clock::parse("2025-06-01T10:00:00Z"), false);
  const std::string big = text_of(gen.take(2300));
  const std::string more = text_of(gen.take(1200));
  for (const std::string& log : {std::string(), big.substr(0, big.find('\n') + 1), big}) {
    Stream fast = Stream::resume(log), slow = resumed_the_long_way(log);
    EXPECT_EQ(fast.pending, slow.pending);
    EXPECT_EQ(fast.marks, slow.marks);
    EXPECT_EQ(fast.first_line, slow.first_line);
    EXPECT_EQ(fast.since_checkpoint, slow.since_checkpoint);
    ASSERT_EQ(fast.checkpoints.size(), slow.checkpoints.size());
    for (std::size_t i = 0; i < fast.checkpoints.size(); ++i)
      EXPECT_EQ(fast.checkpoints[i].lines - fast.first_line,
                slow.checkpoints[i].lines - slow.first_line);
    // Lines that follow, late ones among them, make the same keyframes.
    const std::string late = line(-5, id(9));
    fast.push(more + late);
    slow.push(more + late);
    EXPECT_EQ(fast.pending, slow.pending);
    EXPECT_EQ(fast.marks, slow.marks);
    EXPECT_EQ(fast.restart_needed, slow.restart_needed);
  }
}
