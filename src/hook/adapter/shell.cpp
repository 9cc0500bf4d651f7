/*
 * Splits a shell command line into simple commands and decides whether any of them launches a
 * known agent program. Tokenizer walks the text once and keeps one Level per open subshell,
 * command substitution, backquote or array assignment on a deque. The words, compounds and
 * background ranges of all levels share flat stacks, which are cut back when a level closes, and
 * an ArithmeticTable built on first use answers where each "((" closes. A command ended by "&"
 * leaves a range that a later reclaiming wait in the same level may drop, and finish turns the
 * remaining ranges into each command's background flag. launch_of uses program_index to skip
 * assignments, leading reserved words and wrapper programs with their value-taking options, then
 * matches the program word against agents::programs and the caller's extra names, rejecting
 * management subcommands and help or version options.
 */
#include "hook/adapter/shell.hpp"
#include "hook/adapter/shell_internal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>

#include "core/agents.hpp"
#include "core/text.hpp"

namespace adapter::shell {

namespace {

// ---------------------------------------------------------------------------
// Characters and words

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

constexpr bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A UTF-8 continuation byte: not the start of a character.
constexpr bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Case folding is ASCII only, so bytes outside A-Z compare exactly; strings of different lengths
// never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

// Exact, case-sensitive comparison against each listed word.
template <size_t N>
constexpr bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// name views into the word given to split_program, so that word must outlive it.
struct ProgramName {
  std::string_view name;
  bool windows = false;  // a ".exe", ".cmd" or ".bat" ending was removed
};

// Strips everything up to the last "/" or "\", then one case-insensitive Windows ending. For
// example "C:\bin\Codex.EXE" gives name "Codex" with windows set, and "/usr/bin/codex" gives
// "codex" with windows clear.
ProgramName split_program(std::string_view word) {
  ProgramName out;
  const size_t slash = word.find_last_of("/\\");
  out.name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (out.name.size() >= 4) {
    const std::string_view ending = out.name.substr(out.name.size() - 4);
    if (iequals(ending, ".exe") || iequals(ending, ".cmd") || iequals(ending, ".bat")) {
      out.name.remove_suffix(4);
      out.windows = true;
    }
  }
  return out;
}

// Returns the matching entry of names, not the word itself, so a Windows spelling such as
// "CODEX.exe" yields the listed spelling. The comparison ignores case only when a Windows ending
// was removed.
template <typename Names>
std::optional<std::string_view> find_name(std::string_view word, const Names& names) {
  const ProgramName program = split_program(word);
  for (const auto& entry : names) {
    const std::string_view name = entry;
    if (program.windows ? iequals(program.name, name) : program.name == name) return name;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Wrapper programs and the options of each that take the next word as value

constexpr std::array<std::string_view, 9> env_options = {
    "-u", "--unset", "-C", "--chdir", "-S", "--split-string", "-P", "-L", "-U"};
constexpr std::array<std::string_view, 4> time_options = {"-f", "--format", "-o", "--output"};
constexpr std::array<std::string_view, 2> nice_options = {"-n", "--adjustment"};
constexpr std::array<std::string_view, 1> exec_options = {"-a"};
constexpr std::array<std::string_view, 22> SUDO_OPTIONS = {
    "-u", "--user",   "-g", "--group",       "-p", "--prompt", "-C", "--close-from",
    "-D", "--chdir",  "-r", "--role",        "-t", "--type",   "-U", "--other-user",
    "-T", "--command-timeout", "-R", "--chroot", "-h", "--host"};
constexpr std::array<std::string_view, 2> caffeinate_options = {"-t", "-w"};
constexpr std::array<std::string_view, 2> package_options = {"-p", "--package"};
constexpr std::array<std::string_view, 6> stdbuf_options = {
    "-i", "-o", "-e", "--input", "--output", "--error"};
constexpr std::array<std::string_view, 4> timeout_options = {
    "-s", "--signal", "-k", "--kill-after"};
constexpr std::array<std::string_view, 17> xargs_options = {
    "-I", "-J", "-L", "-P", "-R", "-S", "-E", "-a", "-d", "-n", "-s",
    "--arg-file", "--delimiter", "--max-args", "--max-chars", "--max-procs",
    "--process-slot-var"};
constexpr std::array<std::string_view, 30> parallel_options = {
    "-j", "--jobs", "-P", "-S", "--sshlogin", "--sshloginfile", "-a", "--arg-file",
    "-d", "--delimiter", "-n", "-N", "--max-args", "-L", "-E", "-I", "--colsep",
    "--joblog", "--results", "--tmpdir", "--workdir", "--wd", "--halt", "--retries",
    "--timeout", "--delay", "--tagstring", "--env", "--block", "--memfree"};
constexpr std::array<std::string_view, 1> parallel_more_options = {"--load"};

// Options are matched by exact spelling, so "--user=root" matches nothing and is skipped as a
// single word, which also consumes its attached value.
struct Wrapper {
  std::string_view name;
  std::span<const std::string_view> value_options;
  // A second list that takes_value also searches; has_value_options ignores it.
  std::span<const std::string_view> more_value_options = {};

  constexpr bool takes_value(std::string_view option) const {
    return std::find(value_options.begin(), value_options.end(), option) != value_options.end() ||
           std::find(more_value_options.begin(), more_value_options.end(), option) !=
               more_value_options.end();
  }
  // Gates the search for a value-taking letter inside bundled short options such as "-iu".
  constexpr bool has_value_options() const { return !value_options.empty(); }
};

// A wrapper with an empty option list skips each dash word as one word and never looks inside
// bundles.
constexpr std::array<Wrapper, 14> WRAPPERS = {{
    {"env", env_options},
    {"nohup", {}},
    {"time", time_options},
    {"nice", nice_options},
    {"exec", exec_options},
    {"command", {}},
    {"sudo", SUDO_OPTIONS},
    {"caffeinate", caffeinate_options},
    {"npx", package_options},
    {"bunx", package_options},
    {"stdbuf", stdbuf_options},
    {"timeout", timeout_options},
    {"xargs", xargs_options},
    {"parallel", parallel_options, parallel_more_options},
}};

// Uses the same stripping and Windows case rule as find_name, returning the first wrapper whose
// name matches.
const Wrapper* wrapper_of(std::string_view word) {
  const ProgramName program = split_program(word);
  for (const Wrapper& w : WRAPPERS)
    if (program.windows ? iequals(program.name, w.name) : program.name == w.name) return &w;
  return nullptr;
}

// Words passed over before the program word; "function" is handled separately because its name
// must be skipped too.
constexpr std::array<std::string_view, 9> skipped_reserved = {
    "!", "{", "do", "if", "then", "else", "elif", "while", "until"};

// The index of the program word of a simple command, or words.size() when
// there is none. Each word is looked at once.
size_t program_index(std::span<const std::string> words) {
  const size_t n = words.size();
  size_t i = 0;
  while (i < n) {
    const std::string& word = words[i];
    // Only words that is_assignment accepts are skipped, so "a+=1" is taken as the program word.
    if (is_assignment(word) || one_of(word, skipped_reserved)) {
      ++i;
      continue;
    }
    // "function NAME" consumes both words.
    if (word == "function") {
      i += 2;
      continue;
    }
    // A non-wrapper word is the program; a wrapper's own options are consumed next, and the outer
    // loop then checks whether the word after them is another wrapper.
    const Wrapper* wrapper = wrapper_of(word);
    if (wrapper == nullptr) return i;
    ++i;
    while (i < n) {
      const std::string& option = words[i];
      // The first word that does not start with "-" (or an empty word) ends the wrapper's options;
      // "--" itself starts with "-" and is skipped as a flag.
      if (option.empty() || option[0] != '-') break;
      if (wrapper->takes_value(option)) {
        i += 2;
        continue;
      }
      // Any single-dash bundle containing v or V, such as "-pv", counts as a lookup.
      if (wrapper->name == "command" && !option.starts_with("--") &&
          option.find_first_of("vV") != std::string::npos)
        return n;  // `command -v` only looks the program up
      size_t skip = 1;
      // For sudo "-iu root", 'i' takes no value and 'u' is last, so skip is 2 and "root" is
      // consumed. For "-uroot", 'u' is not last, so the value is attached and skip stays 1.
      if (option.size() > 1 && option[1] != '-' && wrapper->has_value_options()) {
        for (size_t k = 1; k < option.size(); ++k) {
          const char letter[2] = {'-', option[k]};
          if (wrapper->takes_value(std::string_view(letter, 2))) {
            if (k + 1 == option.size()) skip = 2;  // the value is the next word
            break;                                 // else the value is attached
          }
        }
      }
      i += skip;
    }
    // timeout takes its duration as the first non-option word, as in "timeout -s KILL 5 cmd".
    if (wrapper->name == "timeout" && i < n) ++i;  // the duration
  }
  return n;
}

// True for "wait" or "wait 123" as the program; any "-n" argument makes it false, since that waits
// for only one job.
bool is_reclaiming_wait_words(std::span<const std::string> words) {
  const size_t p = program_index(words);
  if (p >= words.size() || words[p] != "wait") return false;
  return std::none_of(words.begin() + p + 1, words.end(),
                      [](const std::string& w) { return w == "-n"; });
}

// ---------------------------------------------------------------------------
// Arithmetic look-ahead

constexpr size_t arithmetic_budget = 1024;  // characters examined after "(("

// The index of the first ")" of the "))" that closes the arithmetic text
// starting at `start` (just after "((" or "$(("), or none.
std::optional<size_t> scan_arithmetic(std::string_view text, size_t start) {
  const size_t n = text.size();
  // The two opening parentheses already consumed count as depth 2, so the ")" that brings nesting
  // back to that depth must be followed by a second ")".
  size_t depth = 2;
  size_t budget = arithmetic_budget;
  for (size_t i = start; i < n; ++i) {
    const char c = text[i];
    // Continuation bytes neither end the scan nor use the budget, so the budget counts characters
    // rather than bytes.
    if (is_continuation(c)) continue;
    // At most 1,024 characters are processed; the 1,025th yields none.
    if (budget == 0) return std::nullopt;
    --budget;
    // A backquote or "$(" gives up, and the caller then reads the text as a command substitution
    // or subshell.
    if (c == '`') return std::nullopt;
    if (c == '$' && i + 1 < n && text[i + 1] == '(') return std::nullopt;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // For "1+(2)))" from index 0: "(" at 2 raises depth to 3, ")" at 4 lowers it to 2, and ")"
      // at 5 sits at depth 2 with ")" at 6 after it, so 5 is returned.
      if (depth == 2) {
        if (i + 1 < n && text[i + 1] == ')') return i;
        return std::nullopt;
      }
      --depth;
    }
  }
  return std::nullopt;
}

// Answers the arithmetic look-ahead for every position of a line at once.
//
// A line such as "((((((..." asks at almost every character, and each scan may
// read up to 1,024 characters; answering all of them from one backward pass
// keeps the tokenizer linear. With P[i] the balance of "(" over ")" in
// text[0, i), the scan from s closes at the first j > s where P[j] = P[s] - 1
// (P moves by at most one per byte), that is at the ")" at j - 1.
class ArithmeticTable {
 public:
  // Holds only a view; the table is built on the first call to end, so a line without arithmetic
  // never pays for it.
  explicit ArithmeticTable(std::string_view text) : text_(text) {}

  std::optional<size_t> end(size_t start) {
    if (!built_) build();
    // ends_ has one slot per position including text_.size(), so only starts beyond the end are
    // rejected outright.
    if (start > text_.size() || ends_[start] == NONE) return std::nullopt;
    return ends_[start];
  }

 private:
  // Marks both "no closing found" in ends_ and "balance not yet seen" in Seen.
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

  // One entry per possible balance value, always holding the nearest position at or after the
  // current point of the backward pass.
  struct Seen {
    std::uint32_t pos = NONE;   // smallest index j > i with this balance
    std::uint32_t chars = 0;    // characters in text[j, n)
    std::uint32_t stoppers = 0; // "$(" and backquotes starting in text[j, n)
  };

  void build() {
    built_ = true;
    const size_t n = text_.size();
    // The forward pass finds the final balance P[n] and the range of balances, so seen can be
    // indexed directly.
    std::int64_t balance = 0, low = 0, high = 0;
    for (char c : text_) {
      if (c == '(') ++balance;
      if (c == ')') --balance;
      low = std::min(low, balance);
      high = std::max(high, balance);
    }
    // Subtracting base, one below the lowest balance, keeps the index of balance - 1 at zero or
    // above.
    const std::int64_t base = low - 1;
    std::vector<Seen> seen(static_cast<size_t>(high - base + 1));
    ends_.assign(n + 1, NONE);
    std::uint32_t chars = 0, stoppers = 0;  // counts over text[i, n)
    // At the top of each step, balance equals P[i] and chars and stoppers count text[i, n).
    for (size_t i = n;; --i) {
      // For "((1))": P[2] is 2, the first j > 2 with P[j] = 1 is 4, so q is 3, text[4] is ")", and
      // end(2) returns 3, matching scan_arithmetic.
      const Seen& close = seen[static_cast<size_t>(balance - 1 - base)];
      if (close.pos != NONE) {
        const size_t q = close.pos - 1;  // the closing ")"
        // Mirrors scan_arithmetic: chars minus close.chars counts text[i, j) including the closing
        // ")", and equal stopper counts mean no backquote or "$(" lies in between.
        if (chars - close.chars <= arithmetic_budget && stoppers == close.stoppers &&
            q + 1 < n && text_[q + 1] == ')')
          ends_[i] = static_cast<std::uint32_t>(q);
      }
      // Recorded after the check, so the lookup at i sees only positions beyond i, and overwriting
      // keeps the smallest such position.
      seen[static_cast<size_t>(balance - base)] = {static_cast<std::uint32_t>(i), chars, stoppers};
      if (i == 0) break;
      const char c = text_[i - 1];
      if (c == '(') --balance;
      if (c == ')') ++balance;
      if (!is_continuation(c)) ++chars;
      // Counts a "$(" at the byte where the "$" stands, the way scan_arithmetic would meet it.
      if (c == '`' || (c == '$' && i < n && text_[i] == '(')) ++stoppers;
    }
  }

  std::string_view text_;
  bool built_ = false;
  std::vector<std::uint32_t> ends_;
};

// ---------------------------------------------------------------------------
// The tokenizer

enum class LevelKind : std::uint8_t { top, subshell, substitution, backquote, array };

// How far the word being read looks like "name=" or "name+=", tracked as the
// word grows so that a "(" never rescans it.
enum class Shape : std::uint8_t { empty, name, name_plus, name_eq, other };

// For "x+=" the shape goes name, name_plus, name_eq; any further character makes it other, which
// never changes again.
Shape grow(Shape shape, char c) {
  switch (shape) {
    case Shape::empty: return is_name_start(c) ? Shape::name : Shape::other;
    case Shape::name:
      if (is_name_char(c)) return Shape::name;
      if (c == '=') return Shape::name_eq;
      if (c == '+') return Shape::name_plus;
      return Shape::other;
    case Shape::name_plus: return c == '=' ? Shape::name_eq : Shape::other;
    case Shape::name_eq:
    case Shape::other: return Shape::other;
  }
  return Shape::other;
}

// loop covers for, select, while and until, which all close on "done".
enum class CompoundKind : std::uint8_t { brace, if_, case_, loop };

struct Compound {
  CompoundKind kind;
  // Set when the compound opened right after a function header, so a wait inside it does not
  // reclaim outer jobs.
  bool function_body;
  // Restored on close, so "{ a; b; } &" puts a, b and "}" in one background range.
  std::uint32_t saved_list_first;  // first command of the and-or list around it
};

struct Range {
  // A half-open range of result_ indices that finish marks as background.
  std::uint32_t first;  // result index, inclusive
  std::uint32_t last;   // exclusive
};

// Indices into the line, the result and the shared stacks. Each is bounded by
// the line's length, which commands_in caps below 4 GiB, so 32 bits suffice
// and keep a level small.
using Index = std::uint32_t;

// One nesting level. Its words, word text, compounds and pending ranges live
// on the tokenizer's shared stacks from the recorded bases on: only the level
// on top ever grows them, and popping a level cuts them back. That keeps a
// level small when a hostile line nests hundreds of thousands deep.
struct Level {
  LevelKind kind = LevelKind::top;
  Shape shape = Shape::empty;
  bool in_word : 1 = false;        // a word has started (even if its text is empty)
  bool in_dquote : 1 = false;
  // Words read in this mode are dropped instead of becoming commands.
  bool pattern_mode : 1 = false;   // reading a case pattern
  // Once one pattern word is read, a later "esac" is taken as a pattern, not as the end of the
  // case.
  bool pattern_has_word : 1 = false;
  bool next_function_body : 1 = false;
  bool skip_next_word : 1 = false; // after "function": its name stays before the command
  bool delim_next : 1 = false;     // the next word is a here-document delimiter
  bool delim_strip_tabs : 1 = false;
  bool after_pipe : 1 = false;     // the next simple command is a pipeline stage
  bool list_wait : 1 = false;      // a reclaiming wait in the current and-or list
  // Open "${" expansions; while above zero, blanks and operators are kept as word text.
  Index brace_depth = 0;
  // Open case statements, so ";;" and similar terminators go back to reading a pattern.
  Index case_count = 0;
  // Open compounds that are function bodies; while above zero, a wait does not mark the list.
  Index function_bodies = 0;
  Index cmd_pos = 0;               // words before it are leading reserved words
  Index list_first = 0;            // result index of the and-or list's first command
  // Lets close_level tell whether an empty "()" produced any command.
  Index level_first = 0;           // result size when the level opened
  // Start of this level's finished words in words_.
  Index words_base = 0;
  // Start of this level's word text in buf_.
  Index word_base = 0;
  // Start of this level's compounds in compounds_.
  Index compounds_base = 0;
  // Start of this level's background ranges in pending_; a wait drops back to here.
  Index pending_base = 0;
};

// A delimiter waiting for the next newline, after which its body is skipped.
struct Heredoc {
  std::string delimiter;
  bool strip_tabs;
};

// pipe marks the next command as a pipeline stage.
enum class CommandEnd { plain, pipe };

// Reads the whole line in one forward pass, with each reader consuming one token and advancing i_.
// Commands are collected in result_, and run must be called once, since it moves the result out.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text), n_(text.size()), arithmetic_(text) {
    levels_.push_back(Level{});
  }

