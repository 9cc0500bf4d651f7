#include "graph/kept_fold.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tail.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "view/live.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void add(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// Random logs of four sessions and their agents, written as hooks would and
// then some: events late and in order, ties in time, lines repeated, broken
// and blank, logs shortened and removed.
class Writer {
 public:
  explicit Writer(fs::path dir) : dir_(std::move(dir)) {}

  // One random change to the logs.
  void step() {
    const int pick = static_cast<int>(rng_() % 100);
    const fs::path log = dir_ / fmt::format("claude-code-s{}.jsonl", rng_() % 4);
    if (pick < 60) {
      for (int n = 1 + static_cast<int>(rng_() % 4); n > 0; --n) add(log, event());
    } else if (pick < 70) {
      if (!written_.empty()) add(log, written_[rng_() % written_.size()]);
    } else if (pick < 76) {
      add(log, rng_() % 2 ? "{not json\n" : "{\"v\":1,\"id\":\"x\"}\n");
    } else if (pick < 80) {
      add(log, "  \n");
    } else if (pick < 85) {
      // Half a line now, the rest at a later step.
      const std::string line = event();
      add(log, line.substr(0, line.size() / 2));
      pending_.emplace_back(log, line.substr(line.size() / 2));
    } else if (pick < 92) {
      for (auto& [path, rest] : pending_) add(path, rest);
      pending_.clear();
    } else if (pick < 97) {
      // Shortened to one of its line ends.
      if (!fs::exists(log) || !pending_.empty()) return;
      const std::string text = testsupport::read_file(log);
      std::vector<std::size_t> ends{0};
      for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') ends.push_back(i + 1);
      fs::resize_file(log, ends[rng_() % ends.size()]);
    } else {
      if (pending_.empty()) fs::remove(log);
    }
  }

  // The nodes written so far, and one that never is.
  std::optional<std::string> some_root() {
    const int pick = static_cast<int>(rng_() % 6);
    if (pick == 0) return std::nullopt;
    if (pick == 1) return std::string("claude-code:nope");
    return node(rng_() % 3 == 0);
  }

  // How far the events' times reach.
  clock::Time latest() const { return testsupport::test_day + std::chrono::milliseconds(ms_); }

  std::mt19937& rng() { return rng_; }

 private:
  std::string node(bool agent) {
    const auto s = rng_() % 4;
    return agent ? fmt::format("claude-code:s{}/a{}", s, rng_() % 3)
                 : fmt::format("claude-code:s{}", s);
  }

