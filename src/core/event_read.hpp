// Reading events: how a line is read (ReadOptions), the parser that reads
// many lines in a row, and the scan that finds a raw line's id and time.
// Envelope::from_json and Payload::parse (declared in event.hpp) are defined
// here too, with the readers they share.
//
// The read paths. A line goes to the first path that takes it; a path that
// stops hands the line, from its start, to the next one:
//
//   1. Writer's form (LineParser with `decode` and `form_first`): a line
//      exactly as our writer puts it down is matched key by key where it
//      stands, the envelope and the payload record filled in place, without
//      tokens. It takes no trace, no unknown key, no key twice, no escape, and
//      only data of a known type that decodes: nearly every line of a log.
//   2. Plain path (`plain_first`): json::read_plain (json_plain.hpp) gives the
//      tokens of plain JSON (no white space, escapes, signs or fractions)
//      straight to the line reader, which checks the envelope's keys and, with
//      `decode`, decodes the data of a known type from its tokens.
//   3. Full path: json::read (RapidJSON) gives any JSON text to the same line
//      reader. A line it refuses is refused, with its error.
//   On paths 2 and 3, when the data breaks a record's rules while it is
//   decoded from tokens, the line is read once more by path 2 or 3 with the
//   data built; then, as for data that came before its type, Payload::parse
//   gives the payload from the built data.
//
// Who reads how: the fold of raw log lines (reducer::fold_lines: tree, live)
// orders the lines by canonical_key, falling back to Envelope::from_json for
// lines outside the canonical form, then reads each with a LineParser that
// decodes and keeps no trace (paths 1, 2, 3). Envelope::from_json, for every
// reader of single lines (store, live, keyframe, tail, remote), takes paths 2
// and 3 and builds the data. Payload::parse decodes data built before (events
// loaded whole, keyframes, the viewer).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/event.hpp"

namespace event {

/// How lines are read. The default reads as Envelope::from_json does.
struct ReadOptions {
  /// Keep each line's "trace"; when off it is checked but not kept.
  bool keep_trace = true;
  /// Give each line's typed payload (LineParser::payload), decoded from the
  /// text without building the data where that can be done; the envelope's
  /// data is then left null.
  bool decode = false;
  /// With `decode`: try the writer's-form reader first (path 1).
  bool form_first = true;
  /// Try json::read_plain before json::read (path 2). Off, and with
  /// `form_first` off, every line takes the full path: tests compare them.
  bool plain_first = true;
};

/// Reads lines one after another into one envelope, keeping the memory of
/// its texts and of the reading from line to line: for reading many lines in
/// a row.
class LineParser {
 public:
  /// A parser that reads as `options` say.
  explicit LineParser(ReadOptions options = {});
  ~LineParser();

  /// Reads one line with the rules and errors of Envelope::from_json. The
  /// envelope is the parser's own, and is overwritten by the next read.
  std::expected<Envelope*, std::string> read(std::string_view line);

  /// With `decode` on, after a successful read: Payload::parse of the line's
  /// type and data. Overwritten by the next read.
  const Payload& payload() const;

 private:
  struct Reader;
  Envelope envelope_;
  std::unique_ptr<Reader> reader_;
};

/// The id and time texts of a line written in the canonical form
/// `{"v":N,"id":"...","ts":"...",...` with no escapes in either; none for any
/// other line, which must then be read whole to learn them.
std::optional<std::pair<std::string_view, std::string_view>> canonical_key(std::string_view line);

}  // namespace event