  // Double quotes are checked before braces so that a quoted string inside "${...}" is read with
  // quote rules.
  std::vector<SimpleCommand> run() {
    while (i_ < n_) {
      const Level& level = top();
      if (level.in_dquote)
        read_in_dquote();
      else if (level.brace_depth > 0)
        read_in_braces();
      else
        read_plain();
    }
    finish();
    return std::move(result_);
  }

 private:
  Level& top() { return levels_.back(); }

  // Bytes are widened as unsigned, so -1 means only "past the end".
  int peek(size_t k) const { return k < n_ ? static_cast<unsigned char>(text_[k]) : -1; }

  // --- Words

  void start_word() { top().in_word = true; }

  // The shape stops being tracked once it reaches other.
  void append(char c) {
    Level& level = top();
    level.in_word = true;
    buf_.push_back(c);
    if (level.shape != Shape::other) level.shape = grow(level.shape, c);
  }

  void append(std::string_view text) {
    Level& level = top();
    level.in_word = true;
    buf_.append(text);
    for (size_t k = 0; k < text.size() && level.shape != Shape::other; ++k)
      level.shape = grow(level.shape, text[k]);
  }

  // Only this level's text is cut; outer levels' unfinished words in buf_ stay intact.
  void clear_word(Level& level) {
    buf_.resize(level.word_base);
    level.in_word = false;
    level.shape = Shape::empty;
  }

