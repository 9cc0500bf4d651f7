// The event readers; event_read.hpp maps the read paths.
#include "core/event_read.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/event_layout.hpp"
#include "core/json_plain.hpp"

namespace event {

namespace {

using Object = json::Value::object_t;

/// Makes `out` hold `text`, in its own memory when that is large enough.
/// (Cheaper than assign, which allows for `text` standing inside `out`.)
void set_text(std::string& out, std::string_view text) {
  out.clear();
  out.append(text);
}

// ---- Payload value rules ---------------------------------------------------
//
// A rule reads a member's value into a record's field, or returns false when
// the value breaks it. Values come built (json::Value), or as a Token when
// the data is decoded straight from its tokens (see PayloadReader).

/// A member value read from tokens: a scalar, or for an array what the list
/// rules can take of it. Other is an object, or an array of mixed elements.
struct Token {
  enum Kind { Null, Boolean, Integer, Unsigned, Floating, String, Array, Other };
  Kind kind = Other;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view s;
  // For an array: its elements when all are texts, or all are task items.
  std::vector<std::string>* texts = nullptr;
  std::vector<TaskItem>* items = nullptr;
};

bool is_null(const json::Value& v) { return v.is_null(); }
bool is_null(const Token& v) { return v.kind == Token::Null; }

std::optional<std::string_view> text_of(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}
std::optional<std::string_view> text_of(const Token& v) {
  if (v.kind != Token::String) return std::nullopt;
  return v.s;
}

std::optional<bool> boolean_of(const json::Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
std::optional<bool> boolean_of(const Token& v) {
  if (v.kind != Token::Boolean) return std::nullopt;
  return v.b;
}

bool count(const json::Value& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  // Values built in code may hold a non-negative count as a signed integer.
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i < 0) return false;
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  return false;
}

bool count(const Token& v, std::uint64_t& out) {
  if (v.kind == Token::Unsigned) {
    out = v.u;
    return true;
  }
  if (v.kind == Token::Integer && v.i >= 0) {
    out = static_cast<std::uint64_t>(v.i);
    return true;
  }
  return false;
}

template <typename V>
bool required_text(const V& v, std::string& out) {
  auto s = text_of(v);
  if (!s) return false;
  set_text(out, *s);
  return true;
}

template <typename V>
bool optional_text(const V& v, Text& out) {
  if (is_null(v)) {
    out.reset();
    return true;
  }
  auto s = text_of(v);
  if (!s) return false;
  if (out)
    set_text(*out, *s);
  else
    out.emplace(*s);
  return true;
}

template <typename V>
bool flag(const V& v, bool& out) {
  auto b = boolean_of(v);
  if (!b) return false;
  out = *b;
  return true;
}

template <typename V>
bool optional_flag(const V& v, std::optional<bool>& out) {
  if (is_null(v)) {
    out.reset();
    return true;
  }
  out = boolean_of(v);
  return out.has_value();
}

template <typename V, typename E>
bool enumeration(const V& v, std::optional<E> (*from)(std::string_view), E& out) {
  auto s = text_of(v);
  if (!s) return false;
  auto e = from(*s);
  if (!e) return false;
  out = *e;
  return true;
}

template <typename V, typename E>
bool optional_enumeration(const V& v, std::optional<E> (*from)(std::string_view),
                          std::optional<E>& out) {
  if (is_null(v)) {
    out.reset();
    return true;
  }
  auto s = text_of(v);
  if (!s) return false;
  out = from(*s);
  return out.has_value();
}

bool text_list(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get_ref<const std::string&>());
  }
  return true;
}

// Lists read from tokens are swapped in, so that the lists' memory goes back
// to the reader for the next line's.
bool text_list(const Token& v, std::vector<std::string>& out) {
  if (!v.texts) return false;
  out.swap(*v.texts);
  return true;
}

bool task_list(const Token& v, std::vector<TaskItem>& out) {
  if (!v.items) return false;
  out.swap(*v.items);
  return true;
}

bool task_list(const json::Value& v, std::vector<TaskItem>& out);

// ---- Records' members --------------------------------------------------------
//
// A record's data is described by its members: each one's key, the field it
// goes to and whether it is required. The field's type chooses the rule.

template <typename V>
bool rule(const V& v, std::string& out) { return required_text(v, out); }
template <typename V>
bool rule(const V& v, Text& out) { return optional_text(v, out); }
template <typename V>
bool rule(const V& v, bool& out) { return flag(v, out); }
template <typename V>
bool rule(const V& v, std::optional<bool>& out) { return optional_flag(v, out); }
template <typename V>
bool rule(const V& v, std::uint64_t& out) { return count(v, out); }
template <typename V>
bool rule(const V& v, std::vector<std::string>& out) { return text_list(v, out); }
template <typename V>
bool rule(const V& v, std::vector<TaskItem>& out) { return task_list(v, out); }
template <typename V>
bool rule(const V& v, State& out) { return enumeration(v, state_from, out); }
template <typename V>
bool rule(const V& v, Outcome& out) { return enumeration(v, outcome_from, out); }
template <typename V>
bool rule(const V& v, SpawnKind& out) { return enumeration(v, spawn_kind_from, out); }
template <typename V>
bool rule(const V& v, TaskStatus& out) { return enumeration(v, task_status_from, out); }
template <typename V>
bool rule(const V& v, std::optional<TaskStatus>& out) {
  return optional_enumeration(v, task_status_from, out);
}

