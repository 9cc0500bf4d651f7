// Codex's hook entries, the trust entries and the plan tool in config.toml.
#include <fmt/format.h>

#include "setup/install.hpp"
#include "setup/toml_edit.hpp"
#include "support.hpp"

namespace {

using json::Value;

// Unwraps the parse result at once, so every text passed here must be valid JSON. The malformed
// shapes fed to the error tests are still JSON.
Value parse(std::string_view text) { return json::parse(text).value(); }

// Reduces a result to its error text, or to the empty string when it succeeded. An expected
// message can then be compared with EXPECT_EQ, and an unexpected success shows as an empty actual
// value.
template <typename R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

// The hook command every installed handler carries. A handler whose command is exactly this text
// counts as ours, as placed[1].ours shows in the mixed-entries case below.
constexpr std::string_view cmd = "kestrune emit --provider codex";
// The hooks file location that prefixes every trust key, so these tests can build the keys
// codex_trust writes without touching the disk.
constexpr std::string_view path = "/home/u/.codex/hooks.json";

// Takes the hooks by value, installs into that copy and asserts the install reported success. Each
// caller thus starts from a fully installed table without repeating the check.
Value installed(Value hooks) {
  EXPECT_TRUE(install::install_codex(hooks, cmd, false));
  return hooks;
}

/// The trust table of config text `config`: name to trusted_hash.
Value state_of(std::string_view config) {
  // Goes through toml_edit::read into the JSON value type, so trust tables written as headers,
  // dotted keys or inline tables all compare the same. The read is unwrapped, so the text must be
  // valid TOML.
  const Value doc = toml_edit::read(config).value();
  const Value* hooks = json::member(doc, "hooks");
  const Value* state = hooks ? json::member(*hooks, "state") : nullptr;
  // A config with no hooks table or no state table yields an empty object. Tests can then check
  // size() or contains() instead of failing on a missing member.
  return state ? *state : Value::object();
}

// Builds a trust key as path:event_key:group:index. For example, name("stop", 0) gives
// "/home/u/.codex/hooks.json:stop:0:0". The index defaults to 0 because each installed group holds
// a single handler.
std::string name(std::string_view key, int group, int index = 0) {
  return fmt::format("{}:{}:{}:{}", path, key, group, index);
}

TEST(InstallCodex, HooksTableAndTrustRecords) {
  const Value hooks = installed(Value::object());
  // Installing into an empty object creates one group per event, ten in all, each with a single
  // command handler.
  EXPECT_EQ(hooks["hooks"].size(), 10u);
  // SessionEnd's handler has a 3 second timeout and no async member, while Interrupt's carries
  // "async": true. The dumps also pin the member order as written.
  EXPECT_EQ(json::dump(hooks["hooks"]["SessionEnd"]),
            R"([{"hooks":[{"type":"command","command":"kestrune emit --provider codex","timeout":3}]}])");
  EXPECT_EQ(json::dump(hooks["hooks"]["Interrupt"][0]["hooks"][0]),
            R"({"type":"command","command":"kestrune emit --provider codex","timeout":3,"async":true})");

  // Lists every handler in the hooks table with its event key, group and index, in the table's own
  // order rather than sorted, as the key list below shows.
  const auto placed = install::codex_hook_entries(hooks);
  ASSERT_EQ(placed.size(), 10u);
  // The trust record fills in defaults such as async false, and canonical_json sorts its keys, so
  // the same handler always gives the same text to hash. session_start's timeout is 10, unlike
  // SessionEnd's 3.
  EXPECT_EQ(install::canonical_json(install::trust_record(placed[0])),
            R"({"event_name":"session_start","hooks":[{"async":false,"command":"kestrune emit --provider codex","timeout":10,"type":"command"}]})");
  // Digests of those canonical texts, as sha256sum gives them.
  const std::string config = install::codex_trust("", path, Value::object(), hooks).value();
  const Value state = state_of(config);
  EXPECT_EQ(state[name("session_start", 0)]["trusted_hash"],
            "sha256:fb75905763f6351cce34840e8dcb24179811d47ffdf381044fbdbc2f05886c03");
  EXPECT_EQ(state[name("pre_tool_use", 0)]["trusted_hash"],
            "sha256:697be91ac117f5702d874038ff1a7980a91e16b7280a152dfeb66dfdb01c1c04");
  std::vector<std::string> keys;
  for (const auto& p : placed) keys.push_back(p.event_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_start", "session_end", "user_prompt_submit", "stop",
                                            "interrupt", "subagent_start", "subagent_stop",
                                            "permission_request", "pre_tool_use", "post_tool_use"}));
  // One trust entry per placed handler, so the ten handlers give ten keys and nothing else.
  EXPECT_EQ(state.size(), 10u);
  // Written in file order, each a header of its own.
  EXPECT_TRUE(config.starts_with(fmt::format("[hooks.state.\"{}\"]\ntrusted_hash = \"sha256:fb75", name("session_start", 0))))
      << config;
}