  // Counts this level's words after the leading reserved words, or zero when there are none yet.
  size_t words_after_cmd(const Level& level) const {
    const size_t count = words_.size() - level.words_base;
    return count > level.cmd_pos ? count - level.cmd_pos : 0;
  }

  // A started word with empty text, such as "", still becomes a word.
  void end_word() {
    Level& level = top();
    if (!level.in_word) return;
    std::string word = buf_.substr(level.word_base);
    clear_word(level);
    // A heredoc delimiter never becomes a command word.
    if (level.delim_next) {
      heredocs_.push_back({std::move(word), level.delim_strip_tabs});
      level.delim_next = false;
      return;
    }
    if (level.pattern_mode) {
      if (level.pattern_has_word || word != "esac") {
        level.pattern_has_word = true;  // pattern words are dropped
        return;
      }
      level.pattern_mode = false;  // "esac" closes the case statement below
    }
    add_word(level, std::move(word));
  }

  // index is the word's position within this level's current command.
  void add_word(Level& level, std::string word) {
    const size_t index = words_.size() - level.words_base;
    // The function name is kept but moved before the command position, so a reserved word after it
    // is still recognised.
    if (level.skip_next_word) {
      level.skip_next_word = false;
      words_.push_back(std::move(word));
      level.cmd_pos = index + 1;
      return;
    }
    // Reserved words count only at the command position, so "echo if" stays a plain command.
    if (index == level.cmd_pos) {
      if (word == "!" || word == "then" || word == "else" || word == "elif" || word == "do") {
        words_.push_back(std::move(word));
        level.cmd_pos = index + 1;
        return;
      }
      if (word == "{" || word == "if" || word == "while" || word == "until") {
        open_compound(level, word == "{"    ? CompoundKind::brace
                             : word == "if" ? CompoundKind::if_
                                            : CompoundKind::loop);
        words_.push_back(std::move(word));
        level.cmd_pos = index + 1;
        return;
      }
      if (word == "function") {
        words_.push_back(std::move(word));
        level.cmd_pos = index + 1;
        level.skip_next_word = true;
        level.next_function_body = true;
        return;
      }
      // for, select and case open compounds but remain the first word of their own command.
      if (word == "for" || word == "select") open_compound(level, CompoundKind::loop);
      else if (word == "case") open_compound(level, CompoundKind::case_);
      else if (word == "}") close_compound(level, CompoundKind::brace);
      else if (word == "fi") close_compound(level, CompoundKind::if_);
      else if (word == "done") close_compound(level, CompoundKind::loop);
      else if (word == "esac") {
        close_compound(level, CompoundKind::case_);
        if (level.case_count > 0) --level.case_count;
        level.pattern_mode = false;
      }
    }
    words_.push_back(std::move(word));
    // "case WORD in" ends its own command and starts the first pattern.
    if (level.kind != LevelKind::array && index == level.cmd_pos + 2 &&
        words_.back() == "in" && words_[level.words_base + level.cmd_pos] == "case") {
      end_command(CommandEnd::plain);
      Level& now = top();
      now.pattern_mode = true;
      now.pattern_has_word = false;
      ++now.case_count;
    }
  }