/// Whether the `n` bytes at `a` and at `b` are the same, compared a word at
/// a time: names are short, and a call to memcmp costs more. Words that
/// overlap cover the lengths between powers of two.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p, auto bits) {
    decltype(bits) w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(a + i, std::uint64_t()) != word(b + i, std::uint64_t())) return false;
    return word(a + n - 8, std::uint64_t()) == word(b + n - 8, std::uint64_t());
  }
  if (n >= 4)
    return word(a, std::uint32_t()) == word(b, std::uint32_t()) &&
           word(a + n - 4, std::uint32_t()) == word(b + n - 4, std::uint32_t());
  if (n >= 2)
    return word(a, std::uint16_t()) == word(b, std::uint16_t()) &&
           word(a + n - 2, std::uint16_t()) == word(b + n - 2, std::uint16_t());
  return n == 0 || *a == *b;
}

/// The index of `k` in `names`, or its size, looking from `names[hint]` on
/// and then from the start: the members of a line mostly come in the order
/// of the names.
template <typename Names>
unsigned index_of(const Names& names, std::string_view k, unsigned hint = 0) {
  const unsigned n = static_cast<unsigned>(std::size(names));
  auto same = [&](std::string_view name) {
    return name.size() == k.size() && same_bytes(name.data(), k.data(), k.size());
  };
  if (k.empty()) return n;
  if (hint >= n) hint = 0;
  for (unsigned i = hint; i < n; ++i)
    if (same(names[i])) return i;
  for (unsigned i = 0; i < hint; ++i)
    if (same(names[i])) return i;
  return n;
}

/// Decodes a data object into a record of type R, member by member, writing
/// into the record's own memory. Fields whose key did not come are set to
/// their defaults by done(), so a record used before decodes as a new one.
/// The value of a key that comes twice overwrites all the first one set.
template <typename R>
class Decoder {
 public:
  static constexpr auto& members = Layout<R>::members;
  static constexpr unsigned size = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  static constexpr auto keys =
      std::apply([](const auto&... m) { return std::array{m.key...}; }, members);
  static constexpr unsigned required_keys = std::apply(
      [](const auto&... m) {
        unsigned bits = 0, bit = 1;
        ((bits |= m.required ? bit : 0, bit <<= 1), ...);
        return bits;
      },
      members);

  Decoder() = default;
  explicit Decoder(R& r) : r_(&r) {}

  /// The member index of key `k`, or `size` when none has it.
  unsigned find(std::string_view k) const { return index_of(keys, k, next_); }
  /// The member index expected next: the one after the last read.
  unsigned next() const { return next_; }
  /// Whether member `i` has come.
  bool has(unsigned i) const { return seen_ & (1u << i); }

  /// Reads `v` into member `i` (< size); false when it breaks the rule.
  template <typename V>
  bool set(unsigned i, const V& v) {
    seen_ |= 1u << i;
    next_ = i + 1;
    return set(i, v, std::make_index_sequence<size>());
  }

  /// Reads the member `k` (any key) with value `v`.
  template <typename V>
  bool on(std::string_view k, const V& v) {
    const unsigned i = find(k);
    return i == size || set(i, v);
  }

  /// After the last member: whether all required ones came. Sets the fields
  /// of those that did not come to their defaults.
  bool done() {
    if ((seen_ & required_keys) != required_keys) return false;
    if (seen_ != (1u << size) - 1) reset(std::make_index_sequence<size>());
    return true;
  }

 private:
  template <typename V, std::size_t... I>
  bool set(unsigned i, const V& v, std::index_sequence<I...>) {
    bool ok = true;
    (void)((i == I && (ok = rule(v, r_->*std::get<I>(members).field), true)) || ...);
    return ok;
  }

  template <std::size_t... I>
  void reset(std::index_sequence<I...>) {
    static const R defaults{};
    auto reset_one = [&](const auto& m) { r_->*m.field = defaults.*m.field; };
    ((has(I) ? void() : reset_one(std::get<I>(members))), ...);
  }

  R* r_ = nullptr;
  unsigned seen_ = 0;
  unsigned next_ = 0;
};

const Object* object_of(const json::Value& v) {
  return v.is_object() ? &v.get_ref<const Object&>() : nullptr;
}

/// Reads the members of `v` into `d`: false when `v` is no object, or when
/// a member breaks its key's rule or a required key is missing.
template <typename D>
bool decode_object(const json::Value& v, D& d) {
  const Object* obj = object_of(v);
  if (!obj) return false;
  for (const auto& [k, val] : *obj)
    if (!d.on(k, val)) return false;
  return d.done();
}

