/*
 * Checks Envelope's JSON writing and reading, Payload round trips, enumeration names and the
 * text-cutting helpers. The writing tests cover the fixed key order, leaving out absent optional
 * keys, minimal escaping and replacing invalid UTF-8. The reading test shows that equal sources
 * read one after another share a single record. event_samples supplies line() for envelope text
 * around the given extra keys, parsed() for JSON values, and sample_payloads() with payloads of
 * every kind.
 */
#include "core/event.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/event_samples.hpp"

namespace {

using event::Envelope;
using event::Payload;
using event_samples::line;
using event_samples::parsed;
using event_samples::sample_payloads;

// ---- Writing lines -------------------------------------------------------------

TEST(EnvelopeWrite, KeysInFixedOrderAndAbsentOnesLeftOut) {
  // Only the required fields are set here: data is written as null and every optional key is left
  // out.
  Envelope e;
  e.id = "01J";
  e.ts = "2025-01-02T03:04:05.678Z";
  e.type = "status";
  e.node = "n";
  EXPECT_EQ(e.to_json(), line(",\"data\":null"));

  // provider_version is nullopt, so it is left out of the source object.
  e.source = event::Source{"claude-code", std::nullopt, "claude-code@1"};
  e.data = parsed(R"({"state":"working"})");
  EXPECT_EQ(e.to_json(),
            line(R"(,"source":{"provider":"claude-code","adapter":"claude-code@1"},)"
                 R"("data":{"state":"working"})"));

  // This is the largest 32-bit unsigned value, and v must be written as that exact unsigned
  // number.
  e.v = 4294967295u;
  e.parent = "p";
  e.source = event::Source{"claude-code", "2.0", "claude-code@1"};
  e.trace = parsed(R"({"traceparent":"00-ab-cd-01"})");
  EXPECT_EQ(e.to_json(),
            R"({"v":4294967295,"id":"01J","ts":"2025-01-02T03:04:05.678Z","type":"status",)"
            R"("node":"n","parent":"p","source":{"provider":"claude-code",)"
            R"("provider_version":"2.0","adapter":"claude-code@1"},)"
            R"("trace":{"traceparent":"00-ab-cd-01"},"data":{"state":"working"}})");

  // The overload taking a string appends to it instead of replacing its contents.
  std::string out = "x";
  e.to_json(out);
  EXPECT_EQ(out, "x" + e.to_json());
}

TEST(EnvelopeWrite, EscapesOnlyQuotesBackslashesAndControls) {
  Envelope e;
  e.id = "a\nb\tc\x01";
  e.ts = "\"\\";
  e.type = "é/\x7f";
  e.node = "bad\xff";
  e.data = parsed(R"({"k\n":"\u0002"})");
  EXPECT_EQ(e.to_json(), "{\"v\":1,\"id\":\"a\\nb\\tc\\u0001\",\"ts\":\"\\\"\\\\\","
                         "\"type\":\"é/\x7f\",\"node\":\"bad\xEF\xBF\xBD\","
                         "\"data\":{\"k\\n\":\"\\u0002\"}}");
}

// ---- Payloads ---------------------------------------------------------------------

TEST(EnvelopeRead, EqualSourcesReadInARowShareOneRecord) {
  // A list of events keeps one source for the many lines that carry it.
  const std::string codex = line(R"(,"source":{"provider":"codex","adapter":"codex@1"})");
  const std::string cursor = line(R"(,"source":{"provider":"cursor"})");
  std::vector<Envelope> read;
  for (const std::string& text : {codex, codex, cursor, cursor})
    read.push_back(*Envelope::from_json(text));
  // This compares addresses: the second line read reuses the first line's source record instead of
  // holding its own copy.
  EXPECT_EQ(&*read[0].source, &*read[1].source);
  EXPECT_EQ(&*read[2].source, &*read[3].source);
  EXPECT_EQ(read[1].source, (event::Source{"codex", std::nullopt, "codex@1"}));
  EXPECT_EQ(read[2].source, event::Source{"cursor"});
}

// Each sample is written as a line, read back, and parsed again from its type and data; the result
// must equal the original.
TEST(Payload, EveryRecordRoundTripsThroughALine) {
  for (const Payload& p : sample_payloads()) {
    Envelope e;
    e.type = std::string(p.type_name());
    e.data = p.to_data();
    auto back = Envelope::from_json(e.to_json());
    ASSERT_TRUE(back) << e.to_json();
    EXPECT_EQ(Payload::parse(back->type, back->data), p) << e.to_json();
  }
}

TEST(Payload, TypeNamesFollowTheKindOrder) {
  const auto samples = sample_payloads();
  EXPECT_EQ(samples.front().type_name(), "session.started");
  EXPECT_EQ(Payload(event::Keyframe{}).type_name(), "keyframe");
  EXPECT_EQ(Payload().type_name(), "unknown");
  // For each of the 16 variant indices, some sample must have that index and a type name equal to
  // type_names at the same index.
  for (std::size_t i = 0; i < 16; ++i) {
    bool found = false;
    for (const auto& p : samples) found |= p.kind.index() == i && p.type_name() == event::type_names[i];
    EXPECT_TRUE(found) << i;
  }
}


TEST(Enumerations, NamesRoundTripAndAreExact) {
  using namespace event;
  for (State s : {State::Working, State::InputRequired, State::Idle, State::Completed,
                  State::Failed, State::Canceled})
    EXPECT_EQ(state_from(name(s)), s);
  EXPECT_EQ(name(State::InputRequired), "input_required");
  EXPECT_EQ(name(TaskStatus::InProgress), "in_progress");
  EXPECT_EQ(task_status_from("completed"), TaskStatus::Completed);
  EXPECT_EQ(outcome_from("canceled"), Outcome::Canceled);
  EXPECT_EQ(spawn_kind_from("session"), SpawnKind::Session);
  // Names must match exactly. Wrong case, the spelling "cancelled" and the empty string are all
  // rejected.
  EXPECT_FALSE(state_from("Working"));
  EXPECT_FALSE(outcome_from("cancelled"));
  EXPECT_FALSE(spawn_kind_from(""));
  // Failed counts as finished and Idle does not.
  EXPECT_TRUE(is_finished(State::Failed));
  EXPECT_FALSE(is_finished(State::Idle));
}

// ---- Cutting texts ---------------------------------------------------------------------

TEST(Truncate, CutsByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // max counts characters, and the ellipsis is one of them. A nonempty string cut to 0 or 1
  // becomes the ellipsis alone, and an empty string stays empty. An ellipsis already in the input
  // counts as one character.
  const std::vector<Case> cases = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 9, "01234567…"},
      {"0123456789", 1, "…"},
      {"0123456789", 0, "…"},
      {"", 0, ""},
      {"", 5, ""},
      {"😀😀😀", 3, "😀😀😀"},
      {"😀😀😀", 2, "😀…"},
      {"éé…ü", 3, "éé…"},
      // Invalid UTF-8 is never split: it is mended before cutting.
      {"ab\xff\xff" "cd", 4, "ab\xEF\xBF\xBD…"},
  };
  for (const auto& c : cases) EXPECT_EQ(event::truncate_chars(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Truncate, StringsAtAnyDepthButNotKeys) {
  // Strings are cut inside nested arrays and objects. Keys longer than 5, such as "ninechars", are
  // kept whole, and numbers, booleans and null are untouched.
  json::Value v = parsed(R"({"ninechars":"123456789","a":[1,true,null,"abcdefghi",["ééééééééé"]],)"
                         R"("o":{"k":{"x":"short"}},"n":1.5})");
  event::truncate_strings(v, 5);
  EXPECT_EQ(json::dump(v), R"({"ninechars":"1234…","a":[1,true,null,"abcd…",["éééé…"]],)"
                           R"("o":{"k":{"x":"short"}},"n":1.5})");
  // A bare top-level string is cut too, by characters.
  json::Value s = "😀😀😀😀😀😀";
  event::truncate_strings(s, 5);
  EXPECT_EQ(s, "😀😀😀😀…");
}

}  // namespace