TEST(InstallCodex, HooksFileErrors) {
  // Each case is a hooks file of the wrong shape, paired with the exact message install_codex must
  // give for it: a list in place of the hooks object, text in place of an event's group list, and
  // a top-level array.
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {R"({"hooks": []})", "settings.hooks isn't an object"},
      {R"({"hooks": {"Stop": "text"}})", "hooks.Stop isn't a list"},
      {"[]", "settings file isn't a JSON object"},
  };
  for (const auto& c : cases) {
    // Mutable because install_codex edits the table in place and returns only success or an error.
    Value hooks = parse(c.file);
    EXPECT_EQ(error_of(install::install_codex(hooks, cmd, false)), c.error) << c.file;
  }
  // Uninstall leaves an event given as text alone.
  Value text_event = parse(R"({"hooks": {"Stop": "text"}})");
  // Uninstall takes the same text-valued event without an error: it reports zero removed and
  // leaves the member as it was.
  EXPECT_EQ(install::remove_ours(text_event, install::is_ours_codex).value(), 0u);
  // Listing the entries of that file likewise skips the event rather than failing.
  EXPECT_TRUE(install::codex_hook_entries(text_event).empty());
}

TEST(InstallCodex, TrustRecordFields) {
  // Each case places one group under one event and gives the canonical trust record expected for
  // its single handler. Traced through the cases: a missing or foreign type becomes "command", and
  // a non-boolean or missing async becomes false. A missing command becomes null, a string or
  // fractional timeout becomes 600, and a zero or negative one becomes 1. A SessionEnd timeout of
  // 7 is recorded as 3, statusMessage is kept, and the matcher is kept for PreCompact but dropped
  // for Stop.
  struct Case {
    const char* event;
    const char* group;
    const char* expected;
  } cases[] = {
      {"Stop", R"({"matcher": "x", "hooks": [{"command": "c", "timeout": "10"}]})",
       R"({"event_name":"stop","hooks":[{"async":false,"command":"c","timeout":600,"type":"command"}]})"},
      {"SessionEnd", R"({"hooks": [{"type": "other", "timeout": 7, "async": "yes", "statusMessage": "s"}]})",
       R"({"event_name":"session_end","hooks":[{"async":false,"command":null,"statusMessage":"s","timeout":3,"type":"command"}]})"},
      {"PreCompact", R"({"matcher": "m", "hooks": [{"command": ["a"], "timeout": 0, "async": true}]})",
       R"({"event_name":"pre_compact","hooks":[{"async":true,"command":["a"],"timeout":1,"type":"command"}],"matcher":"m"})"},
      {"Interrupt", R"({"hooks": [{"command": "c", "timeout": -4}]})",
       R"({"event_name":"interrupt","hooks":[{"async":false,"command":"c","timeout":1,"type":"command"}]})"},
      {"PostToolUse", R"({"hooks": [{"command": "c", "timeout": 2.5}]})",
       R"({"event_name":"post_tool_use","hooks":[{"async":false,"command":"c","timeout":600,"type":"command"}]})"},
  };
  for (const auto& c : cases) {
    Value hooks = Value::object();
    // Indexing a missing member builds it, so this makes {"hooks": {event: [group]}} from an empty
    // object in one step.
    hooks["hooks"][c.event] = Value::array({parse(c.group)});
    const auto placed = install::codex_hook_entries(hooks);
    // The group holds one handler, so exactly one entry must be placed; the message names the
    // event when it isn't.
    ASSERT_EQ(placed.size(), 1u) << c.event;
    EXPECT_EQ(install::canonical_json(install::trust_record(placed[0])), c.expected);
  }
  // Events without a key, non-objects and odd groups are passed over, but
  // still count for the positions.
  const auto placed = install::codex_hook_entries(parse(
      R"({"hooks": {"Other": [{"hooks": [{}]}], "Stop": ["x", {"hooks": "y"}, {"hooks": [1, {"command": "kestrune emit --provider codex"}]}]}})"));
  // Only two entries survive: the empty handler under Other and the command in Stop's third group.
  // The group "x", the group whose hooks is text and the number inside the third group are all
  // skipped.
  ASSERT_EQ(placed.size(), 2u);
  // Skipped items still take their positions. "x" and {"hooks": "y"} hold groups 0 and 1, so the
  // command lands at group 2; the number 1 holds index 0, so the command is index 1. Trust keys
  // built from these positions stay tied to the handler's place in the file.
  EXPECT_EQ(placed[1].group, 2u);
  EXPECT_EQ(placed[1].index, 1u);
  EXPECT_TRUE(placed[1].ours);
  // The empty handler under Other has no command, so it isn't counted as ours.
  EXPECT_FALSE(placed[0].ours);
  EXPECT_EQ(install::canonical_json(parse(R"({"b":"\u0001\"\\\n","a":[1,-2,true,null]})")),
            R"({"a":[1,-2,true,null],"b":"\u0001\"\\\n"})");
}