bool task_list(const json::Value& v, std::vector<TaskItem>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    TaskItem item;
    Decoder<TaskItem> d(item);
    if (!decode_object(e, d)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

/// The decoder of one known kind, chosen at run time: alternative I decodes
/// the payload kind I.
template <std::size_t... I>
std::variant<Decoder<std::variant_alternative_t<I, Payload::Kind>>...> decoders_of(
    std::index_sequence<I...>);
using AnyDecoder = decltype(decoders_of(
    std::make_index_sequence<std::variant_size_v<Payload::Kind> - 1>()));
constexpr std::size_t known_kinds = std::variant_size_v<AnyDecoder>;

/// A record of each known kind.
template <std::size_t... I>
std::tuple<std::variant_alternative_t<I, Payload::Kind>...> records_of(std::index_sequence<I...>);
using Records = decltype(records_of(std::make_index_sequence<known_kinds>()));

/// Where lines' payloads are decoded: the payload, and a record of each known
/// kind kept aside while the payload holds another, so that the memory of
/// their texts and lists serves again.
struct Decoded {
  Payload payload;
  Records spare;
};

/// The record of kind K in `out`: the one it holds when of that kind, else
/// the spare one when there are spares, else a new one. (The record it held
/// goes to the spares.)
template <std::size_t K>
std::variant_alternative_t<K, Payload::Kind>& record_of(Payload& out, Records* spare) {
  if (out.kind.index() != K) {
    if (spare) {
      std::visit(
          [&](auto& r) {
            using R = std::remove_cvref_t<decltype(r)>;
            if constexpr (!std::is_same_v<R, Payload::Unknown>) std::get<R>(*spare) = std::move(r);
          },
          out.kind);
      out.kind.emplace<K>(std::move(std::get<K>(*spare)));
    } else {
      out.kind.emplace<K>();
    }
  }
  return std::get<K>(out.kind);
}

/// Makes `d` a fresh decoder of `kind` (< known_kinds) into record_of `out`.
template <std::size_t... I>
void start_decoder(AnyDecoder& d, std::size_t kind, Payload& out, Records* spare,
                   std::index_sequence<I...>) {
  ((kind == I ? void(d.emplace<I>(record_of<I>(out, spare))) : void()), ...);
}
void start_decoder(AnyDecoder& d, std::size_t kind, Payload& out, Records* spare) {
  start_decoder(d, kind, out, spare, std::make_index_sequence<known_kinds>());
}

/// The kind of the type name `type` when it is a known one, else known_kinds.
std::size_t known_kind(std::string_view type) {
  return std::min<std::size_t>(index_of(type_names, type), known_kinds);
}

bool done(AnyDecoder& d) {
  return std::visit([](auto& r) { return r.done(); }, d);
}

// ---- Decoding data from its tokens ------------------------------------------

/// Decodes a data object straight from its tokens, with the rules and the
/// result of Payload::parse on the object built from them. It gives up, and
/// so stops the reading, when a member breaks its key's rule or a required
/// key is missing: the result is then Unknown, which keeps the data.
///
/// A key that comes twice needs no care. The built object keeps its last
/// value; here each value is read in turn, and every rule overwrites all that
/// an earlier value of its key set, while one that breaks the rule gives up.
class PayloadReader {
 public:
  /// Starts a data object of `kind`, whose opening brace was read, decoded
  /// into `out`.
  void start(std::size_t kind, Decoded& out) {
    start_decoder(decoder_, kind, out.payload, &out.spare);
    at_ = At::Key;
    complete_ = false;
  }

  /// True once the data object has closed and decoded.
  bool complete() const { return complete_; }

  bool scalar(const Token& t) {
    switch (at_) {
      case At::Value: at_ = At::Key; return set(t);
      case At::Element:
        if (t.kind == Token::String && list_.texts) texts_.emplace_back(t.s);
        else list_.texts = nullptr;
        list_.items = nullptr;
        return true;
      case At::ItemValue:
        at_ = At::ItemKey;
        if (item_key_ == item_.size || item_.set(item_key_, t)) return true;
        return bad_item();
      default: return true;  // skipped
    }
  }

  bool key(std::string_view k) {
    switch (at_) {
      case At::Key:
        key_ = std::visit([&](const auto& d) { return d.find(k); }, decoder_);
        at_ = At::Value;
        return true;
      case At::ItemKey:
        item_key_ = item_.find(k);
        at_ = At::ItemValue;
        return true;
      default: return true;  // skipped
    }
  }

  bool start_object() {
    switch (at_) {
      case At::Element:
        list_.texts = nullptr;
        if (!list_.items) return skip(At::Element);
        // Items are decoded into the list's own, from earlier lines.
        if (item_count_ == items_.size()) items_.emplace_back();
        item_ = Decoder<TaskItem>(items_[item_count_]);
        at_ = At::ItemKey;
        return true;
      default: return start_other();
    }
  }

  bool start_array() {
    if (at_ != At::Value) return start_other();
    texts_.clear();
    item_count_ = 0;
    list_ = Token{Token::Array};
    list_.texts = &texts_;
    list_.items = &items_;
    at_ = At::Element;
    return true;
  }

  bool end_object() {
    switch (at_) {
      case At::Key:
        complete_ = true;
        return done(decoder_);
      case At::ItemKey:
        at_ = At::Element;
        if (!item_.done()) list_.items = nullptr;
        else ++item_count_;
        return true;
      default: return end_skipped();
    }
  }

  bool end_array() {
    if (at_ != At::Element) return end_skipped();
    at_ = At::Key;
    items_.resize(item_count_);
    return set(list_);
  }

 private:
  // Where the next token falls: a key or value of the data object, an
  // element of an array that is a member's value, a key or value of a task
  // item in such an array, or inside a value skipped whole.
  enum class At { Key, Value, Element, ItemKey, ItemValue, Skip };

  /// An array or object that no rule takes as a whole.
  bool start_other() {
    switch (at_) {
      case At::Value:
        if (!set(Token{})) return false;
        return skip(At::Key);
      case At::Element:
        list_.texts = nullptr;
        list_.items = nullptr;
        return skip(At::Element);
      case At::ItemValue:
        if (item_key_ != item_.size && !item_.set(item_key_, Token{})) return bad_item(1);
        return skip(At::ItemKey);
      default: ++skip_depth_; return true;
    }
  }

  /// The task item being read broke a rule: the array holds no task list,
  /// and the rest of the item is skipped (`open` of its values are open).
  bool bad_item(int open = 0) {
    list_.items = nullptr;
    at_ = At::Skip;
    skip_depth_ = 1 + open;
    skip_return_ = At::Element;
    return true;
  }

  /// Reads `t` as the value of the data object's key now read.
  bool set(const Token& t) {
    return std::visit(
        [&](auto& d) { return key_ == d.size || d.set(key_, t); }, decoder_);
  }

  bool skip(At back) {
    at_ = At::Skip;
    skip_depth_ = 1;
    skip_return_ = back;
    return true;
  }
  bool end_skipped() {
    if (--skip_depth_ == 0) at_ = skip_return_;
    return true;
  }

  AnyDecoder decoder_;
  At at_ = At::Key;
  unsigned key_ = 0;  // the member index of the key now read
  Token list_;
  std::vector<std::string> texts_;
  std::vector<TaskItem> items_;
  std::size_t item_count_ = 0;  // items decoded into items_
  Decoder<TaskItem> item_;
  unsigned item_key_ = 0;
  At skip_return_ = At::Key;
  int skip_depth_ = 0;
  bool complete_ = false;
};

// ---- Reading a line ------------------------------------------------------

/// The envelope's keys, in the order of the missing-field check.
enum Field : unsigned { V, Id, Ts, Type, Node, Parent, SourceKey, Trace, Data, Other };
constexpr std::string_view field_names[] = {"v",    "id",     "ts",    "type", "node",
                                            "parent", "source", "trace", "data"};

enum SourceField : unsigned { Provider, ProviderVersion, Adapter, SourceOther };
constexpr std::string_view source_field_names[] = {"provider", "provider_version", "adapter"};

/// The field of key `k`, trying `hint` first.
Field field_of(std::string_view k, unsigned hint) {
  return static_cast<Field>(index_of(field_names, k, hint));
}

SourceField source_field_of(std::string_view k) {
  return static_cast<SourceField>(index_of(source_field_names, k));
}

// ---- Reading lines in the writer's form -------------------------------------

/// Reads lines in the form our writer gives them, with the data decoded,
/// matching each key where it stands and reading its value straight into the
/// envelope and the payload, without tokens. Hand-written beside the token
/// readers for measured speed on the bulk path, where nearly every line has
/// that form: it reads them about twice as fast as read_plain and LineReader.
///
/// It takes only what the token readers read the same way: read_plain's
/// texts, no key twice, no unknown keys, no trace, and data of a known type,
/// after the type, that decodes and holds no list but a record's. On anything
/// else it stops, and the line is for the token readers.
class FormReader {
 public:
  /// Reads `line` into `env` and `out` as LineParser::read would with
  /// decoding on; false, with both changed in part, when it doesn't take it.
  bool read(std::string_view line, Envelope& env, Decoded& out) {
    p_ = line.data();
    end_ = p_ + line.size();
    std::uint64_t v = 0;
    if (!literal("{\"v\":") || p_ == end_ || !json::plain_detail::number(p_, end_, v) ||
        v > 0xFFFFFFFFu)
      return false;
    env.v = static_cast<std::uint32_t>(v);
    unsigned seen = 1u << V;
    // The key expected after each: the order of the lines in the logs.
    constexpr Field after[] = {Id, Ts, Type, Node, SourceKey, Data, Data, Data, Data, Other};
    Field f = V;
    while (p_ != end_ && *p_ == ',') {
      ++p_;
      unsigned i;
      if (!key(field_names, after[f], i)) return false;
      f = static_cast<Field>(i);
      if (f == Other || seen & (1u << f)) return false;
      seen |= 1u << f;
      switch (f) {
        case Id: if (!text(env.id)) return false; break;
        case Ts: if (!text(env.ts)) return false; break;
        case Type: if (!text(env.type)) return false; break;
        case Node: if (!text(env.node)) return false; break;
        case Parent: if (!optional_text(env.parent)) return false; break;
        case SourceKey:
          if (!source(env.source)) return false;
          break;
        case Data: {
          const std::size_t kind = seen & (1u << Type) ? known_kind(env.type) : known_kinds;
          if (kind == known_kinds || !data(kind, out, std::make_index_sequence<known_kinds>()))
            return false;
          break;
        }
        default: return false;  // the version again, or a trace
      }
    }
    constexpr unsigned wanted = (1u << V) | (1u << Id) | (1u << Ts) | (1u << Type) |
                                (1u << Node) | (1u << Data);
    if (!literal("}") || p_ != end_ || (seen & wanted) != wanted) return false;
    if (!(seen & (1u << Parent))) env.parent.reset();
    if (!(seen & (1u << SourceKey))) env.source.reset();
    env.trace.reset();
    env.data = nullptr;
    return true;
  }

 private:
  /// Moves past `word` when the text goes on with it (compared at a length
  /// known when compiling).
  template <std::size_t N>
  bool literal(const char (&word)[N]) {
    if (static_cast<std::size_t>(end_ - p_) < N - 1 || !same_bytes(p_, word, N - 1)) return false;
    p_ += N - 1;
    return true;
  }

  /// Reads a key and its colon into `i`: its index in `names`, or their
  /// count when it is none of them. The name at `hint`, the one expected,
  /// is matched where it stands, without reading a text.
  template <typename Names>
  bool key(const Names& names, unsigned hint, unsigned& i) {
    if (hint < std::size(names)) {
      const std::string_view name = names[hint];
      const std::size_t n = name.size();
      if (static_cast<std::size_t>(end_ - p_) >= n + 3 && p_[0] == '"' && p_[n + 1] == '"' &&
          p_[n + 2] == ':' && same_bytes(p_ + 1, name.data(), n)) {
        p_ += n + 3;
        i = hint;
        return true;
      }
    }
    std::string_view k;
    if (!json::plain_detail::key_text(p_, end_, k)) return false;
    i = index_of(names, k, hint);
    return true;
  }

  [[gnu::always_inline]] bool string(std::string_view& s) {
    return p_ != end_ && *p_ == '"' && (p_ = json::plain_detail::string(p_, end_, s));
  }
  bool text(std::string& out) {
    std::string_view s;
    if (!string(s)) return false;
    set_text(out, s);
    return true;
  }
  bool optional_text(Text& out) {
    std::string_view s;
    if (!string(s)) return false;
    if (out)
      set_text(*out, s);
    else
      out.emplace(s);
    return true;
  }

  /// Reads a source, keeping the one `s` holds when it is the same.
  bool source(SharedSource& s) {
    std::string_view provider;
    std::optional<std::string_view> version, adapter;
    auto optional_string = [&](std::optional<std::string_view>& out) {
      std::string_view text;
      if (!string(text)) return false;
      out = text;
      return true;
    };
    if (!literal("{\"provider\":") || !string(provider)) return false;
    if (literal(",\"provider_version\":") && !optional_string(version)) return false;
    if (literal(",\"adapter\":") && !optional_string(adapter)) return false;
    if (!literal("}")) return false;
    if (!s.holds(provider, version, adapter)) {
      auto copy = [](std::optional<std::string_view> text) -> Text {
        if (!text) return std::nullopt;
        return std::string(*text);
      };
      s = Source{std::string(provider), copy(version), copy(adapter)};
    }
    return true;
  }

  template <std::size_t... I>
  bool data(std::size_t kind, Decoded& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((kind == I && (ok = record(record_of<I>(out.payload, &out.spare)), true)) || ...);
    return ok;
  }

  /// Reads an object into `r` (decoded as Decoder<R> does).
  template <typename R>
  bool record(R& r) {
    Decoder<R> d(r);
    if (!literal("{")) return false;
    if (literal("}")) return d.done();
    for (;;) {
      unsigned i;
      if (!key(d.keys, d.next(), i)) return false;
      Token t;
      if (i == d.size || d.has(i) || !value<!std::is_same_v<R, TaskItem>>(t) || !d.set(i, t))
        return false;
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return d.done();
      if (c != ',') return false;
    }
  }

  /// Reads a scalar, or with `lists` a list of texts or of task items.
  template <bool lists>
  bool value(Token& t) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': t.kind = Token::String; return string(t.s);
      case 't': t = Token{.kind = Token::Boolean, .b = true}; return literal("true");
      case 'f': t = Token{.kind = Token::Boolean, .b = false}; return literal("false");
      case 'n': t.kind = Token::Null; return literal("null");
      case '[':
        if constexpr (lists) return list(t);
        return false;
      default: t.kind = Token::Unsigned; return json::plain_detail::number(p_, end_, t.u);
    }
  }

  /// A list whose elements are all texts or all task items, read into the
  /// reader's own lists (swapped into the record by its rule).
  bool list(Token& t) {
    ++p_;
    texts_.clear();
    t = Token{Token::Array};
    t.texts = &texts_;
    t.items = &items_;
    if (literal("]")) {
      items_.clear();
      return true;
    }
    std::size_t items = 0;
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ == '"' && items == 0) {
        std::string_view s;
        if (!string(s)) return false;
        texts_.emplace_back(s);
        t.items = nullptr;
      } else if (*p_ == '{' && texts_.empty()) {
        if (items == items_.size()) items_.emplace_back();
        if (!record(items_[items])) return false;
        ++items;
        t.texts = nullptr;
      } else {
        return false;
      }
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') break;
      if (c != ',') return false;
    }
    if (t.items) items_.resize(items);
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<std::string> texts_;
  std::vector<TaskItem> items_;
};

