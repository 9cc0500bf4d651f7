/*
 * Checks that event lines are read alike however they are read. Envelope::from_json is the
 * reference for envelopes and Payload::parse the reference for decoded data; event::LineParser,
 * with options to keep the trace, decode the payload and try faster paths first, must give the
 * same envelope, payload or error. Fixed cases pin the canonical JSON written back, the refusal
 * messages, and the rules by which data decodes to a record or stays Unknown. Generated, randomly
 * changed and byte-altered lines then compare the parsers against these references and against the
 * full reader alone. Parsers are reused across lines throughout, so anything one line leaves
 * behind would change the outcome of a later one.
 */
#include "core/event_read.hpp"

#include <expected>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/event_samples.hpp"

namespace {

using event::Envelope;
using event::Payload;
using event_samples::line;
using event_samples::parsed;
using event_samples::sample_payloads;

// Reads `line` with `parser` and with Envelope::from_json, and expects the
// same error, or the same envelope but for what the parser leaves out (the
// trace unless it keeps it, the data when it decodes). Returns the envelope
// read by from_json, when the line is readable.
std::optional<Envelope> expect_read_as_from_json(event::LineParser& parser,
                                                 const std::string& line, bool keep_trace,
                                                 bool decode) {
  // from_json is the reference reading: the parser must match it on success and on failure, and on
  // failure with the very same message.
  auto want = Envelope::from_json(line);
  auto got = parser.read(line);
  EXPECT_EQ(got.has_value(), want.has_value()) << line;
  // A one-sided failure has already failed the expectation above, so messages are compared only
  // when both readers refuse the line.
  if (!want || !got) {
    if (!want && !got) {
      EXPECT_EQ(got.error(), want.error()) << line;
    }
    // Any failure, agreed or not, returns nothing, so a caller never checks a payload for a line
    // that one of the readers refused.
    return std::nullopt;
  }
  // The parser's options decide what it drops: without keep_trace the trace is expected to be
  // absent, and with decode the data is expected to be null, its content being checked as the
  // payload by the caller instead.
  Envelope expected = *want;
  if (!keep_trace) expected.trace.reset();
  if (decode) expected.data = nullptr;
  // got holds the envelope behind one more level of indirection than the expected itself, hence
  // the double dereference.
  EXPECT_EQ(**got, expected) << line;
  // The untouched from_json envelope is returned, data and trace included, so a caller can build
  // the payload from it.
  return std::move(*want);
}

// ---- Reading lines --------------------------------------------------------------

TEST(EnvelopeRead, AcceptedLinesAndTheirCanonicalForm) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // Any key order and white space; written back compact and in order.
      {R"( { "data" : {"b":1,"a":[true,null,-2,1.5]} , "node":"n", "type":"status",)"
       R"( "ts":"2025-01-02T03:04:05.678Z", "source":{"adapter":"x@1","provider":"p"},)"
       "\t\"id\":\"01J\",\"v\":1 }\r\n",
       line(R"(,"source":{"provider":"p","adapter":"x@1"},"data":{"b":1,"a":[true,null,-2,1.5]})")},
      // Null optional keys are absent; a missing "data" is null.
      {line(R"(,"parent":null,"source":null,"trace":null)"), line(R"(,"data":null)")},
      {line(R"(,"source":{"provider":"p","provider_version":null,"adapter":null})"),
       line(R"(,"source":{"provider":"p"},"data":null)")},
      // "trace" and "data" take any kind of value.
      {line(R"(,"trace":"t","data":[1])"), line(R"(,"trace":"t","data":[1])")},
      {line(R"(,"data":"text")"), line(R"(,"data":"text")")},
      // Unknown keys are skipped whatever they hold, and may repeat.
      {line(R"(,"x":{"v":2,"id":[{"a":[]}]},"x":[1,{"y":null}],"y":"s","z":1e5,"w":false)"),
       line(R"(,"data":null)")},
      {line(R"(,"source":{"provider":"p","extra":{"provider":1},"extra":[[]]})"),
       line(R"(,"source":{"provider":"p"},"data":null)")},
      // A repeated key inside data keeps its first place and its last value.
      {line(R"(,"data":{"a":1,"b":2,"a":3})"), line(R"(,"data":{"a":3,"b":2})")},
      // Escapes are decoded, texts written back with the line's own escapes.
      {line(R"(,"parent":"\u00e9\/\ud83d\ude00\n")"), line(",\"parent\":\"é/😀\\n\",\"data\":null")},
  };
  // Each accepted input must be written back as exactly the expected text, and that text must read
  // back to an envelope equal to the first one.
  for (const auto& c : cases) {
    auto e = Envelope::from_json(c.in);
    ASSERT_TRUE(e) << c.in << "\n" << e.error();
    // The first case shows the canonical form: no white space, the envelope's fields in one fixed
    // order with data last, and source keys in their own fixed order, whatever order the input
    // used.
    EXPECT_EQ(e->to_json(), c.out) << c.in;
    auto again = Envelope::from_json(e->to_json());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *e);
  }
}

TEST(EnvelopeRead, VersionIsAnyUnsigned32BitInteger) {
  // Accepted versions must print back unchanged through std::to_string, so the whole unsigned
  // 32-bit range, 0 to 4294967295, is held exactly.
  for (const char* v : {"0", "2", "4294967295"}) {
    // The other required fields are empty strings, which the reader accepts, so the version alone
    // decides the outcome.
    auto e = Envelope::from_json(std::string(R"({"id":"","ts":"","type":"","node":"","v":)") + v + "}");
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(std::to_string(e->v), v);
  }
  // Refused: a sign, a fraction or an exponent even when the value is integral (1.0, 1e0), one
  // past the 32-bit maximum, one past the 64-bit maximum, and every other JSON kind, a quoted
  // number included.
  for (const char* v : {"-1", "1.5", "1.0", "1e0", "4294967296", "18446744073709551616", "null",
                        "\"1\"", "true", "[1]", "{}"}) {
    auto e = Envelope::from_json(std::string(R"({"id":"","ts":"","type":"","node":"","v":)") + v + "}");
    EXPECT_FALSE(e) << v;
  }
}