  // The function-body flag is consumed by the first compound that opens.
  void open_compound(Level& level, CompoundKind kind) {
    compounds_.push_back({kind, level.next_function_body, level.list_first});
    if (level.next_function_body) ++level.function_bodies;
    level.next_function_body = false;
  }

  void close_compound(Level& level, CompoundKind kind) {
    // A closer that does not match the innermost compound of this level is kept as an ordinary
    // word with nothing popped.
    if (compounds_.size() <= level.compounds_base || compounds_.back().kind != kind) return;
    const Compound& compound = compounds_.back();
    level.list_first = compound.saved_list_first;
    if (compound.function_body && level.function_bodies > 0) --level.function_bodies;
    compounds_.pop_back();
  }

  // --- Commands, lists and levels

  void end_command(CommandEnd how) {
    end_word();
    Level& level = top();
    // Pushes an empty delimiter so skip_heredoc_bodies stays in step; that body ends at the first
    // empty line.
    if (level.delim_next) {  // "<<" with no word after it
      heredocs_.push_back({std::string(), level.delim_strip_tabs});
      level.delim_next = false;
    }
    // A command is a stage when it follows a pipe or is followed by one.
    const bool stage = level.after_pipe || how == CommandEnd::pipe;
    level.after_pipe = how == CommandEnd::pipe;
    if (words_.size() > level.words_base) {
      // Words inside an array assignment are discarded rather than reported as commands.
      if (level.kind != LevelKind::array) {
        SimpleCommand command;
        command.words.assign(std::make_move_iterator(words_.begin() + level.words_base),
                             std::make_move_iterator(words_.end()));
        // Only a wait that is neither in a pipeline nor in a function body can reclaim earlier
        // background jobs.
        if (!stage && level.function_bodies == 0 && is_reclaiming_wait_words(command.words))
          level.list_wait = true;
        result_.push_back(std::move(command));
      }
      words_.resize(level.words_base);
    }
    level.cmd_pos = 0;
    level.skip_next_word = false;
  }