TEST(InstallCodex, ReinstallChangesNothingEvenWithEntriesAfterOurs) {
  // The user's config: comments and tables around, and trust entries of
  // another hooks file after the program's.
  const std::string user_tail =
      "\n# other project\n[hooks.state.\"/p/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:00\"\n";
  // Text before the trust entries, with a trailing comment on a key and another table, which must
  // come through byte for byte.
  const std::string head = "model = \"o3\" # mine\n\n[profiles.a]\nx = 1\n";
  const Value hooks = installed(Value::object());
  std::string config = install::codex_trust(head, path, Value::object(), hooks).value();
  config += user_tail;
  config += "\n[after]\ny = 2\n";
  // Install again: the same file before and after.
  Value again = hooks;
  ASSERT_TRUE(install::install_codex(again, cmd, false));
  // With old and new hooks alike, codex_trust returns the config unchanged, even though foreign
  // entries and another table follow ours.
  EXPECT_EQ(install::codex_trust(config, path, hooks, again).value(), config);

  // Uninstall: every entry of ours goes, the rest stays byte for byte.
  Value removed = hooks;
  // All ten installed handlers are ours, so remove_ours reports ten and leaves an empty table.
  ASSERT_EQ(install::remove_ours(removed, install::is_ours_codex).value(), 10u);
  // Removing every entry of ours gives back exactly head followed by the later text. No header,
  // blank line or comment that install added is left behind.
  EXPECT_EQ(install::codex_trust(config, path, hooks, removed).value(),
            head + user_tail + "\n[after]\ny = 2\n");
}

TEST(InstallCodex, UsersTrustFollowsItsHandler) {
  // Ours at group 0 of PreToolUse, the user's at 1: reinstalling moves ours
  // behind the user's, whose trust moves with it to group 0.
  Value before = installed(Value::object());
  // The user's handler is appended after ours, so it sits at group 1 of PreToolUse.
  before["hooks"]["PreToolUse"].push_back(parse(R"({"hooks": [{"command": "mine"}]})"));
  // The user's Stop handler gets no trust entry in the config built below.
  before["hooks"]["Stop"].push_back(parse(R"({"hooks": [{"command": "mine too"}]})"));
  Value fresh = installed(Value::object());
  std::string config = install::codex_trust("", path, Value::object(), fresh).value();
  // The config holds trust for the ten fresh handlers only. A leading comment and the user's
  // hand-written trust for group 1 of PreToolUse are then added around it.
  config = "# top\n" + config + fmt::format("[hooks.state.\"{}\"]\ntrusted_hash = \"sha256:user\"\n",
                                            name("pre_tool_use", 1));
  // The whole entry of ours, kept to check that it moves intact rather than being rebuilt.
  const Value ours_before = state_of(config)[name("pre_tool_use", 0)];

  Value after = before;
  ASSERT_TRUE(install::install_codex(after, cmd, false));
  // Passing the table before and after the reinstall lets codex_trust match each handler's old
  // position to its new one and carry its trust across.
  const std::string out = install::codex_trust(config, path, before, after).value();
  const Value state = state_of(out);
  // The user's digest now sits under group 0 and ours under group 1: the trust followed each
  // handler, not its old key.
  EXPECT_EQ(state[name("pre_tool_use", 0)]["trusted_hash"], "sha256:user");
  EXPECT_EQ(state[name("pre_tool_use", 1)], ours_before);
  // No entry is made for a handler of the user's that had none, even after the reinstall moves it
  // to group 0.
  EXPECT_FALSE(state.contains(name("stop", 0))) << out;  // the user's Stop handler had no trust
  // Text ahead of the trust entries stays where it was.
  EXPECT_TRUE(out.starts_with("# top\n"));

  // Once placed, a second reinstall changes nothing.
  Value third = after;
  ASSERT_TRUE(install::install_codex(third, cmd, false));
  // Install is now a fixed point: the table and the config both come back unchanged.
  EXPECT_EQ(install::codex_trust(out, path, after, third).value(), out);
}

