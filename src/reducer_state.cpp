// Reading node records back from JSON, and the fold state of keyframes:
// reading and checking a state, and rebuilding its index.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "json.hpp"
#include "json_layout.hpp"
#include "keyframe_pack.hpp"
#include "reducer.hpp"
#include "reducer_internal.hpp"
#include "reducer_layout.hpp"

namespace reducer {

std::optional<NodeKind> node_kind_from(std::string_view name) {
  if (name == "session") return NodeKind::Session;
  if (name == "agent") return NodeKind::Agent;
  return std::nullopt;
}

std::optional<Direction> direction_from(std::string_view name) {
  if (name == "sent") return Direction::Sent;
  if (name == "received") return Direction::Received;
  return std::nullopt;
}

// ---- Reading JSON ----------------------------------------------------------

namespace {

/// One token of a JSON text. Strings and keys live in the tape's arena.
struct Token {
  enum Kind : std::uint8_t {
    Null, False, True, Negative, Unsigned, Floating, String, Key,
    ObjectStart, ObjectEnd, ArrayStart, ArrayEnd
  };
  Kind kind;
  std::uint32_t length = 0;  // of a string or key
  std::uint64_t value = 0;   // an unsigned number, or a string's arena offset
};

/// The tokens of one JSON text in order, as the JSON layer's reader gives
/// them. Records are then read from the tape front to back, so no tree of
/// values is ever built.
class Tape : public json::Handler {
 public:
  std::vector<Token> tokens;
  std::string arena;

  bool null() override { return put(Token::Null); }
  bool boolean(bool b) override { return put(b ? Token::True : Token::False); }
  bool integer(std::int64_t) override { return put(Token::Negative); }
  bool unsigned_integer(std::uint64_t u) override { return put(Token::Unsigned, u); }
  bool floating(double) override { return put(Token::Floating); }
  bool string(std::string_view s) override { return text(Token::String, s); }
  bool key(std::string_view k) override { return text(Token::Key, k); }
  bool start_object() override { return put(Token::ObjectStart); }
  bool end_object() override { return put(Token::ObjectEnd); }
  bool start_array() override { return put(Token::ArrayStart); }
  bool end_array() override { return put(Token::ArrayEnd); }

 private:
  bool put(Token::Kind kind, std::uint64_t value = 0) {
    tokens.push_back(Token{kind, 0, value});
    return true;
  }
  bool text(Token::Kind kind, std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      error = "string too long";
      return false;
    }
    tokens.push_back(Token{kind, static_cast<std::uint32_t>(s.size()), arena.size()});
    arena.append(s);
    return true;
  }
};

/// Reads typed values off a tape. The tape comes from a successful read, so
/// brackets always match; every method checks the type it expects. The first
/// failure is kept in `error`.
class TapeReader {
 public:
  explicit TapeReader(const Tape& tape) : tape_(tape) {}

  std::string error;

  bool fail(json::Label what, std::string_view problem) {
    if (error.empty()) error = fmt::format("{}{}: {}", what.prefix, what.key, problem);
    return false;
  }

  const Token& peek() const { return tape_.tokens[at_]; }
  bool at_end() const { return at_ >= tape_.tokens.size(); }
  std::string_view text_of(const Token& t) const {
    return std::string_view(tape_.arena).substr(t.value, t.length);
  }

  bool text(std::string& out, json::Label what) {
    const Token& t = next();
    if (t.kind != Token::String) return fail(what, "not a string");
    out.assign(text_of(t));
    return true;
  }
  bool flag(bool& out, json::Label what) {
    const Token& t = next();
    if (t.kind != Token::True && t.kind != Token::False) return fail(what, "not a boolean");
    out = t.kind == Token::True;
    return true;
  }
  bool count(std::uint64_t& out, json::Label what) {
    const Token& t = next();
    if (t.kind != Token::Unsigned) return fail(what, "not an unsigned integer");
    out = t.value;
    return true;
  }
  template <typename E>
  bool name(E& out, std::optional<E> (*from)(std::string_view), json::Label what) {
    const Token& t = next();
    if (t.kind != Token::String) return fail(what, "not a string");
    auto value = from(text_of(t));
    if (!value) return fail(what, fmt::format("unknown name {:?}", text_of(t)));
    out = *value;
    return true;
  }