  // Closes the current and-or list. When background is set, its commands become one range;
  // otherwise a reclaiming wait seen in it drops every pending range of this level.
  void end_list(bool background) {
    Level& level = top();
    if (background) {
      // An empty list, as in "& &", adds no range.
      if (result_.size() > level.list_first)
        pending_.push_back({level.list_first, static_cast<Index>(result_.size())});
    } else if (level.list_wait) {
      pending_.resize(level.pending_base);
    }
    level.list_wait = false;
    level.after_pipe = false;
    level.list_first = result_.size();
  }

  // The new level's bases mark where its share of the shared stacks begins.
  void open_level(LevelKind kind) {
    Level level;
    level.kind = kind;
    level.list_first = level.level_first = result_.size();
    level.words_base = words_.size();
    level.word_base = buf_.size();
    level.compounds_base = compounds_.size();
    level.pending_base = pending_.size();
    levels_.push_back(level);
  }

  void close_level() {
    end_command(CommandEnd::plain);
    end_list(false);
    // Copied because pop_back destroys the element top refers to.
    const Level level = top();
    // Ranges still pending when their level closes become final, so a wait in an outer level never
    // drops them.
    final_.insert(final_.end(), pending_.begin() + level.pending_base, pending_.end());
    pending_.resize(level.pending_base);
    compounds_.resize(level.compounds_base);
    words_.resize(level.words_base);
    buf_.resize(level.word_base);
    levels_.pop_back();

    Level& outer = top();
    // A substitution, backquote or array is part of the enclosing word, so that word is marked
    // started even if it has no other text.
    if (level.kind != LevelKind::subshell) {
      outer.in_word = true;  // the substitution is part of the enclosing word
      return;
    }
    // Commands inside parentheses: the parentheses formed a subshell, not a function header.
    if (result_.size() != level.level_first) {
      outer.next_function_body = false;  // a compound command: a pending function body
      return;
    }
    // "name()" or "name ()" with nothing inside defines a function. After
    // "function", the name being read stands before the command position.
    const bool name_in_progress = outer.in_word && !outer.skip_next_word;
    // For "f() { wait; }": "f" is still being read when "(" opens, no words follow the command
    // position, so 0 + 1 == 1, "f" is dropped, and the "{" that follows opens a function body.
    if (words_after_cmd(outer) + (name_in_progress ? 1 : 0) == 1) {
      if (name_in_progress)
        clear_word(outer);
      else
        words_.pop_back();
      outer.skip_next_word = false;
      outer.next_function_body = true;
    }
  }

  // Closes every level left open by an unterminated line before the ranges are settled.
  void finish() {
    while (levels_.size() > 1) close_level();
    end_command(CommandEnd::plain);
    end_list(false);
    final_.insert(final_.end(), pending_.begin(), pending_.end());
    pending_.clear();

    // A difference array: each range adds one at first and removes one at last, so a positive
    // running sum means a command lies in at least one range, even when ranges nest.
    std::vector<std::int64_t> marks(result_.size() + 1, 0);
    for (const Range& range : final_) {
      ++marks[range.first];
      --marks[range.last];
    }
    std::int64_t depth = 0;
    for (size_t k = 0; k < result_.size(); ++k) {
      depth += marks[k];
      result_[k].background = depth > 0;
    }
  }

  // --- Reading

  void read_in_dquote() {
    // Inside double quotes only ", \, $ and ` are special.
    const char c = text_[i_];
    Level& level = top();
    switch (c) {
      case '"': level.in_dquote = false; ++i_; return;
      case '\\': escape(); return;
      case '$': dollar(true); return;
      case '`': backquote(); return;
      // Closes a "${" opened outside the quotes.
      case '}':
        if (level.brace_depth > 0) --level.brace_depth;
        append(c);
        ++i_;
        return;
      default: append(c); ++i_; return;
    }
  }

