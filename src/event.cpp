/*
 * Turns event records into JSON text. Payload::to_data visits its variant and calls the write
 * overload for the record it holds; each overload fills an ObjectWriter in a fixed key order and
 * leaves out optional fields that are unset. type_name reads the event's type string from
 * type_names at the variant's index. Envelope::to_json writes the header keys by hand, then
 * appends the trace and data values with json::dump_to. Also here: UTF-8-aware cutting of long
 * strings, alone or throughout a JSON value, and enum name tables whose positions are the enum
 * values.
 */
#include "event.hpp"

#include <utility>

#include <fmt/format.h>

namespace event {

namespace {

using Object = json::Value::object_t;
using Members = Object::Container;

/// Appends `text` as a JSON string with the escapes of json::dump_to.
void put_text(std::string& out, std::string_view text) { json::put_string(out, text); }

/// Appends `,"key":` (the comma left out for the first key).
void put_key(std::string& out, std::string_view key) {
  // The comma is written every time. Envelope::to_json writes its first key, "v", by hand together
  // with the opening brace, so each put_key call follows a value.
  out += ",\"";
  out += key;
  out += "\":";
}

// ---- Writing each record ---------------------------------------------------

/// Builds an object whose keys are known to be distinct, in the order added.
class ObjectWriter {
 public:
  // Starts as an empty object, so a record whose fields are all unset still writes {}.
  ObjectWriter() : value_(json::Value::object()) {}

  void put(const char* key, json::Value v) {
    // Appends straight to the object's underlying member list, in insertion order, without looking
    // for an existing key. A key put twice would appear twice, which is why callers must use
    // distinct keys.
    static_cast<Members&>(value_.get_ref<Object&>()).emplace_back(key, std::move(v));
  }
  void text(const char* key, const std::string& s) { put(key, s); }
  // An unset Text adds no key at all.
  void text(const char* key, const Text& s) {
    if (s) put(key, *s);
  }
  // Writes the key only when true, so false and a field never set read back the same.
  void flag_if_true(const char* key, bool b) {
    if (b) put(key, true);
  }
  // Unlike flag_if_true, a false that is set is written as false; only an unset value leaves the
  // key out.
  void flag(const char* key, const std::optional<bool>& b) {
    if (b) put(key, *b);
  }
  json::Value take() { return std::move(value_); }

