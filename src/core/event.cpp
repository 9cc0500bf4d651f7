/*
 * Writes envelopes as compact JSON lines with keys in a fixed order, writes payloads back to data
 * values through their record layouts, cuts UTF-8 texts to a number of characters, and maps
 * enumerations and payload kinds to their JSON names. The name tables are indexed by enum value or
 * variant index. SharedSource keeps the last source made on each thread, so equal sources made in
 * a row share one allocation.
 */
#include "core/event.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/event_layout.hpp"

namespace event {

namespace {

using Object = json::Value::object_t;

// ---- Writing each record ---------------------------------------------------

template <typename R>
json::Value write(const R& r) {
  // Each known record is written member by member from its Layout, so keys come in the layout's
  // order.
  return json::record_value<Layout>(r);
}

// Unknown data is written back exactly as it was kept.
json::Value write(const Payload::Unknown& u) { return u.value; }

// ---- Characters --------------------------------------------------------------

/// Number of Unicode scalar values in valid UTF-8 `s`.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx): "é" is 0xC3 0xA9, one lead byte,
  // so "aé" counts 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

/// Byte length of the first `chars` characters of valid UTF-8 `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Stops at the lead byte of character chars+1: for "aéb" and 2 it passes 'a' and both bytes of
    // 'é' and returns 3.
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

namespace {

/// The source made last on this thread, which the next equal one shares.
std::shared_ptr<const Source>& last_source() {
  // Per thread, so no lock is needed; sharing happens only between sources made one after another
  // on the same thread.
  thread_local std::shared_ptr<const Source> last;
  return last;
}

}  // namespace

SharedSource::SharedSource(Source source) {
  std::shared_ptr<const Source>& last = last_source();
  // A different source replaces the cached one; envelopes already holding the old one keep it
  // alive through their own shared_ptr.
  if (!last || !(*last == source)) last = std::make_shared<const Source>(std::move(source));
  p_ = last;
}

SharedSource::SharedSource(std::optional<Source> source) {
  if (source) *this = SharedSource(std::move(*source));
}

bool SharedSource::holds(std::string_view provider,
                         std::optional<std::string_view> provider_version,
                         std::optional<std::string_view> adapter) const {
  // Compares field by field without building a Source, so a reader can test a parsed source before
  // allocating one.
  return p_ && p_->provider == provider && p_->provider_version == provider_version &&
         p_->adapter == adapter;
}

void Envelope::to_json(std::string& out) const {
  json::Writer w(out);
  w.open_object();
  w.count_at("v", v);
  w.text_at("id", id);
  w.text_at("ts", ts);
  w.text_at("type", type);
  w.text_at("node", node);
  w.optional_at("parent", parent);
  if (source) {
    w.key("source");
    w.open_object();
    w.text_at("provider", source->provider);
    w.optional_at("provider_version", source->provider_version);
    w.optional_at("adapter", source->adapter);
    w.close_object();
  }
  // A missing trace leaves no key, while the data key is written on every line.
  if (trace) w.key("trace"), w.value(*trace);
  w.key("data"), w.value(data);
  w.close_object();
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
  // Counting and cutting work on the mended copy, but a text short enough is returned as given,
  // unmended.
  if (!json::valid_utf8(text)) {
    mended = json::to_utf8(text);
    s = mended;
  }
  if (char_count(s) <= max) return std::string(text);
  if (max == 0) return "\u2026";
  // Keeps max-1 characters and adds the ellipsis: "abcdef" with max 4 gives "abc…", four
  // characters.
  std::string out(s.substr(0, prefix_bytes(s, max - 1)));
  out += "\u2026";
  return out;
}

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
// Each table lists names in the enumerators' declared order, since name() indexes it by the enum
// value and lookup() turns a position back into one.
constexpr std::string_view state_names[] = {"working",   "input_required", "idle",
                                            "completed", "failed",         "canceled"};
constexpr std::string_view task_status_names[] = {"pending", "in_progress", "completed"};
constexpr std::string_view outcome_names[] = {"completed", "failed", "canceled"};
constexpr std::string_view spawn_kind_names[] = {"agent", "session"};

template <typename E, std::size_t N>
std::optional<E> lookup(const std::string_view (&names)[N], std::string_view n) {
  // Linear scan, exact and case-sensitive: "Working" finds nothing.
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

// kind.index() indexes type_names, so the table's order must follow Payload::Kind; Unknown, the
// last alternative, reads "unknown".
std::string_view Payload::type_name() const { return type_names[kind.index()]; }

}  // namespace event