TEST(EnvelopeRead, RefusedLines) {
  struct Case {
    std::string in;
    std::string error;  // exact message, or empty when any message will do
  };
  // 127 brackets inside data plus the line's own object make 128 levels, one beyond the limit;
  // deep_other shows that a skipped value under an unknown key counts toward the depth as well.
  const std::string deep_data = line(",\"data\":" + std::string(127, '[') + std::string(127, ']'));
  const std::string deep_other = line(",\"x\":" + std::string(127, '[') + std::string(127, ']'));
  // Messages for duplicates and missing fields are exact. A key given as null still counts as
  // present, so a later non-null copy is a duplicate. With every field missing, as in {}, `v` is
  // the one named.
  const std::vector<Case> cases = {
      {line(R"(,"id":"again")"), "duplicate field `id`"},
      {line(R"(,"parent":null,"parent":"p")"), "duplicate field `parent`"},
      {line(R"(,"data":1,"data":2)"), "duplicate field `data`"},
      {line(R"(,"source":{"provider":"p","adapter":null,"adapter":"a"})"),
       "duplicate field `adapter`"},
      {R"({"v":1,"id":"a","ts":"b","type":"c"})", "missing field `node`"},
      {R"({"node":"n","type":"t","ts":"t","id":"i"})", "missing field `v`"},
      {R"({})", "missing field `v`"},
      {R"({"v":1,"ts":"b","type":"c","node":"n","data":{}})", "missing field `id`"},
      {line(R"(,"source":{"adapter":"a"})"), "missing field `provider`"},
      {line(R"(,"source":{})"), "missing field `provider`"},
      // Values of the wrong type.
      {R"({"v":1,"id":5,"ts":"b","type":"c","node":"n"})", ""},
      {R"({"v":1,"id":"a","ts":null,"type":"c","node":"n"})", ""},
      {line(R"(,"parent":1)"), ""},
      {line(R"(,"source":"p")"), ""},
      {line(R"(,"source":[])"), ""},
      {line(R"(,"source":{"provider":null})"), ""},
      {line(R"(,"source":{"provider":"p","adapter":true})"), ""},
      // Not one JSON object, or more than one.
      {"", ""},
      {" \t", ""},
      {"[]", ""},
      {"\"x\"", ""},
      {line("") + " " + line(""), ""},
      {line("") + "x", ""},
      {line("").substr(1), ""},
      // Malformed JSON anywhere, skipped values included.
      {line(R"(,"x":"\q")"), ""},
      {line(R"(,"x":01)"), ""},
      {line(",\"x\":\"a\tb\""), ""},
      {line(R"(,"x":[1,])"), ""},
      {line(R"(,"data":"\ud800")"), ""},
      {std::string(line("")).insert(5, 1, '\0'), ""},
      // Nesting deeper than 127 levels, the line's own object included.
      {deep_data, ""},
      {deep_other, ""},
  };
  // An empty expected error accepts any message, but every refusal must still carry a non-empty
  // one.
  for (const auto& c : cases) {
    auto e = Envelope::from_json(c.in);
    ASSERT_FALSE(e) << c.in;
    if (!c.error.empty()) {
      EXPECT_EQ(e.error(), c.error) << c.in;
    }
    EXPECT_FALSE(e.error().empty());
  }

  // One level less is fine.
  EXPECT_TRUE(Envelope::from_json(line(",\"data\":" + std::string(126, '[') + std::string(126, ']'))));
  // 126 brackets plus the line's object make 127 levels, the deepest accepted, both in data and
  // under an unknown key.
  EXPECT_TRUE(Envelope::from_json(line(",\"x\":" + std::string(126, '[') + std::string(126, ']'))));
}

// Wrong-type refusals may word their message freely, but the message must name the field in
// backticks.
TEST(EnvelopeRead, WrongTypeErrorsNameTheField) {
  auto e = Envelope::from_json(line(R"(,"parent":1)"));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("`parent`"), std::string::npos) << e.error();
  // A quoted version is a value of the wrong type, not a missing field, and its message names `v`
  // as well.
  e = Envelope::from_json(R"({"v":"1","id":"","ts":"","type":"","node":""})");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("`v`"), std::string::npos) << e.error();
}

TEST(EnvelopeRead, ParserReadsEachLineAsFromJsonDoes) {
  // Lines that fill each part of an envelope, and lines refused part way,
  // so that nothing of one line may stay behind for the next.
  const std::vector<std::string> lines = {
      line(R"(,"parent":"p","source":{"provider":"p","provider_version":"1","adapter":"a"},)"
           R"("trace":{"t":[1,{"u":"v"}]},"data":{"state":"idle","summary":"s"})"),
      line(""),
      line(R"(,"trace":"t","data":[1,"x"])"),
      R"({"v":7,"id":"a much longer id than the first one","ts":"t","type":"x","node":"m"})",
      line(R"(,"data":{"a":1,"b":{"c":[2,{"d":3}]},"a":4})"),
      line(R"(,"source":{"provider":"p","adapter":null,"adapter":"a"})"),
      line(R"(,"data":{"open":[1,{"x":)"),
      line(R"(,"trace":{"deep":)" + std::string(126, '[') + std::string(126, ']') + "}"),
      line(R"(,"trace":)" + std::string(127, '[') + std::string(127, ']')),
      line(R"(,"trace":[1,],"data":{})"),
      R"({"v":1,"ts":"b","type":"c","node":"n","data":{}})",
      line(R"(,"parent":1)"),
      line(R"(,"source":{"provider":"q"},"data":{"k":"v"})"),
  };
  // Eight parsers in all, one per choice of trace, decoding and direction, each reading every line
  // in turn, so each line follows a different neighbour going forwards than going backwards.
  for (bool keep_trace : {true, false}) {
    for (bool decode : {false, true}) {
      for (bool backwards : {false, true}) {
        event::LineParser parser({.keep_trace = keep_trace, .decode = decode});
        for (std::size_t n = 0; n < lines.size(); ++n)
          expect_read_as_from_json(parser, lines[backwards ? lines.size() - 1 - n : n],
                                   keep_trace, decode);
      }
    }
  }
}

