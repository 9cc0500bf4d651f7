/*
 * Checks that a fold started from a keyframe (a packed snapshot of reducer state carried as one or
 * more "keyframe" events) reaches the same graph as folding every event, and that damaged or
 * inconsistent keyframes are refused or leave the fold able to run on. Small helpers put events in
 * the fold's order, fold with one fixed `now` and staleness, and compare graphs without their late
 * sets. A hand-written log and seeded scenario logs are replayed into `keyframe::Replay`, cut into
 * keyframe parts, joined again by `merge_keyframe`, and resumed with `reducer::reduce_from`. The
 * trimmer tests rewrite whole log texts and check which lines, keyframes, byte offsets and states
 * come back, and that the rewritten log still folds to the graph of the original.
 */
#include "graph/keyframe.hpp"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "scenario.hpp"
#include "support/events.hpp"

namespace {

using event::Envelope;

// One fixed moment for every fold in this file, so that graphs folded in different ways are
// compared at the same `now`.
const clock::Time now = *clock::parse("2025-06-03T00:00:00Z");
// The staleness passed to every fold alongside `now`.
constexpr auto stale = std::chrono::minutes(30);

/// `events` in the fold's order: by time, then id, stably.
std::vector<Envelope> sorted(std::vector<Envelope> events) {
  // Stable, so events with the same time and the same id keep their log order: the two "C" lines
  // in the trimmer's sorting test come back first then second.
  std::stable_sort(events.begin(), events.end(), [](const Envelope& a, const Envelope& b) {
    // Compared as parsed times rather than as `ts` strings, with the id string breaking ties.
    auto ta = reducer::event_time(a), tb = reducer::event_time(b);
    return ta != tb ? ta < tb : a.id < b.id;
  });
  return events;
}

// A null `start` folds from the empty state; otherwise the fold resumes from the keyframe's state
// and then applies `events`.
reducer::Graph fold(const Envelope* start, std::span<const Envelope> events) {
  return reducer::reduce_from(start, events, now, stale);
}

// Serialises a node only for failure messages.
std::string json_of(const reducer::Node& n) {
  std::string out;
  n.to_json(out);
  return out;
}

/// Whether two graphs hold the same nodes, roots and recheck time (the late
/// sets are compared by the callers, as a keyframe does not carry them).
testing::AssertionResult same_graph(const reducer::Graph& want, const reducer::Graph& got) {
  // Each wanted node must be present and equal, so the message names the first node that differs.
  for (const auto& [id, node] : want.nodes) {
    auto it = got.nodes.find(id);
    if (it == got.nodes.end()) return testing::AssertionFailure() << "missing node " << id;
    if (it->second != node)
      return testing::AssertionFailure() << "node " << id << " differs:\n  want " << json_of(node)
                                         << "\n  got  " << json_of(it->second);
  }
  // Every wanted node was found in `got`, so a differing count can only mean extra nodes there.
  if (got.nodes.size() != want.nodes.size())
    return testing::AssertionFailure()
           << "extra nodes: " << got.nodes.size() << " vs " << want.nodes.size();
  if (got.roots != want.roots) return testing::AssertionFailure() << "roots differ";
  if (got.recheck != want.recheck) return testing::AssertionFailure() << "recheck differs";
  return testing::AssertionSuccess();
}

/// The whole keyframe of the state after `events`, standing at the last one.
Envelope whole_keyframe(std::span<const Envelope> events, const Envelope& at) {
  // Every event is applied in the order given, and the keyframe stands at `at`, taking its id and
  // time.
  keyframe::Replay replay;
  for (const Envelope& e : events) replay.apply(e);
  auto parts = replay.keyframe(at, keyframe::part_size);
  // At `part_size` the states of these logs are expected to fit in one part.
  EXPECT_EQ(parts.size(), 1u);
  return parts.front();
}

/// A small log that goes through every kind of bookkeeping: agent and
/// session requests with their waits, agents paired to them, a recorded
/// command linked to its requester, a session linked by its process, tasks,
/// messages, a stopped turn and a late status after an end.
std::vector<Envelope> hand_log() {
  // Ids are "01JX" and a 22-digit count, so their string order is the order `add` was called in.
  std::vector<Envelope> log;
  // Counts the events added so far; the increment in `add` makes the first id end in 1.
  int n = 0;
  auto add = [&](int second, std::string type, std::string node, std::string data,
                 std::optional<std::string> parent = std::nullopt) {
    Envelope e;
    // For example, the third event gets "01JX" followed by 21 zeros and a 3.
    e.id = fmt::format("01JX{:022d}", ++n);
    // Seconds past 10:00, so 75 would read 10:01:15; all of these stay under a minute.
    e.ts = fmt::format("2025-06-01T10:{:02}:{:02}.000Z", second / 60, second % 60);
    e.type = std::move(type);
    e.node = std::move(node);
    e.parent = std::move(parent);
    e.data = *json::parse(data);
    log.push_back(std::move(e));
  };
  const std::string p = "claude-code:p";
  add(0, "session.started", p, R"({"cwd":"/w","process":"100@1"})");
  add(1, "tasks.updated", p,
      R"({"items":[{"id":"1","text":"plan","status":"in_progress"},)"
      R"({"id":"2","text":"build","status":"pending"}]})");
  add(2, "spawn.requested", p, R"({"call_id":"c1","agent_type":"Explore","purpose":"look"})");
  add(3, "agent.spawned", p + "/a1", R"({"agent_type":"Explore"})");
  add(4, "spawn.requested", p, R"({"call_id":"c2","kind":"session","run":true})");
  // Parented to `p` after its spawn request c2, which is how the fold gives it `spawned_by` "c2".
  add(5, "session.started", "run:make", R"({"title":"make","link_method":"run"})", p);
  add(6, "wait.started", p, R"({"wait_id":"w1","on":"run:make","reason":"build"})");
  // Its ancestors include "100@1", the process `p` started with, which the fold records as a
  // "process" link.
  add(7, "session.started", "codex:child", R"({"ancestors":["7@7","100@1"]})");
  add(8, "message.sent", p + "/a1", R"({"message_id":"m1","to":"claude-code:p","summary":"hi"})");
  add(9, "activity", "codex:child", R"({"tool":"Bash","label":"rm -rf","may_ask":true})");
  add(10, "spawn.requested", p,
      R"({"call_id":"c3","kind":"session","title":"Fix login","background":true})");
  add(11, "task.upserted", p, R"({"id":"2","status":"in_progress"})");
  add(12, "session.ended", "run:make", "{}");
  add(13, "spawn.returned", p, R"({"call_id":"c1"})");
  // Its title matches the background request c3, and the fold records a "suggested" link.
  add(14, "session.started", "codex:fix", R"({"title":"Fix login"})");
  add(15, "agent.finished", p + "/a1", R"({"status":"completed"})");
  add(16, "activity", p, R"({"tool":"Turn stopped"})");
  // Stamped second 13, after run:make ended at 12 but added after second 16: the one late status
  // the first test expects.
  add(13, "status", "run:make", R"({"state":"working","summary":"late"})");
  add(18, "wait.ended", p, R"({"wait_id":"w1"})");
  // A finished agent marked as background, counted once in `background_agents`.
  add(19, "agent.finished", p + "/bg", R"({"background":true})");
  add(20, "status", p, R"({"state":"idle","summary":"done"})");
  return log;
}

// ---- Folding from a keyframe -----------------------------------------------

TEST(KeyframeFold, TheHandLogGoesThroughTheBookkeeping) {
  // Folded in the order written, without `sorted`.
  reducer::Graph g = fold(nullptr, hand_log());
  const reducer::Node& p = g.nodes.at("claude-code:p");
  EXPECT_EQ(g.nodes.at("claude-code:p/a1").spawned_by, "c1");
  EXPECT_EQ(g.nodes.at("run:make").spawned_by, "c2");
  EXPECT_EQ(g.nodes.at("codex:child").link, "process");
  EXPECT_EQ(g.nodes.at("codex:fix").link, "suggested");
  EXPECT_EQ(p.background_agents, 1u);
  EXPECT_EQ(p.waits.size(), 3u);
  EXPECT_EQ(g.late.size(), 1u);
}

TEST(KeyframeFold, FromAKeyframeOfTheFirstKEventsEqualsFoldingThemAll) {
  struct Log {
    std::string name;
    std::vector<Envelope> events;
  };
  // Every log is sorted first, so that `all[k - 1]` is the last event folded into a head of `k`.
  std::vector<Log> logs{{"hand", sorted(hand_log())}};
  for (std::uint32_t seed : {1u, 2u, 3u, 4u})
    logs.push_back({fmt::format("seed {}", seed), sorted(scenario::random_log(seed, 1500))});
  for (const Log& log : logs) {
    const std::vector<Envelope>& all = log.events;
    const reducer::Graph whole = fold(nullptr, all);
    const std::size_t n = all.size();
    // `k` runs from 1 to all events; for the hand log's 20 events that is 1, 2, 6, 10, 19 and 20,
    // and at `n` the rest is empty.
    for (std::size_t k : {std::size_t{1}, n / 7, n / 3, n / 2, n - 1, n}) {
      SCOPED_TRACE(fmt::format("{}, k = {}", log.name, k));
      // The keyframe covers the first `k` sorted events and the fold resumes with the others.
      std::span<const Envelope> head(all.data(), k), rest(all.data() + k, n - k);
      Envelope start = whole_keyframe(head, all[k - 1]);
      reducer::Graph resumed = fold(&start, rest);
      EXPECT_TRUE(same_graph(whole, resumed));
      // Late statuses before the keyframe are not carried by it.
      std::set<std::string> later;
      // Only late events in the resumed part can show up, so the expected late set is the whole
      // fold's, limited to `rest`.
      for (const Envelope& e : rest)
        if (whole.late.contains(e.id)) later.insert(e.id);
      EXPECT_EQ(resumed.late, later);
    }
  }
}

TEST(KeyframeFold, PartsJoinedAgainStartTheFoldLikeTheWholeKeyframe) {
  // Past 500 events, a part size of 1000 is meant to split the state into more than three parts.
  std::vector<Envelope> all = sorted(scenario::random_log(7, 800));
  std::span<const Envelope> head(all.data(), 500), rest(all.data() + 500, all.size() - 500);
  keyframe::Replay replay;
  for (const Envelope& e : head) replay.apply(e);
  std::vector<Envelope> parts = replay.keyframe(head.back(), 1000);
  ASSERT_GT(parts.size(), 3u);
  // Reversed, so the join has to order parts by their part numbers and not by position.
  std::reverse(parts.begin(), parts.end());
  std::optional<Envelope> joined = keyframe::merge_keyframe(parts);
  ASSERT_TRUE(joined);
  // The joined keyframe keeps part 0's id, which is the event's id with "~000000" added.
  EXPECT_EQ(joined->id, head.back().id + "~000000");
  EXPECT_TRUE(same_graph(fold(nullptr, all), fold(&*joined, rest)));
  // A part alone does not start a fold.
  EXPECT_TRUE(same_graph(fold(nullptr, rest), fold(&parts.back(), rest)));
}

// ---- Keyframe events -------------------------------------------------------

Envelope standing_at(std::string id) {
  // A keyframe stands at an event: its id and time feed the keyframe's id and `ts`.
  Envelope at;
  at.id = std::move(id);
  at.ts = "2025-06-01T10:00:00.000Z";
  // The expected JSON in the next test has no parent field, so the keyframe does not carry one
  // over.
  at.parent = "x";  // not copied
  return at;
}

// The packed state text inside a keyframe part's data; it must be a string.
std::string text_of(const Envelope& part) { return *json::string_at(part.data["text"]); }

TEST(ReplayKeyframe, TheEmptyStateIsOneWholePartThatReadsBackEmpty) {
  // An empty replay still writes one part, with part 0 of 1.
  std::vector<Envelope> parts = keyframe::Replay().keyframe(standing_at("X"), keyframe::part_size);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].to_json(),
            fmt::format(R"({{"v":1,"id":"X~000000","ts":"2025-06-01T10:00:00.000Z",)"
                        R"("type":"keyframe","node":"kestrune:keyframe",)"
                        R"("data":{{"part":0,"parts":1,"text":"{}"}}}})",
                        text_of(parts[0])));
  // The empty part reads back as a state with no nodes.
  auto state = reducer::whole_keyframe_state(parts[0]);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->nodes.empty());
  std::string json;
  reducer::write_state(*state, json);
  // The unpacked text equals the state as `write_state` writes it; 1000 is the size the unpacking
  // may reach.
  EXPECT_EQ(*keyframe::unpack_state_within(text_of(parts[0]), 1000), json);
}