/// Reads one line's tokens straight into an Envelope. The envelope's own keys
/// are checked here; "trace" and "data" are built by a json::Builder and the
/// values of unknown keys are counted through without being kept (the JSON
/// reader still checks them and limits their depth).
///
/// With decoding on, a data object that follows a known "type" is decoded
/// by a PayloadReader instead of being built. When that reader gives up, the
/// reading stops with gave_up() set, and the line is to be read again with
/// decoding off.
class LineReader final : public json::Handler {
 public:
  explicit LineReader(bool keep_trace) : keep_trace_(keep_trace) {}

  /// With `out` set, data of a known type is decoded into it; with nullptr,
  /// built.
  void set_decoding(Decoded* out) { decoded_into_ = out; }
  bool gave_up() const { return gave_up_; }
  /// Whether the last line's data was decoded.
  bool decoded() const { return decoded_; }

  /// Makes the reader ready for a line read into `env`, which is emptied;
  /// the capacity of its texts is kept.
  void start(Envelope& env) {
    env_ = &env;
    env.v = 1;
    env.id.clear();
    env.ts.clear();
    env.type.clear();
    env.node.clear();
    env.parent.reset();
    env.source.reset();
    env.trace.reset();
    env.data = nullptr;
    error.clear();
    at_ = At::Start;
    field_ = Other;
    source_field_ = SourceOther;
    seen_ = 0;
    source_seen_ = 0;
    skip_depth_ = 0;
    gave_up_ = false;
    decoded_ = false;
    builder_.take();
  }