  /// Reads an object, calling `member(key)` to read each value.
  template <typename F>
  bool object(json::Label what, F&& member) {
    if (next().kind != Token::ObjectStart) return fail(what, "not an object");
    while (peek().kind != Token::ObjectEnd) {
      std::string_view key = text_of(next());
      if (!member(key)) return false;
    }
    ++at_;
    return true;
  }
  /// Reads an array, calling `element()` to read each element.
  template <typename F>
  bool array(json::Label what, F&& element) {
    if (next().kind != Token::ArrayStart) return fail(what, "not an array");
    while (peek().kind != Token::ArrayEnd)
      if (!element()) return false;
    ++at_;
    return true;
  }
  /// Reads an array of exactly `n` elements, calling `element(i)` for each.
  template <typename F>
  bool tuple(json::Label what, std::size_t n, F&& element) {
    std::size_t i = 0;
    return array(what, [&] {
      if (i == n) return fail(what, fmt::format("more than {} elements", n));
      return element(i++);
    }) && (i == n || fail(what, fmt::format("fewer than {} elements", n)));
  }
  bool texts(std::vector<std::string>& out, json::Label what) {
    out.clear();
    return array(what, [&] { return text(out.emplace_back(), what); });
  }

  /// Skips one value of any kind.
  void skip() {
    int depth = 0;
    do {
      switch (next().kind) {
        case Token::ObjectStart:
        case Token::ArrayStart: ++depth; break;
        case Token::ObjectEnd:
        case Token::ArrayEnd: --depth; break;
        default: break;
      }
    } while (depth > 0);
  }

  bool take_null() {
    if (peek().kind != Token::Null) return false;
    ++at_;
    return true;
  }

 private:
  const Token& next() { return tape_.tokens[at_++]; }

  const Tape& tape_;
  std::size_t at_ = 0;
};

/// The mask of the key positions given (at most 64 keys).
constexpr std::uint64_t bits(std::initializer_list<std::size_t> positions) {
  std::uint64_t mask = 0;
  for (std::size_t p : positions) mask |= std::uint64_t{1} << p;
  return mask;
}

/// Reads a node, or any record it holds, per its layout.
template <typename R>
bool read(TapeReader& in, R& r) {
  return json::read_record<Layout>(in, r);
}

bool read_nodes(TapeReader& in, NodeMap& nodes) {
  return in.object("nodes", [&](std::string_view id) {
    Node node;
    if (!read(in, node)) return false;
    // Writers give the ids in order; a repeated id keeps the later node.
    if (nodes.empty() || nodes.rbegin()->first < id)
      nodes.emplace_hint(nodes.end(), id, std::move(node));
    else
      nodes.insert_or_assign(std::string(id), std::move(node));
    return true;
  });
}

/// Tokenizes `text` onto a tape, or says why it is not JSON.
std::expected<Tape, std::string> tape_of(std::string_view text) {
  Tape tape;
  tape.tokens.reserve(text.size() / 6);
  tape.arena.reserve(text.size() / 2);
  if (auto ok = json::read(text, tape); !ok) return std::unexpected(std::move(ok.error()));
  return tape;
}

}  // namespace

std::expected<Node, std::string> Node::from_json(std::string_view text) {
  auto tape = tape_of(text);
  if (!tape) return std::unexpected(std::move(tape.error()));
  TapeReader in(*tape);
  Node n;
  if (!read(in, n)) return std::unexpected(std::move(in.error));
  return n;
}

std::expected<NodeMap, std::string> nodes_from_json(std::string_view text) {
  auto tape = tape_of(text);
  if (!tape) return std::unexpected(std::move(tape.error()));
  TapeReader in(*tape);
  NodeMap nodes;
  if (!read_nodes(in, nodes)) return std::unexpected(std::move(in.error));
  return nodes;
}

// ---- Reading a state -------------------------------------------------------