TEST(InstallCodex, StaleOrMissingDigestsAreRewritten) {
  const Value hooks = installed(Value::object());
  const std::string good = install::codex_trust("", path, Value::object(), hooks).value();
  // A config whose digests already match its hooks is returned as it stands.
  EXPECT_EQ(install::codex_trust(good, path, hooks, hooks).value(), good);

  std::string stale = good;
  // "sha256:" is seven characters, so this points at the first hex digit of the first digest; the
  // next line overwrites four of them.
  const std::size_t at = stale.find("sha256:") + 7;
  stale.replace(at, 4, "0000");
  // The damaged digest is rewritten in place, giving back the good text exactly rather than adding
  // a new entry beside the old.
  EXPECT_EQ(install::codex_trust(stale, path, hooks, hooks).value(), good);

  // Written as dotted keys inside [hooks.state], one of them missing.
  std::string dotted = "[hooks.state]\n";
  const Value state = state_of(good);
  bool first = true;
  for (const auto& [key, entry] : state.items()) {
    // Skips the first entry so that one digest is missing and must be added.
    if (first) { first = false; continue; }
    dotted += fmt::format("\"{}\".trusted_hash = \"{}\"\n", key, entry["trusted_hash"].get<std::string>());
  }
  dotted += "\n[next]\nz = 1\n";
  // Same old and new hooks, so the only work is completing the table.
  const std::string mended = install::codex_trust(dotted, path, hooks, hooks).value();
  EXPECT_NE(mended, dotted);
  // Compared as values, the mended table equals the good one: the missing entry was added and
  // nothing else differs.
  EXPECT_TRUE(install::same_value(state_of(mended), state));
  // The dotted lines already present are kept as they were. Together with the ending check below,
  // this shows the added entry goes between them and the [next] table rather than after it.
  EXPECT_TRUE(mended.starts_with(dotted.substr(0, dotted.find("\n[next]"))));
  EXPECT_TRUE(mended.ends_with("\n[next]\nz = 1\n")) << mended;
}

TEST(InstallCodex, TrustErrors) {
  const Value hooks = installed(Value::object());
  // Configs whose hooks or hooks.state member is a value of the wrong type; each is refused with a
  // message naming the member.
  struct Case {
    const char* config;
    const char* error;
  } cases[] = {
      {"hooks = 1\n", "hooks in Codex's config.toml isn't a table"},
      {"[hooks]\nstate = \"x\"\n", "hooks.state in Codex's config.toml isn't a table"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(install::codex_trust(c.config, path, Value::object(), hooks)), c.error) << c.config;
  }
  // An inline table can't be edited safely: the refusal says how to write
  // it instead, and written so, it is edited.
  const std::string entry = fmt::format("\"{}\" = {{ trusted_hash = \"sha256:00\" }}", name("stop", 0));
  const std::string hooks_inline =
      "hooks in Codex's config.toml is an inline table (hooks = { … }), which Kestrune can't edit "
      "safely, so it wasn't changed. Write it as [hooks] lines instead: a [hooks] line with each "
      "of its keys on a line of its own below it, and its state table likewise, under a "
      "[hooks.state] line. Then run `kestrune install codex` again.";
  const std::string state_inline =
      "hooks.state in Codex's config.toml is an inline table (hooks.state = { … }), which "
      "Kestrune can't edit safely, so it wasn't changed. Write it as [hooks.state] lines instead: "
      "a [hooks.state] line with each of its keys on a line of its own below it. Then run "
      "`kestrune install codex` again.";
  // Each inline case pairs a config with the refusal it gets and with the same content written as
  // that refusal asks, which must then be accepted.
  struct Inline {
    std::string config;
    std::string error;
    std::string rewritten;  // as the refusal says
  } inline_cases[] = {
      {"hooks = { state = {} }\n", hooks_inline, "[hooks]\n[hooks.state]\n"},
      {"hooks = { state = { " + entry + " } }\n", hooks_inline, "[hooks.state]\n" + entry + "\n"},
      {"[hooks]\nstate = { " + entry + " }\n", state_inline, "[hooks.state]\n" + entry + "\n"},
      {"hooks.state = {}\n", state_inline, "[hooks.state]\n"},
  };
  for (const auto& c : inline_cases) {
    SCOPED_TRACE(c.config);
    // An inline table refuses the edit even when it holds nothing. The message depends on which
    // table is inline, hooks or hooks.state.
    EXPECT_EQ(error_of(install::codex_trust(c.config, path, Value::object(), hooks)), c.error);
    auto rewritten = install::codex_trust(c.rewritten, path, Value::object(), hooks);
    ASSERT_TRUE(rewritten) << rewritten.error();
    // Written as the refusal asks, the config takes all ten entries. Where it already held the
    // stop entry with a stale digest, that key is among the ten, not an eleventh.
    EXPECT_EQ(state_of(*rewritten).size(), 10u);
  }
  // Where nothing of it is to change, it passes unchanged.
  EXPECT_EQ(install::codex_trust("hooks = { x = 1 }\n", path, Value::object(), Value::object()).value(),
            "hooks = { x = 1 }\n");
  // Text that isn't TOML is refused with a fixed lead, followed by the parser's own message, whose
  // wording isn't checked.
  EXPECT_TRUE(error_of(install::codex_trust("a = ", path, Value::object(), hooks))
                  .starts_with("Codex's config.toml isn't valid TOML, so it wasn't changed: "));
}