 private:
  json::Value value_;
};

json::Value write(const SessionStarted& r) {
  ObjectWriter w;
  w.text("cwd", r.cwd);
  w.text("source", r.source);
  w.text("title", r.title);
  w.text("transcript_path", r.transcript_path);
  w.text("link_method", r.link_method);
  w.text("process", r.process);
  if (!r.ancestors.empty()) w.put("ancestors", r.ancestors);
  return w.take();
}

json::Value write(const SessionEnded& r) {
  ObjectWriter w;
  w.text("reason", r.reason);
  return w.take();
}

json::Value write(const AgentSpawned& r) {
  ObjectWriter w;
  w.text("agent_type", r.agent_type);
  w.text("purpose", r.purpose);
  w.flag("background", r.background);
  w.text("call_id", r.call_id);
  return w.take();
}

json::Value write(const AgentFinished& r) {
  ObjectWriter w;
  // Enumerations go out as their names from the tables below; for example, Outcome::Completed is
  // written as "completed".
  w.put("status", name(r.status));
  w.text("summary", r.summary);
  w.flag("background", r.background);
  return w.take();
}

json::Value write(const Status& r) {
  ObjectWriter w;
  w.put("state", name(r.state));
  w.text("summary", r.summary);
  w.text("title", r.title);
  w.flag_if_true("turn_end", r.turn_end);
  return w.take();
}

json::Value write(const TasksUpdated& r) {
  // The items key is always written, as [] when there are no tasks. Each item always has a status,
  // while its texts appear only when set.
  json::Value items = json::Value::array();
  for (const TaskItem& t : r.items) {
    ObjectWriter item;
    item.text("id", t.id);
    item.text("text", t.text);
    item.text("active_text", t.active_text);
    item.put("status", name(t.status));
    items.push_back(item.take());
  }
  ObjectWriter w;
  w.put("items", std::move(items));
  return w.take();
}

json::Value write(const TaskUpserted& r) {
  ObjectWriter w;
  w.text("id", r.id);
  w.text("text", r.text);
  w.text("active_text", r.active_text);
  if (r.status) w.put("status", name(*r.status));
  return w.take();
}

json::Value write(const TaskDeleted& r) {
  ObjectWriter w;
  w.text("id", r.id);
  return w.take();
}

json::Value write(const SpawnRequested& r) {
  ObjectWriter w;
  w.text("call_id", r.call_id);
  w.put("kind", name(r.kind));
  w.text("agent_type", r.agent_type);
  w.text("purpose", r.purpose);
  w.put("background", r.background);
  w.flag("run", r.run);
  w.text("title", r.title);
  return w.take();
}

json::Value write(const SpawnReturned& r) {
  ObjectWriter w;
  w.text("call_id", r.call_id);
  w.text("child", r.child);
  w.text("outcome", r.outcome);
  return w.take();
}

json::Value write(const WaitStarted& r) {
  ObjectWriter w;
  w.text("wait_id", r.wait_id);
  w.text("on", r.on);
  w.text("reason", r.reason);
  return w.take();
}

json::Value write(const WaitEnded& r) {
  ObjectWriter w;
  w.text("wait_id", r.wait_id);
  w.text("outcome", r.outcome);
  return w.take();
}

json::Value write(const MessageSent& r) {
  ObjectWriter w;
  w.text("message_id", r.message_id);
  w.text("to", r.to);
  w.text("reply_to", r.reply_to);
  w.text("summary", r.summary);
  w.text("body", r.body);
  return w.take();
}

json::Value write(const Activity& r) {
  ObjectWriter w;
  w.text("tool", r.tool);
  w.text("label", r.label);
  w.flag_if_true("may_ask", r.may_ask);
  return w.take();
}

json::Value write(const Keyframe& r) {
  ObjectWriter w;
  w.put("part", r.part);
  w.put("parts", r.parts);
  w.text("text", r.text);
  w.flag_if_true("restart", r.restart);
  return w.take();
}

// Unknown records hold their data as a JSON value and give it back as is.
json::Value write(const Payload::Unknown& u) { return u.value; }

// ---- Characters --------------------------------------------------------------

/// Number of Unicode scalar values in valid UTF-8 `s`.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), one per character. "é" is C3 A9
  // and counts 1, so "café" counts 4 characters in five bytes.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

/// Byte length of the first `chars` characters of valid UTF-8 `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  // Spends one of `chars` at each lead byte and stops at the lead byte after the last kept
  // character, so that character's continuation bytes are included. For "aéb" (61 C3 A9 62) with
  // chars 2, the loop stops at byte 3.
  std::size_t i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 0) break;
      --chars;
    }
    ++i;
  }
  return i;
}

}  // namespace

// ---- Envelope ------------------------------------------------------------------

void Envelope::to_json(std::string& out) const {
  // The envelope is written key by key, in the fixed order v, id, ts, type, node, then parent,
  // source and trace when present, and data last.
  out += "{\"v\":";
  out += fmt::format_int(v).str();
  put_key(out, "id");
  put_text(out, id);
  put_key(out, "ts");
  put_text(out, ts);
  put_key(out, "type");
  put_text(out, type);
  put_key(out, "node");
  put_text(out, node);
  if (parent) {
    put_key(out, "parent");
    put_text(out, *parent);
  }
  if (source) {
    put_key(out, "source");
    out += "{\"provider\":";
    put_text(out, source->provider);
    if (source->provider_version) {
      put_key(out, "provider_version");
      put_text(out, *source->provider_version);
    }
    if (source->adapter) {
      put_key(out, "adapter");
      put_text(out, *source->adapter);
    }
    out += '}';
  }
  if (trace) {
    put_key(out, "trace");
    json::dump_to(out, *trace);
  }
  put_key(out, "data");
  json::dump_to(out, data);
  out += '}';
}

