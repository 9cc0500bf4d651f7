#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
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

/// Whether the eight bytes of `w` are all ASCII and none is below U+0020.
bool plain_word(std::uint64_t w) {
  // Subtracting 0x20 from each byte sets the high bit of one below 0x20 (and
  // maybe of bytes beyond it, whose own high bit is set); the high bit of w
  // itself is set by a byte beyond ASCII.
  return ((w | (w - 0x2020202020202020ULL)) & 0x8080808080808080ULL) == 0;
}

/// What a whole text holds that its reading depends on.
struct TextScan {
  bool nul = false;      // a NUL byte anywhere
  bool control = false;  // a control character other than the white space of JSON
  std::size_t invalid = std::string_view::npos;  // where the first invalid UTF-8 is, if any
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
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\0') {
      scan.nul = true;
    } else if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') scan.control = true;
    } else if (n = utf8_sequence(s, i); n == 0) {
      if (scan.invalid == std::string_view::npos) scan.invalid = i;
      n = 1;
    }
    i += n;
  }
  return scan;
}

/// Whether a string read from the text may come out invalid UTF-8: the
/// reader writes an escaped lone low surrogate (\udc00 .. \udfff) out as the
/// three bytes of the surrogate. Texts with an escape that may be one are
/// checked string by string.
bool may_decode_surrogate(std::string_view s) {
  for (std::size_t at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 2))
    if (at + 2 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D')) return true;
  return false;
}

/// Passes the number whose text is `s` (valid JSON, as the tokenizer checked)
/// to `h`: a number without fraction or exponent that fits in 64 bits as an
/// integer (non-negative ones, -0 among them, as unsigned), every other as
/// the nearest double. Converted here rather than by the tokenizer, whose
/// full-precision conversion reads out of bounds on some long numbers.
bool number(std::string_view s, Handler& h) {
  const char* const first = s.data();
  const char* const last = first + s.size();
  if (s.find_first_of(".eE") == std::string_view::npos) {
    if (s.front() == '-') {
      std::int64_t i;
      if (auto [end, ec] = std::from_chars(first, last, i); ec == std::errc{} && end == last)
        return i < 0 ? h.integer(i) : h.unsigned_integer(0);
    } else {
      std::uint64_t u;
      if (auto [end, ec] = std::from_chars(first, last, u); ec == std::errc{} && end == last)
        return h.unsigned_integer(u);
    }
  }
  double d;
  if (auto [end, ec] = std::from_chars(first, last, d); ec == std::errc{} && end == last)
    return h.floating(d);
  // Beyond a double's range: strtod rounds to infinity or to zero.
  return h.floating(std::strtod(std::string(s).c_str(), nullptr));
}

/// The stream of `read` without RapidJSON's SSE2 string scan, which lets the
/// control characters 0x1A..0x1F through inside a block of sixteen bytes:
/// texts holding one are read byte by byte, where they are refused.
struct ByteStream : rapidjson::InsituStringStream {
  using rapidjson::InsituStringStream::InsituStringStream;
};

/// Feeds RapidJSON's tokens to a Handler, counting the nesting depth,
/// refusing texts that hold a lone surrogate and converting numbers (or,
/// to a handler that takes them, handing over their texts). A second reading
/// of a text whose numbers were tamed (see `tame_numbers`) passes over the
/// tokens the first reading already handed over, and takes each number's
/// text from the text as it was.
template <class H>
struct Relay {
  H& h;
  bool check_strings = true;  // off when every string is known to be valid
  int depth = 0;
  bool too_deep = false;
  bool lone_surrogate = false;
  std::size_t handed = 0;      // the tokens handed to h
  std::size_t pass_over = 0;   // tokens not to hand over again
  const char* base = nullptr;  // where the tamed copy starts, on a second reading
  std::string_view original;   // and the text it was made of

  bool valid(const char* s, rapidjson::SizeType n) {
    if (!check_strings || valid_utf8(std::string_view(s, n))) return true;
    lone_surrogate = true;
    return false;
  }
  bool enter() {
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  // Whether this token was handed over by the first reading; counts it
  // otherwise.
  bool seen() {
    if (pass_over > 0) {
      --pass_over;
      return true;
    }
    ++handed;
    return false;
  }

  bool Null() { return seen() || h.null(); }
  bool Bool(bool b) { return seen() || h.boolean(b); }
  bool Int(int i) {
    return seen() || (i < 0 ? h.integer(i) : h.unsigned_integer(static_cast<std::uint64_t>(i)));
  }
  bool Uint(unsigned u) { return seen() || h.unsigned_integer(u); }
  bool Int64(std::int64_t i) {
    return seen() || (i < 0 ? h.integer(i) : h.unsigned_integer(static_cast<std::uint64_t>(i)));
  }
  bool Uint64(std::uint64_t u) { return seen() || h.unsigned_integer(u); }
  bool Double(double d) { return seen() || h.floating(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (seen()) return true;
    // Numbers are read in place, where they stand in the text.
    const std::string_view text =
        base ? original.substr(static_cast<std::size_t>(s - base), n) : std::string_view(s, n);
    if constexpr (requires { h.number_text(std::string_view()); })
      return h.number_text(text);
    else
      return number(text, h);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return valid(s, n) && (seen() || h.string(std::string_view(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    return valid(s, n) && (seen() || h.key(std::string_view(s, n)));
  }
  bool StartObject() { return enter() && (seen() || h.start_object()); }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return seen() || h.end_object();
  }
  bool StartArray() { return enter() && (seen() || h.start_array()); }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return seen() || h.end_array();
  }
};

/// The length of the JSON number at the start of `s`, or 0 when none is.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

/// Writes every number of three or more characters outside the strings of
/// `text` as "0e00...", as long as it was. The tokenizer refuses a number
/// beyond a double's range (1e309) though it is valid JSON; tamed, the text
/// has the same tokens at the same places and none is refused. False when
/// there was no such number.
bool tame_numbers(std::string& text) {
  bool tamed = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t n = number_length(std::string_view(text).substr(i));
    if (n >= 3) {
      text.replace(i, n, "0e" + std::string(n - 2, '0'));
      tamed = true;
    }
    // Past the number, or past whatever isn't one (the tokenizer refuses it).
    i += std::max<std::size_t>(n, 1);
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.' ||
                               text[i] == 'e' || text[i] == 'E' || text[i] == '+' || text[i] == '-'))
      ++i;
  }
  return tamed;
}

