// The statement scanner and the edits, which work on bytes: no TOML library
// keeps a text's formatting when it writes it back.
#include "setup/toml_edit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace toml_edit {

namespace {

// Walks the text once with the byte cursor p_, cutting it into statements without building any
// values. Only each statement's byte spans and key are kept, so edits can replace exact bytes. Any
// form it can't follow stops the scan with the cursor's byte offset.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Each pass of the loop yields one statement. A value such as a multi-line string, array or
  // inline table may cover several lines, so begin and end are byte offsets. `section` holds the
  // index of the latest header, which every following statement records as the table it sits
  // under.
  std::expected<Document, std::string> run() {
    Document doc;
    doc.text = s_;
    int section = -1;
    while (p_ < s_.size()) {
      Statement st;
      st.begin = p_;
      skip_space();
      // A line of only spaces, or trailing spaces at the text's end, counts as Blank. A comment
      // after code on the same line is consumed by line_end rather than becoming its own
      // statement.
      if (at_end() || peek() == '\n' || peek() == '\r') {
        st.kind = Statement::Kind::Blank;
      } else if (peek() == '#') {
        st.kind = Statement::Kind::Comment;
      } else if (peek() == '[') {
        // `[[` opens an array-of-tables header, and both closing brackets must then follow the
        // key, so `[[a]` fails.
        const bool array = p_ + 1 < s_.size() && s_[p_ + 1] == '[';
        st.kind = array ? Statement::Kind::ArrayTable : Statement::Kind::Table;
        p_ += array ? 2 : 1;
        if (!key(st)) return fail("a table header");
        if (!expect(']') || (array && !expect(']'))) return fail("a table header");
      } else {
        st.kind = Statement::Kind::Pair;
        if (!key(st) || !expect('=')) return fail("a key");
        skip_space();
        if (!value(&st.members)) return fail("a value");
      }
      // code_end is taken before line_end runs, so any trailing comment lies between code_end and
      // end.
      st.code_end = p_;
      if (st.kind != Statement::Kind::Blank && st.kind != Statement::Kind::Comment)
        st.code_end = p_;
      if (!line_end()) return fail("the end of a line");
      st.end = p_;
      if (st.kind == Statement::Kind::Table || st.kind == Statement::Kind::ArrayTable) {
        // A header's section is its own index, which lets table_of and section_statements start
        // from the header itself.
        st.section = static_cast<int>(doc.statements.size());
        section = st.section;
      } else {
        st.section = section;
      }
      doc.statements.push_back(std::move(st));
    }
    return doc;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    // Reports the cursor's byte offset, for example "can't follow a key at byte 12".
    return std::unexpected(fmt::format("can't follow {} at byte {}", what, p_));
  }
  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }
  bool starts(std::string_view w) const { return s_.substr(p_).starts_with(w); }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++p_;
  }
  bool expect(char c) {
    skip_space();
    if (at_end() || peek() != c) return false;
    ++p_;
    return true;
  }
  // White space, a comment, then a newline or the text's end.
  bool line_end() {
    skip_space();
    if (!at_end() && peek() == '#')
      while (!at_end() && peek() != '\n') ++p_;
    if (at_end()) return true;
    // A `\r` is accepted only when `\n` follows it, so lines may end in LF or CRLF but not in a
    // lone CR.
    if (peek() == '\r') ++p_;
    if (at_end() || peek() != '\n') return false;
    ++p_;
    return true;
  }
  // White space, newlines and comments, as inside arrays.
  void skip_space_lines() {
    for (;;) {
      skip_space();
      if (at_end()) return;
      if (peek() == '#')
        while (!at_end() && peek() != '\n') ++p_;
      else if (peek() == '\n' || peek() == '\r')
        ++p_;
      else
        return;
    }
  }

  // The characters allowed in a bare key; key_text uses the same set to decide when it can leave a
  // part unquoted.
  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  // A dotted key into st.key and st.key_spans.
  bool key(Statement& st) {
    // Each dotted part is stored with its byte span. A quoted part's span includes its quotes,
    // while the stored text is decoded for basic strings and taken verbatim for literal strings.
    for (;;) {
      skip_space();
      if (at_end()) return false;
      const std::size_t start = p_;
      std::string part;
      if (peek() == '"') {
        if (!basic_string(&part)) return false;
      } else if (peek() == '\'') {
        const std::size_t close = s_.find('\'', p_ + 1);
        if (close == std::string_view::npos) return false;
        part = std::string(s_.substr(p_ + 1, close - p_ - 1));
        p_ = close + 1;
      } else {
        while (!at_end() && bare(peek())) ++p_;
        // An empty bare part fails, as in `a..b` or a line that starts with `=`.
        if (p_ == start) return false;
        part = std::string(s_.substr(start, p_ - start));
      }
      st.key.push_back(std::move(part));
      st.key_spans.emplace_back(start, p_);
      skip_space();
      if (at_end() || peek() != '.') return true;
      ++p_;
    }
  }

    // A one-line basic string at p_; its text into `out` when given.
  bool basic_string(std::string* out) {
    // Steps over the opening quote. A raw newline before the closing quote ends the loop, and the
    // quote check after it then fails.
    ++p_;
    while (!at_end() && peek() != '"' && peek() != '\n') {
      if (peek() != '\\') {
        if (out) *out += peek();
        ++p_;
        continue;
      }
      // A backslash as the text's last byte fails.
      if (++p_ >= s_.size()) return false;
      const char e = peek();
      ++p_;
      std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits) {
        if (p_ + digits > s_.size()) return false;
        std::uint32_t c = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          const char h = s_[p_ + i];
          // `| 0x20` folds A–F to a–f, so `E` and `e` both give 14.
          c = c * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        p_ += digits;
        if (out) text::append_utf8(*out, static_cast<char32_t>(c));
        continue;
      }
      // With no `out`, only the cursor matters, and the escaped character has already been stepped
      // over.
      if (!out) continue;
      switch (e) {
        case 'b': *out += '\b'; break;
        case 't': *out += '\t'; break;
        case 'n': *out += '\n'; break;
        case 'f': *out += '\f'; break;
        case 'r': *out += '\r'; break;
        default: *out += e; break;  // '"' and '\\'
      }
    }
    if (at_end() || peek() != '"') return false;
    ++p_;
    return true;
  }

  // A multi-line string opened by three `q` at p_: up to three closing
  // quotes, which may be followed by one or two more of the string's own.
  bool multi_line(char q) {
    p_ += 3;
    for (;;) {
      if (at_end()) return false;
      // In a basic multi-line string, a backslash and the byte after it are skipped together, so
      // an escaped quote never closes the string.
      if (q == '"' && peek() == '\\') {
        p_ += 2;
        continue;
      }
      if (peek() == q && starts(std::string(3, q))) {
        p_ += 3;
        // Up to two quotes after the closing three still belong to the content. For example,
        // `"""a"""""` holds `a""` and ends after all five quotes.
        for (int extra = 0; extra < 2 && !at_end() && peek() == q; ++extra) ++p_;
        return true;
      }
      ++p_;
    }
  }

  // A value at p_; the members of an inline table into `members` when given.
  bool value(std::vector<Statement::Member>* members = nullptr) {
    // Only strings, arrays and inline tables are parsed by form; anything else is taken as a
    // scalar word up to a delimiter.
    if (at_end()) return false;
    const char c = peek();
    if (c == '"') return starts("\"\"\"") ? multi_line('"') : basic_string(nullptr);
    if (c == '\'') {
      if (starts("'''")) return multi_line('\'');
      // A literal string has no escapes, so the next single quote closes it.
      const std::size_t close = s_.find('\'', p_ + 1);
      if (close == std::string_view::npos) return false;
      p_ = close + 1;
      return true;
    }
    if (c == '[') {
      ++p_;
      for (;;) {
        // Elements may span lines and carry comments. A comma after an element is consumed when
        // present.
        skip_space_lines();
        if (at_end()) return false;
        if (peek() == ']') {
          ++p_;
          return true;
        }
        // Nested values get no members list, so members are recorded only for an inline table that
        // is a pair's own value.
        if (!value()) return false;
        skip_space_lines();
        if (!at_end() && peek() == ',') ++p_;
      }
    }
    if (c == '{') {
      ++p_;
      for (;;) {
        skip_space_lines();
        if (at_end()) return false;
        if (peek() == '}') {
          ++p_;
          return true;
        }
        Statement inner;
        skip_space();
        const std::size_t begin = p_;
        if (!key(inner) || !expect('=')) return false;
        skip_space();
        if (!value()) return false;
        // A member's span runs from its key's first byte to the end of its value, without the
        // comma that follows.
        if (members) members->push_back({std::move(inner.key), begin, p_});
        skip_space_lines();
        if (!at_end() && peek() == ',') ++p_;
      }
    }
    // Numbers, booleans, dates and times: up to a delimiter. A date may be
    // followed by one space and a time.
    const std::size_t start = p_;
    auto scalar_end = [&] {
      while (!at_end() && peek() != ' ' && peek() != '\t' && peek() != ',' && peek() != ']' &&
             peek() != '}' && peek() != '#' && peek() != '\n' && peek() != '\r')
        ++p_;
    };
    scalar_end();
    if (p_ == start) return false;
    const std::string_view word = s_.substr(start, p_ - start);
    // A 10-byte word shaped like YYYY-MM-DD, followed by one space and a digit, takes the time as
    // well. So `YYYY-MM-DD hh:mm:ss` scans as one value instead of failing at the space.
    if (word.size() == 10 && word[4] == '-' && word[7] == '-' && p_ + 1 < s_.size() &&
        peek() == ' ' && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9') {
      ++p_;
      scalar_end();
    }
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

const Key& Document::table_of(std::size_t i) const {
  // The root's empty key is a function-local static, so a reference to it can be returned.
  static const Key root;
  const Statement& st = statements[i];
  if (st.kind == Statement::Kind::Table || st.kind == Statement::Kind::ArrayTable) return st.key;
  return st.section < 0 ? root : statements[static_cast<std::size_t>(st.section)].key;
}

// For a pair `c` under `[a.b]` this gives {a, b, c}. A header, comment or blank line gives its
// table's key alone.
Key Document::full_key(std::size_t i) const {
  Key key = table_of(i);
  if (statements[i].kind == Statement::Kind::Pair)
    key.insert(key.end(), statements[i].key.begin(), statements[i].key.end());
  return key;
}

std::pair<std::size_t, std::size_t> Document::section_statements(int h) const {
  // For the root (h = -1) the scan starts at statement 0, and that first statement may be a
  // non-pair. `last` stays at `first` when the section holds no pairs.
  const std::size_t first = h < 0 ? 0 : static_cast<std::size_t>(h);
  std::size_t last = first;
  for (std::size_t i = h < 0 ? 0 : first + 1; i < statements.size(); ++i) {
    const auto kind = statements[i].kind;
    if (kind == Statement::Kind::Table || kind == Statement::Kind::ArrayTable) break;
    if (kind == Statement::Kind::Pair) last = i;
  }
  return {first, last};
}

std::size_t Document::section_end(int h) const {
  if (statements.empty()) return text.size();
  const auto [first, last] = section_statements(h);
  // When the root has no pairs, `last` is 0 and statement 0 is not a pair, so the root ends at
  // byte 0, before any leading comment or blank line.
  if (h < 0 && (last == 0 && statements[0].kind != Statement::Kind::Pair)) return 0;
  return statements[last].end;
}

std::string_view Document::line_break() const {
  // Only the first line break decides, and a text with no newline gets "\n".
  const std::size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n"
                                                                                    : "\n";
}

// In a CRLF text, the lines `b = 2\n` become `b = 2\r\n`. Inserted at the end of a text `a = 1`
// that has no last break, they become `b = 2` so the text still ends without one.
std::string Document::fitted(std::string_view lines, std::size_t at) const {
  const std::string_view eol = line_break();
  std::string out;
  for (char c : lines) {
    if (c == '\n')
      out += eol;
    else
      out += c;
  }
  // Cut with erase: GCC 12 at -O3 takes resize here for a fill of more bytes
  // than an object can hold (a false stringop-overflow).
  if (at == text.size() && !text.empty() && text.back() != '\n' && lines.ends_with('\n'))
    out.erase(out.size() - eol.size());
  return out;
}

std::expected<Document, std::string> scan(std::string_view text) { return Scanner(text).run(); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string key_text(const Key& key) {
  std::string out;
  for (const auto& part : key) {
    if (!out.empty()) out += '.';
    // An empty part can't be bare, so it is written as `""`.
    const bool is_bare = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    out += is_bare ? part : toml_edit::quoted(part);
  }
  return out;
}

std::string apply(std::string_view text, std::vector<Edit> edits) {
  // Sorted by start, then by end. An insertion at 5 therefore comes before a replacement of [5,
  // 9). The sort is stable, so two insertions at the same byte keep the order they were given in.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::string out;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    // Copies the untouched bytes between the previous edit's end and this edit's start.
    out.append(text.substr(at, e.begin - at));
    out += e.text;
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<Edit> drops(const Document& doc, const std::vector<bool>& dropped) {
  std::vector<Edit> edits;
  const auto& st = doc.statements;
  for (std::size_t i = 0; i < st.size(); ++i) {
    if (!dropped[i]) continue;
    std::size_t last = i;
    while (last + 1 < st.size() && dropped[last + 1]) ++last;
    std::size_t begin = st[i].begin;
    if (i > 0 && st[i - 1].kind == Statement::Kind::Blank && !dropped[i - 1])
      begin = st[i - 1].begin;
    const std::size_t end = st[last].end;
    // Runs can meet when a kept blank line between them is taken by the second run. For dropped X,
    // then a blank, then dropped Y, both edits merge into one covering X through Y.
    if (!edits.empty() && edits.back().end == begin)
      edits.back().end = end;  // runs that meet are one
    else
      edits.push_back({begin, end, ""});
    i = last;
  }
  // A last line without its line break that goes: the line break before
  // what goes goes with it, so that the line before ends the text as it did.
  const std::string_view text = doc.text;
  // For the text `a = 1\nb = 2`, dropping `b` moves the edit's start back onto the `\n` after `a =
  // 1`, leaving `a = 1`. A `\r` just before that `\n` goes as well.
  if (!edits.empty() && edits.back().end == text.size() && !text.ends_with('\n')) {
    std::size_t& begin = edits.back().begin;
    if (begin > 0) --begin;
    if (begin > 0 && text[begin - 1] == '\r' && text[begin] == '\n') --begin;
  }
  return edits;
}

// Puts a blank line before the block unless it opens the text. When the byte before `at` is not a
// line break, one is added first. At the end of `a = 1` in an LF text, the edit's text therefore
// starts with `\n\n`.
Edit insert_block(const Document& doc, std::size_t at, std::string_view lines) {
  const std::string_view eol = doc.line_break();
  std::string text;
  if (at > 0) {
    if (doc.text[at - 1] != '\n') text += eol;
    text += eol;
  }
  text += doc.fitted(lines, at);
  return {at, at, std::move(text)};
}

}  // namespace toml_edit
