/*
 * Checks how drafts become envelopes, how serialized lines are kept within their size limits, and
 * how ULIDs are ordered. stamp takes a batch of drafts, a source and one time point, and returns
 * envelopes that share that timestamp and whose ids rise through the batch. to_line then does one
 * of three things: it returns the to_json text unchanged, it cuts long strings, or it replaces the
 * data with a small truncation marker. draft_of and envelope_of build single drafts and envelopes,
 * so each test exercises one rule.
 */
#include "core/event.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every draft carries the same session string, so only the payloads differ between drafts.
event::Draft draft_of(event::Payload p) { return event::Draft::make("claude-code:s", std::move(p)); }

TEST(EventStamp, StampGivesOneTimeAndIncreasingIds) {
  std::vector<event::Draft> drafts;
  for (int i = 0; i < 3; ++i) drafts.push_back(draft_of(event::Status{}));
  // Only the middle draft gets a parent. That lets the last check show that an absent parent
  // writes no "parent" key at all.
  drafts[1] = std::move(drafts[1]).with_parent("claude-code:p");
  auto time = clock::parse("2026-01-02T03:04:05.678Z").value();
  auto envelopes = event::stamp(std::move(drafts), {"claude-code", std::nullopt, "claude-code@1"}, time);
  ASSERT_EQ(envelopes.size(), 3u);
  for (const auto& e : envelopes) {
    EXPECT_EQ(e.ts, "2026-01-02T03:04:05.678Z");
    // The first ten characters of a ULID encode its millisecond, so equal prefixes show that the
    // whole batch was stamped with one time.
    EXPECT_EQ(e.id.substr(0, 10), envelopes[0].id.substr(0, 10));
    EXPECT_EQ(e.type, "status");
  }
  EXPECT_LT(envelopes[0].id, envelopes[1].id);
  EXPECT_LT(envelopes[1].id, envelopes[2].id);
  EXPECT_EQ(envelopes[1].parent, "claude-code:p");
  EXPECT_EQ(envelopes[0].to_json().find("\"parent\""), std::string::npos);
}

event::Envelope envelope_of(event::Payload p) {
  std::vector<event::Draft> drafts;
  drafts.push_back(draft_of(std::move(p)));
  return event::stamp(std::move(drafts), {"claude-code", std::nullopt, "claude-code@1"},
                     std::chrono::system_clock::now())[0];
}

TEST(EventStamp, LinesAreCutToTheirLimits) {
  // Just at the limit: unchanged. One byte over: long texts cut to 200.
  event::Envelope status = envelope_of(event::Status{event::State::Working, std::string(10, 's')});
  // base is the line length with a 10-character summary. Setting the summary to 4096 - base + 10
  // characters makes the line exactly 4096 bytes; one more character makes it 4097.
  std::size_t base = status.to_json().size();
  status.data["summary"] = std::string(4096 - base + 10, 's');
  EXPECT_EQ(event::to_line(status).size(), 4096u);
  EXPECT_EQ(event::to_line(status), status.to_json());
  status.data["summary"] = std::string(4096 - base + 11, 's');
  auto cut = event::Envelope::from_json(event::to_line(status));
  ASSERT_TRUE(cut);
  // A cut string keeps 199 of its characters and adds the ellipsis, for 200 characters in all.
  EXPECT_EQ(cut->data["summary"], std::string(199, 's') + "…");

  // Many strings of exactly 200 characters can't be cut: the line is replaced.
  event::Envelope activity = envelope_of(event::Activity{"Bash"});
  // Each of the 30 strings is already at the 200-character cut length. Together they are about
  // 6000 bytes, well over 4096, so cutting can't shorten the line. The data is replaced, the id is
  // kept and the original type is recorded.
  for (int i = 0; i < 30; ++i) activity.data["k" + std::to_string(i)] = std::string(200, 'a');
  auto replaced = event::Envelope::from_json(event::to_line(activity));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->type, "unknown");
  EXPECT_EQ(json::dump(replaced->data), R"({"truncated":true,"type":"activity"})");
  EXPECT_EQ(replaced->id, activity.id);

  // Four-byte characters are cut by characters, not bytes.
  event::Envelope wide = envelope_of(event::Status{event::State::Working});
  std::string emoji;
  // 1100 four-byte characters make 4400 bytes. The cut keeps 199 characters, which is 796 bytes,
  // not 199 bytes.
  for (int i = 0; i < 1100; ++i) emoji += "\xF0\x9F\x98\x80";
  wide.data["summary"] = emoji;
  auto narrowed = event::Envelope::from_json(event::to_line(wide));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->data["summary"], emoji.substr(0, 199 * 4) + "…");
}