TEST(InstallCodex, InstallThenUninstallGivesBackTheSameBytes) {
  // What is added follows the file's own line breaks, and a file without a
  // last one stays without.
  const Value hooks = installed(Value::object());
  Value removed = hooks;
  ASSERT_TRUE(install::remove_ours(removed, install::is_ours_codex));
  // The configs include files without a final newline, CRLF line breaks, a file holding only a
  // comment, files already holding [tools.update_plan], and one holding another hooks file's trust
  // entry.
  const std::string configs[] = {
      "",
      "model = \"o3\"",
      "model = \"o3\"\n",
      "model = \"o3\"\r\n",
      "model = \"o3\"\r\n\r\n[profiles.a]\r\nx = 1",
      "# only a comment",
      "[tools.update_plan]\r\nx = 1\r\n\r\n[b]\r\ny = 2",
      "[tools.update_plan]\nx = 1",
      "[hooks.state.\"/p/.codex/hooks.json:stop:0:0\"]\r\ntrusted_hash = \"sha256:00\"",
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    const std::string trusted = install::codex_trust(config, path, Value::object(), hooks).value();
    // Trust is added first and the plan tool turned on after, the order the uninstall below
    // reverses.
    const std::string on = install::codex_plan_tool(trusted, true).value();
    // Every case gains text, even those that already have a [tools.update_plan] table, because
    // none of them sets enabled.
    EXPECT_NE(on, config);
    // A file with any CRLF must get every added line ended with CRLF, and an LF file gets no
    // carriage return at all.
    if (config.find("\r\n") != std::string::npos) {
      for (std::size_t at = on.find('\n'); at != std::string::npos; at = on.find('\n', at + 1))
        EXPECT_EQ(on[at - 1], '\r') << "a bare line feed at byte " << at << " of\n" << on;
    } else {
      EXPECT_EQ(on.find('\r'), std::string::npos) << on;
    }
    // A trailing newline is kept only where one was. An empty file gains one, while "model =
    // \"o3\"" without its newline still ends without one after the additions.
    EXPECT_EQ(on.ends_with('\n'), config.empty() || config.ends_with('\n')) << on;
    // Untrusting with the installed table as old and the emptied one as new, then turning the plan
    // tool off, must reproduce the starting bytes.
    const std::string untrusted = install::codex_trust(on, path, hooks, removed).value();
    EXPECT_EQ(install::codex_plan_tool(untrusted, false).value(), config);
  }
}