TEST(ReplayKeyframe, PiecesOfThePartSizeButNeverShorterThanFour) {
  keyframe::Replay replay;
  for (const Envelope& e : scenario::random_log(9, 30)) replay.apply(e);
  const std::string packed = text_of(replay.keyframe(standing_at("X"), keyframe::part_size)[0]);
  // Packed base64 is a multiple of four characters long, which the piece sizes below rely on.
  ASSERT_EQ(packed.size() % 4, 0u);
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 7, 64}) {
    SCOPED_TRACE(size);
    std::vector<Envelope> parts = replay.keyframe(standing_at("X"), size);
    // Sizes below four are raised to four, so 0, 1, 2 and 3 all cut the same way.
    const std::size_t piece = std::max<std::size_t>(size, 4);
    // Parts are the text length divided by the piece, rounded up: 40 characters in pieces of 7
    // give six parts, five of 7 and one of 5.
    ASSERT_EQ(parts.size(), (packed.size() + piece - 1) / piece);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string text = text_of(parts[i]);
      // Only the last part may be shorter than the piece.
      if (i + 1 < parts.size()) {
        EXPECT_EQ(text.size(), piece);
      }
      EXPECT_FALSE(text.empty());
      // Part ids are the standing event's id, a tilde and the part number in six digits.
      EXPECT_EQ(parts[i].id, fmt::format("X~{:06}", i));
      EXPECT_EQ(parts[i].data["part"], i);
      EXPECT_EQ(parts[i].data["parts"], parts.size());
      joined += text;
    }
    EXPECT_EQ(joined, packed);
  }
  // A length that is a multiple of the part size leaves no empty last part.
  EXPECT_EQ(replay.keyframe(standing_at("X"), packed.size() / 4).size(), 4u);
  // A piece as long as the whole text gives a single part.
  EXPECT_EQ(replay.keyframe(standing_at("X"), packed.size()).size(), 1u);
}

