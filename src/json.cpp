#include "json.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>
#include <rapidjson/reader.h>

namespace json {

namespace {

/// Whether the eight bytes of `w` are all ASCII and none is NUL.
bool plain_word(std::uint64_t w) {
  // Subtracting one from each byte sets the high bit of a zero byte; the
  // high bit of w itself is set by a byte beyond ASCII.
  return ((w | (w - 0x0101010101010101ULL)) & 0x8080808080808080ULL) == 0;
}

/// What a whole text holds that its strings' reading depends on.
struct TextScan {
  bool nul = false;    // a NUL byte anywhere
  bool valid = true;   // the text is valid UTF-8
};

TextScan scan_text(std::string_view s) {
  TextScan scan;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!plain_word(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    std::size_t n = 1;
    if (s[i] == '\0') {
      scan.nul = true;
    } else if (n = utf8_sequence(s, i); n == 0) {
      scan.valid = false;
      n = 1;
    }
    if (scan.nul && !scan.valid) break;  // nothing more to learn
    i += n;
  }
  return scan;
}

/// Whether the strings read from a valid UTF-8 text may still come out
/// invalid: the reader writes an escaped lone low surrogate (\udc00 ..
/// \udfff) out as the three bytes of the surrogate. Texts with an escape
/// that may be one are checked string by string.
bool may_decode_surrogate(std::string_view s) {
  for (std::size_t at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 2))
    if (at + 2 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D')) return true;
  return false;
}

/// Feeds RapidJSON's tokens to a Handler, counting the nesting depth and
/// mending invalid UTF-8 in texts.
struct Relay {
  Handler& h;
  bool check_strings = true;  // off when every string is known to be valid
  int depth = 0;
  bool too_deep = false;
  std::string fixed;

  std::string_view text(const char* s, rapidjson::SizeType n) {
    std::string_view v(s, n);
    if (!check_strings || valid_utf8(v)) return v;
    fixed = to_utf8(v);
    return fixed;
  }
  bool enter() {
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  }

  bool Null() { return h.null(); }
  bool Bool(bool b) { return h.boolean(b); }
  bool Int(int i) { return i < 0 ? h.integer(i) : h.unsigned_integer(static_cast<std::uint64_t>(i)); }
  bool Uint(unsigned u) { return h.unsigned_integer(u); }
  bool Int64(std::int64_t i) {
    return i < 0 ? h.integer(i) : h.unsigned_integer(static_cast<std::uint64_t>(i));
  }
  bool Uint64(std::uint64_t u) { return h.unsigned_integer(u); }
  bool Double(double d) { return h.floating(d); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return h.string(text(s, n)); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return h.key(text(s, n)); }
  bool StartObject() { return enter() && h.start_object(); }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return h.end_object();
  }
  bool StartArray() { return enter() && h.start_array(); }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return h.end_array();
  }
};

/// Objects with more members than this get a key index while they are built,
/// so that a hostile payload with many keys can't make reading quadratic.
constexpr std::size_t index_threshold = 16;

}  // namespace

bool valid_utf8(std::string_view s) { return scan_text(s).valid; }

