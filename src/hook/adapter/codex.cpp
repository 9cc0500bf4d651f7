// Codex's hooks: payloads to drafts. Besides the hook table itself this holds
// the tool events (agent tools, questions, plans, approvals), the closing of
// agents the session's log still shows open, and the turn-end wait.
#include "hook/adapter/codex_internal.hpp"

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "hook/adapter/claude_code.hpp"

namespace adapter {

namespace codex {

namespace fs = std::filesystem;

namespace {

// Agent tool names that tool_name accepts after a "multi_agent_v1" or "collaboration" prefix. A
// prefixed name whose rest is not exactly one of these nine keeps its prefix.
constexpr std::array<std::string_view, 9> agent_tools = {
    "wait_agent",   "send_input",   "spawn_agent",   "close_agent",    "list_agents",
    "resume_agent", "send_message", "followup_task", "interrupt_agent"};

// The main thread's node id. Agent nodes nest under it as "codex:{session}/{agent}", and
// failed_agents relies on that last slash.
std::string session_node_of(std::string_view session) { return fmt::format("codex:{}", session); }

std::string agent_node(std::string_view session, std::string_view agent) {
  return fmt::format("codex:{}/{}", session, agent);
}

// Copies the string so the result outlives `value`. It is none when the path gives no string.
event::Text text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  if (auto v = json_at(value, path)) return std::string(*v);
  return std::nullopt;
}

// Summaries, purposes, titles and error texts are all held to 200 characters through this one
// helper.
std::string cut(std::string_view text) { return event::truncate_chars(text, 200); }

// A function-local static null is returned when "tool_input" is absent. The reference then stays
// valid, and lookups on it simply find nothing.
const json::Value& tool_input(const json::Value& payload) {
  static const json::Value null_value;
  const json::Value* input = json::member(payload, "tool_input");
  return input ? *input : null_value;
}

// The tool response as a value: an object as it is, a text parsed.
std::optional<json::Value> response_value(const json::Value& payload) {
  // No "tool_response", a text that fails to parse, or any other kind of value all give none.
  // Callers then skip the response-based drafts.
  const json::Value* r = json::member(payload, "tool_response");
  if (r == nullptr) return std::nullopt;
  if (r->is_object()) return *r;
  if (const std::string* text = json::string_at(*r)) {
    if (auto parsed = json::parse(*text)) return std::move(*parsed);
  }
  return std::nullopt;
}

// Builds a status draft. Summary and title are optional, so most callers pass only node and state.
Draft status(std::string node, event::State state, event::Text summary = std::nullopt,
             event::Text title = std::nullopt) {
  return Draft::make(std::move(node), event::Status{state, std::move(summary), std::move(title)});
}

// Builds a draft that ends an agent with an outcome and an optional summary.
Draft finished(std::string node, event::Outcome outcome, event::Text summary) {
  return Draft::make(std::move(node), event::AgentFinished{outcome, std::move(summary)});
}

// The upper-case mappings that turn one character into several (the
// unconditional entries of Unicode's special casing), by code point.
struct SpecialUpper {
  // Rows must stay sorted by `from`, because put_upper finds them with std::lower_bound.
  char32_t from;
  // Mappings shorter than three characters leave trailing zeros, and put_upper skips those.
  char32_t to[3];
};
constexpr SpecialUpper special_upper[] = {
    {0x00DF, {0x53, 0x53}},          {0x0149, {0x2BC, 0x4E}},          {0x01F0, {0x4A, 0x30C}},
    {0x0390, {0x399, 0x308, 0x301}}, {0x03B0, {0x3A5, 0x308, 0x301}}, {0x0587, {0x535, 0x552}},
    {0x1E96, {0x48, 0x331}},         {0x1E97, {0x54, 0x308}},          {0x1E98, {0x57, 0x30A}},
    {0x1E99, {0x59, 0x30A}},         {0x1E9A, {0x41, 0x2BE}},          {0x1F50, {0x3A5, 0x313}},
    {0x1F52, {0x3A5, 0x313, 0x300}}, {0x1F54, {0x3A5, 0x313, 0x301}}, {0x1F56, {0x3A5, 0x313, 0x342}},
    {0x1FB2, {0x1FBA, 0x399}},       {0x1FB3, {0x391, 0x399}},         {0x1FB4, {0x386, 0x399}},
    {0x1FB6, {0x391, 0x342}},        {0x1FB7, {0x391, 0x342, 0x399}}, {0x1FBC, {0x391, 0x399}},
    {0x1FC2, {0x1FCA, 0x399}},       {0x1FC3, {0x397, 0x399}},         {0x1FC4, {0x389, 0x399}},
    {0x1FC6, {0x397, 0x342}},        {0x1FC7, {0x397, 0x342, 0x399}}, {0x1FCC, {0x397, 0x399}},
    {0x1FD2, {0x399, 0x308, 0x300}}, {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}}, {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313}},        {0x1FE6, {0x3A5, 0x342}},         {0x1FE7, {0x3A5, 0x308, 0x342}},
    {0x1FF2, {0x1FFA, 0x399}},       {0x1FF3, {0x3A9, 0x399}},         {0x1FF4, {0x38F, 0x399}},
    {0x1FF6, {0x3A9, 0x342}},        {0x1FF7, {0x3A9, 0x342, 0x399}}, {0x1FFC, {0x3A9, 0x399}},
    {0xFB00, {0x46, 0x46}},          {0xFB01, {0x46, 0x49}},           {0xFB02, {0x46, 0x4C}},
    {0xFB03, {0x46, 0x46, 0x49}},    {0xFB04, {0x46, 0x46, 0x4C}},    {0xFB05, {0x53, 0x54}},
    {0xFB06, {0x53, 0x54}},          {0xFB13, {0x544, 0x546}},         {0xFB14, {0x544, 0x535}},
    {0xFB15, {0x544, 0x53B}},        {0xFB16, {0x54E, 0x546}},         {0xFB17, {0x544, 0x53D}},
};