TEST(ReplayKeyframe, ReplayStartsOnlyFromAWholeKeyframeThatDecodes) {
  keyframe::Replay filled;
  for (const Envelope& e : scenario::random_log(9, 30)) filled.apply(e);
  Envelope whole = filled.keyframe(standing_at("X"), keyframe::part_size)[0];
  // Replay started from a whole keyframe holds the same nodes as the replay that wrote it.
  EXPECT_EQ(keyframe::Replay(&whole).state.nodes, filled.state.nodes);
  Envelope restart = whole;
  restart.data["restart"] = true;
  // A `restart` flag in the data does not stop the state from being read.
  EXPECT_EQ(keyframe::Replay(&restart).state.nodes, filled.state.nodes);

  // Claims two parts while holding one, so it is not a whole keyframe.
  Envelope first_of_two = whole;
  first_of_two.data["parts"] = 2;
  Envelope status = whole;
  status.type = "status";
  Envelope undecodable = whole;
  // A text that does not unpack to a state.
  undecodable.data["text"] = "AAAA";
  for (const Envelope* start :
       std::vector<const Envelope*>{nullptr, &first_of_two, &status, &undecodable})
    EXPECT_TRUE(keyframe::Replay(start).state.nodes.empty());
}

// ---- Corrupt keyframes -------------------------------------------------------

