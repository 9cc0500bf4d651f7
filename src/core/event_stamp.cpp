// Stamping: a batch of drafts becomes envelopes with ULIDs and one time, and
// an envelope becomes its log line, cut to the line limits.
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "core/event.hpp"

namespace event {

namespace {

constexpr std::size_t line_limit = 4096;
constexpr std::size_t tasks_line_limit = 16384;
constexpr std::size_t cut_chars = 200;

// ---- Line cutting ----------------------------------------------------------

/// Cuts the "text" and "active_text" of every task item for one pass.
void cut_task_texts(json::Value& data, std::size_t cut) {
  if (!data.is_object()) return;
  auto it = data.find("items");
  if (it == data.end() || !it->is_array()) return;
  bool seen_in_progress = false;
  for (json::Value& item : *it) {
    if (!item.is_object()) continue;
    std::size_t limit = cut;
    const json::Value* status = json::member(item, "status");
    if (!seen_in_progress && status != nullptr && status->is_string() &&
        status->get_ref<const std::string&>() == "in_progress") {
      seen_in_progress = true;
      limit = cut_chars;
    }
    for (const char* key : {"text", "active_text"}) {
      auto text = item.find(key);
      if (text != item.end() && text->is_string())
        *text = truncate_chars(text->get_ref<const std::string&>(), limit);
    }
  }
}

}  // namespace

Draft Draft::make(std::string node, Payload payload) {
  return Draft{std::move(node), std::nullopt, std::nullopt, std::move(payload)};
}

Draft Draft::with_parent(std::string parent) && {
  this->parent = std::move(parent);
  return std::move(*this);
}

std::string UlidGenerator::next(clock::Time time) {
  constexpr unsigned __int128 random_mask = (static_cast<unsigned __int128>(1) << 80) - 1;
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  ms &= (std::uint64_t{1} << 48) - 1;
  unsigned __int128 value;
  if (have_last_ && last_ms_ == ms && (last_ & random_mask) != random_mask) {
    value = last_ + 1;
  } else {
    unsigned char bytes[10] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // No random source: fall back to the clock and pid, still unique enough
      // within one process.
      std::uint64_t seed = static_cast<std::uint64_t>(time.time_since_epoch().count()) ^
                           (static_cast<std::uint64_t>(getpid()) << 32);
      std::memcpy(bytes, &seed, sizeof seed);
    }
    unsigned __int128 random = 0;
    for (unsigned char b : bytes) random = (random << 8) | b;
    // The top 10 of the 80 random bits carry the microseconds within the
    // millisecond, so that the batches of consecutive hook processes in one
    // millisecond (one session's hooks, a few hundred microseconds apart)
    // still sort in the order they were stamped; 70 random bits remain.
    auto micros = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000);
    random = (static_cast<unsigned __int128>(micros) << 70) |
             (random & ((static_cast<unsigned __int128>(1) << 70) - 1));
    value = (static_cast<unsigned __int128>(ms) << 80) | random;
  }
  have_last_ = true;
  last_ms_ = ms;
  last_ = value;
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  for (int i = 0; i < 26; ++i) id[i] = alphabet[static_cast<unsigned>(value >> (125 - 5 * i)) & 31];
  return id;
}

std::vector<Envelope> stamp(std::vector<Draft> drafts, const Source& source, clock::Time time) {
  std::string ts = clock::format(time);
  UlidGenerator ids;
  std::vector<Envelope> out;
  out.reserve(drafts.size());
  for (Draft& draft : drafts) {
    Envelope e;
    e.id = ids.next(time);
    e.ts = ts;
    e.type = std::string(draft.payload.type_name());
    e.node = std::move(draft.node);
    e.parent = std::move(draft.parent);
    e.source = source;
    e.trace = std::move(draft.trace);
    e.data = draft.payload.to_data();
    out.push_back(std::move(e));
  }
  return out;
}

std::string to_line(const Envelope& envelope) {
  std::string line = envelope.to_json();
  bool tasks = envelope.type == "tasks.updated";
  std::size_t limit = tasks ? tasks_line_limit : line_limit;
  if (line.size() <= limit) return line;

  Envelope copy = envelope;
  if (tasks) {
    for (std::size_t cut : {200, 80, 40, 20, 1}) {
      cut_task_texts(copy.data, cut);
      line = copy.to_json();
      if (line.size() <= limit) return line;
    }
  } else {
    truncate_strings(copy.data, cut_chars);
    line = copy.to_json();
    if (line.size() <= limit) return line;
  }
  json::Value replacement = json::Value::object();
  replacement["truncated"] = true;
  replacement["type"] = envelope.type;
  copy.data = std::move(replacement);
  copy.type = "unknown";
  return copy.to_json();
}

}  // namespace event