// ---- Payloads ---------------------------------------------------------------------

TEST(Payload, CanonicalDataOfDecodedRecords) {
  struct Case {
    const char* type;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"status", R"({"state":"working"})", R"({"state":"working"})"},
      {"status", R"({"x":1,"turn_end":false,"title":null,"summary":"","state":"idle"})",
       R"({"state":"idle","summary":""})"},
      {"session.ended", "null", "{}"},
      {"session.started", R"({"cwd":null,"extra":[1,2]})", "{}"},
      {"session.started", R"({"ancestors":[],"process":"1@2"})", R"({"process":"1@2"})"},
      {"agent.finished", "{}", R"({"status":"completed"})"},
      {"agent.spawned", R"({"background":false})", R"({"background":false})"},
      {"agent.spawned", R"({"background":null})", "{}"},
      {"spawn.requested", R"({"call_id":"c"})", R"({"call_id":"c","kind":"agent","background":false})"},
      {"spawn.requested", R"({"run":null,"call_id":"c","kind":"session"})",
       R"({"call_id":"c","kind":"session","background":false})"},
      {"tasks.updated", "{}", R"({"items":[]})"},
      {"tasks.updated", R"({"items":[{"status":"pending","x":1,"text":"t","id":"1","active_text":null}]})",
       R"({"items":[{"id":"1","text":"t","status":"pending"}]})"},
      {"task.upserted", R"({"id":"1","status":null})", R"({"id":"1"})"},
      {"keyframe", R"({"text":"x","parts":1,"part":0,"restart":false})", R"({"part":0,"parts":1,"text":"x"})"},
      {"message.sent", R"({"body":"b","to":"t","message_id":"m","reply_to":null})",
       R"({"message_id":"m","to":"t","body":"b"})"},
      {"activity", R"({"may_ask":false,"tool":""})", R"({"tool":""})"},
  };
  // Every case must decode to a known record, and to_data must write it canonically: unknown keys
  // and null optional keys dropped, defaults filled in (agent.finished gets status completed,
  // spawn.requested kind agent and background false, tasks.updated an empty item list), fields in
  // the record's own order as keyframe and message.sent show, and null data for session.ended
  // written as {}.
  for (const auto& c : cases) {
    Payload p = Payload::parse(c.type, parsed(c.in));
    EXPECT_FALSE(p.get<Payload::Unknown>()) << c.type << " " << c.in;
    EXPECT_EQ(json::dump(p.to_data()), c.out) << c.type << " " << c.in;
  }
}

TEST(Payload, BadDataIsKeptAsUnknown) {
  struct Case {
    const char* type;
    const char* data;
  };
  const Case cases[] = {
      {"status", R"({"state":"Working"})"},
      {"status", R"({"state":"busy"})"},
      {"status", R"({"state":null})"},
      {"status", R"({"state":"idle","turn_end":null})"},
      {"status", R"({"state":"idle","turn_end":"true"})"},
      {"status", R"({"summary":"no state"})"},
      {"status", "[]"},
      {"status", "\"working\""},
      {"session.started", R"({"ancestors":["1@2",3]})"},
      {"session.started", R"({"ancestors":null})"},
      {"session.started", R"({"cwd":7})"},
      {"agent.finished", R"({"status":null})"},
      {"agent.finished", R"({"status":"done"})"},
      {"agent.spawned", R"({"background":"yes"})"},
      {"spawn.requested", R"({"kind":"agent"})"},
      {"spawn.requested", R"({"call_id":"c","background":null})"},
      {"tasks.updated", R"({"items":null})"},
      {"tasks.updated", R"({"items":["a"]})"},
      {"tasks.updated", R"({"items":[{"id":"1","text":"t"}]})"},
      {"tasks.updated", R"({"items":[{"id":"1","text":"t","status":null}]})"},
      {"tasks.updated", R"({"items":[{"id":"1","status":"pending"}]})"},
      {"task.upserted", R"({"id":null})"},
      {"task.upserted", R"({"id":"1","status":"done"})"},
      {"task.deleted", "{}"},
      {"keyframe", R"({"part":-1,"parts":1,"text":""})"},
      {"keyframe", R"({"part":1.0,"parts":1,"text":""})"},
      {"keyframe", R"({"part":1e0,"parts":1,"text":""})"},
      {"keyframe", R"({"part":"1","parts":1,"text":""})"},
      {"keyframe", R"({"part":null,"parts":1,"text":""})"},
      {"keyframe", R"({"part":0,"parts":1})"},
      {"wait.started", R"({"wait_id":"w"})"},
      {"message.sent", R"({"message_id":"m","to":"t","reply_to":false})"},
      {"activity", R"({"tool":"t","may_ask":1})"},
      // Type names are matched exactly.
      {"Status", R"({"state":"working"})"},
      {"status ", R"({"state":"working"})"},
      {"unknown", R"({"state":"working"})"},
      {"", "{}"},
      {"other", "[1,\"a\"]"},
      {"other", "12"},
  };
  // Data that breaks a record's rules falls back to Unknown, kept whole: the held value and
  // to_data both dump exactly as the input, and type_name reports unknown. The cases show the
  // rules: state and status words match exactly, lower case; required fields may be neither
  // missing nor null; some fields that may be left out still refuse null, such as turn_end;
  // booleans, numbers and strings are never taken for each other; counts must be non-negative
  // integers, not 1.0 or 1e0. A type not matching a known name exactly goes the same way.
  for (const auto& c : cases) {
    json::Value data = parsed(c.data);
    Payload p = Payload::parse(c.type, data);
    const auto* u = p.get<Payload::Unknown>();
    ASSERT_TRUE(u) << c.type << " " << c.data;
    EXPECT_EQ(json::dump(u->value), json::dump(data)) << c.type << " " << c.data;
    EXPECT_EQ(json::dump(p.to_data()), json::dump(data));
    EXPECT_EQ(p.type_name(), "unknown");
  }

  // Null data becomes an empty object, also when it does not decode.
  for (const char* type : {"status", "other"}) {
    // Null data, for a known type or not, gives Unknown, yet to_data writes {} for it rather than
    // null.
    Payload p = Payload::parse(type, json::Value());
    ASSERT_TRUE(p.get<Payload::Unknown>()) << type;
    EXPECT_EQ(json::dump(p.to_data()), "{}");
  }
}