TEST(KeyframeFold, ACorruptKeyframeLeavesTheFoldToTheEvents) {
  // Head and rest come from different seeds, so a good keyframe makes a visible difference; the
  // last check in this test confirms it.
  const std::vector<Envelope> head = sorted(scenario::random_log(21, 300));
  const std::vector<Envelope> rest = sorted(scenario::random_log(22, 300));
  keyframe::Replay replay;
  for (const Envelope& e : head) replay.apply(e);
  const Envelope good = replay.keyframe(head.back(), keyframe::part_size)[0];
  const std::string packed = text_of(good);
  std::string json;
  reducer::write_state(replay.state, json);

  // Builds a start whose only change is its packed text.
  auto with_text = [&](std::string text) {
    Envelope e = good;
    e.data["text"] = std::move(text);
    return e;
  };
  // Edits the first match in the state's JSON and packs it again, so the base64 and DEFLATE layers
  // are sound and only the state's content is wrong.
  auto with_json = [&](std::string_view from, std::string_view to) {
    std::string changed = json;
    std::size_t at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    return with_text(keyframe::pack_state(changed));
  };
  std::string stray = packed;
  // The stray-bits case needs a character before padding, and so a seed whose packed text ends in
  // '='.
  ASSERT_EQ(stray.back(), '=') << "pick a seed whose packed state needs padding";
  // The character just before the first padding, whose low bits hold no data.
  std::size_t spare = stray.find('=') - 1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Setting its lowest bit spells the same bytes a second way, which the unpacking refuses.
  stray[spare] = alphabet[alphabet.find(stray[spare]) | 1];
  // The nodes map's first key, used to give one node an id different from its key.
  const std::string first_node = replay.state.nodes.begin()->first;
  Envelope two_parts = good;
  two_parts.data["parts"] = 2;

  const struct {
    std::string name;
    Envelope start;
  } cases[] = {
      {"padding missing", with_text(packed.substr(0, packed.find('=')))},
      {"stray bits", with_text(stray)},
      {"not base64", with_text("@@@@" + packed)},
      {"not DEFLATE", with_text(packed.substr(4))},
      {"too large inflated", with_text(keyframe::pack_state(std::string(65 << 20, ' ')))},
      {"part 0 of 2", two_parts},
      {"nodes twice", with_json(R"(,"processes")", R"(,"nodes":{},"processes")")},
      {"no started", with_json(R"(,"started":)", R"(,"started_":)")},
      {"a node under another id",
       with_json(fmt::format(R"("id":"{}")", first_node), R"("id":"x:y")")},
      {"a child listed twice", with_json(R"("children":[")", R"("children":["x:y",")")},
  };
  // What every refused start must give: the rest folded from nothing.
  const reducer::Graph want = fold(nullptr, rest);
  for (const auto& c : cases) {
    // Each case is refused by the state reader, folds like no keyframe, and leaves a replay empty.
    EXPECT_FALSE(reducer::whole_keyframe_state(c.start)) << c.name;
    EXPECT_TRUE(same_graph(want, fold(&c.start, rest))) << c.name;
    EXPECT_TRUE(keyframe::Replay(&c.start).state.nodes.empty()) << c.name;
  }
  // The control: the intact keyframe does change the fold, so the equalities above are not
  // trivial.
  EXPECT_FALSE(same_graph(want, fold(&good, rest)));
}

TEST(KeyframeFold, AStateWhoseReferencesWereShuffledReadsOrIsRefusedButNeverBreaksTheFold) {
  // A state that passes the checks may still name nodes, calls and waits
  // that don't agree with one another: the rest of the log must fold on it.
  std::vector<Envelope> all = sorted(scenario::random_log(41, 1200));
  // The first 600 sorted events become the state and the remaining 600 are applied on top of it.
  const std::span<const Envelope> head(all.data(), 600), rest(all.data() + 600, 600);
  keyframe::Replay replay;
  for (const Envelope& e : head) replay.apply(e);
  std::string json;
  reducer::write_state(replay.state, json);

  // Every quoted text that names a node, a call or a wait, and where it stands.
  std::vector<std::string> names{"x:gone"};
  std::vector<std::pair<std::size_t, std::size_t>> spots;
  // Node ids first; call and wait ids are added from the JSON below.
  for (const auto& [id, node] : replay.state.nodes) names.push_back(id);
  for (std::string_view key : {"\"call_id\":\"", "\"wait_id\":\""})
    for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
      const std::size_t start = at + key.size();
      names.push_back(json.substr(start, json.find('"', start) - start));
    }
  for (const std::string& name : names)
    for (std::size_t at = json.find('"' + name + '"'); at != std::string::npos;
         at = json.find('"' + name + '"', at + 1))
      spots.emplace_back(at + 1, name.size());
  // Over 100 spots, so the random edits have plenty to pick from.
  ASSERT_GT(spots.size(), 100u);

  // Seeded, so each run makes the same edits and the counts below stay fixed.
  std::mt19937 rng(41);
  std::size_t read = 0;
  for (int round = 0; round < 600; ++round) {
    std::string changed = json;
    // Three edits per round: either a name put into another's place, or one true or false flipped.
    for (int edit = 0; edit < 3; ++edit) {
      if (rng() % 2) {
        // Spots are taken from the text as first written; later ones may have
        // moved, which only makes the edit another kind of damage.
        const auto [at, length] = spots[rng() % spots.size()];
        // Earlier edits may have shortened the text, so a spot past its end is skipped.
        if (at + length <= changed.size()) changed.replace(at, length, names[rng() % names.size()]);
      } else {
        const bool to_false = rng() % 2;
        std::string_view from = to_false ? "true" : "false", to = to_false ? "false" : "true";
        // Searches from a random offset; when no match lies after it, this edit is skipped.
        if (std::size_t at = changed.find(from, rng() % changed.size()); at != std::string::npos)
          changed.replace(at, from.size(), to);
      }
    }
    // Refused states are skipped; a state that reads must take the rest of the log and finish.
    auto state = reducer::read_state(changed);
    if (!state) continue;
    ++read;
    for (const Envelope& e : rest) state->apply(e);
    reducer::Graph g = std::move(*state).finish(now, stale);
    // The rest of the log's nodes keep the graph from being empty.
    EXPECT_FALSE(g.nodes.empty());
  }
  // Both sides were tried: states that read, and states that were refused.
  EXPECT_GT(read, 50u);
  EXPECT_LT(read, 550u);
}

