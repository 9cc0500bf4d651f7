// <unistd.h> first on purpose: the link module must build next to POSIX link().
#include <unistd.h>

#include "core/link.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using std::nullopt;
using std::optional;
using std::string;

// The linking variables of one case, by name.
using Env = std::map<string, string>;
constexpr const char* parent = "KESTRUNE_PARENT";
constexpr const char* thread = "CODEX_THREAD_ID";
constexpr const char* session = "CODEX_SESSION_ID";
constexpr const char* codex_mark = "KESTRUNE_PARENT_CODEX";
constexpr const char* chat = "CURSOR_CONVERSATION_ID";
constexpr const char* cursor_mark = "KESTRUNE_PARENT_CURSOR";

// Each case gives the variables one hook would see and its own node id, and checks the chosen
// parent. The cases show this ranking: the thread id comes first (prefixed by a usable, different
// session id as "S1/T1"), then the chat id, then KESTRUNE_PARENT. A mark variable that equals the
// current thread or chat suppresses that source, but only while a parent is also set. An own id
// equal to the best candidate yields nullopt, and nothing lower is tried.
TEST(Link, ParentSelection) {
  // what labels the case in failure output, env holds only the variables that are set, own is the
  // caller's own node id ("" for none), and want is the expected parent or nullopt.
  struct Case {
    const char* what;
    Env env;
    const char* own;
    optional<string> want;
  };
  // Worked example: thread "T1" with session "S1" gives "codex:S1/T1". A session " T1" trims to
  // the thread itself and adds nothing, giving "codex:T1". A session "S 1" has an inner space, is
  // not a usable id, and is dropped.
  const Case cases[] = {
      {"nothing set", {}, "claude-code:x", nullopt},
      {"parent alone", {{parent, "claude-code:abc"}}, "", "claude-code:abc"},
      {"parent trimmed", {{parent, " \t\u00a0claude-code:abc\n"}}, "", "claude-code:abc"},
      {"parent empty", {{parent, ""}}, "", nullopt},
      {"thread alone", {{thread, "T1"}}, "", "codex:T1"},
      {"thread trimmed", {{thread, "  T1 "}}, "", "codex:T1"},
      {"thread below session", {{thread, "T1"}, {session, "S1"}}, "", "codex:S1/T1"},
      {"session equal to thread", {{thread, "T1"}, {session, " T1"}}, "", "codex:T1"},
      {"session unusable", {{thread, "T1"}, {session, "S 1"}}, "", "codex:T1"},
      {"session without thread", {{session, "S1"}}, "", nullopt},
      {"thread wins over parent", {{parent, "run:P"}, {thread, "T1"}}, "", "codex:T1"},
      {"parent set inside this thread",
       {{parent, "run:P"}, {codex_mark, " T1 "}, {thread, "T1"}}, "", "run:P"},
      {"parent set inside another thread",
       {{parent, "run:P"}, {codex_mark, "T0"}, {thread, "T1"}}, "", "codex:T1"},
      {"marker without parent does not suppress",
       {{codex_mark, "T1"}, {thread, "T1"}}, "", "codex:T1"},
      {"suppressed thread falls to cursor",
       {{parent, "run:P"}, {codex_mark, "T1"}, {thread, "T1"}, {chat, "C1"}},
       "", "cursor:C1"},
      {"thread wins over cursor", {{thread, "T1"}, {chat, "C1"}}, "", "codex:T1"},
      {"cursor wins over parent", {{parent, "run:P"}, {chat, "C1"}}, "", "cursor:C1"},
      {"parent set inside this chat",
       {{parent, "run:P"}, {cursor_mark, "C1"}, {chat, "C1"}}, "", "run:P"},
      {"both suppressed",
       {{parent, "run:P"}, {codex_mark, "T1"}, {thread, "T1"}, {cursor_mark, "C1"}, {chat, "C1"}},
       "", "run:P"},
      {"unusable thread ignored", {{parent, "run:P"}, {thread, "a.b"}}, "", "run:P"},
      // A Codex session's own hook: the thread names the session itself, and
      // the parent further down the ranking is not tried.
      {"own id refused, no fallback", {{parent, "run:P"}, {thread, "T1"}}, "codex:T1", nullopt},
      {"own id refused for parent", {{parent, "run:P"}}, "run:P", nullopt},
      {"own chat refused, no fallback",
       {{parent, "run:P"}, {chat, "C1"}}, "cursor:C1", nullopt},
      {"malformed parent", {{parent, "Claude:x"}}, "", nullopt},
  };
  // The lookup answers from the case's map, so an unset name gives nullopt while a name set to ""
  // gives an empty view; the "parent empty" case depends on that difference.
  for (const Case& c : cases) {
    auto env = [&c](std::string_view name) -> optional<std::string_view> {
      auto found = c.env.find(string(name));
      if (found == c.env.end()) return nullopt;
      // The view points into c.env, which lives for the whole loop body, so it outlives the
      // parent_in call.
      return found->second;
    };
    EXPECT_EQ(link::parent_in(env, c.own), c.want) << c.what;
  }
}