  /// After a successful read: the first required key that was missing.
  bool check_required() {
    for (unsigned f = V; f <= Node; ++f) {
      if (!(seen_ & (1u << f))) {
        error = fmt::format("missing field `{}`", field_names[f]);
        return false;
      }
    }
    return true;
  }

  bool null() override {
    switch (at_) {
      case At::Decode: return decoding(payload_.scalar(Token{Token::Null}));
      case At::TopValue:
        switch (field_) {
          case Parent: env_->parent.reset(); return top_done();
          case SourceKey: env_->source.reset(); return top_done();
          case Trace: env_->trace.reset(); return top_done();
          case Data: env_->data = nullptr; return top_done();
          case Other: return top_done();
          default: return wrong_type();
        }
      case At::SourceValue:
        switch (source_field_) {
          case ProviderVersion: source_.provider_version.reset(); return source_done();
          case Adapter: source_.adapter.reset(); return source_done();
          case SourceOther: return source_done();
          default: return wrong_type();
        }
      case At::Build: return forwarded(builder_.null());
      case At::Skip: return skipped_scalar();
      default: return unexpected();
    }
  }

  bool boolean(bool b) override {
    if (at_ == At::Decode) return decoding(payload_.scalar(Token{.kind = Token::Boolean, .b = b}));
    if (at_ == At::Build) return forwarded(builder_.boolean(b));
    return scalar([&] { return builder_.boolean(b); });
  }

