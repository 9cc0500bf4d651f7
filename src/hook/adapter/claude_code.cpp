#include "hook/adapter/claude_code.hpp"
#include "hook/adapter/claude_code_internal.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace adapter {

namespace claude_code {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t short_text = 200;
constexpr std::size_t long_text = 2000;

/// Hands each line of the file at `path` (split at "\n", a final "\r"
/// removed) to `line`, holding at most one line in memory beyond the read
/// buffer. The bytes are passed as they are in the file. False when the file
/// can't be opened or read.
template <typename F>
bool for_each_line(const store::Files& files, const fs::path& path, F&& line) {
  auto deliver = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  };
  std::string pending;  // the start of a line that runs past the chunk read
  bool ok = files.read_chunks(path, [&](std::string_view chunk) {
    for (;;) {
      std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        return;
      }
      if (pending.empty()) {
        deliver(chunk.substr(0, newline));
      } else {
        pending.append(chunk.substr(0, newline));
        deliver(pending);
        pending.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
  });
  if (!ok) return false;
  deliver(pending);
  return true;
}

/// Calls `fn` with `line` as valid UTF-8 (invalid sequences replaced).
template <typename F>
auto with_utf8(std::string_view line, F&& fn) {
  if (json::valid_utf8(line)) return fn(line);
  std::string mended = json::to_utf8(line);
  return fn(std::string_view(mended));
}

/// A title text trimmed and cut, or none when blank.
std::optional<std::string> title_text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string_view t = text::trim(*raw);
  if (t.empty()) return std::nullopt;
  return event::truncate_chars(t, short_text);
}

/// A text cut to `max` characters, or none.
event::Text cut(std::optional<std::string_view> text, std::size_t max) {
  if (!text) return std::nullopt;
  return event::truncate_chars(*text, max);
}