// ---- The trimmer -------------------------------------------------------------

/// The log text of `events`, one line each.
std::string log_text(const std::vector<Envelope>& events) {
  // Lines in the order given, not sorted, so the trimmer's own sorting is tested.
  std::string out;
  for (const Envelope& e : events) out += e.to_json() + "\n";
  return out;
}

std::vector<Envelope> envelopes_of(std::string_view text) {
  std::vector<Envelope> out;
  while (!text.empty()) {
    // Every line is expected to end in a newline.
    std::size_t nl = text.find('\n');
    EXPECT_NE(nl, std::string_view::npos) << "a line without its newline";
    auto e = Envelope::from_json(text.substr(0, nl));
    EXPECT_TRUE(e) << text.substr(0, nl);
    // A line that does not parse is reported and left out of the result.
    if (e) out.push_back(std::move(*e));
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  return out;
}

/// Folds a trimmed log the way its readers do: from the keyframe joined at
/// its head, then every line after the head's parts.
reducer::Graph fold_trimmed(const std::vector<Envelope>& lines) {
  // Leading keyframe lines are the head's parts; everything after them is folded as events.
  std::size_t head = 0;
  while (head < lines.size() && lines[head].type == "keyframe") ++head;
  std::optional<Envelope> start = keyframe::merge_keyframe(std::span(lines.data(), head));
  if (head > 0) {
    // A log that starts with keyframe lines must have parts that join.
    EXPECT_TRUE(start);
  }
  return fold(start ? &*start : nullptr, std::span(lines).subspan(head));
}

TEST(Trimmer, KeepsTheLastOneToTwoIntervalsBehindAKeyframe) {
  const std::vector<Envelope> events = scenario::random_log(31, 2500);
  const std::vector<Envelope> order = sorted(events);
  // With 2,500 events and an interval of 1,000, the cut falls at 1,000 and the end at 2,000,
  // keeping 1,500 events behind a keyframe.
  keyframe::Trimmed t = keyframe::Trimmer(log_text(events), 1000, false).finish();
  EXPECT_EQ(t.cut, 1000u);
  EXPECT_EQ(t.end, 2000u);
  // `lines` counts the 2,500 input lines, not the lines written.
  ASSERT_EQ(t.lines.size(), 2500u);

  std::vector<Envelope> lines = envelopes_of(t.text);
  std::size_t first = 0;
  while (lines[first].type == "keyframe") ++first;
  ASSERT_GT(first, 0u);
  // The head keyframe stands at the last event before the cut, taking its id and time.
  EXPECT_EQ(lines[0].id, order[999].id + "~000000");
  EXPECT_EQ(lines[0].ts, order[999].ts);
  // A whole interval of 1,000 events lies between the head keyframe's parts and the next keyframe.
  std::size_t second = first + 1000;
  ASSERT_GT(lines.size(), second);
  EXPECT_EQ(lines[second].id, order[1999].id + "~000000");
  // The events written, without keyframe lines, must be the sorted events from the cut on.
  std::vector<Envelope> kept(lines.begin() + first, lines.begin() + second);
  std::size_t after = second;
  while (lines[after].type == "keyframe") ++after;
  kept.insert(kept.end(), lines.begin() + after, lines.end());
  EXPECT_EQ(kept, std::vector<Envelope>(order.begin() + 1000, order.end()));
  // Byte offsets of the two keyframes' first lines in the written text.
  EXPECT_EQ(t.keyframe_offsets.size(), 2u);
  EXPECT_EQ(t.keyframe_offsets[0], 0u);
  EXPECT_TRUE(t.text.substr(t.keyframe_offsets[1])
                  .starts_with(fmt::format(R"({{"v":1,"id":"{}~000000")", order[1999].id)));

  // The trimmed log folds to the same graph as the whole log, and so does
  // it from its second keyframe on.
  const reducer::Graph whole = fold(nullptr, events);
  EXPECT_TRUE(same_graph(whole, fold_trimmed(lines)));
  // The fold also resumes from the second keyframe with only the lines after it.
  EXPECT_TRUE(same_graph(whole, fold_trimmed({lines.begin() + second, lines.end()})));
  // The states handed back are those at the cut and at the end.
  reducer::Reducer at_cut;
  // The first 1,000 sorted events: the state at the cut.
  for (std::size_t i = 0; i < 1000; ++i) at_cut.apply(order[i]);
  // Copied, then the next 1,000 applied: the state at the end.
  reducer::Reducer at_end = at_cut;
  for (std::size_t i = 1000; i < 2000; ++i) at_end.apply(order[i]);
  EXPECT_EQ(t.cut_state.nodes, at_cut.nodes);
  EXPECT_EQ(t.end_state.nodes, at_end.nodes);
}

TEST(Trimmer, ShortLogsKeepEveryLine) {
  for (std::size_t n : {999u, 1000u}) {
    SCOPED_TRACE(n);
    const std::vector<Envelope> events = scenario::random_log(32, n);
    keyframe::Trimmed t = keyframe::Trimmer(log_text(events), 1000, false).finish();
    // Under two intervals nothing is cut; at exactly 1,000 lines an end is reached and a keyframe
    // follows the events.
    EXPECT_EQ(t.cut, 0u);
    EXPECT_EQ(t.end, n == 1000 ? 1000u : 0u);
    std::vector<Envelope> lines = envelopes_of(t.text);
    std::vector<Envelope> want = sorted(events);
    if (n == 1000) {
      ASSERT_GT(lines.size(), n);
      // That keyframe stands at the last sorted event.
      EXPECT_EQ(lines[n].id, want.back().id + "~000000");
      EXPECT_EQ(t.keyframe_offsets.size(), 1u);
      EXPECT_TRUE(
          same_graph(fold(nullptr, events), fold_trimmed({lines.begin() + n, lines.end()})));
      // Dropping the keyframe lines leaves just the sorted events.
      lines.resize(n);
    } else {
      EXPECT_TRUE(t.keyframe_offsets.empty());
    }
    EXPECT_EQ(lines, want);
  }
}

TEST(Trimmer, AHeadKeyframeIsWrittenAgainOrFoldedFrom) {
  const std::vector<Envelope> before = sorted(scenario::random_log(33, 200));
  keyframe::Replay replay;
  for (const Envelope& e : before) replay.apply(e);
  Envelope at = before.back();
  // A recognisable id, so the joined head can be told from keyframes the trimmer writes itself.
  at.id = "K";
  // A part size of 2000 is meant to split the head into several parts.
  std::vector<Envelope> head = replay.keyframe(at, 2000);
  ASSERT_GT(head.size(), 1u);
  // Parts in any order, with an unreadable and a blank line among them.
  std::string text = log_text({head.back()}) + "not json\n\n" +
                     log_text(std::vector<Envelope>(head.begin(), head.end() - 1));
  const std::vector<Envelope> after = scenario::next_day_log(34, 1500);
  text += log_text(after);
  std::vector<Envelope> all = before;
  all.insert(all.end(), after.begin(), after.end());
  // What the trimmed log must fold to: the events behind the head keyframe and those after it.
  const reducer::Graph want = fold(nullptr, sorted(all));

  keyframe::Trimmed t = keyframe::Trimmer(text, 1000, false).finish();
  std::vector<Envelope> lines = envelopes_of(t.text);
  // The head keyframe again, standing at the joined keyframe (which has the
  // id of its part 0).
  ASSERT_EQ(lines[0].id, "K~000000~000000");
  // About 1,500 lines after the head keyframe do not reach a cut, so the head is written out
  // again.
  EXPECT_EQ(t.cut, 0u);
  EXPECT_EQ(t.keyframe_offsets.size(), 2u);
  EXPECT_TRUE(same_graph(want, fold_trimmed(lines)));

  // Past 2,000 lines the cut is a new keyframe that folded the head's state.
  std::vector<Envelope> more = scenario::next_day_log(35, 1000);
  // The suffix makes these ids sort after the first next-day log's when times tie.
  for (Envelope& e : more) e.id += "-more";  // after those of the first next-day log
  text += log_text(more);
  all.insert(all.end(), more.begin(), more.end());
  t = keyframe::Trimmer(text, 1000, false).finish();
  lines = envelopes_of(t.text);
  // After a cut, the head keyframe is replaced by one the trimmer made.
  EXPECT_NE(lines[0].id.substr(0, 2), "K~");
  EXPECT_TRUE(same_graph(fold(nullptr, sorted(all)), fold_trimmed(lines)));
}

TEST(Trimmer, DropsWhatIsNotAnEventAndSortsTheRest) {
  auto line = [](std::string id, std::string ts, std::string node = "codex:s") {
    return fmt::format(
        R"({{"v":1,"id":"{}","ts":"{}","type":"status","node":"{}","data":{{"state":"working"}}}})",
        id, ts, node);
  };
  // A keyframe that is not at the head of the text; it does not appear in the output.
  Envelope late_keyframe = keyframe::Replay().keyframe(standing_at("M"), keyframe::part_size)[0];
  const std::string text = line("B", "2025-06-01T10:00:01.000Z") + "\n" +
                           line("A", "2025-06-01T10:00:01.000Z") + "\n" + late_keyframe.to_json() +
                           "\n" + "\n" + "{not json\n" + line("Z", "yesterday") + "\n" +
                           line("C", "2025-06-01T10:00:00.000Z", "codex:first") + "\n" +
                           line("C", "2025-06-01T10:00:00.000Z", "codex:second");
  keyframe::Trimmed t = keyframe::Trimmer(text, 1000, false).finish();
  std::vector<Envelope> lines = envelopes_of(t.text);
  std::vector<std::string> order;
  for (const Envelope& e : lines) order.push_back(e.id + (e.id == "C" ? " " + e.node : ""));
  // The "yesterday" line is kept and comes first; A comes before B at equal times, and the two C
  // lines keep their log order.
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "C codex:first", "C codex:second", "A", "B"}));
  EXPECT_TRUE(t.text.ends_with("\n"));
}