std::string to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A truncated sequence is replaced once, as a whole.
      unsigned char c = static_cast<unsigned char>(s[i]);
      std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      std::size_t k = 1;
      while (k < want && i + k < s.size() &&
             (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80 && c >= 0xC2 && c <= 0xF4)
        ++k;
      i += k;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::expected<void, std::string> read(std::string_view text, Handler& handler) {
  // RapidJSON takes a NUL byte for the end of the input; a raw NUL is never
  // valid JSON, so refuse it here rather than stop reading early.
  const TextScan scan = scan_text(text);
  if (scan.nul) return std::unexpected(std::string("invalid character (NUL byte) in JSON text"));
  // In valid UTF-8 every string is valid as it stands, barring the escapes
  // that may_decode_surrogate looks for.
  Relay relay{handler, !scan.valid || may_decode_surrogate(text)};
  // Parsed in place, in a copy that ends in the NUL the in-place reader
  // stops at: texts without escapes are then passed where they stand, with
  // no byte-by-byte copy.
  // The buffer and the tokenizer (whose stack of open values allocates) are
  // kept for the next text: one pair per thread, unless a handler reads
  // another text meanwhile.
  struct Scratch {
    std::string copy;
    rapidjson::Reader reader;
  };
  thread_local Scratch shared;
  thread_local bool busy = false;
  std::optional<Scratch> own;
  Scratch& scratch = busy ? own.emplace() : shared;
  struct Claim {
    bool owner = !busy;
    Claim() { busy = true; }
    ~Claim() {
      if (owner) busy = false;
    }
  } claim;
  // SSE2 scanning loads sixteen aligned bytes at a time and may read past
  // the NUL up to the end of its block: room for that block is kept.
  scratch.copy.reserve(text.size() + 16);
  scratch.copy.assign(text);
  rapidjson::InsituStringStream stream(scratch.copy.data());
  // The recursive tokenizer is faster than the iterative one, and no deeper:
  // the relay refuses the value that opens level max_depth + 1 before the
  // tokenizer descends into it.
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::ParseResult result = scratch.reader.Parse<flags>(stream, relay);
  if (result) return {};
  if (relay.too_deep)
    return std::unexpected(fmt::format("nesting deeper than {} levels", max_depth));
  if (!handler.error.empty()) return std::unexpected(handler.error);
  return std::unexpected(fmt::format("{} at byte {}", rapidjson::GetParseError_En(result.Code()),
                                     result.Offset()));
}

struct Builder::Frame {
  bool object;
  std::size_t start;  // where the value's members or elements begin in the builder's lists
  std::string key;    // the key whose value comes next
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
};

Builder::Builder() = default;
Builder::~Builder() = default;

bool Builder::put(Value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    complete_ = true;
    return true;
  }
  Frame& top = stack_.back();
  if (!top.object) {
    elements_.push_back(std::move(v));
    return true;
  }
  const std::size_t count = members_.size() - top.start;
  if (top.index) {
    auto [it, added] = top.index->try_emplace(top.key, count);
    if (!added) {
      members_[top.start + it->second].second = std::move(v);
      return true;
    }
  } else {
    for (std::size_t i = top.start; i < members_.size(); ++i) {
      if (members_[i].first == top.key) {
        members_[i].second = std::move(v);
        return true;
      }
    }
    if (count + 1 >= index_threshold) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < count; ++i) top.index->emplace(members_[top.start + i].first, i);
      top.index->emplace(top.key, count);
    }
  }
  members_.emplace_back(std::move(top.key), std::move(v));
  return true;
}

bool Builder::null() { return put(Value(nullptr)); }
bool Builder::boolean(bool b) { return put(Value(b)); }
bool Builder::integer(std::int64_t i) { return put(Value(i)); }
bool Builder::unsigned_integer(std::uint64_t u) { return put(Value(u)); }
bool Builder::floating(double d) { return put(Value(d)); }
bool Builder::string(std::string_view s) { return put(Value(std::string(s))); }

bool Builder::key(std::string_view k) {
  stack_.back().key.assign(k);
  return true;
}

bool Builder::start_object() {
  stack_.push_back(Frame{true, members_.size(), {}, nullptr});
  return true;
}

bool Builder::start_array() {
  stack_.push_back(Frame{false, elements_.size(), {}, nullptr});
  return true;
}

bool Builder::end_object() {
  // The members move into a list of their exact size.
  const std::size_t start = stack_.back().start;
  stack_.pop_back();
  Value v = Value::object();
  auto& list = static_cast<Value::object_t::Container&>(v.get_ref<Value::object_t&>());
  list.reserve(members_.size() - start);
  for (std::size_t i = start; i < members_.size(); ++i)
    list.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
  members_.resize(start);
  return put(std::move(v));
}

bool Builder::end_array() {
  const std::size_t start = stack_.back().start;
  stack_.pop_back();
  Value v = Value::array();
  auto& list = v.get_ref<Value::array_t&>();
  list.reserve(elements_.size() - start);
  std::move(elements_.begin() + static_cast<std::ptrdiff_t>(start), elements_.end(),
            std::back_inserter(list));
  elements_.resize(start);
  return put(std::move(v));
}

Value Builder::take() {
  complete_ = false;
  stack_.clear();
  members_.clear();
  elements_.clear();
  return std::move(result_);
}

std::expected<Value, std::string> parse(std::string_view text) {
  Builder builder;
  if (auto ok = read(text, builder); !ok) return std::unexpected(ok.error());
  return builder.take();
}

void dump_to(std::string& out, const Value& v) {
  // nlohmann's serializer already writes exactly the escapes we promise
  // (ensure_ascii off, lower-case \u00xx), and replaces invalid UTF-8.
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                             nlohmann::detail::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}

std::string dump(const Value& v) {
  std::string out;
  dump_to(out, v);
  return out;
}

void put_string(std::string& out, std::string_view s) {
  std::string mended;
  // Texts are mostly ASCII: UTF-8 is checked only for texts beyond it.
  if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      !valid_utf8(s)) {
    mended = to_utf8(s);
    s = mended;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string dump_pretty(const Value& v) {
  return v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

const std::string* string_at(const Value& v) {
  return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& [k, val] : v.get_ref<const Value::object_t&>())
    if (k == key) return &val;
  return nullptr;
}

}  // namespace json
