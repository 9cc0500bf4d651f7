// The statement scanner and, by property, the edits made through it: the
// result reads as the intended table and keeps every other line.
#include <random>

#include <fmt/format.h>

#include "setup/install.hpp"
#include "setup/toml_edit.hpp"
#include "support.hpp"

namespace {

using json::Value;
using Kind = toml_edit::Statement::Kind;

TEST(TomlEditScan, StatementsKeysAndSpans) {
  const std::string text =
      "# head\n"
      "\n"
      "a = \"x # not a comment\" # comment\n"
      "b = '''\n[not.a.table]\n''' \n"
      "c = \"\"\"\nq \\\"\"\" \"\"\"\"\n"
      "d = [\n  1, # one\n  [2, 3],\n]\n"
      "e = { f = 'g', \"h.i\" = { j = 1979-05-27T07:32:00Z } }\n"
      "t = 1979-05-27 07:32:00\n"
      "[ hooks . state . \"/p/h.json:stop:0:0\" ]  # trust\n"
      "trusted_hash = 'sha256:00'\n"
      "[[arr.\"q\\\"k\"]]\r\n"
      "'lit.key'.x = -1_000";
  auto doc = toml_edit::scan(text);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(toml_edit::read(text)) << toml_edit::read(text).error();
  struct Want {
    Kind kind;
    toml_edit::Key key;
    std::string first_line;
  } want[] = {
      {Kind::Comment, {}, "# head"},
      {Kind::Blank, {}, ""},
      {Kind::Pair, {"a"}, "a = \"x # not a comment\" # comment"},
      {Kind::Pair, {"b"}, "b = '''"},
      {Kind::Pair, {"c"}, "c = \"\"\""},
      {Kind::Pair, {"d"}, "d = ["},
      {Kind::Pair, {"e"}, "e = { f = 'g', \"h.i\" = { j = 1979-05-27T07:32:00Z } }"},
      {Kind::Pair, {"t"}, "t = 1979-05-27 07:32:00"},
      {Kind::Table, {"hooks", "state", "/p/h.json:stop:0:0"}, "[ hooks . state . \"/p/h.json:stop:0:0\" ]  # trust"},
      {Kind::Pair, {"trusted_hash"}, "trusted_hash = 'sha256:00'"},
      {Kind::ArrayTable, {"arr", "q\"k"}, "[[arr.\"q\\\"k\"]]\r"},
      {Kind::Pair, {"lit.key", "x"}, "'lit.key'.x = -1_000"},
  };
  ASSERT_EQ(doc->statements.size(), std::size(want));
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& st = doc->statements[i];
    EXPECT_EQ(st.kind, want[i].kind) << i;
    EXPECT_EQ(st.key, want[i].key) << i;
    EXPECT_EQ(st.begin, at) << i;  // statements tile the text
    at = st.end;
    const std::string_view body = std::string_view(text).substr(st.begin, st.end - st.begin);
    EXPECT_EQ(body.substr(0, body.find('\n')), want[i].first_line) << i;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(doc->full_key(9), (toml_edit::Key{"hooks", "state", "/p/h.json:stop:0:0", "trusted_hash"}));
  // A comment after a value begins where the value ends.
  const auto& a = doc->statements[2];
  EXPECT_EQ(text.substr(a.code_end, a.end - a.code_end), " # comment\n");
}

TEST(TomlEditScan, KeysAndStringsRoundTrip) {
  const toml_edit::Key key{"hooks", "state", "/a b/h.json:stop:0:0", "q\"\\", "bare-key_1"};
  const std::string text = toml_edit::key_text(key) + " = " + toml_edit::quoted("a\"\\\n\x01") + "\n";
  EXPECT_EQ(toml_edit::key_text({"a", "b-c"}), "a.b-c");
  const Value v = toml_edit::read(text).value();
  EXPECT_EQ(v["hooks"]["state"]["/a b/h.json:stop:0:0"]["q\"\\"]["bare-key_1"], "a\"\\\n\x01");
  EXPECT_EQ(toml_edit::scan(text).value().statements[0].key, key);
}

// ---- Edits, by property -------------------------------------------------------

constexpr std::string_view hooks_path = "/home/u/.codex/hooks.json";

const char* const root_pieces[] = {
    "# my settings\n",
    "\n",
    "model = \"o3\" # the model\n",
    "approval_policy = 'never'\n",
    "notify = [\n  \"say\", # spoken\n  'done',\n]\n",
    "env = { A = \"1\", \"b.c\" = 'x' }\n",
    "started = 1979-05-27 07:32:00Z\n",
    "prompt = \"\"\"\n[hooks.state]\nnot = \"a table\"\n\"\"\"\n",
};

const char* const table_pieces[] = {
    "[profiles.\"a:b/c\\\"d\"]\nk = '''\n[tools.update_plan]\n'''\n",
    "# servers\n[mcp_servers.x]\nargs = [\n  \"a\",\n  [1, 2],\n]\n",
    "[hooks.state.\"/other/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:aa\"\n",
    "[hooks.state.\"/p/h:x\\\"y:0:0\"] # theirs\ntrusted_hash = 'sha256:bb'\n",
    "[tools]\nweb_search = true\n",
    "\n\n[projects.\"/w/p\"]\ntrust_level = \"trusted\"\n",
    "[hooks]\nother = 1\n",
    "[hooks.state]\n\"/other/h.json:stop:1:0\".trusted_hash = \"sha256:cc\" # dotted\n",
};

/// Stands in for the plain [tools] table now and then.
constexpr const char* inline_tools = "[tools]\nupdate_plan = { a = 1 } # x\nweb_search = true\n";

/// A random config.toml made of the pieces above.
std::string random_config(std::mt19937& rng) {
  std::string text;
  for (const char* piece : root_pieces)
    if (rng() % 2) text += piece;
  std::vector<const char*> tables(std::begin(table_pieces), std::end(table_pieces));
  std::shuffle(tables.begin(), tables.end(), rng);
  tables.resize(rng() % (tables.size() + 1));
  for (const char* piece : tables)
    text += std::string_view(piece).starts_with("[tools]") && rng() % 2 ? inline_tools : piece;
  return text;
}

const char* const events[] = {"SessionStart", "Stop", "PreToolUse", "Interrupt", "Other"};

/// A hooks file with random user groups, with the program's hooks installed
/// or not.
Value random_hooks(std::mt19937& rng, Value hooks) {
  for (int n = rng() % 4; n > 0; --n) {
    Value group = Value::object();
    Value handler = Value::object();
    handler["type"] = "command";
    handler["command"] = fmt::format("mine {}", rng() % 100);
    group["hooks"] = Value::array({std::move(handler)});
    hooks["hooks"][events[rng() % std::size(events)]].push_back(std::move(group));
  }
  if (rng() % 3)
    EXPECT_TRUE(install::install_codex(hooks, "kestrune emit --provider codex", false));
  else
    EXPECT_TRUE(install::remove_ours(hooks, install::is_ours_codex));
  return hooks;
}

/// The lines of `text` that no edit may drop: all but blank lines and the
/// lines of the edited hooks file's trust entries.
std::vector<std::string> kept_lines(const std::string& text) {
  std::vector<std::string> kept;
  bool in_ours = false;
  for (const auto& line : testsupport::lines_of(text)) {
    if (line.starts_with("[")) in_ours = line.find(hooks_path) != std::string::npos;
    if (!in_ours && !line.empty()) kept.push_back(line);
  }
  return kept;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t i = 0;
  for (const auto& line : whole)
    if (i < part.size() && line == part[i]) ++i;
  return i == part.size();
}

/// `doc` without hooks.state, and without hooks when that leaves it empty.
Value without_state(Value doc) {
  if (doc.contains("hooks")) {
    doc["hooks"].erase("state");
    if (doc["hooks"].empty()) doc.erase("hooks");
  }
  return doc;
}

/// `text` with every "\n" a "\r\n".
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
  return out;
}