TEST(Trimmer, StepsOneUnitAtATime) {
  const std::string text = log_text(scenario::random_log(36, 3));
  // An interval of 2 over three lines.
  keyframe::Trimmer trimmer(text, 2, false);
  // Three lines read, the replay started, two lines applied.
  for (int unit = 0; unit < 5; ++unit) EXPECT_FALSE(trimmer.step(0)) << unit;
  EXPECT_TRUE(trimmer.step(1));
  EXPECT_TRUE(trimmer.step(1));
  keyframe::Trimmed t = std::move(trimmer).finish();
  // With three lines and an interval of 2 the end lands at 2, with one keyframe written.
  EXPECT_EQ(t.end, 2u);
  EXPECT_EQ(t.keyframe_offsets.size(), 1u);
}

TEST(ReplayAll, FoldsEveryLineFromTheHeadKeyframe) {
  // Empty text gives no replay, and neither do two whole keyframes one after the other.
  EXPECT_FALSE(keyframe::replay_all(""));
  Envelope whole = keyframe::Replay().keyframe(standing_at("K"), keyframe::part_size)[0];
  EXPECT_FALSE(keyframe::replay_all(log_text({whole, whole})));

  const std::vector<Envelope> before = sorted(scenario::random_log(37, 100));
  const std::vector<Envelope> after = scenario::next_day_log(38, 100);
  keyframe::Replay head;
  for (const Envelope& e : before) head.apply(e);
  // A head keyframe followed by the next day's events.
  std::string text = log_text(head.keyframe(before.back(), keyframe::part_size)) + log_text(after);
  auto all = keyframe::replay_all(text);
  ASSERT_TRUE(all);
  std::vector<Envelope> both = before;
  both.insert(both.end(), after.begin(), after.end());
  reducer::Reducer want;
  for (const Envelope& e : sorted(both)) want.apply(e);
  // The replayed state equals folding every event, from both logs, from nothing.
  EXPECT_EQ(all->first.state.nodes, want.nodes);
  // The second value is the last event in fold order after the keyframe.
  EXPECT_EQ(all->second, sorted(after).back());
}