// The full upper-case mapping of one character, appended to `out`.
void put_upper(std::string& out, char32_t c) {
  // Greek letters with ypogegrammeni: the capital without it, then IOTA.
  if (c >= 0x1F80 && c <= 0x1FAF) {
    // Every 16 code points share one capital base, and the low three bits pick the letter within
    // it. For example, c = 0x1F91 falls at or above 0x1F90, so base is 0x1F28 and it appends
    // 0x1F28 + 1 = 0x1F29, then 0x399.
    char32_t base = c >= 0x1FA0 ? 0x1F68 : c >= 0x1F90 ? 0x1F28 : 0x1F08;
    text::append_utf8(out, base + (c & 0x7));
    text::append_utf8(out, 0x399);
    return;
  }
  // A binary search over the sorted table. A hit must match exactly, because lower_bound may stop
  // on the next larger entry.
  auto special = std::lower_bound(std::begin(special_upper), std::end(special_upper), c,
                                  [](const SpecialUpper& s, char32_t v) { return s.from < v; });
  if (special != std::end(special_upper) && special->from == c) {
    for (char32_t to : special->to)
      if (to != 0) text::append_utf8(out, to);
    return;
  }
  // ASCII is upper-cased by arithmetic, without touching the locale.
  if (c < 0x80) {
    text::append_utf8(out, c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return;
  }
  // The one-to-one mappings come from the C library's Unicode tables.
  static const locale_t utf8 = [] {
    // The locale is created once, trying two common spellings of the UTF-8 C locale. If neither
    // exists, non-ASCII characters are appended unchanged.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l != nullptr ? l : newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
  }();
  text::append_utf8(out, utf8 != nullptr ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8)) : c);
}

// `text` with its first character upper-cased.
std::string upper_first(std::string_view text) {
  // An empty text stays empty.
  if (text.empty()) return {};
  auto lead = static_cast<unsigned char>(text[0]);
  // Sequence length is taken from the lead byte alone. A stray continuation byte (0x80 to 0xBF)
  // counts as length 1.
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of the text falls back to one byte. Since that byte is at or
  // above 0x80, it is then copied untouched.
  if (len > text.size()) len = 1;
  // The mask keeps the lead's payload bits. For "é" (0xC3 0xA9), len is 2, 0x7F >> 2 is 0x1F, and
  // c starts as 0x03; the loop then gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  std::string out;
  if (len == 1 && lead >= 0x80) {
    out += text[0];  // not UTF-8: left alone
  } else {
    put_upper(out, c);
  }
  // Only the first character changes; the rest is copied byte for byte.
  out.append(text.substr(len));
  return out;
}

// "Asks..." for a request_user_input call.
std::string question_message(const json::Value& input) {
  // The count comes from the array length, but the text comes from the first question only. Three
  // questions give "Asks 3 questions: {first}".
  const json::Value* questions = json::member(input, "questions");
  std::size_t n = questions != nullptr && questions->is_array() ? questions->size() : 0;
  auto q = json_at(input, {"questions", "0", "question"});
  if (!q) return "Asks you a question";
  if (n < 2) return fmt::format("Asks: {}", cut(*q));
  return fmt::format("Asks {} questions: {}", n, cut(*q));
}