// ---- Payloads decoded while reading -------------------------------------------------

// Values of every JSON kind, of the kinds the rules take and of others.
const char* const value_pool[] = {
    "null", "true", "false", "0", "1", "7", "-3", "1.5", "1e0", "18446744073709551615",
    R"("")", R"("x")", R"("w\u00e9")", R"("working")", R"("idle")", R"("pending")",
    R"("in_progress")", R"("completed")", R"("canceled")", R"("agent")", R"("session")",
    "[]", "{}", R"(["a","b"])", R"(["a",1])", R"([null])", "[[]]", R"({"a":[1,{"b":null}]})",
    R"([[[{"a":{"b":[]}}]]])",
    R"([{"id":"1","text":"t","status":"pending"}])",
    R"([{"id":"1","text":"t","status":"completed","active_text":null,"x":[1,{}]},)"
    R"({"active_text":"a","status":"in_progress","text":"u","id":"2"}])",
    R"([{"id":"1","text":"t","status":"pending"},"a"])",
    R"(["a",{"id":"1","text":"t","status":"pending"}])",
    R"([{"id":"1","text":"t"}])",
    R"([{"id":"1","text":"t","status":"done"},{"id":"2","text":"u","status":"pending"}])",
    R"([{"id":1,"id":"1","text":"t","status":"pending"}])",
    R"([{"id":"1","text":"t","status":"pending","status":null}])",
    R"([{"id":"1","text":["t"],"status":"pending"}])",
    R"([{"id":"1","text":"t","status":"pending","x":{"id":2,"id":3}}])",
    R"([{}])",
    R"([1,{"id":"1","text":"t","status":"pending"}])",
};

// Keys of every record, and some of none.
const char* const key_pool[] = {
    "cwd",     "source",  "title",      "transcript_path", "link_method", "process",
    "ancestors", "reason", "agent_type", "purpose",        "background",  "call_id",
    "status",  "summary", "state",      "turn_end",        "items",       "id",
    "text",    "active_text", "kind",   "run",             "child",       "outcome",
    "wait_id", "on",      "message_id", "to",              "reply_to",    "body",
    "tool",    "label",   "may_ask",    "part",            "parts",       "restart",
    "extra",   "",        "Status",
};

using Members = std::vector<std::pair<std::string, std::string>>;

// Builds an object's text from members in their given order, keys escaped by json::put_string and
// values pasted as raw JSON, so repeated keys and any order reach the reader exactly as written.
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // Anything past the opening brace means a member is already written, so every member but the
    // first is preceded by a comma.
    if (out.size() > 1) out += ',';
    json::put_string(out, k);
    out += ':';
    out += v;
  }
  return out + "}";
}

// Lists the payload's canonical data as keys with their values dumped to text; data that is not an
// object, as an Unknown payload may hold, gives no members.
Members members_of(const Payload& p) {
  Members members;
  const json::Value data = p.to_data();
  if (data.is_object())
    for (const auto& [k, v] : data.items()) members.emplace_back(k, json::dump(v));
  return members;
}

// The data object of a record, with up to four changes: a member dropped, a
// value replaced, a key added, a key repeated, the order shuffled.
std::string mutated(const Payload& p, std::mt19937& rng) {
  Members members = members_of(p);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto any_value = [&] { return std::string(value_pool[pick(std::size(value_pool))]); };
  // From zero to four changes, so some lines keep the canonical data as it is.
  const std::size_t changes = pick(5);
  for (std::size_t c = 0; c < changes; ++c) {
    // The five draws map to the changes listed above, in that order; an insert may land at the
    // end, since there are size + 1 places to choose from.
    switch (pick(5)) {
      case 0:
        if (!members.empty()) members.erase(members.begin() + pick(members.size()));
        break;
      case 1:
        if (!members.empty()) members[pick(members.size())].second = any_value();
        break;
      case 2:
        members.insert(members.begin() + pick(members.size() + 1),
                       {key_pool[pick(std::size(key_pool))], any_value()});
        break;
      case 3:
        if (!members.empty()) {
          // The member is copied, not referenced, because the insert below may reallocate the
          // vector.
          auto m = members[pick(members.size())];
          if (pick(2)) m.second = any_value();
          members.insert(members.begin() + pick(members.size() + 1), m);
        }
        break;
      default: std::shuffle(members.begin(), members.end(), rng); break;
    }
  }
  return object_text(members);
}

// Reads `line` with a decoding parser and the plain way, and checks they agree.
void expect_decoded_as_built(event::LineParser& parser, const std::string& line,
                             std::size_t& records) {
  // Trace dropped and data decoded, as in the decoding parsers below; the envelope is checked
  // there, and a refused line ends the check.
  auto want = expect_read_as_from_json(parser, line, false, true);
  if (!want) return;
  // The reference payload is built afterwards from from_json's type and data, so decoding during
  // the read must agree with decoding the finished value.
  const Payload built = Payload::parse(want->type, want->data);
  // Compared three ways: the payloads themselves, their canonical data dumped to text, and their
  // type names.
  EXPECT_EQ(parser.payload(), built) << line;
  EXPECT_EQ(json::dump(parser.payload().to_data()), json::dump(built.to_data())) << line;
  EXPECT_EQ(parser.payload().type_name(), built.type_name()) << line;
  // records counts the lines whose data decoded to a known record rather than to Unknown.
  records += built.get<Payload::Unknown>() == nullptr;
}

