/*
 * Checks json::read_plain, a reader for a narrow subset of JSON, against the full reader
 * json::read. On every text of the subset both must make the same handler calls in the same order,
 * and on anything else read_plain must return false. Recorder turns each handler call into a
 * string token, so the two call sequences compare as plain vectors, and its stop_at lets a test
 * make the handler refuse at a chosen call. As the bail list draws it, the subset has no white
 * space, no escapes or control bytes, only non-negative integers of at most 18 digits, valid UTF-8
 * and nesting of at most 16 levels.
 */
#include "core/json_plain.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

// Writes down every token it gets, and stops at call number `stop_at` (from
// one; zero never stops).
class Recorder : public json::Handler {
 public:
  // With the default of zero the handler never refuses, since the token count after a push is
  // always at least one.
  explicit Recorder(std::size_t stop_at = 0) : stop_at_(stop_at) {}

  bool null() override { return put("null"); }
  bool boolean(bool b) override { return put(b ? "true" : "false"); }
  bool integer(std::int64_t i) override { return put("i" + std::to_string(i)); }
  bool unsigned_integer(std::uint64_t u) override { return put("u" + std::to_string(u)); }
  // std::to_string prints a fixed six decimals, so doubles are compared only as far as that text
  // shows them.
  bool floating(double d) override { return put("d" + std::to_string(d)); }
  bool string(std::string_view s) override { return put("s:" + std::string(s)); }
  bool key(std::string_view k) override { return put("k:" + std::string(k)); }
  bool start_object() override { return put("{"); }
  bool end_object() override { return put("}"); }
  bool start_array() override { return put("["); }
  bool end_array() override { return put("]"); }

  std::vector<std::string> tokens;

 private:
  // Returns false only on the call whose count equals stop_at_: with stop_at 3 the first two calls
  // pass and the third is refused, after it has been recorded.
  bool put(std::string token) {
    tokens.push_back(std::move(token));
    return tokens.size() != stop_at_;
  }
  std::size_t stop_at_;
};

// Texts in the plain subset, event lines among them.
const std::vector<std::string> plain_texts = {
    "{}", "[]", "0", "7", "123456789012345678", R"("")", R"("x")", "true", "false", "null",
    R"({"a":1,"b":[true,false,null,0,10,"s"],"c":{},"d":[],"e":{"f":[[],[{}]]}})",
    R"({"a":1,"a":2,"":{"":""}})",
    "[\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\",\"\x7f/u00e9\",\"\xf4\x8f\xbf\xbf\"]",
    R"({"v":1,"id":"01KDVF6RVZCM2528BBAR13GRSH","ts":"2026-01-01T00:27:00.863Z",)"
    R"("type":"session.started","node":"claude-code:0000001b-5c83c53e",)"
    R"("source":{"provider":"claude-code","adapter":"claude-code@1"},)"
    R"("trace":{"traceparent":"00-51fe5f9cc8349f00b4b436dda7c28768-9cfab6924938ab51-01"},)"
    R"("data":{"cwd":"/home/dev/src/project-27","source":"startup","ancestors":["1@2"]}})",
    R"({"v":1,"id":"i","ts":"t","type":"tasks.updated","node":"n","data":{"items":)"
    R"([{"id":"1","text":"Füße und ein längerer Text über dreißig Bytes","status":"pending"}]}})",
    R"({"v":1,"id":"i","ts":"t","type":"keyframe","node":"n","data":{"part":0,"parts":18,)"
    R"("text":"eJzrDPBz5+WS4mIAAAzaAsE=","restart":true}})",
    std::string(16, '[') + std::string(16, ']'),
};

// Each plain text must be accepted by both readers and give the same token list; the text is
// streamed on failure to name the case.
TEST(JsonPlain, TokensAreThoseOfRead) {
  for (const std::string& text : plain_texts) {
    Recorder plain, full;
    EXPECT_TRUE(json::read_plain(text, plain)) << text;
    EXPECT_TRUE(json::read(text, full)) << text;
    EXPECT_EQ(plain.tokens, full.tokens) << text;
  }
  // Strings are handed over where they stand in the text.
  struct First : Recorder {
    std::string_view seen;
    bool string(std::string_view s) override {
      // Keeps only the first string's view, so its address can be checked after the read.
      if (seen.empty()) seen = s;
      return true;
    }
  } first;
  const std::string text = R"(["in place"])";
  ASSERT_TRUE(json::read_plain(text, first));
  // Offset 2 skips the opening bracket and quote, so an equal pointer shows the handler got a view
  // into the caller's buffer rather than a copy.
  EXPECT_EQ(first.seen.data(), text.data() + 2);
}