TEST(EventStamp, TaskListsAreCutStepByStep) {
  // The item at in_progress_at and the one after it are marked in progress. A negative index such
  // as -5 marks none.
  auto tasks = [](int count, int length, int in_progress_at) {
    event::TasksUpdated t;
    for (int i = 0; i < count; ++i)
      t.items.push_back({std::to_string(i), std::string(length, 't'), std::nullopt,
                         i == in_progress_at || i == in_progress_at + 1 ? event::TaskStatus::InProgress
                                                                        : event::TaskStatus::Pending});
    return envelope_of(std::move(t));
  };
  // Under 16 KiB: kept whole, though over 4 KiB.
  event::Envelope small = tasks(30, 400, -5);
  // 30 items of 400 characters is about 12,000 bytes: over the 4 KiB line limit, but under the 16
  // KiB allowed for task lists.
  ASSERT_GT(small.to_json().size(), 4096u);
  EXPECT_EQ(event::to_line(small), small.to_json());

  // 100 items of 500 characters: cut to 80 fits (100 * ~130 bytes).
  auto cut = event::Envelope::from_json(event::to_line(tasks(100, 500, 3)));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->type, "tasks.updated");
  const auto& items = cut->data["items"];
  EXPECT_EQ(items[0]["text"], std::string(79, 't') + "…");
  // The first in-progress item is cut to 200 characters rather than 80.
  EXPECT_EQ(items[3]["text"], std::string(199, 't') + "…");  // the first in progress
  EXPECT_EQ(items[4]["text"], std::string(79, 't') + "…");   // the second isn't spared

  // 2,000 items can't fit even at one character each.
  auto replaced = event::Envelope::from_json(event::to_line(tasks(2000, 500, 0)));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->type, "unknown");
  EXPECT_EQ(json::dump(replaced->data), R"({"truncated":true,"type":"tasks.updated"})");
}

TEST(EventStamp, UlidsOfSeparateBatchesFollowTheMicroseconds) {
  // Two hook processes stamping in one millisecond, 50 microseconds apart:
  // the later batch sorts after the earlier one, whatever the random bits.
  const auto t = clock::parse("2026-01-02T03:04:05.678100Z").value();
  for (int i = 0; i < 200; ++i) {
    // Fresh generators each round draw new random bits. Passing all 200 rounds shows the order
    // comes from the microseconds, not from chance.
    event::UlidGenerator first, second;
    std::string a = first.next(t), b = second.next(t + std::chrono::microseconds(50));
    ASSERT_EQ(a.substr(0, 10), b.substr(0, 10));
    ASSERT_LT(a, b);
  }
}

TEST(EventStamp, UlidsAreMonotonicWithinAMillisecond) {
  event::UlidGenerator ids;
  auto t = std::chrono::system_clock::now();
  std::string last = ids.next(t);
  // The same time point is passed every time, yet each id must exceed the last. Every id must also
  // use only the Crockford base32 alphabet.
  for (int i = 0; i < 1000; ++i) {
    std::string next = ids.next(t);
    EXPECT_LT(last, next);
    EXPECT_EQ(next.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    last = next;
  }
}

}  // namespace