// The session's recorded agent.* and spawn.* events: the only ones that the
// closing rules look at. Other lines (most of a log) are never parsed.
std::vector<json::Value> agent_events(std::string_view session) {
  // A session without a readable log has no events, so nothing is closed.
  auto text = own_log(session);
  if (!text) return {};
  // A cheap substring test on the raw line picks the candidates before any JSON parsing.
  return events_in(*text, [](std::string_view line) {
    return line.find("\"agent.") != std::string_view::npos ||
           line.find("\"spawn.") != std::string_view::npos;
  });
}

}  // namespace

// ---- Tool events ------------------------------------------------------------

std::string tool_name(const json::Value& payload) {
  // A missing tool name becomes an empty string, which matches no branch in the tool handlers.
  // "multi_agent_v1spawn_agent" becomes "spawn_agent".
  std::string_view t = json_at(payload, {"tool_name"}).value_or("");
  for (std::string_view prefix : {std::string_view("multi_agent_v1"), std::string_view("collaboration")}) {
    if (!t.starts_with(prefix)) continue;
    std::string_view rest = t.substr(prefix.size());
    for (std::string_view name : agent_tools)
      if (rest == name) return std::string(name);
  }
  return std::string(t);
}

// Each pair holds a target's index among the kept targets, not its position in the input array.
// Pre- and post-tool use both number the same input this way, so "call#n" pairs WaitStarted with
// WaitEnded.
std::vector<std::pair<std::size_t, std::string>> wait_targets(const json::Value& tool_input) {
  std::vector<std::pair<std::size_t, std::string>> out;
  const json::Value* targets = json::member(tool_input, "targets");
  if (targets == nullptr || !targets->is_array()) return out;
  for (const json::Value& target : *targets) {
    const std::string* id = json::string_at(target);
    if (id != nullptr && valid_id(*id)) out.emplace_back(out.size(), *id);
  }
  return out;
}

// Long ids containing a hyphen are taken as thread ids as they stand. Anything else is looked up
// in the session's rollout files: the first file whose meta has this session_id, and whose
// agent_path (when present) equals the target or ends in "/target", decides the result.
std::optional<std::string> agent_for_target(const json::Value& payload, std::string_view session,
                                            std::string_view target) {
  // A Codex thread id names the agent directly.
  if (valid_id(target) && target.size() >= 32 && target.find('-') != std::string_view::npos)
    return std::string(target);
  auto transcript = json_at(payload, {"transcript_path"});
  if (!transcript) return std::nullopt;
  auto root = sessions_root(*transcript);
  if (!root) return std::nullopt;
  for (const fs::path& file : rollout_files(*root)) {
    auto meta = session_meta(file);
    if (!meta || json_at(*meta, {"session_id"}) != session) continue;
    if (auto agent_path = json_at(*meta, {"agent_path"})) {
      if (*agent_path != target && !agent_path->ends_with(fmt::format("/{}", target))) continue;
    }
    // The first matching meta ends the search even when its id is invalid, so later files are
    // never tried.
    auto id = json_at(*meta, {"id"});
    if (id && valid_id(*id)) return std::string(*id);
    return std::nullopt;
  }
  return std::nullopt;
}

// Two response shapes are read: an object under "status" keyed by agent, and an "agents" array
// with agent_name and agent_status.errored. Results from both are appended in that order.
std::vector<std::pair<std::string, std::string>> errored_agents(const json::Value& response) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const json::Value* status = json::member(response, "status"); status && status->is_object()) {
    for (const auto& [agent, value] : status->items())
      if (auto error = json_at(value, {"errored"})) out.emplace_back(agent, *error);
  }
  if (const json::Value* agents = json::member(response, "agents"); agents && agents->is_array()) {
    for (const json::Value& element : *agents) {
      auto name = json_at(element, {"agent_name"});
      auto error = json_at(element, {"agent_status", "errored"});
      if (name && error) out.emplace_back(*name, *error);
    }
  }
  return out;
}

// Position counts every element, including skipped ones, so ids follow the array. A plan of [bad,
// {step, status}] yields one item numbered "2".
std::vector<event::TaskItem> plan_items(const json::Value& plan) {
  std::vector<event::TaskItem> out;
  if (!plan.is_array()) return out;
  std::size_t position = 0;
  for (const json::Value& element : plan) {
    ++position;
    auto step = json_at(element, {"step"});
    auto status_text = json_at(element, {"status"});
    auto status = status_text ? event::task_status_from(*status_text) : std::nullopt;
    if (!step || !status) continue;
    out.push_back(event::TaskItem{fmt::format("{}", position), cut(*step), std::nullopt, *status});
  }
  return out;
}

