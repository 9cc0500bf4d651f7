// Events: the envelope that is one line of a session's log, the typed
// payloads of its "data", the text-cutting helpers every producer uses, and
// the stamping of drafts into envelopes and of envelopes into log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace event {

/// Who recorded an event.
struct Source {
  std::string provider;
  std::optional<std::string> provider_version;
  std::optional<std::string> adapter;

  bool operator==(const Source&) const = default;
};

/// An envelope's source, or none: held as one Source shared by the envelopes
/// that have the same one, as the events of a log mostly do, so that a list
/// of events keeps a few sources rather than one each. Reads as an optional
/// Source; a source is replaced whole, never changed in place.
class SharedSource {
 public:
  SharedSource() = default;
  SharedSource(std::nullopt_t) {}
  /// Holds `source`, sharing the one made last on this thread when equal.
  SharedSource(Source source);
  SharedSource(std::optional<Source> source);

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const Source& operator*() const { return *p_; }
  const Source* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

  /// Whether this holds a source with these fields.
  bool holds(std::string_view provider, std::optional<std::string_view> provider_version,
             std::optional<std::string_view> adapter) const;

  friend bool operator==(const SharedSource& a, const SharedSource& b) {
    return a.p_ == b.p_ || (a.p_ && b.p_ && *a.p_ == *b.p_);
  }
  friend bool operator==(const SharedSource& a, const Source& b) { return a.p_ && *a.p_ == b; }

 private:
  std::shared_ptr<const Source> p_;
};

/// One recorded event: one line of a log.
struct Envelope {
  std::uint32_t v = 1;
  std::string id;
  std::string ts;
  std::string type;
  std::string node;
  std::optional<std::string> parent;
  SharedSource source;
  std::optional<json::Value> trace;
  json::Value data;  // null when the line had none

  /// The compact line text, keys in their fixed order, without the newline.
  std::string to_json() const;
  /// Appends the line text (without newline) to `out`.
  void to_json(std::string& out) const;
  /// Reads one line strictly; the error names what is wrong.
  static std::expected<Envelope, std::string> from_json(std::string_view line);

  bool operator==(const Envelope&) const = default;
};

/// `text` cut to at most `max` characters (Unicode scalar values): the first
/// max-1 characters and "…" when it is longer.
std::string truncate_chars(std::string_view text, std::size_t max);

/// Cuts every string inside `value` (not keys) with truncate_chars.
void truncate_strings(json::Value& value, std::size_t max);

// ---- Enumerations --------------------------------------------------------

enum class State { Working, InputRequired, Idle, Completed, Failed, Canceled };
enum class TaskStatus { Pending, InProgress, Completed };
enum class Outcome { Completed, Failed, Canceled };
enum class SpawnKind { Agent, Session };

/// The JSON names of the enumerations ("working", "in_progress", ...).
std::string_view name(State s);
std::string_view name(TaskStatus s);
std::string_view name(Outcome o);
std::string_view name(SpawnKind k);

/// The enumeration value of a JSON name (exact, case-sensitive), or none.
std::optional<State> state_from(std::string_view name);
std::optional<TaskStatus> task_status_from(std::string_view name);
std::optional<Outcome> outcome_from(std::string_view name);
std::optional<SpawnKind> spawn_kind_from(std::string_view name);

/// Whether a node in this state has finished (completed, failed, canceled).
bool is_finished(State s);

// ---- Payload records -----------------------------------------------------

using Text = std::optional<std::string>;

struct TaskItem {
  std::string id;
  std::string text;
  Text active_text;
  TaskStatus status = TaskStatus::Pending;
  bool operator==(const TaskItem&) const = default;
};