TEST(JsonPlain, BailsOnAllElse) {
  using namespace std::string_literals;
  // Every entry must make read_plain return false, whether or not the full reader would accept it;
  // the `s` literals keep embedded NUL bytes in the strings.
  const std::string bail[] = {
      // Nothing, or not one whole value.
      "", "{", "[", "{\"a\"", "{\"a\":", "{\"a\":1", "[1,", "\"abc", "{}{}", "{}x", "[]]", "{}}",
      "1 ", "tru", "nul", "fals", "truex", "nulll", "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{\"a\"1}",
      "{1:2}", "{\"a\":1 ,\"b\":2}", "}", "]", ":", ",", "x",
      // White space anywhere.
      " {}", "{} ", "{ }", "[1, 2]", "{\"a\": 1}", "{}\n", "{}\r", "\t[]",
      // Numbers other than plain non-negative integers of at most 18 digits.
      "-1", "[-0]", "1.5", "[1e5]", "1E5", "[0.0]", "01", "[00]", "[-]",
      "1234567890123456789", "[18446744073709551615]", "[18446744073709551616]",
      "[123456789012345678901]",
      // Escapes, control characters, NUL.
      R"(["a\"b"])", R"(["\u00e9"])", R"({"k\n":1})", "[\"a\tb\"]", "[\"\x01\"]",
      "[\"a\0b\"]"s, "[1]\0"s, "\0"s, "{\"a\":1\0}"s,
      // Invalid UTF-8, in strings or out of them.
      "[\"\xff\"]", "[\"\xc3\"]", "[\"a\xc3\"]", "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xe2\x82\"]", "{\"k\xc3\":1}", "[\"abcdefgh\x80\"]",
      "\xc3\xa9", "[\xef\xbb\xbf]", "\xef\xbb\xbf{}",
      // Deeper than plain_max_depth.
      std::string(17, '[') + std::string(17, ']'),
      "{\"a\":" + std::string(16, '[') + std::string(16, ']') + "}",
  };
  for (const std::string& text : bail) {
    Recorder r;
    EXPECT_FALSE(json::read_plain(text, r)) << text;
  }
}

TEST(JsonPlain, HandlerThatStopsMakesItBail) {
  // Stopped at each call in turn, it bails having made the calls of `read`
  // up to that one.
  const std::string& text = plain_texts[plain_texts.size() - 3];
  Recorder full;
  ASSERT_TRUE(json::read(text, full));
  // k runs from the first call to the last, so a refusal is tried at every position, including the
  // final end_object.
  for (std::size_t k = 1; k <= full.tokens.size(); ++k) {
    Recorder plain(k);
    EXPECT_FALSE(json::read_plain(text, plain)) << k;
    // The recorded tokens must be exactly the first k tokens of the full read, the refused call
    // included.
    EXPECT_EQ(plain.tokens, std::vector<std::string>(full.tokens.begin(), full.tokens.begin() + k));
  }
}

TEST(JsonPlain, ChangedTextsReadAsReadDoesOrBail) {
  // Whatever the bytes, read_plain either bails or gives what read gives.
  std::mt19937 rng(1234);
  std::size_t accepted = 0, bailed = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text =
        testsupport::changed_bytes(plain_texts[rng() % plain_texts.size()], rng);
    Recorder plain, full;
    if (!json::read_plain(text, plain)) {
      ++bailed;
      continue;
    }
    ++accepted;
    EXPECT_TRUE(json::read(text, full)) << text;
    EXPECT_EQ(plain.tokens, full.tokens) << text;
  }
  // Both thresholds make sure the run exercises both paths: at least 1000 of the 20000 texts are
  // taken, and more than half are refused.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(bailed, 10000u);
}

}  // namespace