// Takes the last non-empty path segment. For "team/fix_login-bug/" the loop keeps "fix_login-bug",
// since the trailing empty segment is ignored; that becomes "fix login bug" and then "Fix login
// bug".
std::optional<std::string> task_label(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // Using `<=` lets the final segment be read when there is no trailing slash. Setting start to
  // size + 1 ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) last = path.substr(start, end - start);
    start = end + 1;
  }
  if (last.empty()) return std::nullopt;
  std::string spaced(last);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::string_view trimmed = text::trim(spaced);
  // A segment made only of '_', '-' or spaces gives none.
  if (trimmed.empty()) return std::nullopt;
  return cut(upper_first(trimmed));
}

// Without a tool_use_id, no draft can be tied to its later result, so nothing is produced.
std::vector<Draft> pre_tool_use(const json::Value& payload, std::string_view session,
                                const std::string& this_node, bool capture_bodies) {
  std::vector<Draft> out;
  auto call = json_at(payload, {"tool_use_id"});
  if (!call) return out;
  const json::Value& input = tool_input(payload);
  std::string t = tool_name(payload);

  if (t == "Bash") {
    if (auto launch = claude_code::launch_in_command(payload)) {
      event::SpawnRequested r;
      r.call_id = std::string(*call);
      r.kind = event::SpawnKind::Session;
      r.agent_type = launch->program;
      r.background = launch->background;
      r.run = launch->via_run;
      out.push_back(Draft::make(this_node, std::move(r)));
    }
  } else if (t == "spawn_agent") {
    event::SpawnRequested r;
    r.call_id = std::string(*call);
    r.kind = event::SpawnKind::Agent;
    r.agent_type = text_at(input, {"agent_type"});
    // A task name is preferred. The raw message is used only when bodies may be captured.
    if (auto name = json_at(input, {"task_name"})) r.purpose = task_label(*name);
    if (!r.purpose && capture_bodies)
      if (auto message = json_at(input, {"message"})) r.purpose = cut(*message);
    r.background = true;
    out.push_back(Draft::make(this_node, std::move(r)));
  } else if (t == "wait_agent") {
    // One wait per target, each with its own "call#n" id and the target's agent node.
    for (const auto& [n, id] : wait_targets(input))
      out.push_back(Draft::make(this_node, event::WaitStarted{fmt::format("{}#{}", *call, n),
                                                              agent_node(session, id),
                                                              std::string("wait_agent")}));
  } else if (t == "send_input" || t == "send_message" || t == "resume_agent" ||
             t == "followup_task") {
    // The agent is addressed by "target", else "id". If it can't be resolved to an agent id, no
    // draft is made.
    auto target = json_at(input, {"target"});
    if (!target) target = json_at(input, {"id"});
    if (target)
      if (auto agent = agent_for_target(payload, session, *target))
        out.push_back(status(agent_node(session, *agent), event::State::Working));
  } else if (t == "request_user_input") {
    // Marks the thread as waiting on the user, with the question text from question_message.
    out.push_back(status(this_node, event::State::InputRequired, question_message(input)));
  }
  return out;
}

// The counterpart of pre_tool_use. The same call ids and wait numbering close what that function
// opened.
std::vector<Draft> post_tool_use(const json::Value& payload, std::string_view session,
                                 const std::string& this_node) {
  std::vector<Draft> out;
  auto call = json_at(payload, {"tool_use_id"});
  if (!call) return out;
  const json::Value& input = tool_input(payload);
  std::string t = tool_name(payload);

  // The end of an approved call: the agent works again.
  auto approved = [&] {
    // Only in the "default" permission mode can a call have waited for approval, so only then does
    // its end report Working again.
    if (json_at(payload, {"permission_mode"}) == "default")
      out.push_back(status(this_node, event::State::Working));
  };

  if (t == "Bash") {
    // A shell command that launched an agent returns that spawn. Any other command is treated as a
    // possibly approved call.
    if (claude_code::launch_in_command(payload))
      out.push_back(Draft::make(this_node, event::SpawnReturned{std::string(*call)}));
    else
      approved();
  } else if (t == "apply_patch") {
    approved();
  } else if (t == "spawn_agent") {
    // The child's node is known only once the response names its agent_id.
    if (auto r = response_value(payload))
      if (auto agent = json_at(*r, {"agent_id"}))
        out.push_back(Draft::make(
            this_node, event::SpawnReturned{std::string(*call), agent_node(session, *agent)}));
  } else if (t == "wait_agent") {
    auto r = response_value(payload);
    // An unparsable response counts as not timed out, so its waits end as "done".
    bool timed_out = r && json_bool_at(*r, {"timed_out"}).value_or(false);
    if (r) {
      // Errored agents that can't be resolved to an id are skipped.
      for (const auto& [agent, error] : errored_agents(*r))
        if (auto id = agent_for_target(payload, session, agent))
          out.push_back(finished(agent_node(session, *id), event::Outcome::Failed, cut(error)));
    }
    for (const auto& [n, id] : wait_targets(input))
      out.push_back(Draft::make(this_node, event::WaitEnded{fmt::format("{}#{}", *call, n),
                                                            timed_out ? "timed_out" : "done"}));
  } else if (t == "update_plan") {
    // Any array replaces the task list, even one whose items are all dropped by plan_items.
    const json::Value* plan = json::member(input, "plan");
    if (plan != nullptr && plan->is_array())
      out.push_back(Draft::make(this_node, event::TasksUpdated{plan_items(*plan)}));
  } else if (t == "request_user_input") {
    // The user has answered, so the thread works again.
    out.push_back(status(this_node, event::State::Working));
  }
  return out;
}