  bool integer(std::int64_t i) override {
    if (at_ == At::Decode) return decoding(payload_.scalar(Token{.kind = Token::Integer, .i = i}));
    if (at_ == At::Build) return forwarded(builder_.integer(i));
    if (at_ == At::TopValue && field_ == V) return bad_version();
    return scalar([&] { return builder_.integer(i); });
  }

  bool unsigned_integer(std::uint64_t u) override {
    if (at_ == At::Decode)
      return decoding(payload_.scalar(Token{.kind = Token::Unsigned, .u = u}));
    if (at_ == At::Build) return forwarded(builder_.unsigned_integer(u));
    if (at_ == At::TopValue && field_ == V) {
      if (u > 0xFFFFFFFFu) return bad_version();
      env_->v = static_cast<std::uint32_t>(u);
      return top_done();
    }
    return scalar([&] { return builder_.unsigned_integer(u); });
  }

  bool floating(double d) override {
    if (at_ == At::Decode) return decoding(payload_.scalar(Token{Token::Floating}));
    if (at_ == At::Build) return forwarded(builder_.floating(d));
    if (at_ == At::TopValue && field_ == V) return bad_version();
    return scalar([&] { return builder_.floating(d); });
  }

  bool string(std::string_view s) override {
    switch (at_) {
      case At::Decode: return decoding(payload_.scalar(Token{.kind = Token::String, .s = s}));
      case At::Build: return forwarded(builder_.string(s));
      case At::Skip: return skipped_scalar();
      case At::TopValue:
        switch (field_) {
          case Id: set_text(env_->id, s); return top_done();
          case Ts: set_text(env_->ts, s); return top_done();
          case Type: set_text(env_->type, s); return top_done();
          case Node: set_text(env_->node, s); return top_done();
          case Parent: env_->parent.emplace(s); return top_done();
          default: return scalar([&] { return builder_.string(s); });
        }
      case At::SourceValue:
        switch (source_field_) {
          case Provider: set_text(source_.provider, s); return source_done();
          case ProviderVersion: source_.provider_version.emplace(s); return source_done();
          case Adapter: source_.adapter.emplace(s); return source_done();
          default: return source_done();
        }
      default: return unexpected();
    }
  }