  std::string event() {
    // Mostly forward in time, now and then late, now and then at the same
    // moment with a lower id.
    const int when = static_cast<int>(rng_() % 10);
    long ms = ms_;
    std::string id = testsupport::event_id(1000 + next_++);
    if (when < 7) {
      ms = ms_ += static_cast<long>(rng_() % 40'000);
    } else if (when < 9) {
      ms = std::max(0L, ms_ - static_cast<long>(rng_() % 900'000));
    } else {
      id = testsupport::event_id(static_cast<long>(rng_() % 1000));
    }
    const std::string ts = clock::format(testsupport::test_day + std::chrono::milliseconds(ms));
    const bool agent = rng_() % 4 == 0;
    const std::string at = node(agent);
    std::optional<std::string> parent;
    if (agent) parent = at.substr(0, at.find('/'));
    const auto n = next_;
    json::Value data = json::Value::object();
    std::string type;
    switch (rng_() % 11) {
      case 0:
        type = "session.started";
        data["cwd"] = "/tmp";
        break;
      case 1:
      case 2: {
        type = "status";
        static const char* states[] = {"working", "idle", "input_required", "working"};
        data["state"] = states[rng_() % 4];
        if (rng_() % 3 == 0) data["title"] = fmt::format("Title {}", rng_() % 5);
        if (rng_() % 2) data["summary"] = fmt::format("doing {}", n);
        break;
      }
      case 3:
        type = "activity";
        data["tool"] = "Bash";
        data["label"] = fmt::format("run {}", rng_() % 3);
        if (rng_() % 2) data["may_ask"] = true;
        break;
      case 4: {
        type = "tasks.updated";
        json::Value items = json::Value::array();
        static const char* statuses[] = {"pending", "in_progress", "completed"};
        for (int k = static_cast<int>(rng_() % 3); k >= 0; --k)
          items.push_back(json::Value{{"id", std::to_string(k)},
                                      {"text", fmt::format("task {}", k)},
                                      {"status", statuses[rng_() % 3]}});
        data["items"] = std::move(items);
        break;
      }
      case 5:
        type = "spawn.requested";
        data["call_id"] = fmt::format("c{}", rng_() % 6);
        data["agent_type"] = "Explore";
        break;
      case 6:
        type = "agent.spawned";
        data["agent_type"] = "Explore";
        data["call_id"] = fmt::format("c{}", rng_() % 6);
        break;
      case 7:
        type = "agent.finished";
        data["status"] = "completed";
        break;
      case 8:
        type = "wait.started";
        data["wait_id"] = fmt::format("w{}", rng_() % 3);
        data["on"] = node(rng_() % 2);
        break;
      case 9:
        type = "wait.ended";
        data["wait_id"] = fmt::format("w{}", rng_() % 3);
        break;
      default:
        type = "message.sent";
        data["message_id"] = fmt::format("m{}", n);
        data["to"] = node(false);
        data["summary"] = "hello";
        break;
    }
    std::string line = testsupport::event_line(id, ts, type, at, std::move(data), parent);
    written_.push_back(line);
    return line;
  }

  fs::path dir_;
  std::mt19937 rng_{20260213};
  long ms_ = 0;
  long next_ = 0;
  std::vector<std::string> written_;
  std::vector<std::pair<fs::path, std::string>> pending_;
};

// Overlays over a few of the nodes, or none.
timeline::Overlays some_overlays(std::mt19937& rng) {
  timeline::Overlays o;
  if (rng() % 2) return o;
  o.titles["claude-code:s1"] = "From the store";
  timeline::CursorChat chat;
  chat.tasks.push_back(event::TaskItem{"t", "Its own task", std::nullopt,
                                       event::TaskStatus::InProgress});
  chat.asks = rng() % 2 ? timeline::Ask::Approval : timeline::Ask::None;
  chat.plan = rng() % 2;
  chat.from_app = true;
  o.cursor_chats[fmt::format("claude-code:s{}", rng() % 4)] = chat;
  o.app_links["claude-code:s2"] = "claude://code/continue?session=local_x";
  o.cursor_cli_chats.insert("claude-code:s3");
  return o;
}

std::string shown(const std::expected<std::string, timeline::NotFound>& answer) {
  return answer ? *answer : "not found: " + answer.error().message;
}

TEST(KeptFold, KeptAnswersAndFeedsAreFreshFoldsAfterEveryPoll) {
  testsupport::TempDir dir;
  Writer writer(dir.path());
  view::tail::Tail tail(dir.path());
  live::Feed feed(dir.path());
  constexpr auto stale = 5min;
  // States kept every few events, so that rewinds and past steps use them.
  timeline::Documents documents(stale, 4, 3);
  std::mt19937& rng = writer.rng();
  std::size_t copies_seen = 0, late_seen = 0;
  // The roots of three open pages, asked again round after round, so that
  // documents made for one root's request or prepared after a change answer.
  std::vector<std::optional<std::string>> pages;
  for (int k = 0; k < 3; ++k) pages.push_back(writer.some_root());

  for (int round = 0; round < 300; ++round) {
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) writer.step();
    auto polled = tail.poll();
    ASSERT_TRUE(polled) << polled.error().message;
    if (*polled) {
      late_seen += tail.changed_from < documents.fold().size();
      documents.update(*tail.events, tail.changed_from);
    }
    ASSERT_TRUE(feed.poll());
    copies_seen = std::max(copies_seen, documents.fold().copies());
    const std::vector<timeline::Timed>& events = *tail.events;

    // Asked at moments around the latest event's, twice each, so that a kept
    // answer is given, and given up when a wait or staleness turns.
    std::vector<clock::Time> moments;
    clock::Time t = writer.latest() - 2min;
    for (int k = 0; k < 4; ++k) moments.push_back(t += std::chrono::seconds(rng() % 200));
    const timeline::Overlays overlays = some_overlays(rng);
    if (rng() % 2) documents.prepare(moments[rng() % moments.size()], overlays);
    if (rng() % 5 == 0) pages[rng() % pages.size()] = writer.some_root();
    for (int k = 0; k < 3; ++k) {
      const std::optional<std::string> root = rng() % 4 ? pages[k] : writer.some_root();
      for (clock::Time now : moments)
        ASSERT_EQ(shown(documents.graph(std::nullopt, root, now, overlays)),
                  shown(timeline::graph_with(events, std::nullopt, root, now, stale, overlays)))
            << "round " << round;
      // Past steps, and an id that is none.
      std::optional<std::string> until = std::string("01Jnone");
      if (!events.empty() && rng() % 4) until = events[rng() % events.size()].event->id;
      for (int again = 0; again < 2; ++again)
        ASSERT_EQ(shown(documents.graph(until, root, moments[0], overlays)),
                  shown(timeline::graph_with(events, until, root, moments[0], stale, overlays)))
            << "round " << round << " until " << *until;
    }

    // `tail`'s feed keeps the same fold, from lines of its own.
    const clock::Time now = moments.back();
    const reducer::Graph fed = feed.graph(now, stale);
    const reducer::Graph fresh = timeline::graph_of(events, now, stale);
    ASSERT_EQ(fed.nodes, fresh.nodes) << "round " << round;
    ASSERT_EQ(fed.roots, fresh.roots);
    ASSERT_EQ(fed.recheck, fresh.recheck);
    ASSERT_EQ(fed.late, fresh.late);
    ASSERT_EQ(feed.size(), events.size());
  }
  // The cases the run was meant to reach were reached.
  EXPECT_GE(copies_seen, 2u);
  EXPECT_GT(late_seen, 10u);
}

TEST(KeptFold, ALiveAnswerIsKeptUntilTimeChangesIt) {
  using testsupport::at;
  using testsupport::at_time;
  auto line = [](long n, double seconds, std::string node, std::string type, std::string data) {
    return timeline::Timed::make(testsupport::envelope(testsupport::event_id(n), at(seconds), type,
                                                       std::move(node), testsupport::parsed(data)));
  };
  // s1 works and waits on s2, which works too: s1 is never stale, s2 turns
  // stale 60 s after its last event.
  auto events = std::make_shared<std::vector<timeline::Timed>>();
  events->push_back(line(1, 0, "codex:s2", "status", R"({"state":"working"})"));
  events->push_back(line(2, 0, "codex:s1", "status", R"({"state":"working"})"));
  events->push_back(line(3, 1, "codex:s1", "wait.started", R"({"wait_id":"w","on":"codex:s2"})"));
  timeline::Documents documents(60s);
  documents.update(*events, 0);
  const timeline::Overlays none;
  struct Case {
    double seconds;  // asked at
    std::size_t made;
  };
  for (const Case& c : {Case{10, 1}, Case{10, 1}, Case{59, 1}, Case{60.5, 2}, Case{61, 2},
                        Case{500, 2}, Case{30, 3}}) {
    auto answer = documents.graph(std::nullopt, std::nullopt, at_time(c.seconds), none);
    EXPECT_EQ(documents.made(), c.made) << c.seconds;
    EXPECT_EQ(shown(answer), shown(timeline::graph_with(*events, std::nullopt, std::nullopt,
                                                        at_time(c.seconds), 60s, none)))
        << c.seconds;
  }
}

TEST(KeptFold, OneLiveGraphGivesTheDocumentsOfTheRootsAskedLately) {
  using testsupport::at;
  using testsupport::at_time;
  auto line = [](long n, double seconds, std::string node) {
    return timeline::Timed::make(testsupport::envelope(testsupport::event_id(n), at(seconds),
                                                       "status", std::move(node),
                                                       testsupport::parsed(R"({"state":"idle"})")));
  };
  auto events = std::make_shared<std::vector<timeline::Timed>>();
  for (long n = 0; n < 3; ++n)
    events->push_back(line(n, static_cast<double>(n), fmt::format("codex:s{}", n)));
  timeline::Documents documents(60s);
  documents.update(*events, 0);
  const timeline::Overlays none;
  const std::vector<std::optional<std::string>> roots{std::string("codex:s0"),
                                                      std::string("codex:s1"), std::nullopt};
  long next = 3;
  // Appends an event and takes the list, as a poll does.
  auto append = [&] {
    events->push_back(line(next, static_cast<double>(next), "codex:s2"));
    documents.update(*events, events->size() - 1);
    ++next;
  };
  // Asks every root at `seconds`: each answer as a fresh fold's.
  auto ask = [&](double seconds) {
    for (const auto& root : roots)
      ASSERT_EQ(shown(documents.graph(std::nullopt, root, at_time(seconds), none)),
                shown(timeline::graph_with(*events, std::nullopt, root, at_time(seconds), 60s,
                                           none)));
  };
  struct Step {
    std::string what;
    std::size_t finished, made;  // after it
  };
  // Nothing asked yet: each root's first answer finishes a graph of its own.
  ask(10);
  EXPECT_EQ(documents.finished(), 3u);
  EXPECT_EQ(documents.made(), 3u);
  for (const Step& step : {
           // After a change, the first root asked brings the others along.
           Step{"asked", 4, 6},
           // Prepared after a change: the pages' asks find their documents.
           Step{"prepared", 5, 9},
           Step{"prepared", 6, 12},
       }) {
    append();
    if (step.what == "prepared") documents.prepare(at_time(static_cast<double>(next) + 10), none);
    ask(static_cast<double>(next) + 10);
    ask(static_cast<double>(next) + 11);
    EXPECT_EQ(documents.finished(), step.finished) << step.what;
    EXPECT_EQ(documents.made(), step.made) << step.what;
  }
  // Roots no page asked over the latest changes are no longer made.
  for (int n = 0; n < 3; ++n) append();
  documents.prepare(at_time(100), none);
  EXPECT_EQ(documents.finished(), 6u);
  EXPECT_EQ(documents.made(), 12u);
}

TEST(KeptFold, ExtendsOnlyWithLaterEventsAndKeepsCopiesAtDoublingIntervals) {
  auto timed = [](long n, double seconds) {
    return timeline::Timed::make(testsupport::envelope(
        testsupport::event_id(n), testsupport::at(seconds), "status", "claude-code:s",
        testsupport::parsed(R"({"state":"working"})")));
  };
  timeline::KeptFold fold(2, 2);
  std::vector<timeline::Timed> events;
  for (long n = 0; n < 12; ++n) events.push_back(timed(n, static_cast<double>(n)));
  ASSERT_TRUE(fold.extend(std::span(events).first(3)));
  // The same moment with a lower id sorts before the latest folded.
  EXPECT_FALSE(fold.extend(std::vector{timed(1, 2.0)}));
  EXPECT_TRUE(fold.extend(std::vector{timed(2, 2.0)}));  // the same place: after it
  EXPECT_EQ(fold.size(), 4u);
  ASSERT_TRUE(fold.extend(std::span(events).subspan(4)));
  EXPECT_EQ(fold.size(), 12u);
  // Copies at 2 and 4; at 6 the interval became 4, keeping 4 alone; then 8.
  EXPECT_EQ(fold.copies(), 2u);
  ASSERT_TRUE(fold.before(11));
  EXPECT_EQ(fold.before(11)->first, 8u);
  EXPECT_EQ(fold.before(7)->first, 4u);
  EXPECT_FALSE(fold.before(3));
  EXPECT_EQ(fold.rewind(9), 8u);
  EXPECT_EQ(fold.size(), 8u);
  EXPECT_EQ(fold.rewind(7), 4u);
  EXPECT_EQ(fold.copies(), 1u);
  EXPECT_EQ(fold.rewind(3), 0u);
  EXPECT_EQ(fold.copies(), 0u);
}

}  // namespace