// ---- Agents left open -------------------------------------------------------

std::set<std::string> nodes_of_type(const std::vector<json::Value>& events, std::string_view type) {
  // Collects the distinct nodes of every event whose type matches. Events without a node string
  // are ignored.
  std::set<std::string> out;
  for (const json::Value& e : events)
    if (json_at(e, {"type"}) == type)
      if (auto node = json_at(e, {"node"})) out.emplace(*node);
  return out;
}

std::vector<std::string> open_agents(const std::vector<json::Value>& events) {
  // An agent is open when it has a spawn and no finish. The set difference needs both ranges
  // sorted.
  std::set<std::string> spawned = nodes_of_type(events, "agent.spawned");
  std::set<std::string> ended = nodes_of_type(events, "agent.finished");
  std::vector<std::string> out;
  // std::string orders by unsigned bytes, so the sets are in byte order.
  std::set_difference(spawned.begin(), spawned.end(), ended.begin(), ended.end(),
                      std::back_inserter(out));
  return out;
}

std::vector<Draft> close_on_resume(std::string_view session) {
  // On resume, every agent still open in the log is closed as canceled.
  std::vector<Draft> out;
  for (std::string& node : open_agents(agent_events(session)))
    out.push_back(finished(std::move(node), event::Outcome::Canceled,
                           std::string("Stopped when the session was resumed")));
  return out;
}

std::vector<Draft> close_after_turn(const json::Value& payload, std::string_view session,
                                    const std::string& session_node) {
  std::vector<Draft> out;
  // The log is read once, and both passes below use the same events.
  std::vector<json::Value> events = agent_events(session);

  // Spawn requests of the main thread that never started an agent. A request
  // counts as started when an agent was spawned with the same purpose.
  std::set<std::string> returned;
  // Kept as a list rather than a set, so each spawned agent can match only one request. Two
  // requests with the same purpose but one spawn leave one unmatched, and events with no purpose
  // match each other.
  std::vector<event::Text> purposes;
  for (const json::Value& e : events) {
    auto type = json_at(e, {"type"});
    if (type == "spawn.returned") {
      if (auto call = json_at(e, {"data", "call_id"})) returned.emplace(*call);
    } else if (type == "agent.spawned") {
      purposes.push_back(text_at(e, {"data", "purpose"}));
    }
  }
  for (const json::Value& e : events) {
    if (json_at(e, {"type"}) != "spawn.requested" || json_at(e, {"node"}) != session_node ||
        json_at(e, {"data", "kind"}) != "agent")
      continue;
    auto call = json_at(e, {"data", "call_id"});
    // A request whose call already returned is not a failed launch.
    if (!call || !valid_id(*call) || returned.contains(std::string(*call))) continue;
    event::Text purpose = text_at(e, {"data", "purpose"});
    if (auto started = std::find(purposes.begin(), purposes.end(), purpose);
        started != purposes.end()) {
      purposes.erase(started);
      continue;
    }
    // An unstarted request has no agent id, so the call id names its child node.
    std::string child = agent_node(session, *call);
    out.push_back(Draft::make(session_node,
                              event::SpawnReturned{std::string(*call), child, std::string("failed")}));
    out.push_back(finished(std::move(child), event::Outcome::Failed, std::string("Couldn't start")));
  }

  // Open agents whose rollout ends on an error.
  std::vector<std::string> open = open_agents(events);
  // Rollouts are read only when some agent is still open.
  if (open.empty()) return out;
  auto transcript = json_at(payload, {"transcript_path"});
  if (!transcript) return out;
  auto root = sessions_root(*transcript);
  if (!root) return out;
  for (Draft& d : failed_agents(open, rollout_files(*root))) out.push_back(std::move(d));
  return out;
}