// ---- Joining keyframe parts ------------------------------------------------

/// Keyframe parts standing at an event with the id "E", of the state of a
/// short log, split into pieces of `piece` characters.
std::vector<event::Envelope> parts_of(std::size_t piece) {
  // A short seeded log, so the packed state stays small.
  keyframe::Replay replay;
  for (const event::Envelope& e : scenario::random_log(3, 50)) replay.apply(e);
  event::Envelope at;
  at.id = "E";
  at.ts = "2025-06-01T10:00:00.000Z";
  return replay.keyframe(at, piece);
}

event::Envelope keyframe_event(std::uint64_t part, std::uint64_t parts, std::string text) {
  // Parts with chosen numbers and texts, to make joins that do not add up.
  return testsupport::envelope(fmt::format("K~{:06}", part), testsupport::at(0), "keyframe",
                               "kestrune:keyframe",
                               event::Payload(event::Keyframe{part, parts, std::move(text), false}).to_data());
}

TEST(MergeKeyframe, JoinsPartsInPartOrderWhateverTheirOrder) {
  const std::size_t packed = json::string_at(parts_of(keyframe::part_size)[0].data["text"])->size();
  // A piece a third of the text, rounded up, gives three parts.
  std::vector<event::Envelope> parts = parts_of((packed + 2) / 3);
  ASSERT_EQ(parts.size(), 3u);
  std::string whole_text;
  for (const event::Envelope& p : parts) whole_text += *json::string_at(p.data["text"]);
  // Only part 0 carries a source, and the joined event takes it.
  parts[0].source = event::Source{"kestrune"};
  std::vector<event::Envelope> shuffled{parts[2], parts[0], parts[1]};
  std::optional<reducer::Reducer> state;
  // The state pointer is filled only when the join succeeds.
  auto joined = keyframe::merge_keyframe(shuffled, &state);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->id, "E~000000");
  EXPECT_EQ(joined->source, parts[0].source);
  EXPECT_EQ(json::dump(joined->data),
            json::dump(json::Value{{"part", 0}, {"parts", 1}, {"text", whole_text}}));
  EXPECT_TRUE(state);

  // A whole keyframe marked as a restart comes back without the mark, and a
  // later event ends the run.
  event::Envelope restart = parts_of(keyframe::part_size).front();
  restart.data["restart"] = true;
  event::Envelope after = restart;
  after.type = "status";
  // The status event after the keyframe ends the run of parts, so the join sees only the keyframe.
  auto copy = keyframe::merge_keyframe(std::vector{restart, after});
  ASSERT_TRUE(copy);
  // The joined copy has no restart mark.
  EXPECT_FALSE(copy->data.contains("restart"));
}