TEST(InstallCodex, PlanTool) {
  const std::string on_line = "enabled = true # Kestrune: shows Codex's plans\n";
  // Each case gives a config, its text after turning the plan tool on, and its text after turning
  // it off again. Turning off looks for the marker comment on the added line, so a user's enabled
  // line, true or false, stays through both passes. An added key follows the existing table's last
  // key, before the blank line ahead of the next table. An inline update_plan gets enabled inside
  // its braces, with the marker ahead of the user's comment. An inline table left empty goes, with
  // its [tools] header.
  struct Case {
    std::string config;
    std::string on;   // after installing
    std::string off;  // after uninstalling that
  } cases[] = {
      {"", "[tools.update_plan]\n" + on_line, ""},
      {"model = 1\n", "model = 1\n\n[tools.update_plan]\n" + on_line, "model = 1\n"},
      // A last line without its newline: the switch goes without one too.
      {"model = 1", "model = 1\n\n[tools.update_plan]\n" + on_line.substr(0, on_line.size() - 1),
       "model = 1"},
      {"[tools.update_plan]\nx = 1",
       "[tools.update_plan]\nx = 1\n" + on_line.substr(0, on_line.size() - 1),
       "[tools.update_plan]\nx = 1"},
      {"model = 1\r\n", "model = 1\r\n\r\n[tools.update_plan]\r\nenabled = true # Kestrune: shows Codex's plans\r\n",
       "model = 1\r\n"},
      {"[tools]\nweb = true\n", "[tools]\nweb = true\n\n[tools.update_plan]\n" + on_line,
       "[tools]\nweb = true\n"},
      {"[tools.update_plan]\n# keep\nx = 1\n\n[b]\n",
       "[tools.update_plan]\n# keep\nx = 1\n" + on_line + "\n[b]\n",
       "[tools.update_plan]\n# keep\nx = 1\n\n[b]\n"},
      {"[tools.update_plan]\nenabled = false\n", "[tools.update_plan]\nenabled = false\n",
       "[tools.update_plan]\nenabled = false\n"},
      {"[tools.update_plan]\nenabled = true # mine\n", "[tools.update_plan]\nenabled = true # mine\n",
       "[tools.update_plan]\nenabled = true # mine\n"},
      // Written inline in [tools].
      {"[tools]\nupdate_plan = {}\n",
       "[tools]\nupdate_plan = { enabled = true } # Kestrune: shows Codex's plans\n", ""},
      {"[tools]\nupdate_plan = { a = 1 } # theirs\n",
       "[tools]\nupdate_plan = { a = 1, enabled = true } # Kestrune: shows Codex's plans # theirs\n",
       "[tools]\nupdate_plan = { a = 1 } # theirs\n"},
      {"[tools]\nupdate_plan = { enabled = false }\n", "[tools]\nupdate_plan = { enabled = false }\n",
       "[tools]\nupdate_plan = { enabled = false }\n"},
  };
  for (const auto& c : cases) {
    const std::string on = install::codex_plan_tool(c.config, true).value();
    // The message names the starting config, since several cases share an expected output.
    EXPECT_EQ(on, c.on) << c.config;
    EXPECT_EQ(install::codex_plan_tool(on, false).value(), c.off) << c.config;
  }
  // A tools member of the wrong type is refused when the switch must be added. Turning the tool
  // off finds nothing of ours and leaves it.
  EXPECT_EQ(error_of(install::codex_plan_tool("tools = 3\n", true)),
            "tools in Codex's config.toml isn't a table");
  EXPECT_EQ(install::codex_plan_tool("tools = 3\n", false).value(), "tools = 3\n");
  // update_plan as a number is refused the same way, naming the dotted member.
  EXPECT_EQ(error_of(install::codex_plan_tool("[tools]\nupdate_plan = 2\n", true)),
            "tools.update_plan in Codex's config.toml isn't a table");
  // tools written inline: the refusal says how to write it instead, and
  // written so, it is edited.
  const std::string tools_inline =
      "tools in Codex's config.toml is an inline table (tools = { … }), which Kestrune can't edit "
      "safely, so it wasn't changed. Write it as [tools] lines instead: a [tools] line with each of "
      "its keys on a line of its own below it. Then run `kestrune install codex` again.";
  // An inline tools table is refused for turning on, whether or not it is empty, while turning off
  // leaves it as it is.
  for (const char* config : {"tools = { web_search = true }\n", "tools = {}\n"})
    EXPECT_EQ(error_of(install::codex_plan_tool(config, true)), tools_inline) << config;
  EXPECT_EQ(install::codex_plan_tool("tools = { web_search = true }\n", false).value(),
            "tools = { web_search = true }\n");
  // A [tools] table without update_plan gets a separate [tools.update_plan] table after a blank
  // line, rather than a key inside [tools].
  EXPECT_EQ(install::codex_plan_tool("[tools]\nweb_search = true\n", true).value(),
            "[tools]\nweb_search = true\n\n[tools.update_plan]\n" + on_line);
}

}  // namespace