// valid_id trims surrounding whitespace and then accepts 1 to 128 ASCII letters, digits, '_' or
// '-'. Length 129, empty or blank text, '/', '.', non-ASCII and inner spaces are all refused.
TEST(Link, UsableAgentIds) {
  EXPECT_TRUE(link::valid_id(string(128, 'a')));
  EXPECT_TRUE(link::valid_id(" Az09_-\t"));
  for (string bad : {string(129, 'a'), string(""), string("  "), string("a/b"), string("a.b"),
                     string("caf\u00e9"), string("a b")})
    EXPECT_FALSE(link::valid_id(bad)) << bad;
}

// Refused node ids include an uppercase or dash-led prefix, an empty prefix or rest, a missing
// colon, empty or edge '/' segments, control characters (including U+0085 and DEL) and invalid
// UTF-8.
TEST(Link, NodeIdCandidates) {
  for (const char* bad : {"Codex:abc", "-x:abc", ":abc", "codex:", "codex", "codex:/a", "codex:a/",
                          "codex:a//b", "codex:a\tb", "codex:a\nb", "codex:a\u0085b", "codex:a\x7f",
                          "codex:a\xff"})
    EXPECT_EQ(link::parent_from(bad, ""), nullopt) << bad;
  // An absent candidate is simply no parent.
  EXPECT_EQ(link::parent_from(nullopt, ""), nullopt);
  // The rest may hold further ':' and '/' segments, and the prefix may start with a digit and
  // contain '-', while spaces and non-ASCII text are allowed inside.
  EXPECT_EQ(link::parent_from("run:01J9/sub:x", ""), "run:01J9/sub:x");
  EXPECT_EQ(link::parent_from("9-a:caf\u00e9 x", ""), "9-a:caf\u00e9 x");
  // U+3000 counts as whitespace for trimming; the own id refuses only an exact match, so
  // "codex:a/b" survives next to own id "codex:a".
  EXPECT_EQ(link::parent_from("\u3000codex:a/b ", "codex:a"), "codex:a/b");
  EXPECT_EQ(link::parent_from(" codex:a/b", "codex:a/b"), nullopt);

  // "run:" plus 296 characters is 300 in all, the longest accepted; one more character makes 301
  // and is refused.
  string longest = "run:" + string(296, 'x');
  EXPECT_EQ(link::parent_from(longest, ""), longest);
  EXPECT_EQ(link::parent_from(longest + "x", ""), nullopt);
  // The limit applies to the trimmed text.
  EXPECT_EQ(link::parent_from("  " + longest + "  ", ""), longest);
}

// Unlike parent_in, parent_here reads the real process environment, so every linking variable is
// cleared first to keep the host's values out.
TEST(Link, ParentHereReadsTheEnvironment) {
  testsupport::ScopedEnv env;
  for (const char* name : {"KESTRUNE_PARENT", "KESTRUNE_PARENT_CODEX", "KESTRUNE_PARENT_CURSOR",
                           "CODEX_THREAD_ID", "CODEX_SESSION_ID", "CURSOR_CONVERSATION_ID"})
    env.set(name, nullopt);
  EXPECT_EQ(link::parent_here(""), nullopt);

  env.set("KESTRUNE_PARENT", " claude-code:abc ");
  EXPECT_EQ(link::parent_here(""), "claude-code:abc");
  env.set("CODEX_SESSION_ID", "S1");
  env.set("CODEX_THREAD_ID", "T1");
  // The thread with its session outranks KESTRUNE_PARENT, even though the parent is still set.
  EXPECT_EQ(link::parent_here("codex:x"), "codex:S1/T1");
  env.set("KESTRUNE_PARENT_CODEX", "T1");
  // The mark now equals the thread and a parent is set, so the thread is suppressed and the parent
  // wins.
  EXPECT_EQ(link::parent_here("codex:x"), "claude-code:abc");
  // A marker that is not valid UTF-8 counts as absent.
  env.set("KESTRUNE_PARENT_CODEX", "T1\xff");
  EXPECT_EQ(link::parent_here("codex:x"), "codex:S1/T1");
  // So does a parent that is not valid UTF-8, which then suppresses nothing.
  env.set("KESTRUNE_PARENT_CODEX", "T1");
  env.set("KESTRUNE_PARENT", "claude-code:\xff");
  EXPECT_EQ(link::parent_here("codex:x"), "codex:S1/T1");
}