std::vector<Draft> failed_agents(const std::vector<std::string>& open,
                                 const std::vector<fs::path>& files) {
  std::vector<Draft> out;
  for (const std::string& node : open) {
    // Only agent nodes have a slash; the session node is skipped. "codex:s/abc" looks for a file
    // ending in "-abc.jsonl".
    std::size_t slash = node.rfind('/');
    if (slash == std::string::npos) continue;
    std::string suffix = fmt::format("-{}.jsonl", std::string_view(node).substr(slash + 1));
    // The first matching file wins. Names that are not valid UTF-8 are never matched.
    auto file = std::find_if(files.begin(), files.end(), [&](const fs::path& f) {
      const std::string name = f.filename().native();
      return json::valid_utf8(name) && name.ends_with(suffix);
    });
    if (file == files.end()) continue;
    auto text = rollout_tail(*file);
    if (!text) continue;
    std::vector<std::string_view> candidates = lines_with(*text, "task_complete");
    std::optional<json::Value> last;
    // Candidates are parsed from the end, and the first that is truly a task_complete record is
    // the agent's last one.
    for (auto it = candidates.rbegin(); it != candidates.rend() && !last; ++it) {
      auto record = json::parse(*it);
      if (record && json_at(*record, {"payload", "type"}) == "task_complete") last = std::move(*record);
    }
    if (!last) continue;
    auto message = json_at(*last, {"payload", "error", "message"});
    if (!message) continue;  // the agent's last task ended without error
    // Providers' errors often come as a JSON document: take its own message.
    std::string text_of_error(*message);
    // A message that parses as JSON with error.message is replaced by that inner text. Otherwise
    // it is kept as it is.
    if (auto inner = json::parse(*message))
      if (auto m = json_at(*inner, {"error", "message"})) text_of_error = std::string(*m);
    out.push_back(finished(node, event::Outcome::Failed, cut(text_of_error)));
  }
  return out;
}

// ---- Turn ends ----------------------------------------------------------------

std::optional<std::string> question_in(const json::Value& payload) {
  // Only the last non-blank line of the reply is looked at.
  auto message = json_at(payload, {"last_assistant_message"});
  if (!message) return std::nullopt;
  std::vector<std::string_view> all = text::lines(*message);
  auto last = std::find_if(all.rbegin(), all.rend(),
                           [](std::string_view line) { return !text::trim(line).empty(); });
  if (last == all.rend()) return std::nullopt;
  std::string line(*last);
  for (std::size_t at; (at = line.find("**")) != std::string::npos;) line.erase(at, 2);
  std::erase(line, '`');
  std::string question(text::trim(line));
  while (!question.empty() && (question.back() == '_' || question.back() == '*')) question.pop_back();
  // A line that doesn't end in '?' is not a question.
  if (question.empty() || question.back() != '?') return std::nullopt;
  return question;
}

std::optional<std::string> pending_ask(std::string_view session, std::string_view session_node) {
  auto text = own_log(session);
  if (!text) return std::nullopt;
  // From the end: only the latest event of the session node matters.
  std::vector<std::string_view> all = text::lines(*text);
  // Lines that are empty, unparsable or for other nodes are skipped, so the session node's newest
  // event is found.
  for (auto line = all.rbegin(); line != all.rend(); ++line) {
    if (line->empty()) continue;
    auto e = json::parse(*line);
    if (!e) continue;
    const json::Value* node = json::member(*e, "node");
    const std::string* node_text = node ? json::string_at(*node) : nullptr;
    if (node_text == nullptr || *node_text != session_node) continue;
    // If that newest event is anything other than an input_required status, there is no pending
    // ask.
    if (json_at(*e, {"type"}) != "status" || json_at(*e, {"data", "state"}) != "input_required")
      return std::nullopt;
    auto summary = json_at(*e, {"data", "summary"});
    // Only summaries built as "Asks..." (longer than the bare word) are carried over to the turn
    // end.
    if (!summary || summary->size() <= 3 || !summary->starts_with("Asks")) return std::nullopt;
    return std::string(*summary);
  }
  return std::nullopt;
}