std::string Envelope::to_json() const {
  std::string out;
  out.reserve(256);
  to_json(out);
  return out;
}

// ---- Cutting texts ---------------------------------------------------------------

std::string truncate_chars(std::string_view text, std::size_t max) {
  // Invalid UTF-8 is mended first, so that a cut never splits a sequence.
  std::string mended;
  std::string_view s = text;
  // Invalid input is replaced by a mended copy from json::to_utf8, and both counting and cutting
  // work on that copy.
  if (!json::valid_utf8(text)) {
    mended = json::to_utf8(text);
    s = mended;
  }
  // A text within the limit comes back exactly as it was passed in.
  if (char_count(s) <= max) return std::string(text);
  // With max 0, the result is the ellipsis alone.
  if (max == 0) return "\u2026";
  // Keeps max - 1 characters so that the ellipsis brings the total to max: "abcdef" with max 4
  // gives "abc…".
  std::string out(s.substr(0, prefix_bytes(s, max - 1)));
  out += "\u2026";
  return out;
}

// Recurses through arrays and object values and cuts each string to max characters. Object keys,
// numbers, booleans and null are left as they are.
void truncate_strings(json::Value& value, std::size_t max) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    // Fewer bytes than max means fewer characters too: nothing to cut.
    if (s.size() > max) s = truncate_chars(s, max);
  } else if (value.is_array()) {
    for (auto& e : value) truncate_strings(e, max);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.get_ref<Object&>()) truncate_strings(v, max);
  }
}

// ---- Enumerations ------------------------------------------------------------------

namespace {
// Each table lists names in the order of its enum's values, because name() indexes by the value
// and lookup turns a position back into a value.
constexpr std::string_view state_names[] = {"working",   "input_required", "idle",
                                            "completed", "failed",         "canceled"};
constexpr std::string_view task_status_names[] = {"pending", "in_progress", "completed"};
constexpr std::string_view outcome_names[] = {"completed", "failed", "canceled"};
constexpr std::string_view spawn_kind_names[] = {"agent", "session"};

template <typename E, std::size_t N>
std::optional<E> lookup(const std::string_view (&names)[N], std::string_view n) {
  // A linear search: the name at position i becomes enum value i, so "idle" gives the third State.
  // An unknown name gives nullopt.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == n) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace

std::string_view name(State s) { return state_names[static_cast<std::size_t>(s)]; }
std::string_view name(TaskStatus s) { return task_status_names[static_cast<std::size_t>(s)]; }
std::string_view name(Outcome o) { return outcome_names[static_cast<std::size_t>(o)]; }
std::string_view name(SpawnKind k) { return spawn_kind_names[static_cast<std::size_t>(k)]; }

std::optional<State> state_from(std::string_view n) { return lookup<State>(state_names, n); }
std::optional<TaskStatus> task_status_from(std::string_view n) {
  return lookup<TaskStatus>(task_status_names, n);
}
std::optional<Outcome> outcome_from(std::string_view n) {
  return lookup<Outcome>(outcome_names, n);
}
std::optional<SpawnKind> spawn_kind_from(std::string_view n) {
  return lookup<SpawnKind>(spawn_kind_names, n);
}

// Only completed, failed and canceled count as finished; working, input_required and idle do not.
bool is_finished(State s) {
  return s == State::Completed || s == State::Failed || s == State::Canceled;
}

// ---- Payload -----------------------------------------------------------------------

constinit const std::string_view type_names[16] = {
    "session.started", "session.ended",   "agent.spawned",  "agent.finished",
    "status",          "tasks.updated",   "task.upserted",  "task.deleted",
    "spawn.requested", "spawn.returned",  "wait.started",   "wait.ended",
    "message.sent",    "activity",        "keyframe",       "unknown"};

json::Value Payload::to_data() const {
  return std::visit([](const auto& r) { return write(r); }, kind);
}

// type_names must follow the order of the alternatives in kind, because the variant's index picks
// the name.
std::string_view Payload::type_name() const { return type_names[kind.index()]; }

}  // namespace event