namespace {

/// Reads {"secs_since_epoch":S,"nanos_since_epoch":N}, which must name a time
/// that clock::Time holds.
bool read_time(TapeReader& in, clock::Time& out, json::Label what) {
  static constexpr std::array<std::string_view, 2> keys = {"secs_since_epoch",
                                                           "nanos_since_epoch"};
  std::uint64_t secs = 0, nanos = 0;
  bool ok = json::read_object(in, what, keys, bits({0, 1}), [&](std::size_t i) {
    return in.count(i == 0 ? secs : nanos, what);
  });
  if (!ok) return false;
  // The last second a time can name: 9999-12-31T23:59:59Z.
  constexpr std::uint64_t last_second = 253'402'300'799;
  if (nanos >= 1'000'000'000) return in.fail(what, "nanoseconds beyond a second");
  if (secs > last_second) return in.fail(what, "a time out of range");
  out = clock::from(static_cast<std::int64_t>(secs), static_cast<std::int64_t>(nanos));
  return true;
}

/// The first inconsistency of a state just read, or none.
std::optional<std::string> inconsistency(const Reducer& r) {
  std::size_t with_parent = 0, listed = 0;
  for (const auto& [id, n] : r.nodes) {
    if (n.parent) ++with_parent;
    listed += n.children.size();
  }
  if (with_parent != listed)
    return fmt::format("{} nodes have a parent but {} children are listed", with_parent, listed);

  std::unordered_set<std::string_view> seen;
  for (const auto& [id, n] : r.nodes) {
    if (n.id != id) return fmt::format("node {:?} stands under the key {:?}", n.id, id);
    seen.clear();
    for (const Spawn& s : n.spawns)
      if (!seen.insert(s.call_id).second)
        return fmt::format("node {:?} has two spawns {:?}", id, s.call_id);
    seen.clear();
    for (const std::string& child : n.children) {
      if (!seen.insert(child).second)
        return fmt::format("node {:?} lists the child {:?} twice", id, child);
      auto it = r.nodes.find(child);
      if (it == r.nodes.end())
        return fmt::format("node {:?} lists a missing child {:?}", id, child);
      if (it->second.parent != id)
        return fmt::format("node {:?} lists {:?}, whose parent is another", id, child);
    }
  }

  auto missing = [&](const std::string& id) { return !r.nodes.contains(id); };
  for (const auto& [process, session] : r.processes)
    if (missing(session)) return fmt::format("process {:?} names a missing node", process);
  // The first call_id in byte order that names a missing node.
  const std::string* bad_call = nullptr;
  for (const auto& [call_id, nodes] : r.requesters)
    if ((!bad_call || call_id < *bad_call) && std::any_of(nodes.begin(), nodes.end(), missing))
      bad_call = &call_id;
  if (bad_call) return fmt::format("requesters of {:?} name a missing node", *bad_call);
  if (r.unpaired_runs &&
      std::any_of(r.unpaired_runs->sessions.begin(), r.unpaired_runs->sessions.end(), missing))
    return std::string("unpaired_runs names a missing node");
  return std::nullopt;
}

}  // namespace

std::expected<Reducer, std::string> read_state(std::string_view json) {
  auto tape = tape_of(json);
  if (!tape) return std::unexpected(std::move(tape.error()));
  TapeReader in(*tape);
  Reducer r;
  NodeMap nodes;
  static constexpr std::array<std::string_view, 6> keys = {
      "nodes", "processes", "requesters", "ended", "started", "unpaired_runs"};
  bool ok = json::read_object(in, "state", keys, bits({0, 1, 2, 3, 4}), [&](std::size_t i) {
    switch (i) {
      case 0: return read_nodes(in, nodes);
      case 1:
        return in.object("processes", [&](std::string_view process) {
          return in.text(r.processes[std::string(process)], "processes");
        });
      case 2:
        return in.object("requesters", [&](std::string_view call_id) {
          return in.texts(r.requesters[call_id], "requesters");
        });
      case 3:
        return in.object("ended", [&](std::string_view session) {
          Ended& e = r.ended[std::string(session)];
          return in.tuple("ended", 3, [&](std::size_t at) {
            if (at == 0) return read_time(in, e.time, "ended time");
            if (at == 1) return in.text(e.ts, "ended ts");
            return in.flag(e.quick, "ended flag");
          });
        });
      case 4:
        return in.object("started", [&](std::string_view session) {
          return read_time(in, r.started[std::string(session)], "started");
        });
      default:
        if (in.take_null()) return r.unpaired_runs.reset(), true;
        UnpairedRuns& u = r.unpaired_runs.emplace();
        return in.tuple("unpaired_runs", 3, [&](std::size_t at) {
          if (at == 0) return read_time(in, u.time, "unpaired_runs time");
          if (at == 1) return in.text(u.ts, "unpaired_runs ts");
          return in.texts(u.sessions, "unpaired_runs sessions");
        });
    }
  });
  if (!ok) return std::unexpected(std::move(in.error));
  r.nodes = std::move(nodes);
  if (auto problem = inconsistency(r)) return std::unexpected(std::move(*problem));
  r.reindex();
  return r;
}

void Reducer::reindex() {
  lookup_.rebuild(nodes);
  index = Index{};
  late.clear();
  for (const auto& [id, n] : nodes) {
    auto& calls = index.calls[id];
    for (std::size_t i = 0; i < n.spawns.size(); ++i) calls.try_emplace(n.spawns[i].call_id, Call{i});
    for (std::size_t i = 0; i < n.waits.size(); ++i) {
      const Wait& w = n.waits[i];
      if (w.spawn) {
        // The first spawn wait of a request is the request's wait.
        if (auto c = calls.find(w.wait_id); c != calls.end() && !c->second.wait) c->second.wait = i;
      }
      if (w.open) register_wait(*this, n, i);
    }
    for (const Message& m : n.messages)
      if (m.direction == Direction::Sent) index.sent[id].insert(m.message_id);
  }
  for (const auto& [id, n] : nodes)
    for (std::size_t i = 0; i < n.spawns.size(); ++i) file_spawn(*this, n, i);
}

std::optional<Reducer> decode_state(std::string_view text) {
  std::optional<std::string> json = keyframe::unpack_state_within(text, keyframe::state_limit);
  if (!json) return std::nullopt;
  auto state = read_state(*json);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace reducer