/// A text as it is, or none.
event::Text copy(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

/// Picks the strings at up to two short key paths (one or two object keys
/// from the root) out of a JSON text without building the value. As when
/// the value is built, a key given twice counts with its last value, and a
/// path whose value is no string (or lies under a replaced value) has none.
class Picker final : public json::Handler {
 public:
  struct Path {
    std::string_view first, second;  // second empty: a one-key path
  };
  Picker(Path a, Path b = {}) : paths_{a, b} {}

  std::optional<std::string> found[2];

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool integer(std::int64_t) override { return value(nullptr); }
  bool unsigned_integer(std::uint64_t) override { return value(nullptr); }
  bool floating(double) override { return value(nullptr); }
  bool string(std::string_view s) override { return value(&s); }
  bool key(std::string_view k) override {
    // Keys deeper than the paths reach are never compared.
    if (stack_.size() <= 2) stack_.back().key.assign(k);
    return true;
  }
  bool start_object() override { return open(true); }
  bool start_array() override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

 private:
  struct Level {
    bool object;
    std::string key;
  };

  static std::string_view step(const Path& p, std::size_t i) { return i == 0 ? p.first : p.second; }

  /// A value at the current place: sets the path it ends, and clears the
  /// paths that run through the place (the value replaces what was there).
  bool value(const std::string_view* text) {
    for (std::size_t i = 0; i < 2; ++i) {
      const Path& p = paths_[i];
      if (p.first.empty()) continue;
      std::size_t length = p.second.empty() ? 1 : 2;
      if (stack_.size() > length) continue;
      bool on_path = true;
      for (std::size_t k = 0; k < stack_.size() && on_path; ++k)
        on_path = stack_[k].object && stack_[k].key == step(p, k);
      if (!on_path) continue;
      if (stack_.size() == length && text != nullptr)
        found[i] = std::string(*text);
      else
        found[i].reset();
    }
    return true;
  }
  bool open(bool object) {
    value(nullptr);
    stack_.push_back(Level{object, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Path paths_[2];
  std::vector<Level> stack_;
};

/// The title on one transcript line (valid UTF-8), or none.
std::optional<std::string> title_on_line(std::string_view line) {
  if (line.find("\"custom-title\"") == std::string_view::npos) return std::nullopt;
  Picker picker({"type"}, {"customTitle"});
  if (!json::read(line, picker)) return std::nullopt;
  if (picker.found[0] != "custom-title" || !picker.found[1]) return std::nullopt;
  return title_text(*picker.found[1]);
}

/// What the background scan gathers over a transcript's lines, in any order.
struct BackgroundScan {
  std::unordered_set<std::string> started, finished;

  void add(std::string_view line) {
    if (line.find("\"backgroundTaskId\"") != std::string_view::npos) {
      Picker picker({"toolUseResult", "backgroundTaskId"});
      if (json::read(line, picker) && picker.found[0] && !picker.found[0]->empty())
        started.insert(std::move(*picker.found[0]));
    }
    constexpr std::string_view open = "<task-id>", close = "</task-id>";
    for (std::size_t at = line.find(open); at != std::string_view::npos;
         at = line.find(open, at + open.size())) {
      std::size_t from = at + open.size();
      std::size_t end = line.find(close, from);
      if (end == std::string_view::npos) break;  // no later opening has a close either
      finished.emplace(line.substr(from, end - from));
    }
  }

  bool running() const {
    for (const auto& id : started)
      if (!finished.contains(id)) return true;
    return false;
  }
};

/// Whether a raw transcript line holds anything the scans look for.
bool of_interest(std::string_view line) {
  return line.find("\"custom-title\"") != std::string_view::npos ||
         line.find("\"backgroundTaskId\"") != std::string_view::npos ||
         line.find("<task-id>") != std::string_view::npos;
}

/// The facts a Stop needs from a whole transcript.
struct TranscriptFacts {
  std::optional<std::string> title;
  bool running = false;
};

/// Reads the whole transcript once, line by line; none when it can't be read.
std::optional<TranscriptFacts> scan_transcript(const store::Files& files, const fs::path& path) {
  std::optional<std::string> title;
  BackgroundScan background;
  bool ok = for_each_line(files, path, [&](std::string_view raw) {
    if (!of_interest(raw)) return;
    with_utf8(raw, [&](std::string_view line) {
      if (auto t = title_on_line(line)) title = std::move(t);  // the last one wins
      background.add(line);
    });
  });
  if (!ok) return std::nullopt;
  return TranscriptFacts{std::move(title), background.running()};
}

/// Calls `fn` with each line of `text` (split at "\n", a final "\r" removed).
template <typename F>
void each_line(std::string_view text, F&& fn) {
  for (;;) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

/// The title of a transcript text read for the payload, else the saved
/// title of its transcript.
std::optional<std::string> title_by_rule(const json::Value& payload,
                                         const std::optional<std::string>& text,
                                         const store::Files& files) {
  if (text)
    if (auto title = title_in(*text)) return title;
  auto path = json_at(payload, {"transcript_path"});
  if (!path) return std::nullopt;
  return saved_title(std::filesystem::path(*path), files);
}

/// The node an event of the payload is about: its agent, else its session.
std::string event_node(const json::Value& payload, std::string_view session) {
  return node_id(session, json_at(payload, {"agent_id"}));
}

/// The summary of an AskUserQuestion call.
std::string question_summary(const json::Value& payload) {
  std::size_t count = 0;
  if (const json::Value* input = json::member(payload, "tool_input"))
    if (const json::Value* questions = json::member(*input, "questions");
        questions && questions->is_array())
      count = questions->size();
  auto first = cut(json_at(payload, {"tool_input", "questions", "0", "question"}), short_text);
  if (!first) return "Asks you a question";
  if (count < 2) return fmt::format("Asks: {}", *first);
  return fmt::format("Asks {} questions: {}", count, *first);
}

/// The PreToolUse draft, by tool name, or none.
std::optional<Draft> tool_call(const json::Value& payload, std::string_view session) {
  std::string_view tool = json_at(payload, {"tool_name"}).value_or("");
  auto call = json_at(payload, {"tool_use_id"});
  bool in_background = json_bool_at(payload, {"tool_input", "run_in_background"}).value_or(false);
  auto make = [&](event::Payload p) {
    return Draft::make(event_node(payload, session), std::move(p));
  };

  if (tool == "Bash") {
    if (!call) return std::nullopt;
    auto launch = launch_in_command(payload);
    if (!launch) return std::nullopt;
    event::SpawnRequested spawn;
    spawn.call_id = std::string(*call);
    spawn.kind = event::SpawnKind::Session;
    spawn.agent_type = launch->program;
    spawn.purpose = cut(json_at(payload, {"tool_input", "description"}), short_text);
    spawn.background = launch->background || in_background;
    spawn.run = launch->via_run;
    return make(std::move(spawn));
  }
  if (tool == "Task" || tool == "Agent") {
    if (!call) return std::nullopt;
    event::SpawnRequested spawn;
    spawn.call_id = std::string(*call);
    spawn.kind = event::SpawnKind::Agent;
    spawn.agent_type = copy(json_at(payload, {"tool_input", "subagent_type"}));
    spawn.purpose = cut(json_at(payload, {"tool_input", "description"}), short_text);
    spawn.background = in_background;
    return make(std::move(spawn));
  }
  if (tool == "ExitPlanMode") return make(asking(std::string("Plan ready for your review")));
  if (tool == "AskUserQuestion") return make(asking(question_summary(payload)));
  return std::nullopt;
}

}  // namespace

std::string node_id(std::string_view session, std::optional<std::string_view> agent) {
  if (agent) return fmt::format("claude-code:{}/{}", session, *agent);
  return fmt::format("claude-code:{}", session);
}

std::optional<shell::Launch> launch_in_command(const json::Value& payload) {
  auto command = json_at(payload, {"tool_input", "command"});
  if (!command) return std::nullopt;
  return shell::agent_launch(*command,
                             shell::extra_commands(text::utf8_env("KESTRUNE_AGENT_COMMANDS")));
}

std::optional<std::string> title_in(std::string_view text) {
  // From the last line back: the latest title wins, and earlier lines are
  // never looked at once it is found.
  std::size_t end = text.size();
  for (;;) {
    std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto title = with_utf8(line, title_on_line)) return title;
    if (newline == std::string_view::npos) return std::nullopt;
    end = newline;
  }
}

std::optional<std::string> saved_title(const std::filesystem::path& transcript,
                                       const store::Files& files) {
  std::filesystem::path file = transcript;
  file.replace_extension();
  file /= "custom-title.json";
  auto text = files.read_text(file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return title_text(json_at(*value, {"customTitle"}));
}

std::optional<std::string> title_of(const std::filesystem::path& transcript,
                                    const store::Files& files) {
  if (auto text = files.read_tail(transcript, title_tail))
    if (auto title = title_in(*text)) return title;
  return saved_title(transcript, files);
}

bool background_commands_running(std::string_view text) {
  BackgroundScan scan;
  each_line(text, [&](std::string_view line) {
    with_utf8(line, [&](std::string_view l) { scan.add(l); });
  });
  return scan.running();
}

std::vector<event::TaskItem> todo_items(const json::Value& todos) {
  std::vector<event::TaskItem> items;
  if (!todos.is_array()) return items;
  std::size_t position = 0;
  for (const json::Value& entry : todos) {
    ++position;
    if (!entry.is_object()) continue;
    auto content = json_at(entry, {"content"});
    auto status = event::task_status_from(json_at(entry, {"status"}).value_or(""));
    if (!content || !status) continue;
    items.push_back(event::TaskItem{std::to_string(position),
                                    event::truncate_chars(*content, short_text),
                                    cut(json_at(entry, {"activeForm"}), short_text), *status});
  }
  return items;
}

std::optional<std::string> transcript_tail(const json::Value& payload, const store::Files& files) {
  auto path = json_at(payload, {"transcript_path"});
  if (!path) return std::nullopt;
  return files.read_tail(std::filesystem::path(*path), title_tail);
}

event::Status titled_status(event::State state, const json::Value& payload,
                            const std::optional<std::string>& text, const store::Files& files) {
  event::Status status{state};
  status.title = title_by_rule(payload, text, files);
  return status;
}

event::Status asking(event::Text summary) {
  return event::Status{event::State::InputRequired, std::move(summary)};
}

Draft stop_status(const json::Value& payload, std::string_view session,
                  const store::Files& files) {
  if (auto agent = json_at(payload, {"agent_id"}))
    return Draft::make(node_id(session, agent), event::Status{event::State::Idle});
  event::Status status{event::State::Idle};
  if (auto path = json_at(payload, {"transcript_path"})) {
    std::filesystem::path transcript(*path);
    if (auto facts = scan_transcript(files, transcript)) {
      if (facts->running) status.state = event::State::Working;
      status.title = std::move(facts->title);
    }
    if (!status.title) status.title = saved_title(transcript, files);
  }
  return Draft::make(node_id(session, std::nullopt), std::move(status));
}

std::optional<Draft> tool_result(const json::Value& payload, std::string_view session,
                                 bool capture_bodies) {
  std::string_view tool = json_at(payload, {"tool_name"}).value_or("");
  auto call = json_at(payload, {"tool_use_id"});
  auto input = [&](std::string_view key) { return json_at(payload, {"tool_input", key}); };
  auto make = [&](event::Payload p) {
    return Draft::make(event_node(payload, session), std::move(p));
  };

  if (tool == "Bash") {
    if (!call || !launch_in_command(payload)) return std::nullopt;
    return make(event::SpawnReturned{std::string(*call)});
  }
  if (tool == "Task" || tool == "Agent") {
    if (!call) return std::nullopt;
    event::SpawnReturned returned{std::string(*call)};
    // A subagent always sits directly under the session, whoever started it.
    if (auto agent = json_at(payload, {"tool_response", "agentId"}))
      returned.child = node_id(session, agent);
    returned.outcome = copy(json_at(payload, {"tool_response", "status"}));
    return make(std::move(returned));
  }
  if (tool == "ExitPlanMode" || tool == "AskUserQuestion")
    return make(event::Status{event::State::Working});
  if (tool == "TodoWrite") {
    const json::Value* in = json::member(payload, "tool_input");
    const json::Value* todos = in ? json::member(*in, "todos") : nullptr;
    if (todos == nullptr || !todos->is_array()) return std::nullopt;
    return make(event::TasksUpdated{todo_items(*todos)});
  }
  if (tool == "TaskCreate") {
    auto id = json_at(payload, {"tool_response", "task", "id"});
    if (!id) return std::nullopt;
    return make(event::TaskUpserted{std::string(*id), cut(input("subject"), short_text),
                                    cut(input("activeForm"), short_text),
                                    event::TaskStatus::Pending});
  }
  if (tool == "TaskUpdate") {
    auto id = input("taskId");
    if (!id) return std::nullopt;
    auto status = input("status");
    if (status == "deleted") return make(event::TaskDeleted{std::string(*id)});
    return make(event::TaskUpserted{std::string(*id), cut(input("subject"), short_text),
                                    cut(input("activeForm"), short_text),
                                    event::task_status_from(status.value_or(""))});
  }
  if (tool == "SendMessage") {
    auto message = json_at(payload, {"tool_response", "msg_id"});
    if (!message) message = call;
    auto to = input("to");
    if (!to) to = input("recipient");
    if (!message || !to) return std::nullopt;
    event::MessageSent sent;
    sent.message_id = std::string(*message);
    sent.to = std::string(*to);
    sent.summary = cut(input("summary"), short_text);
    if (capture_bodies) sent.body = cut(input("message"), long_text);
    return make(std::move(sent));
  }
  if (tool == "mcp__ccd_session__spawn_task") {
    auto title = input("title");
    if (!call || !title) return std::nullopt;
    event::SpawnRequested spawn;
    spawn.call_id = std::string(*call);
    spawn.kind = event::SpawnKind::Session;
    spawn.purpose = cut(input("tldr"), short_text);
    spawn.background = true;
    spawn.run = false;
    spawn.title = event::truncate_chars(*title, short_text);
    return make(std::move(spawn));
  }
  return std::nullopt;
}

}  // namespace claude_code

std::expected<Translation, std::string> ClaudeCode::translate(const json::Value& payload,
                                                              bool capture_bodies) const {
  namespace cc = claude_code;
  auto session = json_at(payload, {"session_id"});
  if (!session) return std::unexpected(std::string("payload has no session_id"));
  Translation out{paths::file_key(agents::claude_code.provider, *session), {}};
  // A payload carrying Cursor's version is Cursor running Claude Code's
  // hooks: Cursor's own hooks record that session.
  if (json::member(payload, "cursor_version") != nullptr) return out;

  std::string session_node = cc::node_id(*session, std::nullopt);
  auto agent = json_at(payload, {"agent_id"});
  std::string event_node = agent ? cc::node_id(*session, agent) : session_node;
  std::string_view hook = json_at(payload, {"hook_event_name"}).value_or("");
  auto text = [&](std::string_view key) { return cc::copy(json_at(payload, {key})); };
  auto add = [&](std::string node, event::Payload p) {
    out.drafts.push_back(Draft::make(std::move(node), std::move(p)));
  };

  if (hook == "SessionStart") {
    event::SessionStarted started;
    started.cwd = text("cwd");
    started.source = text("source");
    started.title = cc::title_by_rule(payload, cc::transcript_tail(payload, files_), files_);
    started.transcript_path = text("transcript_path");
    add(session_node, std::move(started));
  } else if (hook == "UserPromptSubmit") {
    // A prompt is the user's, so it belongs to the session even when an
    // agent's id comes with it.
    add(session_node,
        cc::titled_status(event::State::Working, payload, cc::transcript_tail(payload, files_),
                          files_));
  } else if (hook == "PreToolUse") {
    if (auto draft = cc::tool_call(payload, *session)) out.drafts.push_back(std::move(*draft));
  } else if (hook == "PostToolUse") {
    if (auto draft = cc::tool_result(payload, *session, capture_bodies))
      out.drafts.push_back(std::move(*draft));
  } else if (hook == "Notification") {
    std::string_view type = json_at(payload, {"notification_type"}).value_or("");
    if (type == "permission_prompt" || type == "agent_needs_input" ||
        type == "elicitation_dialog" || type == "elicitation_url_dialog")
      add(event_node, cc::asking(cc::cut(json_at(payload, {"message"}), cc::short_text)));
    else if (type == "idle_prompt")
      out.drafts.push_back(cc::stop_status(payload, *session, files_));
  } else if (hook == "SubagentStart") {
    if (!agent) return std::unexpected(std::string("SubagentStart has no agent_id"));
    out.drafts.push_back(
        Draft::make(event_node, event::AgentSpawned{text("agent_type")}).with_parent(session_node));
  } else if (hook == "SubagentStop") {
    if (!agent) return std::unexpected(std::string("SubagentStop has no agent_id"));
    event::AgentFinished finished;
    if (capture_bodies)
      finished.summary = cc::cut(json_at(payload, {"last_assistant_message"}), cc::long_text);
    // Without a type and a transcript of its own, the agent ran in the background.
    bool background = false;
    if (!json_at(payload, {"agent_type"})) {
      auto path = json_at(payload, {"agent_transcript_path"});
      background = !path || !files_.exists(std::filesystem::path(*path));
    }
    finished.background = background;
    add(event_node, std::move(finished));
  } else if (hook == "Stop") {
    out.drafts.push_back(cc::stop_status(payload, *session, files_));
  } else if (hook == "SessionEnd") {
    add(session_node, event::SessionEnded{text("reason")});
  } else {
    out.drafts.push_back(unknown_hook(event_node, hook, payload));
  }
  return out;
}

}  // namespace adapter