  // Inside "${...}" every character except quotes, escapes, expansions and "}" joins the word.
  void read_in_braces() {
    const char c = text_[i_];
    Level& level = top();
    switch (c) {
      case '\'': single_quote(); return;
      case '"': level.in_dquote = true; start_word(); ++i_; return;
      case '\\': escape(); return;
      case '$': dollar(false); return;
      case '`': backquote(); return;
      case '}': --level.brace_depth; append(c); ++i_; return;
      default: append(c); ++i_; return;
    }
  }

  void read_plain() {
    const char c = text_[i_];
    Level& level = top();
    if (is_blank(c)) {
      end_word();
      ++i_;
      return;
    }
    switch (c) {
      // i_ moves past the newline first, so heredoc bodies are read from the following line.
      case '\n': ++i_; newline(); return;
      case '\'': single_quote(); return;
      // start_word makes "" an empty word rather than nothing.
      case '"': level.in_dquote = true; start_word(); ++i_; return;
      case '\\': escape(); return;
      // "#" starts a comment only at the start of a word, so "a#b" is one word.
      case '#':
        if (level.in_word) {
          append(c);
          ++i_;
        } else {
          comment();
        }
        return;
      case '$': dollar(false); return;
      case '`': backquote(); return;
      case '(': open_paren(); return;
      case ')': close_paren(); return;
      case '&': ampersand(); return;
      case '|': bar(); return;
      case ';': semicolon(); return;
      case '<':
        // A single "<" is word text; only "<<" and "<<<" get special handling.
        if (peek(i_ + 1) == '<') {
          heredoc();
          return;
        }
        append(c);
        ++i_;
        return;
      default: append(c); ++i_; return;
    }
  }

  // A backslash outside single quotes: the next character is literal; before
  // a newline (or CR LF) both go; at the end of the line it is dropped.
  void escape() {
    const int next = peek(i_ + 1);
    if (next < 0) {
      ++i_;
    } else if (next == '\n') {
      i_ += 2;
    } else if (next == '\r' && peek(i_ + 2) == '\n') {
      i_ += 3;
    } else {
      append(static_cast<char>(next));
      i_ += 2;
    }
  }

  // No escapes apply; an unterminated quote takes the rest of the line.
  void single_quote() {
    const size_t start = i_ + 1;
    size_t close = text_.find('\'', start);
    if (close == std::string_view::npos) close = n_;
    append(text_.substr(start, close - start));
    i_ = close < n_ ? close + 1 : n_;
  }

  // "$'...'": a backslash takes the next character literally.
  void ansi_quote() {
    // Skips the "$'"; an unterminated string runs to the end of the line.
    i_ += 2;
    start_word();
    while (i_ < n_) {
      const char c = text_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c == '\\') {
        if (i_ + 1 < n_) append(text_[i_ + 1]);
        i_ += 2;
        continue;
      }
      append(c);
      ++i_;
    }
    i_ = n_;
  }

  void dollar(bool in_dquote) {
    const int next = peek(i_ + 1);
    // Both characters are consumed together, so the second "$" never starts an expansion.
    if (next == '$') {
      append("$$");
      i_ += 2;
    } else if (next == '\'' && !in_dquote) {
      ansi_quote();
    } else if (next == '(') {
      // "$((" with a found close is kept whole as word text; otherwise it is read as "$(" with a
      // subshell inside.
      if (peek(i_ + 2) == '(') {
        if (const auto close = arithmetic_.end(i_ + 3)) {
          append(text_.substr(i_, *close + 2 - i_));
          i_ = *close + 2;
          return;
        }
      }
      i_ += 2;
      open_level(LevelKind::substitution);
    } else if (next == '[') {
      size_t close = text_.find(']', i_ + 2);
      close = close == std::string_view::npos ? n_ : close + 1;
      append(text_.substr(i_, close - i_));
      i_ = close;
    } else if (next == '{') {
      append("${");
      ++top().brace_depth;
      i_ += 2;
    } else {
      append('$');
      ++i_;
    }
  }

  // A backquote closes the backquote level on top; anywhere else it opens a new one.
  void backquote() {
    ++i_;
    if (top().kind == LevelKind::backquote)
      close_level();
    else
      open_level(LevelKind::backquote);
  }

  void comment() {
    if (top().kind == LevelKind::backquote) {
      // Inside backquotes a comment ends at a newline or a backquote, and a backslash skips the
      // character after it.
      size_t j = i_;
      while (j < n_ && text_[j] != '\n' && text_[j] != '`') j += text_[j] == '\\' ? 2 : 1;
      // A backslash as the last byte steps j past n_.
      i_ = std::min(j, n_);
      return;
    }
    const size_t newline = text_.find('\n', i_);
    // The newline is left in place so read_plain still ends the command there.
    i_ = newline == std::string_view::npos ? n_ : newline;
  }

  void open_paren() {
    Level& level = top();
    // "(" inside a word: after "name=" or "name+=" it opens an array, otherwise a subshell, as for
    // "f(" or "<(".
    if (level.in_word) {
      ++i_;
      open_level(level.shape == Shape::name_eq ? LevelKind::array : LevelKind::subshell);
      return;
    }
    // The optional "(" before a case pattern is dropped.
    if (level.pattern_mode && !level.pattern_has_word) {
      ++i_;  // the optional "(" before a case pattern
      return;
    }
    const size_t after = words_after_cmd(level);
    const bool command_position = after == 0 && words_.size() - level.words_base == level.cmd_pos;
    // An arithmetic "((" is recognised only at the command position or right after "for", and is
    // kept whole as one word.
    const bool after_for = after == 1 && words_.back() == "for";
    if ((command_position || after_for) && peek(i_ + 1) == '(') {
      if (const auto close = arithmetic_.end(i_ + 2)) {
        append(text_.substr(i_, *close + 2 - i_));
        i_ = *close + 2;
        return;
      }
    }
    ++i_;
    open_level(LevelKind::subshell);
  }