// What a recording parent leaves its children, and how a child started
// inside the same Codex thread reads it back: the parent, the nearer one.
TEST(Link, VariablesForChildren) {
  // for_children returns, in this order, the parent id, the current thread copied unchanged into
  // the thread mark, the chat value (here "" because it is unset) into the chat mark, and
  // TRACEPARENT.
  testsupport::ScopedEnv env;
  for (const char* name : {parent, codex_mark, cursor_mark, thread, session, chat})
    env.set(name, nullopt);
  // "it's" is not a valid id, yet it is copied verbatim into the mark.
  env.set(thread, "it's");
  using Vars = std::vector<std::pair<std::string_view, string>>;
  EXPECT_EQ(link::for_children("run:X", "00-t-s-01"),
            (Vars{{parent, "run:X"},
                  {codex_mark, "it's"},
                  {cursor_mark, ""},
                  {"TRACEPARENT", "00-t-s-01"}}));

  env.set(thread, "T1");
  // Each returned pair is applied to the environment; the thread mark "T1" then matches the thread
  // and suppresses it for the child.
  for (const auto& [name, value] : link::for_children("run:X", "00-t-s-01"))
    env.set(string(name).c_str(), value);
  EXPECT_EQ(link::parent_here("run:Y"), "run:X");
  // A session started in the thread outside of the recorded command hangs
  // from the thread.
  env.set(parent, nullopt);
  EXPECT_EQ(link::parent_here("run:Y"), "codex:T1");
}

// fnv1a and trace_hash are checked against fixed 64-bit results, so any change to either hash
// breaks every derived traceparent.
TEST(Link, Fnv1a) {
  EXPECT_EQ(link::fnv1a(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(link::fnv1a("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(link::fnv1a("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(link::trace_hash(link::fnv1a(""), 1), 0x89cd31291d2aefa4ULL);
  EXPECT_EQ(link::trace_hash(link::fnv1a(""), 2), 0xe6bd86443df8ce07ULL);
  EXPECT_EQ(link::trace_hash(link::fnv1a(""), 3), 0xc7c2bf3b330983e6ULL);
  EXPECT_EQ(link::trace_hash(3, 3), 1u);  // a zero product becomes 1
}

// traceparent keeps the incoming trace id only when the trimmed header has exactly four
// dash-separated fields: two lowercase hex digits other than "ff", 32 lowercase hex digits that
// are not all zero, 16 non-zero hex digits, and two hex digits. Anything else, empty text
// included, derives the trace from the node id. The output always carries version 00, flags 01 and
// a span id of its own.
TEST(Link, Traceparent) {
  const string derived = "00-23ea2dc1f2bda48a04ef66b8e7ce5a69-e5f49fafdcdf1048-01";
  const string kept = "00-4bf92f3577b34da6a3ce929d0e0e4736-e5f49fafdcdf1048-01";
  const string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const string parent = "00f067aa0ba902b7";
  struct Case {
    optional<string> incoming;
    // want refers to derived or kept, both of which outlive the array.
    const string& want;
  };
  const Case cases[] = {
      {nullopt, derived},
      {"00-" + trace + "-" + parent + "-01", kept},
      {" \t00-" + trace + "-" + parent + "-01\n", kept},
      // Another version and flags still carry the trace; ours are always 00 and 01.
      {"cc-" + trace + "-" + parent + "-00", kept},
      {"ff-" + trace + "-" + parent + "-01", derived},
      {"00-" + trace + "-" + parent + "-01-00", derived},
      {"00-" + trace + "-" + parent, derived},
      {"00-" + string(32, '0') + "-" + parent + "-01", derived},
      {"00-" + trace + "-" + string(16, '0') + "-01", derived},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + parent + "-01", derived},
      {"00-" + trace + "-" + parent + "-1", derived},
      {"0-" + trace + "-" + parent + "-01", derived},
      {"00-" + trace + "x-" + parent + "-01", derived},
      {"00-" + trace + "-" + parent + "-0g", derived},
      {"", derived},
  };
  for (const Case& c : cases) EXPECT_EQ(link::traceparent("abc", c.incoming), c.want) << c.incoming.value_or("(none)");

  // The empty node id: the three hashes in order.
  EXPECT_EQ(link::traceparent("", nullopt), "00-89cd31291d2aefa4e6bd86443df8ce07-c7c2bf3b330983e6-01");
  // A one-character change in the node id changes the derived header.
  EXPECT_NE(link::traceparent("abd", nullopt), derived);
}

TEST(Link, CallableNextToPosixLink) {
  // ::link is still the POSIX call, link:: is this module.
  int (*posix)(const char*, const char*) = ::link;
  EXPECT_NE(posix, nullptr);
  EXPECT_EQ(link::fnv1a(""), 0xcbf29ce484222325ULL);
}

}  // namespace