/// Objects with more members than this get a key index while they are built,
/// so that a hostile payload with many keys can't make reading quadratic.
constexpr std::size_t index_threshold = 16;

}  // namespace

bool valid_utf8(std::string_view s) {
  return scan_text(s).invalid == std::string_view::npos;
}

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

namespace {

/// `read` through the relay `R`, whose handler is `handler`.
template <class R, class H>
std::expected<void, std::string> read_with(std::string_view text, H& handler) {
  // RapidJSON takes a NUL byte for the end of the input; a raw NUL is never
  // valid JSON, so refuse it here rather than stop reading early.
  const TextScan scan = scan_text(text);
  if (scan.nul) return std::unexpected(std::string("invalid character (NUL byte) in JSON text"));
  // A JSON text is UTF-8 (outside strings any byte beyond ASCII is an error
  // anyway): every string is then valid as it stands, barring the escapes
  // that may_decode_surrogate looks for.
  if (scan.invalid != std::string_view::npos)
    return std::unexpected(fmt::format("invalid UTF-8 at byte {}", scan.invalid));
  R relay{handler, may_decode_surrogate(text)};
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
  // The recursive tokenizer is faster than the iterative one, and no deeper:
  // the relay refuses the value that opens level max_depth + 1 before the
  // tokenizer descends into it. Numbers come as their text (see `number`).
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  auto tokenize = [&](R& with) {
    if (scan.control) {
      ByteStream stream(scratch.copy.data());
      return scratch.reader.template Parse<flags>(stream, with);
    }
    rapidjson::InsituStringStream stream(scratch.copy.data());
    return scratch.reader.template Parse<flags>(stream, with);
  };
  rapidjson::ParseResult result = tokenize(relay);
  if (result) return {};
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
    // Read again with the numbers tamed, from where the first reading
    // stopped; the copy was changed by reading it in place.
    scratch.copy.assign(text);
    if (tame_numbers(scratch.copy)) {
      R again{handler, relay.check_strings};
      again.pass_over = relay.handed;
      again.base = scratch.copy.data();
      again.original = text;
      result = tokenize(again);
      if (result) return {};
      relay.too_deep = again.too_deep;
      relay.lone_surrogate = again.lone_surrogate;
    }
  }
  if (relay.too_deep)
    return std::unexpected(fmt::format("nesting deeper than {} levels", max_depth));
  if (relay.lone_surrogate)
    return std::unexpected(fmt::format(
        "{} at byte {}", rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid),
        result.Offset()));
  if (!handler.error.empty()) return std::unexpected(handler.error);
  return std::unexpected(fmt::format("{} at byte {}", rapidjson::GetParseError_En(result.Code()),
                                     result.Offset()));
}

}  // namespace

std::expected<void, std::string> read(std::string_view text, Handler& handler) {
  return read_with<Relay<Handler>>(text, handler);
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

namespace {

/// The binary subtype that marks a number text.
constexpr std::uint8_t number_text_subtype = 'n';

/// A number text holding `text`.
Value kept_number(std::string_view text) {
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), number_text_subtype);
}

/// A Builder that sees each number's text first (the tokenizer hands numbers
/// over as text) and keeps it when the number as converted wouldn't be
/// written back the same.
class NumberKeeper final : public Builder {
 public:
  bool number_text(std::string_view s) {
    text_ = s;
    return number(s, *this);
  }
  bool integer(std::int64_t i) override { return keep(Value(i)); }
  bool unsigned_integer(std::uint64_t u) override { return keep(Value(u)); }
  bool floating(double d) override { return keep(Value(d)); }

 private:
  bool keep(Value v) {
    return put(dump(v) == text_ ? std::move(v) : kept_number(text_));
  }
  std::string_view text_;
};

}  // namespace

std::expected<Value, std::string> parse_keeping_numbers(std::string_view text) {
  NumberKeeper keeper;
  if (auto ok = read_with<Relay<NumberKeeper>>(text, keeper); !ok)
    return std::unexpected(ok.error());
  return keeper.take();
}

std::optional<std::string_view> number_text_of(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != number_text_subtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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

namespace {

/// Appends `v` as nlohmann's dump with an indent of two writes it, opened at
/// nesting `level`, but number texts as they are.
void pretty_to(std::string& out, const Value& v, std::size_t level) {
  if (auto text = number_text_of(v)) {
    out += *text;
    return;
  }
  const bool object = v.is_object();
  if (!(object || v.is_array()) || v.empty()) {
    dump_to(out, v);
    return;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  auto next = [&] {
    if (!first) out += ",\n";
    first = false;
    out.append(2 * (level + 1), ' ');
  };
  if (object) {
    for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
      next();
      dump_to(out, Value(key));
      out += ": ";
      pretty_to(out, member, level + 1);
    }
  } else {
    for (const Value& element : v) {
      next();
      pretty_to(out, element, level + 1);
    }
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
}

}  // namespace

std::string dump_pretty(const Value& v) {
  std::string out;
  pretty_to(out, v, 0);
  return out;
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