TEST(PayloadDecoding, DecodedWhileReadingAsFromTheBuiltData) {
  // A fixed seed makes the random lines the same on every run.
  std::mt19937 rng(20260201);
  // Every known type name plus "Status", which differs only in case and so must read as unknown.
  std::vector<std::string> types(std::begin(event::type_names), std::end(event::type_names));
  types.push_back("Status");
  std::size_t records = 0, unknown = 0;
  // One parser reads every line of the test, so leftovers from any line could show in any later
  // one.
  event::LineParser parser({.keep_trace = false, .decode = true});
  // Builds a line with the payload's own type and the given members as its data, placed last.
  auto line_of = [](const Payload& p, const Members& members) {
    return R"({"v":1,"id":"i","ts":"t","type":)" + json::dump(json::Value(p.type_name())) +
           R"(,"node":"n","data":)" + object_text(members) + "}";
  };
  for (const Payload& p : sample_payloads()) {
    // Every value in place of each member's, and before or after it under
    // the same key.
    const Members members = members_of(p);
    // For each member, three variants per pool value: the value replaced, a member with the same
    // key and the new value inserted just before it, and one appended after all members, so the
    // repeat comes either first or last.
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (const char* v : value_pool) {
        Members changed = members;
        changed[i].second = v;
        expect_decoded_as_built(parser, line_of(p, changed), records);
        changed = members;
        changed.insert(changed.begin() + i, {members[i].first, v});
        expect_decoded_as_built(parser, line_of(p, changed), records);
        changed = members;
        changed.push_back({members[i].first, v});
        expect_decoded_as_built(parser, line_of(p, changed), records);
      }
    }
    // Every value under each key, added.
    for (const char* k : key_pool) {
      // Each pool key with each pool value appended, reaching keys of other records, unknown keys,
      // the empty key and a case variant.
      for (const char* v : value_pool) {
        Members changed = members;
        changed.push_back({k, v});
        expect_decoded_as_built(parser, line_of(p, changed), records);
      }
    }
    // Each record's data under its own type and under some others, changed
    // at random.
    const std::string own(p.type_name());
    // 400 random variants per sample; every fourth one takes a random type, which may still be the
    // sample's own, and the rest keep its type.
    for (int n = 0; n < 400; ++n) {
      const std::string type = n % 4 == 3 ? types[rng() % types.size()] : own;
      const std::string data = mutated(p, rng);
      const std::string type_text = json::dump(json::Value(type));
      // The second line puts the data before the type, so the data arrives while the type is still
      // unknown; the third has a numeric node after the data, so the line is refused only once its
      // data has been read.
      const std::string lines[] = {
          R"({"v":1,"id":"i","ts":"t","type":)" + type_text + R"(,"node":"n","data":)" + data +
              "}",
          // Data before the type, and a fault after the data.
          R"({"v":1,"id":"i","ts":"t","data":)" + data + R"(,"type":)" + type_text +
              R"(,"node":"n"})",
          R"({"v":1,"id":"i","ts":"t","type":)" + type_text + R"(,"data":)" + data +
              R"(,"node":7})",
      };
      for (const std::string& l : lines) {
        std::size_t before = records;
        expect_decoded_as_built(parser, l, records);
        // unknown counts every line that added no record: Unknown payloads, and also lines refused
        // as a whole, such as each third line here.
        unknown += records == before;
      }
    }
  }
  // Data that is no object, null or missing.
  for (const std::string& type : types) {
    const std::string head_of_type =
        R"({"v":1,"id":"i","ts":"t","type":)" + json::dump(json::Value(type)) + R"(,"node":"n")";
    // Each pool value as data, most of them no object, then a line with no data key at all.
    for (const char* v : value_pool)
      expect_decoded_as_built(parser, head_of_type + R"(,"data":)" + v + "}", records);
    expect_decoded_as_built(parser, head_of_type + "}", records);
    // Deep data, and data nested deeper than any reader takes.
    expect_decoded_as_built(parser,
                            head_of_type + R"(,"data":{"x":)" + std::string(120, '[') +
                                std::string(120, ']') + R"(,"tool":"t","state":"idle"}})",
                            records);
    // The 120-level value is within the limit, so its object can still decode as a record once it
    // is skipped, with tool or state set; the 130-level one exceeds the limit and the whole line
    // is refused.
    expect_decoded_as_built(parser,
                            head_of_type + R"(,"data":{"x":)" + std::string(130, '[') +
                                std::string(130, ']') + "}}",
                            records);
  }
  // Both outcomes are common enough to tell the test covers them.
  EXPECT_GT(records, 3000u);
  // With the seed fixed the counts are the same on each run for a given standard library, so these
  // bounds hold steadily.
  EXPECT_GT(unknown, 3000u);
}

// Data built in code, not parsed from text, may hold a count as a signed integer: a non-negative
// int64 reads as the unsigned part, while a negative integer or a double gives Unknown.
TEST(Payload, CountsBuiltInCodeMayBeSignedIntegers) {
  json::Value data = json::Value::object();
  data["part"] = std::int64_t{2};
  data["parts"] = 3;
  data["text"] = "t";
  Payload p = Payload::parse("keyframe", data);
  ASSERT_TRUE(p.get<event::Keyframe>());
  EXPECT_EQ(p.get<event::Keyframe>()->part, 2u);
  data["part"] = -2;
  EXPECT_TRUE(Payload::parse("keyframe", data).get<Payload::Unknown>());
  // A double is refused even when integral, matching the rule for text that 1.0 is no count.
  data["part"] = 2.0;
  EXPECT_TRUE(Payload::parse("keyframe", data).get<Payload::Unknown>());
}


// ---- Plain lines and the full reader ----------------------------------------------------

// A way of reading lines (which paths are tried first), with the parsers
// that read that way: one that keeps traces, one that decodes.
struct Readers {
  // Both parsers share the way's form_first and plain_first; they differ only in keeping the trace
  // or decoding, so between them every part of a line is checked on that way.
  explicit Readers(event::ReadOptions way)
      : way(way),
        keeping({.keep_trace = true, .decode = false, .form_first = way.form_first,
                 .plain_first = way.plain_first}),
        decoding({.keep_trace = false, .decode = true, .form_first = way.form_first,
                  .plain_first = way.plain_first}) {}
  event::ReadOptions way;
  // Each parser lives as long as its Readers, carrying whatever it keeps from one text into the
  // next.
  event::LineParser keeping, decoding;
};