  bool key(std::string_view k) override {
    switch (at_) {
      case At::Decode: return decoding(payload_.key(k));
      case At::Build: return builder_.key(k);
      case At::Skip: return true;
      case At::TopKey: {
        field_ = field_of(k, field_ + 1);
        if (field_ != Other) {
          if (seen_ & (1u << field_)) return duplicate(field_names[field_]);
          seen_ |= 1u << field_;
        }
        at_ = At::TopValue;
        return true;
      }
      case At::SourceKey: {
        source_field_ = source_field_of(k);
        if (source_field_ != SourceOther) {
          if (source_seen_ & (1u << source_field_))
            return duplicate(source_field_names[source_field_]);
          source_seen_ |= 1u << source_field_;
        }
        at_ = At::SourceValue;
        return true;
      }
      default: return unexpected();
    }
  }

  bool start_object() override {
    switch (at_) {
      case At::Decode: return decoding(payload_.start_object());
      case At::Start: at_ = At::TopKey; return true;
      case At::TopValue:
        if (field_ == Data && decoded_into_ && (seen_ & (1u << Type))) {
          if (std::size_t kind = known_kind(env_->type); kind < known_kinds) {
            payload_.start(kind, *decoded_into_);
            at_ = At::Decode;
            return true;
          }
        }
        if (field_ == SourceKey) {
          source_ = Source{};
          source_seen_ = 0;
          at_ = At::SourceKey;
          return true;
        }
        return open([&] { return builder_.start_object(); });
      case At::SourceValue: return open([&] { return builder_.start_object(); });
      case At::Build: return forwarded(builder_.start_object());
      case At::Skip: ++skip_depth_; return true;
      default: return unexpected();
    }
  }

  bool start_array() override {
    switch (at_) {
      case At::Decode: return decoding(payload_.start_array());
      case At::TopValue:
      case At::SourceValue: return open([&] { return builder_.start_array(); });
      case At::Build: return forwarded(builder_.start_array());
      case At::Skip: ++skip_depth_; return true;
      default: return unexpected();
    }
  }

  bool end_object() override {
    switch (at_) {
      case At::Decode: return decoding(payload_.end_object());
      case At::TopKey: at_ = At::Done; return true;
      case At::SourceKey:
        if (!(source_seen_ & (1u << Provider))) {
          error = "missing field `provider`";
          return false;
        }
        env_->source = std::move(source_);
        return top_done();
      case At::Build: return forwarded(builder_.end_object());
      case At::Skip: return end_skipped();
      default: return unexpected();
    }
  }

  bool end_array() override {
    switch (at_) {
      case At::Decode: return decoding(payload_.end_array());
      case At::Build: return forwarded(builder_.end_array());
      case At::Skip: return end_skipped();
      default: return unexpected();
    }
  }

 private:
  enum class At { Start, TopKey, TopValue, SourceKey, SourceValue, Build, Decode, Skip, Done };

  bool top_done() {
    at_ = At::TopKey;
    return true;
  }
  bool source_done() {
    at_ = At::SourceKey;
    return true;
  }

  /// Whether the value now starting is kept (trace, data) or thrown away.
  bool kept() const {
    return at_ == At::TopValue && ((field_ == Trace && keep_trace_) || field_ == Data);
  }
  bool skipped() const {
    return (at_ == At::TopValue && (field_ == Other || (field_ == Trace && !keep_trace_))) ||
           (at_ == At::SourceValue && source_field_ == SourceOther);
  }

  /// A scalar standing as a whole value: kept, skipped or of the wrong type.
  template <typename Put>
  bool scalar(Put put) {
    if (kept()) {
      put();
      return finish_built();
    }
    if (skipped()) return at_ == At::TopValue ? top_done() : source_done();
    if (at_ == At::Skip) return skipped_scalar();
    if (at_ == At::TopValue || at_ == At::SourceValue) return wrong_type();
    return unexpected();
  }

  /// An array or object starting as a whole value.
  template <typename Start>
  bool open(Start start) {
    if (kept()) {
      at_ = At::Build;
      return start();
    }
    if (skipped()) {
      skip_return_ = at_ == At::TopValue ? At::TopKey : At::SourceKey;
      skip_depth_ = 1;
      at_ = At::Skip;
      return true;
    }
    return wrong_type();
  }

  bool forwarded(bool ok) {
    if (!ok) return false;
    return builder_.complete() ? finish_built() : true;
  }

  bool decoding(bool ok) {
    if (!ok) {
      gave_up_ = true;
      return false;
    }
    if (!payload_.complete()) return true;
    decoded_ = true;
    return top_done();
  }

  bool finish_built() {
    json::Value v = builder_.take();
    if (field_ == Trace) {
      if (v.is_null())
        env_->trace.reset();
      else
        env_->trace = std::move(v);
    } else {
      env_->data = std::move(v);
    }
    return top_done();
  }

  bool skipped_scalar() { return true; }
  bool end_skipped() {
    if (--skip_depth_ == 0) at_ = skip_return_;
    return true;
  }