struct SessionStarted {
  Text cwd, source, title, transcript_path, link_method, process;
  std::vector<std::string> ancestors;
  bool operator==(const SessionStarted&) const = default;
};
struct SessionEnded {
  Text reason;
  bool operator==(const SessionEnded&) const = default;
};
struct AgentSpawned {
  Text agent_type, purpose;
  std::optional<bool> background;
  Text call_id;
  bool operator==(const AgentSpawned&) const = default;
};
struct AgentFinished {
  Outcome status = Outcome::Completed;
  Text summary;
  std::optional<bool> background;
  bool operator==(const AgentFinished&) const = default;
};
struct Status {
  State state = State::Working;
  Text summary, title;
  bool turn_end = false;
  bool operator==(const Status&) const = default;
};
struct TasksUpdated {
  std::vector<TaskItem> items;
  bool operator==(const TasksUpdated&) const = default;
};
struct TaskUpserted {
  std::string id;
  Text text, active_text;
  std::optional<TaskStatus> status;
  bool operator==(const TaskUpserted&) const = default;
};
struct TaskDeleted {
  std::string id;
  bool operator==(const TaskDeleted&) const = default;
};
struct SpawnRequested {
  std::string call_id;
  SpawnKind kind = SpawnKind::Agent;
  Text agent_type, purpose;
  bool background = false;
  std::optional<bool> run;
  Text title;
  bool operator==(const SpawnRequested&) const = default;
};
struct SpawnReturned {
  std::string call_id;
  Text child, outcome;
  bool operator==(const SpawnReturned&) const = default;
};
struct WaitStarted {
  std::string wait_id, on;
  Text reason;
  bool operator==(const WaitStarted&) const = default;
};
struct WaitEnded {
  std::string wait_id;
  Text outcome;
  bool operator==(const WaitEnded&) const = default;
};
struct MessageSent {
  std::string message_id, to;
  Text reply_to, summary, body;
  bool operator==(const MessageSent&) const = default;
};
struct Activity {
  std::string tool;
  Text label;
  bool may_ask = false;
  bool operator==(const Activity&) const = default;
};
struct Keyframe {
  std::uint64_t part = 0;
  std::uint64_t parts = 0;
  std::string text;
  bool restart = false;
  bool operator==(const Keyframe&) const = default;
};

/// The sixteen event type names, in kind order ("session.started" ... "unknown").
extern const std::string_view type_names[16];

/// The typed view of an envelope's data.
struct Payload {
  /// Data of a type that isn't known, or that didn't decode, kept as it came.
  struct Unknown {
    json::Value value;
    bool operator==(const Unknown&) const = default;
  };

  using Kind = std::variant<SessionStarted, SessionEnded, AgentSpawned, AgentFinished, Status,
                            TasksUpdated, TaskUpserted, TaskDeleted, SpawnRequested,
                            SpawnReturned, WaitStarted, WaitEnded, MessageSent, Activity,
                            Keyframe, Unknown>;
  Kind kind;

  Payload() : kind(Unknown{json::Value::object()}) {}
  template <typename T>
  Payload(T record) : kind(std::move(record)) {}

  /// The typed payload of `type` with `data`; Unknown when it doesn't decode.
  static Payload parse(std::string_view type, const json::Value& data);
  /// The data value in canonical key order.
  json::Value to_data() const;
  /// The event type name of this payload's kind.
  std::string_view type_name() const;

  template <typename T>
  const T* get() const { return std::get_if<T>(&kind); }
  template <typename T>
  T* get() { return std::get_if<T>(&kind); }

  bool operator==(const Payload&) const = default;
};

// ---- Stamping: drafts to envelopes to lines ---------------------------------

/// One event before stamping: what its producer knows of it.
struct Draft {
  std::string node;
  std::optional<std::string> parent;
  std::optional<json::Value> trace;
  Payload payload;

  /// A draft for `node` with no parent and no trace.
  static Draft make(std::string node, Payload payload);
  /// This draft with its parent replaced by `parent`.
  Draft with_parent(std::string parent) &&;

  bool operator==(const Draft&) const = default;
};

/// Makes ULIDs: 48-bit milliseconds and 80 further bits (the microseconds
/// within the millisecond, then 70 random bits), monotonic within one
/// generator for one millisecond.
class UlidGenerator {
 public:
  /// The next id for `time`.
  std::string next(clock::Time time);

 private:
  bool have_last_ = false;
  std::uint64_t last_ms_ = 0;
  unsigned __int128 last_ = 0;
};

/// Turns a batch of drafts into envelopes: one ULID generator for the batch
/// (ids increase in draft order) and one time text for all.
std::vector<Envelope> stamp(std::vector<Draft> drafts, const Source& source, clock::Time time);

/// The line text of `envelope` (without newline), cut to its line limit:
/// 16,384 bytes for "tasks.updated", 4,096 for every other type.
std::string to_line(const Envelope& envelope);

}  // namespace event