TEST(MergeKeyframe, RefusesAnythingButThePartsOfOneReadableKeyframe) {
  const std::string packed = *json::string_at(parts_of(keyframe::part_size)[0].data["text"]);
  // The same state split into three parts.
  const std::vector<event::Envelope> three = parts_of((packed.size() + 2) / 3);
  ASSERT_EQ(three.size(), 3u);
  auto text = [&](std::size_t i) { return *json::string_at(three[i].data["text"]); };
  // The whole state in the first of 2,049 parts, the others empty.
  std::vector<event::Envelope> many{keyframe_event(0, 2049, packed)};
  // Every part number from 1 to 2,048 is present, so the count alone is what is refused.
  for (std::uint64_t i = 1; i < 2049; ++i) many.push_back(keyframe_event(i, 2049, ""));
  event::Envelope status = three[0];
  status.type = "status";
  event::Envelope broken = three[0];
  // A keyframe whose data lacks its part count.
  broken.data.erase("parts");
  const struct {
    std::string name;
    std::vector<event::Envelope> events;
  } cases[] = {
      {"nothing", {}},
      {"another event first", {status, three[0], three[1], three[2]}},
      {"a keyframe whose data does not read first", {broken, three[1], three[2]}},
      {"two of three parts", {three[0], three[1]}},
      {"the whole text in two parts that say there are three",
       {keyframe_event(0, 3, text(0) + text(1)), keyframe_event(1, 3, text(2))}},
      {"part 1 twice", {three[0], three[1], keyframe_event(1, 3, text(2))}},
      {"a part number past the end", {three[0], three[1], keyframe_event(3, 3, text(2))}},
      {"two whole keyframes", {parts_of(keyframe::part_size)[0], parts_of(keyframe::part_size)[0]}},
      {"2,049 parts", many},
      {"a text that is not base64", {keyframe_event(0, 1, "not base64!")}},
      {"a text that inflates to something else",
       {keyframe_event(0, 1, keyframe::pack_state("[1,2]"))}},
  };
  for (const auto& c : cases) {
    std::optional<reducer::Reducer> state;
    // Each refusal also leaves the state pointer unset.
    EXPECT_FALSE(keyframe::merge_keyframe(c.events, &state)) << c.name;
    EXPECT_FALSE(state) << c.name;
  }
  // The three parts in order join.
  EXPECT_TRUE(keyframe::merge_keyframe(three));
}

}  // namespace