  bool duplicate(std::string_view name) {
    error = fmt::format("duplicate field `{}`", name);
    return false;
  }

  bool bad_version() {
    error = "invalid value: `v` must be an integer from 0 to 4294967295";
    return false;
  }

  bool wrong_type() {
    std::string_view name, expected;
    if (at_ == At::SourceValue) {
      name = source_field_names[source_field_];
      expected = source_field_ == Provider ? "a string" : "a string or null";
    } else {
      name = field_names[field_];
      switch (field_) {
        case V: expected = "an integer from 0 to 4294967295"; break;
        case Parent: expected = "a string or null"; break;
        case SourceKey: expected = "an object or null"; break;
        default: expected = "a string"; break;
      }
    }
    error = fmt::format("invalid type: expected {} for `{}`", expected, name);
    return false;
  }

  bool unexpected() {
    error = at_ == At::Start ? "invalid type: an event line must be a JSON object"
                             : "unexpected token in event line";
    return false;
  }

  const bool keep_trace_;
  Envelope* env_ = nullptr;
  At at_ = At::Start;
  Field field_ = Other;
  SourceField source_field_ = SourceOther;
  unsigned seen_ = 0;
  unsigned source_seen_ = 0;
  Source source_;
  At skip_return_ = At::TopKey;
  int skip_depth_ = 0;
  json::Builder builder_;
  Decoded* decoded_into_ = nullptr;
  bool gave_up_ = false;
  bool decoded_ = false;
  PayloadReader payload_;
};

/// Reads `line` into `env` with `reader`: with `plain_first`, plain lines, as
/// our writers make them, by json::read_plain; any other, and any that the
/// reader refuses part way, by json::read from the start.
std::expected<void, std::string> read_line(std::string_view line, bool plain_first,
                                           LineReader& reader, Envelope& env) {
  reader.start(env);
  if (!plain_first || !json::read_plain(line, reader)) {
    reader.start(env);
    if (auto ok = json::read(line, reader); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (!reader.check_required()) return std::unexpected(std::move(reader.error));
  return {};
}

}  // namespace

// ---- Reading lines ------------------------------------------------------------

std::expected<Envelope, std::string> Envelope::from_json(std::string_view line) {
  Envelope env;
  LineReader reader(true);
  if (auto ok = read_line(line, true, reader, env); !ok)
    return std::unexpected(std::move(ok.error()));
  return env;
}

struct LineParser::Reader {
  LineReader reader;
  ReadOptions options;
  Decoded decoded;
  FormReader form;
};

LineParser::LineParser(ReadOptions options)
    : reader_(new Reader{LineReader(options.keep_trace), options, {}}) {
  if (options.decode) reader_->reader.set_decoding(&reader_->decoded);
}
LineParser::~LineParser() = default;

std::expected<Envelope*, std::string> LineParser::read(std::string_view line) {
  const ReadOptions& options = reader_->options;
  if (options.decode && options.form_first &&
      reader_->form.read(line, envelope_, reader_->decoded))
    return &envelope_;
  LineReader& reader = reader_->reader;
  auto ok = read_line(line, options.plain_first, reader, envelope_);
  if (!ok && reader.gave_up()) {
    // Only the built data tells the payload: read the line again, building it.
    reader.set_decoding(nullptr);
    ok = read_line(line, options.plain_first, reader, envelope_);
    reader.set_decoding(&reader_->decoded);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (options.decode) {
    if (!reader.decoded())
      reader_->decoded.payload = Payload::parse(envelope_.type, envelope_.data);
    envelope_.data = nullptr;
  }
  return &envelope_;
}

const Payload& LineParser::payload() const { return reader_->decoded.payload; }

// ---- Payloads ------------------------------------------------------------------

Payload Payload::parse(std::string_view type, const json::Value& data) {
  static const json::Value empty = json::Value::object();
  const json::Value& d = data.is_null() ? empty : data;
  if (std::size_t kind = known_kind(type); kind < known_kinds) {
    Payload p(Unknown{});
    AnyDecoder decoder;
    start_decoder(decoder, kind, p, nullptr);
    if (std::visit([&](auto& r) { return decode_object(d, r); }, decoder)) return p;
  }
  return Payload(Unknown{d});
}

// ---- Ordering raw lines -----------------------------------------------------------

std::optional<std::pair<std::string_view, std::string_view>> canonical_key(std::string_view line) {
  constexpr std::string_view head = "{\"v\":";
  if (!line.starts_with(head)) return std::nullopt;
  std::size_t at = head.size();
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  auto text_after = [&](std::string_view key) -> std::optional<std::string_view> {
    if (line.substr(at, key.size()) != key) return std::nullopt;
    std::size_t start = at + key.size();
    std::size_t end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    if (line.substr(start, end - start).find('\\') != std::string_view::npos) return std::nullopt;
    at = end + 1;
    return line.substr(start, end - start);
  };
  auto id = text_after(",\"id\":\"");
  if (!id) return std::nullopt;
  auto ts = text_after(",\"ts\":\"");
  if (!ts) return std::nullopt;
  return std::pair{*id, *ts};
}

}  // namespace event
