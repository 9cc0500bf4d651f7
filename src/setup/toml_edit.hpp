// Editing TOML texts statement by statement, keeping every byte that an edit
// doesn't touch: comments, order and spacing stay as the user wrote them.
// The scanner finds each statement's exact bytes; the callers decide what to
// remove, rename or insert, and `read` (a full TOML reader) checks that the
// edited text means what was intended.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace toml_edit {

/// A key as its parts: `a."b.c"` is {"a", "b.c"}.
using Key = std::vector<std::string>;

/// One statement: a table header, a key/value pair, a line holding only a
/// comment, or a blank line.
struct Statement {
  enum class Kind { Blank, Comment, Table, ArrayTable, Pair };
  Kind kind = Kind::Blank;
  std::size_t begin = 0;      // first byte of its first line
  std::size_t end = 0;        // past the newline of its last line (or the text's end)
  std::size_t code_end = 0;   // past its header or value, where a comment may follow
  Key key;                    // the header's table, or the pair's key in its table
  std::vector<std::pair<std::size_t, std::size_t>> key_spans;  // bytes of each key part
  int section = -1;           // index of the header it stands under, -1 for the root

  /// For a pair whose value is an inline table: its members' keys and the
  /// bytes from each key to the end of its value.
  struct Member {
    Key key;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Member> members;
};

/// The statements of a text, in order.
struct Document {
  std::string_view text;
  std::vector<Statement> statements;

  /// The table `statements[i]` belongs to: the header's own key, or for a
  /// pair the key of the table its header opened (empty at the root).
  const Key& table_of(std::size_t i) const;
  /// The whole key a pair sets: its table's key followed by its own.
  Key full_key(std::size_t i) const;
  /// Past the last pair of the section opened by header `h` (-1: the root),
  /// or past the header when it holds none: where the section's own content
  /// ends, before any comment that leads into the next header.
  std::size_t section_end(int h) const;
  /// The statements from header `h` to its section's last pair.
  std::pair<std::size_t, std::size_t> section_statements(int h) const;
  /// The text's line break: "\r\n" when its first line ends in one, else "\n".
  std::string_view line_break() const;
  /// `lines` (each ending in "\n") as they are to be written into the text
  /// ending at byte `at`: with the text's own line break, and without the
  /// last one when they end a text whose last line has none.
  std::string fitted(std::string_view lines, std::size_t at) const;
};

/// Scans `text` into statements; fails on a form the scanner can't follow
/// (never on text that `read` accepts).
std::expected<Document, std::string> scan(std::string_view text);

/// Reads `text` as TOML into a JSON value: tables as objects, dates and
/// times as their TOML text; fails with the reader's message.
std::expected<json::Value, std::string> read(std::string_view text);

/// `key` as TOML writes it: its parts joined by ".", each bare when it can
/// be, else a quoted string.
std::string key_text(const Key& key);

/// `s` as a TOML basic string.
std::string quoted(std::string_view s);

/// One change to a text: the bytes [begin, end) replaced by `text`.
struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

/// `text` with the edits made; edits must not overlap (an insertion may
/// stand at the end or the start of a replaced span).
std::string apply(std::string_view text, std::vector<Edit> edits);

/// Edits dropping the statements marked in `dropped` (one flag per
/// statement), each run of them together with the blank line right before
/// it, if any; a run that ends a text without a last line break takes the
/// line break before it, so that the text still ends without one.
std::vector<Edit> drops(const Document& doc, const std::vector<bool>& dropped);

/// An edit inserting the lines `lines` (each ending in "\n") at byte `at`,
/// which is at the start of a line or the text's end, after a blank line
/// unless `at` opens the text; they are fitted to the text (Document::fitted).
Edit insert_block(const Document& doc, std::size_t at, std::string_view lines);

}  // namespace toml_edit
