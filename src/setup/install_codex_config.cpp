// Codex's config.toml: the trust entries of the program's hooks and the
// plan tool's switch, edited statement by statement so that everything
// else in the file stays byte for byte.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "setup/install.hpp"
#include "setup/toml_edit.hpp"

namespace install {

namespace {

using toml_edit::Key;
using Kind = toml_edit::Statement::Kind;

// The turning-off path removes `enabled` only when this comment follows its value on the same
// line, so a switch the user wrote without it is never removed.
constexpr std::string_view plan_comment = "# Kestrune: shows Codex's plans";

// Used when either reading the data or scanning the statements fails; the caller then returns no
// text, so the file is left as it was.
std::string invalid(std::string_view why) {
  return fmt::format("Codex's config.toml isn't valid TOML, so it wasn't changed: {}", why);
}

// Used when an entry's written form can't be renamed or replaced in place, or when the edited text
// doesn't read back as the expected data.
std::string unsafe(std::string_view what) {
  return fmt::format(
      "{} in Codex's config.toml is written in a form Kestrune can't edit safely, so it wasn't "
      "changed",
      what);
}

/// The refusal of a table the program edits (hooks, hooks.state, tools)
/// written as an inline table, which says how to write it so that it can be
/// edited.
std::string written_inline(const Key& key) {
  // {0} is the key as TOML text, and the doubled braces print literal ones. Only for hooks does
  // {1} add the clause about [hooks.state], since that table nests inside it.
  return fmt::format(
      "{0} in Codex's config.toml is an inline table ({0} = {{ … }}), which Kestrune can't edit "
      "safely, so it wasn't changed. Write it as [{0}] lines instead: a [{0}] line with each of "
      "its keys on a line of its own below it{1}. Then run `kestrune install codex` again.",
      toml_edit::key_text(key),
      key == Key{"hooks"} ? ", and its state table likewise, under a [hooks.state] line" : "");
}

// Compares whole key parts, not characters. For example, {"hooks","state","x"} starts with
// {"hooks","state"}, but {"hooks"} doesn't, because it is shorter.
bool starts_with(const Key& key, const Key& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Both [a] and [[a]] lines open a section.
bool is_header(Kind k) { return k == Kind::Table || k == Kind::ArrayTable; }

/// Reads and scans `config`, failing with the messages of both callers.
struct Parsed {
  // The data as read, which becomes the baseline that the edits are checked against.
  json::Value value;
  // The statement-by-statement scan, whose offsets and spans the edits are built from.
  toml_edit::Document doc;
};

// Both passes must succeed; the first failure is reported with its own reason.
std::expected<Parsed, std::string> parse(std::string_view config) {
  auto value = toml_edit::read(config);
  if (!value) return std::unexpected(invalid(value.error()));
  auto doc = toml_edit::scan(config);
  if (!doc) return std::unexpected(invalid(doc.error()));
  return Parsed{std::move(*value), std::move(*doc)};
}

/// The edited text, when it reads as `expected`; else the `unsafe` error.
std::expected<std::string, std::string> checked(std::string_view config,
                                                std::vector<toml_edit::Edit> edits,
                                                const json::Value& expected,
                                                std::string_view what) {
  // With no edits, the input comes back as it is and isn't read again.
  if (edits.empty()) return std::string(config);
  // The edited text is read again and must equal `expected` under same_value, so an edit that
  // changed more or less than intended, or broke the syntax, is refused rather than returned.
  std::string text = toml_edit::apply(config, std::move(edits));
  auto value = toml_edit::read(text);
  if (!value || !same_value(*value, expected)) return std::unexpected(unsafe(what));
  return text;
}

/// Marks for dropping the header `h` and its section's statements.
void drop_section(const toml_edit::Document& doc, std::size_t h, std::vector<bool>& dropped) {
  // The range is inclusive and starts at the header itself, so the header and every statement up
  // to the next header are marked.
  const auto [first, last] = doc.section_statements(static_cast<int>(h));
  for (std::size_t i = first; i <= last; ++i) dropped[i] = true;
}

/// Drops the section headed by statement `h` when no pair of it is left.
void drop_section_if_empty(const toml_edit::Document& doc, std::size_t h,
                           std::vector<bool>& dropped) {
  // Starts after the header, and only pairs not already marked count, so blank lines and comments
  // alone don't keep a section.
  const auto [first, last] = doc.section_statements(static_cast<int>(h));
  for (std::size_t j = first + 1; j <= last; ++j)
    if (doc.statements[j].kind == Kind::Pair && !dropped[j]) return;
  drop_section(doc, h, dropped);
}

/// One member of hooks.state as the file writes it.
struct Entry {
  // For the [hooks.state.name] form this holds only the header's index. For the pair forms it
  // holds each pair's index.
  std::vector<std::size_t> statements;  // a header form's header alone, or the pairs
  // True when the entry is written under its own header.
  bool header_form = false;
  // Cleared for array tables, deeper headers, or a header mixed with other statements; touching
  // such an entry refuses the whole edit.
  bool editable = true;
};

}  // namespace

// Takes the trust entries of the hooks in `before` out of hooks.state and puts those of `after`
// in. The program's hooks get a fresh hash, and the user's hooks carry their old entries to their
// new names. The text is changed only where an entry differs, then checked by reading it back.
std::expected<std::string, std::string> codex_trust(std::string_view config,
                                                    std::string_view hooks_path,
                                                    const json::Value& before,
                                                    const json::Value& after) {
  auto parsed = parse(config);
  if (!parsed) return std::unexpected(parsed.error());
  const toml_edit::Document& doc = parsed->doc;
  // Starts as the file's data; later holds what the edited file must read as.
  json::Value expected = parsed->value;
  if (expected.contains("hooks") && !expected["hooks"].is_object())
    return std::unexpected("hooks in Codex's config.toml isn't a table");
  const json::Value* hooks = json::member(expected, "hooks");
  const json::Value* state_value = hooks ? json::member(*hooks, "state") : nullptr;
  if (state_value && !state_value->is_object())
    return std::unexpected("hooks.state in Codex's config.toml isn't a table");
  // A copy kept apart from `state`, so values can still be looked up after they are erased there.
  const json::Value old_state = state_value ? *state_value : json::Value::object();

  // Where each entry of hooks.state stands, and where new ones go: after the
  // last section holding any of hooks.state.
  const Key state_key{"hooks", "state"};
  // Keyed by the third key part, the entry's name.
  std::map<std::string, Entry> entries;
  std::optional<Key> inline_table;  // hooks or hooks.state written as an inline table
  // -2 stays only when nothing under hooks.state was seen. It sits below -1, which a statement
  // outside any header may carry, so that case still counts as found.
  int last_section = -2;
  for (std::size_t i = 0; i < doc.statements.size(); ++i) {
    const auto& st = doc.statements[i];
    if (st.kind == Kind::Blank || st.kind == Kind::Comment) continue;
    const Key key = doc.full_key(i);
    if (!starts_with(key, state_key)) {
      // A pair whose key is a strict prefix of hooks.state, such as `hooks = { … }` at the top or
      // `state = { … }` under [hooks], writes the table inline.
      if (st.kind == Kind::Pair && starts_with(state_key, key)) inline_table = key;
      continue;
    }
    // A header counts as its own section; any other statement counts as the section it sits in.
    last_section = std::max(last_section, is_header(st.kind) ? static_cast<int>(i) : st.section);
    if (key.size() == 2) {
      // hooks.state itself is editable only as a [hooks.state] header; a pair or an array table of
      // that key marks it inline.
      if (st.kind != Kind::Table) inline_table = key;
      continue;
    }
    // The map creates the entry the first time its name is seen.
    Entry& entry = entries[key[2]];
    // True for the pairs under a deeper header such as [hooks.state."n"], which go with that
    // header and aren't recorded apart.
    const bool in_own_section = !is_header(st.kind) && st.section >= 0 &&
                                doc.statements[static_cast<std::size_t>(st.section)].key.size() > 2;
    if (in_own_section) continue;  // part of a header form, dropped with it
    if (is_header(st.kind)) {
      entry.header_form = true;
      // [[hooks.state.n]] or [hooks.state.n.more] can't be rewritten as one trusted_hash section.
      if (st.kind != Kind::Table || key.size() > 3) entry.editable = false;
    }
    entry.statements.push_back(i);
  }
  for (auto& [name, entry] : entries)
    if (entry.header_form && entry.statements.size() > 1) entry.editable = false;
  // New sections go after the last section holding hooks.state, or at the end of the file when
  // there is none.
  const std::size_t insert_at =
      last_section == -2 ? config.size() : doc.section_end(last_section);

  const std::string path_text = json::to_utf8(hooks_path);
  auto name_of = [&](const Placed& p) {
    // Gives the path, event key, group and index joined by colons, such as "p:Stop:0:1". A hook
    // that moves within its event gets a new name.
    return fmt::format("{}:{}:{}:{}", path_text, p.event_key, p.group, p.index);
  };

  // What hooks.state is to become: the before's entries taken out (the
  // user's queued by event), the after's put in.
  json::Value state = old_state;
  // The names erased from `state`, which are later dropped unless something keeps them.
  std::set<std::string> removed;
  // Per event, one slot for each of the user's hooks in `before`, in order. A slot holds that
  // hook's old name if it had a trust entry, else nothing.
  std::map<std::string, std::deque<std::optional<std::string>>> queues;
  for (const Placed& p : codex_hook_entries(before)) {
    const std::string name = name_of(p);
    std::optional<std::string> taken;
    if (state.contains(name)) {
      state.erase(name);
      removed.insert(name);
      taken = name;
    }
    // A user hook without an entry still takes a slot, so the positions of the next ones stay
    // aligned.
    if (!p.ours) queues[p.event_key].push_back(taken);
  }
  struct Put {
    std::string name;
    json::Value value;
    std::optional<std::string> from;  // a user's entry taken from this name
  };
  std::vector<Put> puts;
  for (const Placed& p : codex_hook_entries(after)) {
    const std::string name = name_of(p);
    if (p.ours) {
      // The hash is SHA-256 of the canonical JSON of the hook's trust record, and a digest failure
      // ends the call.
      auto sum = digest::sha256(canonical_json(trust_record(p)));
      if (!sum) return std::unexpected(sum.error());
      json::Value entry = json::Value::object();
      entry["trusted_hash"] = "sha256:" + digest::hex(*sum);
      puts.push_back({name, std::move(entry), std::nullopt});
    } else {
      auto& queue = queues[p.event_key];
      // When the queue is empty, this user hook had no counterpart in `before`, and nothing is put
      // for it.
      if (queue.empty()) continue;
      // The nth user hook of an event in `after` inherits the nth one's entry from `before`. For
      // example, if Stop's user hooks move from indexes 0,1 to 1,2, the entry of ":0" goes to ":1"
      // and that of ":1" to ":2".
      std::optional<std::string> from = std::move(queue.front());
      queue.pop_front();
      // Read from old_state, because `state` has already lost this name.
      if (from) puts.push_back({name, old_state[*from], from});
    }
  }
  // All puts come after all erasures, so a name that is both taken out and put back ends with its
  // new value.
  for (const Put& put : puts) state[put.name] = put.value;

  // The edits: an entry put back unchanged under its own name stays where
  // it stands; a user's entry under a new name is renamed where it stands;
  // the rest of what was taken out goes, and new entries follow the last
  // of hooks.state.
  std::vector<bool> dropped(doc.statements.size(), false);
  // The text edits, made from the original offsets and applied together at the end.
  std::vector<toml_edit::Edit> edits;
  // The names whose statements stay in the file; the removal pass skips them.
  std::set<std::string> kept;
  // New [hooks.state.n] sections to insert at insert_at.
  std::string appended;
  // Set once anything differs from the file.
  bool touched = false;
  // An inline hooks or hooks.state gets the message explaining how to rewrite it; other forms get
  // the generic one.
  auto refused = [&] {
    return std::unexpected(inline_table ? written_inline(*inline_table) : unsafe("hooks.state"));
  };
  auto entry_of = [&](const std::string& name) -> Entry* {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  };
  // Names whose entries are renamed away: whatever takes such a name is new.
  std::set<std::string> moving;
  for (const Put& put : puts)
    if (put.from && *put.from != put.name) moving.insert(*put.from);
  for (const Put& put : puts) {
    // True when the file already holds this name and its statements aren't being renamed away.
    const bool old_stays = old_state.contains(put.name) && !moving.contains(put.name);
    // The name is unchanged, the value is the same and the entry isn't already claimed, so nothing
    // is edited. A second put of the same name then goes through the paths below.
    if (old_stays && same_value(old_state[put.name], put.value) &&
        (!put.from || *put.from == put.name) && !kept.contains(put.name)) {
      kept.insert(put.name);
      continue;
    }
    // Any put that reaches here changes the text.
    touched = true;
    // A user's entry under a new name is renamed where it stands.
    if (put.from) {
      Entry* entry = entry_of(*put.from);
      if (!entry || !entry->editable || inline_table) return refused();
      // The target name is held by an entry that wasn't taken out, so it is dropped to make room.
      if (old_stays && !removed.contains(put.name)) {
        // A stale entry holds the new name: it makes way.
        Entry* stale = entry_of(put.name);
        if (!stale || !stale->editable) return refused();
        if (stale->header_form)
          drop_section(doc, stale->statements.front(), dropped);
        else
          for (std::size_t i : stale->statements) dropped[i] = true;
      }
      for (std::size_t i : entry->statements) {
        const auto& st = doc.statements[i];
        // The index of the name's part among the statement's key spans. A pair's key is relative
        // to its table, so under [hooks.state] the part is 0, under [hooks] it is 1 and at the top
        // it is 2; a header always uses 2.
        const std::size_t part = st.kind == Kind::Pair ? 2 - doc.table_of(i).size() : 2;
        // Fewer spans than needed means the form isn't the expected one.
        if (part >= st.key_spans.size()) return refused();
        // Only the name's characters are replaced, so the value and any comment stay byte for
        // byte.
        edits.push_back({st.key_spans[part].first, st.key_spans[part].second,
                         toml_edit::quoted(put.name)});
      }
      // The old name is kept, so its renamed statements aren't dropped by the removal pass.
      kept.insert(*put.from);
      continue;
    }
    if (old_stays) {
      // An entry of this name with another digest: replaced where it stands.
      Entry* entry = entry_of(put.name);
      if (!entry || !entry->editable || inline_table) return refused();
      // The whole section is replaced in place by a fresh header and trusted_hash line.
      if (entry->header_form) {
        const std::size_t h = entry->statements.front();
        const auto [first, last] = doc.section_statements(static_cast<int>(h));
        const std::size_t end = doc.statements[last].end;
        edits.push_back({doc.statements[first].begin, end,
                         doc.fitted(fmt::format("[{}]\ntrusted_hash = {}\n",
                                                toml_edit::key_text({"hooks", "state", put.name}),
                                                toml_edit::quoted(put.value["trusted_hash"]
                                                                      .get<std::string>())),
                                    end)});
        kept.insert(put.name);
        continue;
      }
      // The pair form is dropped, and a header-form section is appended in its stead.
      for (std::size_t i : entry->statements) dropped[i] = true;
      kept.insert(put.name);
    }
    // A blank line separates appended sections.
    if (!appended.empty()) appended += '\n';
    appended += fmt::format("[{}]\ntrusted_hash = {}\n",
                            toml_edit::key_text({"hooks", "state", put.name}),
                            toml_edit::quoted(put.value["trusted_hash"].get<std::string>()));
  }
  // Whatever was taken out and not kept, put back or renamed is dropped.
  for (const std::string& name : removed) {
    if (kept.contains(name)) continue;
    touched = true;
    Entry* entry = entry_of(name);
    if (!entry || !entry->editable || inline_table) return refused();
    if (entry->header_form)
      drop_section(doc, entry->statements.front(), dropped);
    else
      for (std::size_t i : entry->statements) dropped[i] = true;
  }
  // No differences, so the input comes back untouched.
  if (!touched) return std::string(config);
  // Even appends alone are refused while an inline table exists.
  if (inline_table) return refused();

  // Emptied tables go, with the headers that named them.
  if (state.empty()) {
    if (!expected.contains("hooks")) expected["hooks"] = json::Value::object();
    expected["hooks"].erase("state");
    if (expected["hooks"].empty()) expected.erase("hooks");
  } else {
    expected["hooks"]["state"] = state;
  }
  for (std::size_t i = 0; i < doc.statements.size(); ++i) {
    const auto& st = doc.statements[i];
    if (st.kind != Kind::Table) continue;
    // A [hooks.state] or [hooks] header is dropped only when its table left the data and no
    // undropped pair remains in its section.
    const bool state_gone = state.empty() && st.key == state_key;
    const bool hooks_gone = !expected.contains("hooks") && st.key == Key{"hooks"};
    if (state_gone || hooks_gone) drop_section_if_empty(doc, i, dropped);
  }
  // Turns the marks into deletion edits.
  auto dropping = toml_edit::drops(doc, dropped);
  edits.insert(edits.end(), dropping.begin(), dropping.end());
  if (!appended.empty()) edits.push_back(toml_edit::insert_block(doc, insert_at, appended));
  return checked(config, std::move(edits), expected, "hooks.state");
}

// With `on`, adds `enabled = true` with the program's comment unless some `enabled` already
// exists. With `on` false, removes it only where that comment marks it as the program's, and then
// drops the tables it leaves empty.
std::expected<std::string, std::string> codex_plan_tool(std::string_view config, bool on) {
  auto parsed = parse(config);
  if (!parsed) return std::unexpected(parsed.error());
  const toml_edit::Document& doc = parsed->doc;
  json::Value expected = parsed->value;
  const json::Value* tools = json::member(expected, "tools");
  const json::Value* plan = tools ? json::member(*tools, "update_plan") : nullptr;
  // Any value counts, so a user's `enabled = false` is left as it is.
  const bool exists = plan && plan->is_object() && plan->contains("enabled");
  const Key table{"tools", "update_plan"};
  const Key enabled{"tools", "update_plan", "enabled"};

  if (!on) {
    if (!exists) return std::string(config);
    std::vector<bool> dropped(doc.statements.size(), false);
    std::vector<toml_edit::Edit> edits;
    // The rest of the line after a value: where the program's comment is.
    auto rest_of_line = [&](std::size_t from) {
      const std::size_t eol = config.find('\n', from);
      // The substring from `from` up to the next newline or to the end of the file.
      return config.substr(from, eol == std::string_view::npos ? eol : eol - from);
    };
    bool found = false;
    // The loop stops after the first marked switch.
    for (std::size_t i = 0; i < doc.statements.size() && !found; ++i) {
      const auto& st = doc.statements[i];
      if (st.kind != Kind::Pair) continue;
      const Key key = doc.full_key(i);
      if (key == enabled) {
        // The switch has no program comment, so it is the user's and the text stays.
        if (rest_of_line(st.code_end).find(plan_comment) == std::string_view::npos)
          return std::string(config);
        dropped[i] = found = true;
      } else if (key == table) {
        // update_plan = { …, enabled = true } # the program's comment
        const auto& members = st.members;
        // The inline form, `update_plan = { …, enabled = true } # …`.
        auto m = std::find_if(members.begin(), members.end(),
                              [](const auto& m) { return m.key == Key{"enabled"}; });
        if (m == members.end()) continue;
        const std::string_view rest = rest_of_line(m->end);
        if (rest.find(plan_comment) == std::string_view::npos) return std::string(config);
        found = true;
        // When it is the only member, the whole pair goes.
        if (members.size() == 1) {
          dropped[i] = true;
          continue;
        }
        // Removes the member together with one separating comma: through the next member's start,
        // or from the previous member's end when it is last.
        if (m + 1 != members.end())
          edits.push_back({m->begin, (m + 1)->begin, ""});
        else
          edits.push_back({(m - 1)->end, m->end, ""});
        // The comment is found again after the closing brace and removed along with the spaces and
        // tabs before it, but never past code_end.
        std::size_t comment = st.code_end + rest_of_line(st.code_end).find(plan_comment);
        std::size_t from = comment;
        while (from > st.code_end && (config[from - 1] == ' ' || config[from - 1] == '\t')) --from;
        edits.push_back({from, comment + plan_comment.size(), ""});
      }
    }
    if (!found) return std::string(config);
    expected["tools"]["update_plan"].erase("enabled");
    if (expected["tools"]["update_plan"].empty()) expected["tools"].erase("update_plan");
    if (expected["tools"].empty()) expected.erase("tools");
    const json::Value* tools_left = json::member(expected, "tools");
    const bool plan_gone = !tools_left || !json::member(*tools_left, "update_plan");
    // Emptied [tools.update_plan] and [tools] headers go, but only if no pair is left under them.
    for (std::size_t i = 0; i < doc.statements.size(); ++i) {
      const auto& st = doc.statements[i];
      const bool gone = (st.key == table && plan_gone) || (st.key == Key{"tools"} && !tools_left);
      if (st.kind == Kind::Table && gone) drop_section_if_empty(doc, i, dropped);
    }
    auto dropping = toml_edit::drops(doc, dropped);
    edits.insert(edits.end(), dropping.begin(), dropping.end());
    return checked(config, std::move(edits), expected, "tools.update_plan");
  }

  // Already set, whether by the user or by the program.
  if (exists) return std::string(config);
  if (tools && !tools->is_object())
    return std::unexpected("tools in Codex's config.toml isn't a table");
  if (plan && !plan->is_object())
    return std::unexpected("tools.update_plan in Codex's config.toml isn't a table");
  // tools = { … } can't take a [tools.update_plan] section, nor be edited
  // safely.
  const Key tools_key{"tools"};
  // A pair whose full key is `tools` means tools is written inline.
  for (std::size_t i = 0; i < doc.statements.size(); ++i)
    if (doc.statements[i].kind == Kind::Pair && doc.full_key(i) == tools_key)
      return std::unexpected(written_inline(tools_key));
  expected["tools"]["update_plan"]["enabled"] = true;
  const std::string line = fmt::format("enabled = true {}\n", plan_comment);
  for (std::size_t i = 0; i < doc.statements.size(); ++i) {
    const auto& st = doc.statements[i];
    // With a [tools.update_plan] header, the line is added at the end of its section, after a line
    // break if the section doesn't end with one.
    if (st.kind != Kind::Table || st.key != table) continue;
    const std::size_t at = doc.section_end(static_cast<int>(i));
    std::string text = doc.fitted(line, at);
    if (at > 0 && config[at - 1] != '\n') text.insert(0, doc.line_break());
    return checked(config, {{at, at, std::move(text)}}, expected, "tools.update_plan");
  }
  for (std::size_t i = 0; i < doc.statements.size(); ++i) {
    // update_plan = { … }: the switch goes inside, the comment after it.
    const auto& st = doc.statements[i];
    // An inline update_plan is edited only when its code ends in `}`.
    if (st.kind != Kind::Pair || doc.full_key(i) != table || st.code_end == 0 ||
        config[st.code_end - 1] != '}')
      continue;
    std::vector<toml_edit::Edit> edits;
    if (st.members.empty()) {
      // An empty `{}` is rewritten whole, from the last `{` before the end.
      const std::size_t open = config.rfind('{', st.code_end - 1);
      edits.push_back({open, st.code_end, "{ enabled = true }"});
    } else {
      edits.push_back({st.members.back().end, st.members.back().end, ", enabled = true"});
    }
    // The comment goes after the brace, where the turning-off path looks for it.
    edits.push_back({st.code_end, st.code_end, fmt::format(" {}", plan_comment)});
    return checked(config, std::move(edits), expected, "tools.update_plan");
  }
  // Otherwise a new [tools.update_plan] section is added at the end of the file.
  return checked(config,
                 {toml_edit::insert_block(doc, config.size(),
                                          fmt::format("[{}]\n{}", toml_edit::key_text(table), line))},
                 expected, "tools.update_plan");
}

}  // namespace install