  void close_paren() {
    end_word();
    ++i_;
    Level& level = top();
    // In pattern mode the ")" ends the pattern, and the words after it are commands again.
    if (level.pattern_mode) {
      level.pattern_mode = false;
      level.pattern_has_word = false;
      return;
    }
    if (level.kind == LevelKind::subshell || level.kind == LevelKind::substitution ||
        level.kind == LevelKind::array) {
      close_level();
      return;
    }
    // A ")" at the top or in a backquote level closes nothing; it only ends the current command
    // and list.
    end_command(CommandEnd::plain);
    end_list(false);
  }

  void ampersand() {
    const Level& level = top();
    // "2>&1" and ">&" keep "&" as word text; the size check makes sure the last byte belongs to
    // the current word.
    const bool after_redirect = level.in_word && buf_.size() > level.word_base &&
                                (buf_.back() == '<' || buf_.back() == '>');
    if (after_redirect || peek(i_ + 1) == '>') {
      append('&');
      ++i_;
      return;
    }
    // "&&" continues the and-or list.
    if (peek(i_ + 1) == '&') {
      i_ += 2;
      end_command(CommandEnd::plain);
      return;
    }
    // A single "&" backgrounds the whole and-or list.
    ++i_;
    end_command(CommandEnd::plain);
    end_list(true);
  }

  void bar() {
    if (top().pattern_mode) {
      // "a|b)" separates the alternatives of a case pattern: no pipeline.
      end_word();
      ++i_;
      return;
    }
    // "||" continues the and-or list like "&&".
    if (peek(i_ + 1) == '|') {
      i_ += 2;
      end_command(CommandEnd::plain);
      return;
    }
    // "|&" is treated like "|".
    i_ += peek(i_ + 1) == '&' ? 2 : 1;
    end_command(CommandEnd::pipe);
  }

  void semicolon() {
    // ";;", ";;&" and ";&" are case terminators; a plain ";" is not.
    bool terminator = true;
    if (peek(i_ + 1) == ';')
      i_ += peek(i_ + 2) == '&' ? 3 : 2;
    else if (peek(i_ + 1) == '&')
      i_ += 2;
    else {
      terminator = false;
      ++i_;
    }
    end_command(CommandEnd::plain);
    end_list(false);
    Level& level = top();
    // Inside a case, a terminator means the next words form a pattern.
    if (terminator && level.case_count > 0) {
      level.pattern_mode = true;
      level.pattern_has_word = false;
    }
  }

  // Heredoc bodies start after the newline that ends their command.
  void newline() {
    end_command(CommandEnd::plain);
    end_list(false);
    skip_heredoc_bodies();
  }

  // The delimiter is the next word read, so quotes around it are removed by the usual readers.
  void heredoc() {
    end_word();
    if (peek(i_ + 2) == '<') {  // "<<<": a here-string; its "<" starts a word
      i_ += 3;
      append('<');
      return;
    }
    i_ += 2;
    bool strip_tabs = false;
    // "<<-" lets delimiter lines match after leading tabs are removed.
    if (peek(i_) == '-') {
      strip_tabs = true;
      ++i_;
    }
    while (i_ < n_ && is_blank(text_[i_])) ++i_;
    Level& level = top();
    level.delim_next = true;
    level.delim_strip_tabs = strip_tabs;
  }