void pause_100ms() {
  // On EINTR, nanosleep stores the time still left in `left`, so the loop sleeps out the full 100
  // ms. Any other failure stops it.
  timespec left{0, 100'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool turn_wait(const fs::path& rollout, std::string_view turn, const std::function<void()>& pause) {
  // Up to 30 reads, each followed by a pause. With pause_100ms that is about 3 seconds at most.
  constexpr int max_reads = 30;
  for (int reads = 1;; ++reads) {
    auto text = rollout_tail(rollout);
    // A rollout that can't be read ends the wait with no plan.
    if (!text) return false;
    // The line filter, then the turn substring test, keep parsing down to likely Plan lines. A
    // match needs item_completed, this turn_id and item type Plan.
    for (std::string_view line : lines_with(*text, "\"Plan\"")) {
      if (line.find(turn) == std::string_view::npos) continue;
      auto record = json::parse(line);
      if (record && json_at(*record, {"payload", "type"}) == "item_completed" &&
          json_at(*record, {"payload", "turn_id"}) == turn &&
          json_at(*record, {"payload", "item", "type"}) == "Plan")
        return true;
    }
    // Outside plan mode the turn's context record is all there is to wait for.
    auto context = turn_record(*text, turn, "turn_context");
    if (context && json_at(*context, {"payload", "collaboration_mode", "mode"}) != "plan")
      return false;
    // A completed turn with no Plan item will not produce one later.
    if (turn_record(*text, turn, "task_complete")) return false;
    pause();
    if (reads == max_reads) return false;
  }
}

namespace {

std::string approval_message(const json::Value& payload) {
  // The description wins when present. The outer cut keeps the whole message within 200 characters
  // after the prefix.
  if (auto description = json_at(payload, {"tool_input", "description"}))
    return cut(fmt::format("Needs approval: {}", cut(*description)));
  std::string t = tool_name(payload);
  if (t == "apply_patch") return "Needs approval to edit files";
  if (t == "Bash") return "Needs approval to run a command";
  return cut(fmt::format("Needs approval: {}", t));
}

// SubagentStart: the agent's spawn with its parent and purpose from its
// rollout's session_meta, and its nickname as a title.
void subagent_start(const json::Value& payload, std::string_view session, std::string_view agent,
                    const std::string& this_node, std::vector<Draft>& out) {
  // Without a transcript or a readable meta, the spawn keeps the session as parent and has no
  // purpose or title.
  std::optional<json::Value> meta;
  if (auto transcript = json_at(payload, {"transcript_path"})) meta = session_meta(*transcript);

  std::string parent = session_node_of(session);
  event::Text purpose;
  if (meta) {
    // The nested spawn field is tried first, then a top-level parent_thread_id.
    auto parent_thread = json_at(*meta, {"source", "subagent", "thread_spawn", "parent_thread_id"});
    if (!parent_thread) parent_thread = json_at(*meta, {"parent_thread_id"});
    // A parent equal to the session or to the agent itself keeps the session node as parent.
    if (parent_thread && *parent_thread != session && *parent_thread != agent)
      parent = agent_node(session, *parent_thread);
    auto path = json_at(*meta, {"agent_path"});
    if (!path) path = json_at(*meta, {"source", "subagent", "thread_spawn", "agent_path"});
    if (path) purpose = task_label(*path);
  }
  event::AgentSpawned spawned;
  spawned.agent_type = text_at(payload, {"agent_type"});
  spawned.purpose = std::move(purpose);
  out.push_back(Draft::make(this_node, std::move(spawned)).with_parent(std::move(parent)));

  // The nickname becomes the title of a Working status that follows the spawn.
  if (!meta) return;
  auto nickname = json_at(*meta, {"agent_nickname"});
  if (!nickname) nickname = json_at(*meta, {"source", "subagent", "thread_spawn", "agent_nickname"});
  if (nickname) out.push_back(status(this_node, event::State::Working, std::nullopt, cut(*nickname)));
}

// Stop: the main thread's status at the end of its turn.
Draft stop_status(const json::Value& payload, std::string_view session,
                  const std::string& session_node, bool capture_bodies) {
  // Checks run in order: a plan ready for review, then an ask still pending in the log, then a
  // question closing the reply, else Idle. Every result carries the session's title.
  event::Text title = title_of(session);
  auto transcript = json_at(payload, {"transcript_path"});
  auto turn = json_at(payload, {"turn_id"});
  // Blocks for up to the turn_wait limit when both transcript_path and turn_id are present.
  if (transcript && turn && turn_wait(*transcript, *turn))
    return status(session_node, event::State::InputRequired,
                  std::string("Plan ready for your review"), std::move(title));
  if (auto ask = pending_ask(session, session_node))
    return status(session_node, event::State::InputRequired, std::move(*ask), std::move(title));
  if (auto question = question_in(payload)) {
    // Without body capture the question text stays out of the summary.
    std::string summary =
        capture_bodies ? cut(fmt::format("Asks: {}", *question)) : "Asks you a question";
    return status(session_node, event::State::InputRequired, std::move(summary), std::move(title));
  }
  return status(session_node, event::State::Idle, std::nullopt, std::move(title));
}

}  // namespace

}  // namespace codex