// The ways that must read every line alike: as programs read, without the
// writer's-form reader, and with the full reader alone.
const event::ReadOptions fast_paths{};
// Only the writer's-form reader is turned off; the plain path is still tried.
const event::ReadOptions plain_path{.form_first = false};
// Both faster paths off, so every line goes to the full reader, the reference for the other two
// ways.
const event::ReadOptions full_reader{.form_first = false, .plain_first = false};

// Everything that reading `text` the way of `readers` gives: from
// Envelope::from_json (or, for the full reader alone, a parser new for the
// line), from a parser that keeps traces, and from one that decodes, each the
// envelope (and payload) or the error, written out to compare.
std::vector<std::string> outcomes(const std::string& text, Readers& readers) {
  // Every field that could differ goes into the text: to_json, then id, ts, type, node, parent,
  // and the source's provider and adapter, with - for an absent one.
  auto line_of = [](const Envelope& e) {
    // The fields' exact bytes, not to_json's, which mends invalid UTF-8.
    std::string out = e.to_json() + " |" + e.id + "|" + e.ts + "|" + e.type + "|" + e.node + "|" +
                      e.parent.value_or("-");
    if (e.source) out += "|" + e.source->provider + "|" + e.source->adapter.value_or("-");
    return out;
  };
  std::vector<std::string> out;
  // plain_first alone decides the reference, so any way that keeps the plain path is compared
  // against from_json.
  auto e = [&]() -> std::expected<Envelope, std::string> {
    if (readers.way.plain_first) return Envelope::from_json(text);
    event::LineParser once({.plain_first = false});
    auto read = once.read(text);
    if (!read) return std::unexpected(read.error());
    return **read;
  }();
  // Errors carry a prefix so they are told apart from envelopes, and so the refusal test can check
  // every outcome by that prefix alone.
  out.push_back(e ? line_of(*e) : "error: " + e.error());
  auto k = readers.keeping.read(text);
  out.push_back(k ? line_of(**k) : "error: " + k.error());
  event::LineParser& decoding = readers.decoding;
  auto d = decoding.read(text);
  // The decoding outcome also carries the payload's type name and canonical data, so a wrong
  // payload shows even when the envelope matches.
  out.push_back(d ? line_of(**d) + " " + std::string(decoding.payload().type_name()) + " " +
                        json::dump(decoding.payload().to_data())
                  : "error: " + d.error());
  // When both the reference and the decoder accept the text, the decoded payload must equal one
  // built from the reference envelope's type and data.
  if (d && e) {
    EXPECT_EQ(decoding.payload(), Payload::parse(e->type, e->data)) << text;
  }
  return out;
}

// Reads each text as programs do, without the writer's-form reader and with
// the full reader alone, with the same parsers throughout so that what one
// line leaves may show in the next; expects the same outcomes.
void expect_read_as_by_full_reader(const std::vector<std::string>& texts) {
  // Three sets of parsers, one per way, each kept across all texts.
  Readers fast(fast_paths), plain(plain_path), full(full_reader);
  for (const std::string& text : texts) {
    // The full reader goes first for each text, and all three sets read the texts in the same
    // order, so each faces the same leftovers from the texts before.
    const auto want = outcomes(text, full);
    EXPECT_EQ(outcomes(text, fast), want) << text;
    EXPECT_EQ(outcomes(text, plain), want) << text;
  }
}