  void skip_heredoc_bodies() {
    // Bodies follow in the order their "<<" appeared, each running to its delimiter line or to the
    // end of the text.
    for (const Heredoc& doc : heredocs_) {
      while (i_ < n_) {
        size_t end = text_.find('\n', i_);
        if (end == std::string_view::npos) end = n_;
        std::string_view line = text_.substr(i_, end - i_);
        i_ = end < n_ ? end + 1 : n_;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (doc.strip_tabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        // Trailing CRs are removed first, so CR LF lines still match.
        if (line == doc.delimiter) break;
      }
    }
    heredocs_.clear();
  }

  std::string_view text_;
  size_t n_;
  size_t i_ = 0;
  ArithmeticTable arithmetic_;
  std::deque<Level> levels_;  // a deque: deep nesting never copies the stack
  std::vector<std::string> words_;     // finished words of all open levels
  std::string buf_;                    // the words being read, of all open levels
  std::vector<Compound> compounds_;    // open compound commands of all levels
  // Ranges of open levels that a later reclaiming wait may still drop.
  std::vector<Range> pending_;         // background ranges a wait may still drop
  // Ranges no wait can drop any more; finish marks them.
  std::vector<Range> final_;
  // Delimiters whose bodies start after the next newline.
  std::vector<Heredoc> heredocs_;
  std::vector<SimpleCommand> result_;
};

// ---------------------------------------------------------------------------
// Launches

constexpr std::array<std::string_view, 10> claude_management = {
    "mcp", "config", "update", "upgrade", "doctor", "install", "setup-token",
    "plugin", "migrate-installer", "auth"};
// A first subcommand listed for its program means the command manages the tool instead of starting
// a session.
constexpr std::array<std::string_view, 10> codex_management = {
    "login", "logout", "mcp", "mcp-server", "completion", "apply", "debug",
    "sandbox", "features", "help"};
constexpr std::array<std::string_view, 2> gemini_management = {"mcp", "extensions"};
constexpr std::array<std::string_view, 23> copilot_management = {
    "init", "app", "env", "svc", "job", "pipeline", "deploy", "storage", "task",
    "secret", "docs", "version", "completion", "help", "run", "login", "logout",
    "mcp", "plugin", "update", "instruction", "lsp", "skill"};
// Any of these words after the program word means no launch.
constexpr std::array<std::string_view, 5> help_options = {"-v", "-V", "-h", "--help",
                                                          "--version"};
// goose launches only with one of these subcommands.
constexpr std::array<std::string_view, 3> goose_launches = {"run", "review", "session"};
constexpr std::array<std::string_view, 4> goose_session_management = {
    "diagnostics", "remove", "export", "list"};
// The only program whose own "run ... -- program" form is checked for a wrapped launch.
constexpr std::array<std::string_view, 1> own_program = {"kestrune"};

// A word not starting with "-", or an empty word, can be a subcommand.
bool is_subcommand_word(std::string_view word) { return word.empty() || word[0] != '-'; }

// Programs without a list never count as management.
bool is_management(std::string_view program, std::string_view sub) {
  if (program == "claude") return one_of(sub, claude_management);
  if (program == "codex") return one_of(sub, codex_management);
  if (program == "gemini") return one_of(sub, gemini_management);
  if (program == "copilot") return one_of(sub, copilot_management);
  return false;
}

// What one simple command launches, if anything.
std::optional<Launch> launch_of(const SimpleCommand& command, std::span<const std::string> extra) {
  const std::span<const std::string> words(command.words);
  // Assignments, reserved words and wrappers before the program are skipped.
  const size_t start = program_index(words);
  if (start >= words.size()) return std::nullopt;
  const std::span<const std::string> rest = words.subspan(start);

  if (find_name(rest[0], own_program)) {
    if (rest.size() < 2 || rest[1] != "run") return std::nullopt;
    // The wrapped command follows the first "--" anywhere after "run".
    const auto dashes = std::find(rest.begin(), rest.end(), "--");
    if (dashes == rest.end()) return std::nullopt;
    const std::span<const std::string> wrapped(dashes + 1, rest.end());
    const size_t program = program_index(wrapped);
    if (program >= wrapped.size()) return std::nullopt;
    std::string name(split_program(wrapped[program]).name);
    if (name.empty()) return std::nullopt;
    // The wrapped program is reported even if it is not a known agent, with the third member set
    // true.
    return Launch{std::move(name), command.background, true};
  }

  // The built-in list is tried first, then the caller's extra names.
  std::optional<std::string_view> match = find_name(rest[0], agents::programs);
  if (!match) match = find_name(rest[0], extra);
  if (!match) return std::nullopt;
  const std::string_view program = *match;

  // The check covers every word after the program, including option values.
  for (size_t k = 1; k < rest.size(); ++k)
    if (one_of(rest[k], help_options)) return std::nullopt;

  std::optional<std::string_view> sub;
  // For copilot only the word right after the program can be a subcommand; other programs take the
  // first non-dash word anywhere, which may be an option's value.
  if (program == "copilot") {
    if (rest.size() > 1 && is_subcommand_word(rest[1])) sub = rest[1];
  } else {
    for (size_t k = 1; k < rest.size() && !sub; ++k)
      if (is_subcommand_word(rest[k])) sub = rest[k];
  }

  if (sub && is_management(program, *sub)) return std::nullopt;
  if (program == "goose") {
    if (!sub || !one_of(*sub, goose_launches)) return std::nullopt;
    // "goose session list" and the like are rejected only when "session" is the first word after
    // the program.
    if (rest.size() > 2 && rest[1] == "session" && one_of(rest[2], goose_session_management))
      return std::nullopt;
  }
  // The reported name is the listed spelling, not the word as typed.
  return Launch{std::string(program), command.background, false};
}

}  // namespace

// Text beyond the cap is ignored.
std::vector<SimpleCommand> commands_in(std::string_view line) {
  // The tokenizer indexes with 32 bits; no agent's command comes near 4 GiB.
  constexpr size_t LIMIT = std::numeric_limits<std::uint32_t>::max() - 16;
  return Tokenizer(line.substr(0, LIMIT)).run();
}

// Returns the word without its directory and without one Windows ending, for example "bin/npx.cmd"
// gives "npx".
std::string program_name(std::string_view word) { return std::string(split_program(word).name); }

std::optional<std::string_view> name_in(std::string_view word,
                                        std::span<const std::string_view> names) {
  return find_name(word, names);
}

std::optional<std::string_view> name_in(std::string_view word,
                                        std::span<const std::string> names) {
  return find_name(word, names);
}

// Returns the words from the program word on, or nothing when there is no program word.
std::vector<std::string> skip_wrappers(std::span<const std::string> words) {
  const size_t start = program_index(words);
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(start), words.end());
}

// Only name characters may come before the first "=", so "a+=1" and "=x" are rejected.
bool is_assignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || !is_name_start(word[0])) return false;
  return std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char);
}

// True only when the word ends right after "name=" or "name+=", for example "arr=" or "arr+=", not
// "arr=x".
bool is_array_start(std::string_view word) {
  Shape shape = Shape::empty;
  for (char c : word) shape = grow(shape, c);
  return shape == Shape::name_eq;
}

// Expects text just after the opening "((".
bool is_arithmetic(std::string_view text) { return scan_arithmetic(text, 0).has_value(); }

// Commands are tried in text order, so the first launching command wins.
std::optional<Launch> agent_launch(std::string_view command, std::span<const std::string> extra) {
  for (const SimpleCommand& simple : commands_in(command))
    if (auto launch = launch_of(simple, extra)) return launch;
  return std::nullopt;
}

// Splits on commas and applies text::trim to each piece; empty pieces are dropped, so "a,,b" gives
// "a" and "b", and an absent value gives nothing.
std::vector<std::string> extra_commands(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace adapter::shell