/// Whether `text` ends in a line that isn't blank, and its line break.
bool ends_in_a_line(std::string_view text) {
  return text.ends_with('\n') && text.size() > 1 && text[text.size() - 2] != '\n';
}

/// Checks that an `edit` of a text keeps to its line endings: with CRLF
/// line breaks, and without a last one (when its last line isn't blank),
/// it gives what it gives for `lf`, written the same way. (A text without
/// a line break has none to keep to: it gets "\n".)
template <typename Edit>
void keeps_line_endings(const std::string& lf, const std::string& edited_lf, Edit edit) {
  const std::string crlf = with_crlf(lf);
  const std::string edited_crlf = with_crlf(edited_lf);
  if (lf.find('\n') != std::string::npos) {
    EXPECT_EQ(edit(crlf), edited_crlf);
  }
  if (ends_in_a_line(lf) && ends_in_a_line(edited_lf)) {
    const std::string cut = lf.substr(0, lf.size() - 1);
    EXPECT_EQ(edit(cut), edited_lf.substr(0, edited_lf.size() - 1));
    if (cut.find('\n') != std::string::npos) {
      EXPECT_EQ(edit(crlf.substr(0, crlf.size() - 2)), edited_crlf.substr(0, edited_crlf.size() - 2));
    }
  }
}