std::vector<std::string> lines_for_both_readers() {
  using namespace std::string_literals;
  std::vector<std::string> lines;
  // Canonical lines of every payload, with and without the optional keys.
  for (const Payload& p : sample_payloads()) {
    // Each sample payload gives two canonical lines: one with only the required fields, then one
    // with parent, source and trace added.
    Envelope e;
    e.id = "01KDVF6RVZCM2528BBAR13GRSH";
    e.ts = "2026-01-01T00:27:00.863Z";
    e.type = std::string(p.type_name());
    e.node = "claude-code:0000001b-5c83c53e/a3";
    e.data = p.to_data();
    lines.push_back(e.to_json());
    e.parent = "claude-code:0000001b-5c83c53e";
    e.source = event::Source{"claude-code", "2.0", "claude-code@1"};
    e.trace = parsed(R"({"traceparent":"00-51fe5f9cc8349f00b4b436dda7c28768-9cfab6924938ab51-01"})");
    lines.push_back(e.to_json());
  }
  // Twenty levels of nested lists, used in data, in the trace and under an unknown key.
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const std::vector<std::string> more = {
      // Sources that differ from the one before in one field, then none: a
      // parser that keeps its last source must not keep it for these.
      line(R"(,"source":{"provider":"codex"},"data":{"state":"idle"})"),
      line(R"(,"source":{"provider":"codex","adapter":"codex@1"},"data":{"state":"idle"})"),
      line(R"(,"source":{"provider":"codex","provider_version":"1","adapter":"codex@1"})"
           R"(,"data":{"state":"idle"})"),
      line(R"(,"source":{"provider":"codex","provider_version":"2","adapter":"codex@1"})"
           R"(,"data":{"state":"idle"})"),
      line(R"(,"source":{"provider":"cursor","provider_version":"2","adapter":"codex@1"})"
           R"(,"data":{"state":"idle"})"),
      line(R"(,"source":{"provider":"cursor","provider_version":"2"},"data":{"state":"idle"})"),
      line(R"(,"data":{"state":"idle"})"),
      // Escapes and non-ASCII text.
      line(R"(,"data":{"state":"idle","summary":"a \"quoted\" word\n"})"),
      line(R"(,"parent":"\u00e9\/\ud83d\ude00","data":{"state":"idle"})"),
      line(R"(,"data":{"state":"idle","summary":"Füße € 𝄞 ü"})"),
      line(R"(,"data":{"state":"idle","summary":"\udc00"})"),
      // Invalid UTF-8 and NUL bytes, in data, in the envelope, in keys.
      line(",\"data\":{\"state\":\"idle\",\"summary\":\"bad \xff byte\"}"),
      line(",\"parent\":\"\xe2\x82\",\"data\":{\"state\":\"idle\"}"),
      line(",\"data\":{\"state\xc3\":\"idle\"}"),
      line(",\"data\":{\"state\":\"idle\",\"summary\":\"a\0b\"}"s),
      line(",\"data\":{\"state\":\"idle\"}"s) + "\0"s,
      line(",\"data\":{\"state\":\"idle\",\"summary\":\"tab\tin text\"}"),
      line(",\"data\":{\"state\":\"idle\",\"summary\":\"0x1a \x1a in a block of sixteen\"}"),
      line(R"(,"data":{"state":"idle","summary":"\ud800 lone high"})"),
      // Numbers of every form.
      R"({"v":1.0,"id":"i","ts":"t","type":"status","node":"n"})",
      R"({"v":-1,"id":"i","ts":"t","type":"status","node":"n"})",
      R"({"v":01,"id":"i","ts":"t","type":"status","node":"n"})",
      R"({"v":4294967296,"id":"i","ts":"t","type":"status","node":"n"})",
      R"({"v":999999999999999999,"id":"i","ts":"t","type":"status","node":"n"})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":123456789012345678,"parts":1,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":1234567890123456789,"parts":1,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":12345678901234567890,"parts":1,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":18446744073709551616,"parts":1,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":1.5,"parts":1e2,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":-0,"parts":1,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":00,"parts":1,"text":""}})",
      R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":1.00000000000000000000001e-344,"parts":1,"text":""}})",
      line(R"(,"data":{"state":"idle","x":[1.00000000000000000000001e-344,-1e-400,1.7976931348623159e308]})"),
      // Duplicate, missing, mistyped and unknown keys.
      line(R"(,"id":"again","data":{})"),
      line(R"(,"source":{"provider":"p","provider":"q"})"),
      line(R"(,"data":{"state":"idle","state":"working","summary":"s","summary":null})"),
      R"({"v":1,"id":"i","ts":"t","type":"status"})",
      R"({"v":1,"ts":"t","type":"status","node":"n"})",
      line(R"(,"source":{"adapter":"a"})"),
      line(R"(,"parent":7)"),
      line(R"(,"source":[])"),
      line(R"(,"data":{"state":7})"),
      line(R"(,"data":{"state":"idle","turn_end":"yes"})"),
      line(R"(,"data":{"summary":"no state"})"),
      line(R"(,"x":{"y":[1,{"z":null}]},"data":{"state":"idle","extra":[true,false]})"),
      // Nested values in data and elsewhere, deep and deeper than plain reading takes.
      R"({"v":1,"id":"i","ts":"t","type":"tasks.updated","node":"n","data":{"items":[{"id":"1","text":"t","status":"pending","x":{"y":[[],{}]}}]}})",
      line(",\"data\":" + deep),
      line(",\"trace\":{\"t\":" + deep + "},\"data\":{\"state\":\"idle\"}"),
      line(",\"x\":" + deep),
      line(",\"data\":" + std::string(127, '[') + std::string(127, ']')),
      line(",\"data\":" + std::string(128, '[') + std::string(128, ']')),
      // Trailing garbage, truncated lines, white space, not an object.
      line("") + "x",
      line("") + "}",
      line("") + line(""),
      line(R"(,"data":{"state":"idle"})").substr(0, 60),
      line(R"(,"data":{"state":"idle"})").substr(0, 110),
      line(R"(,"data":{"state":"idle"})") + "\r",
      " " + line(""),
      line(R"(, "data":{"state":"idle"})"),
      line(R"(,"data":{"state": "idle"})"),
      "", "[]", "\"line\"", "7", "null",
  };
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Every line must give the same outcomes on all three ways, read in sequence by the same parsers.
TEST(PlainLines, ReadAsByTheFullReader) { expect_read_as_by_full_reader(lines_for_both_readers()); }

TEST(PlainLines, TextsThatAreNotJsonAreRefusedOnEveryPath) {
  // Invalid UTF-8, a raw control character at any place in a block of
  // sixteen bytes, a lone surrogate: in the envelope, in data and in keys,
  // whichever reader takes the line.
  const std::string pad(13, 'x');
  // Invalid UTF-8 in a text and in a key, and lone surrogate escapes, low or high, in data, in
  // parent and in a key.
  std::vector<std::string> bad = {
      line(",\"data\":{\"state\":\"idle\",\"summary\":\"bad \xff byte\"}"),
      "{\"v\":1,\"id\":\"a\xff\",\"ts\":\"\",\"type\":\"\",\"node\":\"\",\"data\":{}}",
      line(",\"data\":{\"k\xc3\":\"v\"}"),
      line(R"(,"data":{"state":"idle","summary":"\udc00"})"),
      line(R"(,"parent":"\uDBFF","data":{})"),
      line(R"(,"data":{"\ude00":1})"),
  };
  // The control byte comes after 0 to 15 'y' bytes and before 13 'x' bytes, both in a data text
  // and in parent.
  for (std::size_t before = 0; before < 16; ++before)
    for (char c : {'\x01', '\t', '\x19', '\x1a', '\x1f'}) {
      bad.push_back(line(",\"data\":{\"state\":\"idle\",\"summary\":\"" + std::string(before, 'y') + c +
                         pad + "\"}"));
      bad.push_back(line(",\"parent\":\"" + std::string(before, 'y') + c + pad + "\",\"data\":{}"));
    }
  // On every way, each outcome, the reference included, must be a refusal.
  for (const event::ReadOptions& way : {fast_paths, plain_path, full_reader}) {
    Readers readers(way);
    for (const std::string& text : bad)
      for (const std::string& outcome : outcomes(text, readers)) {
        EXPECT_TRUE(outcome.starts_with("error: ")) << text << " read as " << outcome;
      }
  }
}

// 6000 copies of lines picked at random with bytes changed, under a fixed seed, compared across
// all ways just as the unchanged lines are.
TEST(PlainLines, ChangedLinesReadAsByTheFullReader) {
  const std::vector<std::string> lines = lines_for_both_readers();
  std::mt19937 rng(20260201);
  std::vector<std::string> changed;
  for (int round = 0; round < 6000; ++round)
    changed.push_back(testsupport::changed_bytes(lines[rng() % lines.size()], rng));
  expect_read_as_by_full_reader(changed);
}