std::expected<Translation, std::string> Codex::translate(const json::Value& payload,
                                                         bool capture_bodies) const {
  // session_id is the only required field, since it keys the output file and every node id.
  auto session = json_at(payload, {"session_id"});
  if (!session) return std::unexpected(std::string("payload has no session_id"));
  Translation out{paths::file_key(agents::codex.provider, *session), {}};
  std::vector<Draft>& drafts = out.drafts;

  std::string session_node = codex::session_node_of(*session);
  auto agent = json_at(payload, {"agent_id"});
  // An agent_id equal to the session id is treated as the main thread.
  bool main_thread = !agent || *agent == *session;
  std::string this_node = main_thread ? session_node : codex::agent_node(*session, *agent);
  std::string_view hook = json_at(payload, {"hook_event_name"}).value_or("");
  auto text = [&](std::string_view key) { return codex::text_at(payload, {key}); };
  // Moves a batch of drafts onto the end, keeping their order.
  auto append = [&](std::vector<Draft> more) {
    for (Draft& d : more) drafts.push_back(std::move(d));
  };

  if (hook == "SessionStart") {
    // Agents left open before a resume are closed before the new start is recorded.
    if (json_at(payload, {"source"}) == "resume") append(codex::close_on_resume(*session));
    event::SessionStarted started;
    started.cwd = text("cwd");
    started.source = text("source");
    started.title = codex::title_of(*session);
    started.transcript_path = text("transcript_path");
    drafts.push_back(Draft::make(session_node, std::move(started)));
  } else if (hook == "UserPromptSubmit") {
    // Only the main thread's status carries the session title.
    if (main_thread)
      drafts.push_back(codex::status(session_node, event::State::Working, std::nullopt,
                                     codex::title_of(*session)));
    else
      drafts.push_back(codex::status(this_node, event::State::Working));
  } else if (hook == "PermissionRequest") {
    drafts.push_back(
        codex::status(this_node, event::State::InputRequired, codex::approval_message(payload)));
  } else if (hook == "PreToolUse") {
    append(codex::pre_tool_use(payload, *session, this_node, capture_bodies));
  } else if (hook == "PostToolUse") {
    append(codex::post_tool_use(payload, *session, this_node));
  } else if (hook == "SubagentStart") {
    // Subagent hooks need a separate agent id to name the child's node.
    if (main_thread) return std::unexpected(std::string("SubagentStart has no agent_id"));
    codex::subagent_start(payload, *session, *agent, this_node, drafts);
  } else if (hook == "SubagentStop") {
    if (main_thread) return std::unexpected(std::string("SubagentStop has no agent_id"));
    event::Text summary;
    if (capture_bodies)
      if (auto message = json_at(payload, {"last_assistant_message"}))
        summary = event::truncate_chars(*message, 2000);
    drafts.push_back(codex::finished(this_node, event::Outcome::Completed, std::move(summary)));
  } else if (hook == "Interrupt") {
    // An interrupted turn is checked for failed launches and errored agents like a normal turn
    // end, then set Idle.
    append(codex::close_after_turn(payload, *session, session_node));
    drafts.push_back(codex::status(session_node, event::State::Idle, std::nullopt,
                                   codex::title_of(*session)));
  } else if (hook == "Stop") {
    // The status first: its wait lets the rollout catch up before the
    // agents' rollouts are read for errors.
    Draft turn_end = codex::stop_status(payload, *session, session_node, capture_bodies);
    append(codex::close_after_turn(payload, *session, session_node));
    drafts.push_back(std::move(turn_end));
  } else if (hook == "SessionEnd") {
    drafts.push_back(Draft::make(session_node, event::SessionEnded{text("reason")}));
  } else if (hook == "PreCompact" || hook == "PostCompact") {
    // Nothing to record.
  } else {
    // Unrecognised hooks still produce a draft, built by unknown_hook.
    drafts.push_back(unknown_hook(this_node, hook, payload));
  }
  return out;
}

}  // namespace adapter