TEST(TomlEditFit, AddedLinesFollowTheTextsLineEndings) {
  struct Case {
    std::string text;
    std::size_t at;
    std::string block;  // insert_block's text for "[a]\nb = 1\n"
  };
  const Case cases[] = {
      {"", 0, "[a]\nb = 1\n"},
      {"x = 1\n", 6, "\n[a]\nb = 1\n"},
      {"x = 1", 5, "\n\n[a]\nb = 1"},
      {"x = 1\r\n", 7, "\r\n[a]\r\nb = 1\r\n"},
      {"x = 1\r\ny = 2", 12, "\r\n\r\n[a]\r\nb = 1"},
      {"x = 1\r\n[t]\r\ny = 2\r\n", 7, "\r\n[a]\r\nb = 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = toml_edit::scan(c.text).value();
    EXPECT_EQ(toml_edit::insert_block(doc, c.at, "[a]\nb = 1\n").text, c.block);
    // Dropping what was added gives the text back.
    std::string added = c.text;
    added.insert(c.at, c.block);
    const auto with = toml_edit::scan(added).value();
    std::vector<bool> dropped(with.statements.size(), false);
    for (std::size_t i = 0; i < with.statements.size(); ++i)
      dropped[i] = with.statements[i].kind != Kind::Blank && with.table_of(i) == toml_edit::Key{"a"};
    EXPECT_EQ(toml_edit::apply(added, toml_edit::drops(with, dropped)), c.text);
  }
}

TEST(TomlEditProperty, TrustEditsKeepEverythingElse) {
  std::mt19937 rng(28);
  for (int round = 0; round < 300; ++round) {
    // A file that holds the trust of an earlier install among other tables.
    const Value a = random_hooks(rng, Value::object());
    std::string config = install::codex_trust(random_config(rng), hooks_path, Value::object(), a).value();
    if (rng() % 2) config += "\n[after]\nx = 1\n";
    const Value b = random_hooks(rng, a);

    auto edited = install::codex_trust(config, hooks_path, a, b);
    ASSERT_TRUE(edited) << edited.error() << "\n" << config;
    const Value before = toml_edit::read(config).value();
    const Value after = toml_edit::read(*edited).value();
    SCOPED_TRACE(config + "----\n" + *edited);

    // Outside hooks.state nothing changed; inside, the entries of other
    // files stayed and ours have their current digests.
    EXPECT_TRUE(install::same_value(without_state(before), without_state(after)));
    const Value fresh = toml_edit::read(install::codex_trust("", hooks_path, Value::object(), b).value()).value();
    const Value* fresh_state = fresh.contains("hooks") ? &fresh["hooks"]["state"] : nullptr;
    const Value* state = after.contains("hooks") && after["hooks"].contains("state") ? &after["hooks"]["state"] : nullptr;
    for (const auto& p : install::codex_hook_entries(b)) {
      if (!p.ours) continue;
      const std::string name = fmt::format("{}:{}:{}:{}", hooks_path, p.event_key, p.group, p.index);
      ASSERT_TRUE(state && state->contains(name)) << name;
      EXPECT_EQ((*state)[name], (*fresh_state)[name]);
    }
    if (before.contains("hooks") && before["hooks"].contains("state"))
      for (const auto& [name, entry] : before["hooks"]["state"].items())
        if (name.find(hooks_path) == std::string::npos) {
          EXPECT_TRUE(state && state->contains(name)) << name;
        }

    // Every line outside the edited entries is still there, in order, and
    // a second run changes nothing.
    EXPECT_TRUE(is_subsequence(kept_lines(config), testsupport::lines_of(*edited)));
    EXPECT_EQ(install::codex_trust(*edited, hooks_path, b, b).value(), *edited);
    keeps_line_endings(config, *edited, [&](const std::string& text) {
      auto r = install::codex_trust(text, hooks_path, a, b); return r ? *r : "failed: " + r.error();
    });
  }
}

TEST(TomlEditProperty, PlanToolComesAndGoes) {
  std::mt19937 rng(6111);
  for (int round = 0; round < 200; ++round) {
    std::string config = random_config(rng);
    if (!config.empty() && rng() % 4 == 0) config.pop_back();  // no final newline
    SCOPED_TRACE(config);
    const std::string on = install::codex_plan_tool(config, true).value();
    Value expected = toml_edit::read(config).value();
    expected["tools"]["update_plan"]["enabled"] = true;
    EXPECT_TRUE(install::same_value(toml_edit::read(on).value(), expected)) << on;
    // Only an inline update_plan's own line may change.
    std::vector<std::string> kept = kept_lines(config);
    std::erase_if(kept, [](const std::string& line) { return line.starts_with("update_plan = {"); });
    EXPECT_TRUE(is_subsequence(kept, testsupport::lines_of(on)));
    EXPECT_EQ(install::codex_plan_tool(on, true).value(), on);
    // Off again gives the text back, byte for byte.
    EXPECT_EQ(install::codex_plan_tool(on, false).value(), config);
    keeps_line_endings(config, on, [](const std::string& text) {
      return install::codex_plan_tool(text, true).value_or("failed");
    });
  }
}

}  // namespace