TEST(PlainLines, LinesInARowLeaveNothingBehind) {
  // Lines read one after another into memory kept from the lines before: a
  // text, list or key present in one line and absent, shorter or elsewhere
  // in the next, also with lines of other kinds between them.
  auto at = [](const std::string& type, const std::string& rest) {
    // Builds a line with a fixed id, ts and node, the given type, and rest spliced in after node.
    return R"({"v":1,"id":"01KDVF6RVZCM2528BBAR13GRSH","ts":"2026-01-01T00:27:00.863Z","type":")" +
           type + R"(","node":"claude-code:0000001b-5c83c53e")" + rest + "}";
  };
  const std::string source = R"(,"source":{"provider":"claude-code","adapter":"claude-code@1"})";
  // Three items with long texts, two of them with active texts, so the shorter lists that follow
  // would expose anything kept from it.
  const std::string items3 =
      R"({"items":[{"id":"1","text":"a first task with a long text","active_text":"doing the first one at length","status":"in_progress"},)"
      R"({"id":"2","text":"a second task with a long text","status":"pending"},)"
      R"({"id":"3","text":"third","active_text":"doing the third","status":"completed"}]})";
  const std::vector<std::string> lines = {
      at("status", source + R"(,"data":{"state":"idle","summary":"a summary longer than a short text","title":"a title longer than a short text","turn_end":true})"),
      at("status", source + R"(,"data":{"state":"working"})"),
      at("status", source + R"(,"data":{"state":"idle","title":"t"})"),
      at("activity", source + R"(,"data":{"tool":"Bash","label":"a label longer than a short text","may_ask":true})"),
      at("status", source + R"(,"data":{"state":"idle","summary":"s"})"),
      at("activity", source + R"(,"data":{"tool":"Edit"})"),
      at("tasks.updated", source + ",\"data\":" + items3),
      at("tasks.updated", source + R"(,"data":{"items":[{"id":"9","text":"only","status":"pending"}]})"),
      at("tasks.updated", source + ",\"data\":" + items3),
      at("tasks.updated", source + R"(,"data":{"items":[{"status":"completed","text":"reordered","id":"1"},{"id":"2","text":"b","status":"pending"}]})"),
      at("tasks.updated", source + R"(,"data":{"items":[]})"),
      at("tasks.updated", source + R"(,"data":{})"),
      at("session.started", source + R"(,"data":{"cwd":"/home/dev/src/a-long-project-name","ancestors":["1@2","a longer ancestor than a short text"]})"),
      at("session.started", source + R"(,"data":{"ancestors":[]})"),
      at("session.started", source + R"(,"data":{"cwd":"/w"})"),
      at("spawn.requested", source + R"(,"data":{"call_id":"toolu_1","kind":"session","agent_type":"Explore","purpose":"a purpose longer than a short text","background":true,"run":false,"title":"t"})"),
      at("spawn.requested", source + R"(,"data":{"call_id":"toolu_2","background":false})"),
      at("agent.finished", source + R"(,"data":{"status":"failed","summary":"s","background":true})"),
      at("agent.finished", source + R"(,"data":{})"),
      at("keyframe", source + R"(,"data":{"part":2,"parts":3,"text":"some text","restart":true})"),
      at("keyframe", source + R"(,"data":{"part":0,"parts":1,"text":""})"),
      // The envelope's optional keys, in the logs' order and in the writer's.
      at("status", source + R"(,"parent":"claude-code:0000001b-5c83c53e","data":{"state":"idle"})"),
      at("status", R"(,"parent":"p","source":{"provider":"claude-code","provider_version":"2.0.1","adapter":"a"},"data":{"state":"idle"})"),
      at("status", R"(,"source":{"provider":"claude-code","provider_version":"2.0.1"},"data":{"state":"idle"})"),
      at("status", R"(,"data":{"state":"idle"})"),
      at("status", R"(,"source":{"provider":"p","adapter":"a","provider_version":"1"},"data":{"state":"idle"})"),
      at("status", R"(,"source":{"provider":"p","extra":1},"data":{"state":"idle"})"),
      // Keys out of the expected order, and keys near the expected ones.
      R"({"v":1,"node":"n","ts":"t","id":"i","type":"status","data":{"state":"idle"}})",
      R"({"v":1,"id":"i","ts":"t","data":{"state":"idle"},"type":"status","node":"n"})",
      at("status", source + R"(,"data":{"summary":"s","state":"idle"})"),
      at("status", source + R"(,"data":{"state":"idle","stat":"x","states":"y","summarY":"z"})"),
      at("status", source + R"(,"datA":{"state":"idle"})"),
      at("status", source + R"(,"data":{"state":"idle","summary":"s","state":"working"})"),
      at("status", source + R"(,"data":{"state":"idle"},"data":{"state":"working"})"),
      at("status", source + R"(,"trace":{"t":1},"data":{"state":"idle"})"),
      at("status", source + R"(,"data":{"state":"idle","summary":null})"),
      at("status", source + R"(,"data":{"state":"idle"},"x":1)"),
      at("status", source + R"(,"data":{"state":"idle"})") + " ",
      at("nonesuch", source + R"(,"data":{"state":"idle"})"),
      at("status", source + R"(,"data":{"state":"idle","summary":"\u00e9"})"),
      at("status", source),
      R"({"v":4294967295,"id":"i","ts":"t","type":"status","node":"n","data":{"state":"idle"}})",
      R"({"v":4294967296,"id":"i","ts":"t","type":"status","node":"n","data":{"state":"idle"}})",
      at("status", source + R"(,"data":{"state":"idle","summary":"after the others"})"),
  };
  // Forwards, backwards, and each line after every other.
  std::vector<std::string> texts = lines;
  // Reversed, so each line also comes right after the one that followed it.
  texts.insert(texts.end(), lines.rbegin(), lines.rend());
  // Then every ordered pair, a line with itself included, so each line comes directly after every
  // line: with the 44 lines above that makes 44 + 44 + 2 × 44 × 44 = 3960 texts.
  for (const std::string& a : lines)
    for (const std::string& b : lines) {
      texts.push_back(a);
      texts.push_back(b);
    }
  expect_read_as_by_full_reader(texts);
}
}  // namespace
