/*
 * Turns the words after the program name into one `Command`, or into an `Exit` that carries a help
 * page, the version or a usage error. Each subcommand is declared once as data in `subcommands()`:
 * its arguments, their kinds, defaults, conflicts and help texts. That one table drives the
 * parsing, the checks and every help page. `parse` handles the top-level words and then hands the
 * rest to `parse_subcommand`. That collects values into a `Matches`, checks conflicts, required
 * arguments and `requires_`, fills in defaults, and finally calls the subcommand's `build` to turn
 * the matches into its record from command.hpp.
 */
#include "cli/parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/texts.hpp"
#include "core/agents.hpp"
#include "core/site.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"

namespace cli {

namespace {

// ---- The declaration ---------------------------------------------------------

/// What an argument takes, and how its text is checked.
enum class Kind {
  Flag,     // no value; true when given
  Text,     // UTF-8 text
  Path,     // any bytes
  // A Strings positional is never added to the conflict order and never advances to a next
  // positional; once its first word is seen, every later word goes to it.
  Strings,  // any bytes, one or more (a trailing positional)
  Minutes,  // an unsigned 64-bit decimal number
  Port,     // 0 to 65535
  Choice,   // one of `values`, matched exactly
};

/// One value of a closed list, with its help text (shown in the full help).
struct Value {
  // The exact text a Choice value must equal; its position in its list is the enumeration value
  // that `Matches::choice` returns.
  std::string_view name;
  std::string_view help = {};
};

/// One argument of a subcommand: an option, or a positional when `positional`.
struct Arg {
  // The same id keys `Matches::values`, so the `build` functions look arguments up by these
  // strings; a typo there yields an absent value rather than a compile error.
  std::string_view id;  // the field's name; the long form is --id with "_" as "-"
  Kind kind = Kind::Flag;
  std::string_view help = {};
  // Zero means no short form; the parser compares it with the character after a single dash.
  char short_name = 0;
  bool positional = false;
  bool required = false;
  bool hidden = false;
  // Filled into the matches after parsing when the argument wasn't given, so `build` can rely on
  // it being there; it is not passed through `check_value`, and it is shown as "[default: …]" in
  // the help.
  std::string_view default_text = {};
  // Points into the static lists below, so those lists must outlive every declaration that uses
  // them.
  std::span<const Value> values = {};
  // Only one side needs to list a pair, because the check looks both ways; several pairs here are
  // listed on both sides anyway.
  std::vector<std::string_view> conflicts = {};  // ids; refused together either way
  // Checked after parsing: when this argument is given and the named one isn't, the named one is
  // reported as missing.
  std::string_view requires_ = {};               // an id that must be given too
  std::string_view value_name = {};              // when not the id in capitals
};

// The value lists, in the order the help and the errors give them; their
// positions are the enumerations' (command.hpp). The agents are the
// registry's, in its order, which install::Provider follows.
constexpr auto providers = [] {
  // Sized and filled from the agent registry at compile time, so adding an agent there adds a
  // value here; `install::Provider` must keep the same order or `choice` maps names to the wrong
  // agent.
  std::array<Value, agents::all.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = {agents::all[i].provider, agents::all[i].about};
  return values;
}();
// The order must match `install::ScopeArg`: index 0 becomes the first enumerator, and so on.
constexpr Value scopes[] = {{"user"}, {"project"}, {"local"}};
// The order must match `image::ThemeArg` for the same reason.
constexpr Value themes[] = {{"light"}, {"dark"}};

// Declared ahead so that `Subcommand::build` can name it as its parameter type.
struct Matches;

/// One subcommand: its texts, its arguments in declaration order, and how
/// its matches become a `Command`.
struct Subcommand {
  std::string_view name;
  // Sorts the top-level list; ties are broken by name.
  int display_order = 0;
  std::string_view about;
  std::string_view long_about;
  std::string_view examples;
  std::vector<Arg> args;
  // Receives matches that have already passed every check and have their defaults in place.
  Command (*build)(const Matches&) = nullptr;
  // A hidden subcommand is left out of the top-level list and the suggestions, and `help <name>`
  // refuses it, but it still parses when named directly.
  bool hidden = false;
};

/// What the parser found for one subcommand: each given argument's values,
/// with the declared defaults filled in for the others.
struct Matches {
  // `choice` needs this to find the argument's value list again.
  const Subcommand* sub = nullptr;
  // A flag that was given is stored with one empty string, so presence alone carries its meaning;
  // the other kinds store their text as given.
  std::map<std::string_view, std::vector<std::string>> values;

  // True only when the flag was given, since flags have no default to fill in.
  bool flag(std::string_view id) const { return values.contains(id); }
  // Takes the first value; only a Strings positional ever holds more than one.
  std::optional<std::string> text(std::string_view id) const {
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second.front();
  }
  // Empty when the argument is absent; for `run` it holds every word from the command's first word
  // onward.
  std::vector<std::string> strings(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
  template <typename N>
  N number(std::string_view id) const {
    // The value has already passed `check_value`, or it is a declared default, so the parse result
    // isn't examined; on a failed parse `n` would stay 0.
    N n = 0;
    // `at` throws when the id has neither a given value nor a default, so only ids declared with a
    // default_text may be read this way.
    const std::string& t = values.at(id).front();
    std::from_chars(t.data(), t.data() + t.size(), n);
    return n;
  }
  template <typename E>
  E choice(std::string_view id) const {
    const std::string& t = values.at(id).front();
    for (const Arg& a : sub->args)
      if (a.id == id)
        for (std::size_t i = 0; i < a.values.size(); ++i)
          if (a.values[i].name == t) return static_cast<E>(i);
    // Reached only for a value missing from the list, which `check_value` has already refused.
    return E{};
  }
};

// Shared by the four subcommands that take --stale-minutes, so their help reads the same.
constexpr std::string_view stale_help = "Flag working agents with no events for this long as stale.";

/// The subcommands in their order of definition, `emit` (hidden) first.
const std::vector<Subcommand>& subcommands() {
  // Built on first use and kept for the life of the program, so the pointers that `listed` and
  // `find_subcommand` return, and the string_view keys in `Matches`, stay valid.
  static const std::vector<Subcommand> list = {
      {.name = "emit",
       .args = {{.id = "provider", .kind = Kind::Text, .required = true}},
       .build = [](const Matches& m) -> Command { return Emit{*m.text("provider")}; },
       .hidden = true},
      {.name = "install",
       .display_order = 1,
       .about = texts::install_about,
       .long_about = texts::install_long_about,
       .examples = texts::install_examples,
       .args = {{.id = "provider",
                 .kind = Kind::Choice,
                 .help = "The coding agent to set up.",
                 .positional = true,
                 .required = true,
                 .values = providers},
                {.id = "scope",
                 .kind = Kind::Choice,
                 .help = "Every project (user, the default), or just this one (project, or local "
                         "to keep Claude Code's hooks out of version control).",
                 .default_text = "user",
                 .values = scopes},
                {.id = "dry_run", .help = "Show what would change, and change nothing."},
                {.id = "yes", .help = "Don't ask before making the changes.", .short_name = 'y'},
                {.id = "command",
                 .kind = Kind::Text,
                 .help = "The command the hooks run, which must contain `emit --provider "
                         "claude-code` (or `codex`, or `cursor`: it's how they're found again). "
                         "Defaults to this executable's `emit`, or with --scope project, "
                         "`kestrune emit` from PATH.",
                 .conflicts = {"cloud"}},
                {.id = "no_slash_command",
                 .help = "Don't add the /kestrune command; just the hooks."},
                {.id = "cloud", .help = texts::install_cloud, .conflicts = {"command"}}},
       .build = [](const Matches& m) -> Command {
         // Aggregate initialisation follows the field order of `Install` in command.hpp;
         // reordering either side silently swaps values of the same type, such as the flags.
         return Install{m.choice<Provider>("provider"), m.choice<ScopeArg>("scope"),
                        m.flag("dry_run"),   m.flag("yes"),
                        m.text("command"),   m.flag("no_slash_command"),
                        m.flag("cloud")};
       }},
      {.name = "uninstall",
       .display_order = 2,
       .about = texts::uninstall_about,
       .long_about = texts::uninstall_long_about,
       .examples = texts::uninstall_examples,
       .args = {{.id = "provider",
                 .kind = Kind::Choice,
                 .help = "The coding agent to remove Kestrune from.",
                 .positional = true,
                 .required = true,
                 .values = providers},
                {.id = "scope",
                 .kind = Kind::Choice,
                 .help = "Where it was installed: every project (user, the default), or this one "
                         "(project or local).",
                 .default_text = "user",
                 .values = scopes},
                {.id = "dry_run", .help = "Show what would be removed, and remove nothing."},
                {.id = "yes", .help = "Don't ask before removing.", .short_name = 'y'}},
       .build = [](const Matches& m) -> Command {
         // Follows `Uninstall`'s field order: provider, scope, dry_run, yes.
         return Uninstall{m.choice<Provider>("provider"), m.choice<ScopeArg>("scope"),
                          m.flag("dry_run"), m.flag("yes")};
       }},
      {.name = "tree",
       .display_order = 5,
       .about = texts::tree_about,
       .long_about = texts::tree_long_about,
       .examples = texts::tree_examples,
       .args = {{.id = "all", .help = "Include sessions with no activity in the last day."},
                {.id = "stale_minutes",
                 .kind = Kind::Minutes,
                 .help = stale_help,
                 .default_text = "30"}},
       .build = [](const Matches& m) -> Command {
         // `stale_minutes` always has a value here because of its "30" default.
         return Tree{m.flag("all"), m.number<std::uint64_t>("stale_minutes")};
       }},
      {.name = "snapshot",
       .display_order = 6,
       .about = texts::snapshot_about,
       .long_about = texts::snapshot_long_about,
       .examples = texts::snapshot_examples,
       .args = {{.id = "session",
                 .kind = Kind::Text,
                 .help = "The session to draw: its id, the first few characters of it, or "
                         "`current` (the default for a picture).",
                 .conflicts = {"all", "json"}},
                {.id = "all",
                 .help = "Draw every session active in the last day instead.",
                 .conflicts = {"session", "json"}},
                {.id = "out",
                 .kind = Kind::Path,
                 .help = "Where to write it. The extension picks the format: .png, .svg or .json. "
                         "An existing file is left alone unless you add --force.",
                 .short_name = 'o'},
                {.id = "force",
                 .help = "Replace the file at --out if there is one.",
                 .requires_ = "out"},
                {.id = "json",
                 .help = "Print the whole graph as JSON instead of drawing it.",
                 .conflicts = {"session", "all"}},
                {.id = "theme",
                 .kind = Kind::Choice,
                 .help = "The picture's colours.",
                 .default_text = "light",
                 .values = themes},
                {.id = "stale_minutes",
                 .kind = Kind::Minutes,
                 .help = stale_help,
                 .default_text = "30"}},
       .build = [](const Matches& m) -> Command {
         // --out is a Path, taken as raw bytes, so it becomes a filesystem path without any UTF-8
         // check.
         std::optional<std::filesystem::path> out;
         if (auto text = m.text("out")) out = std::filesystem::path(*text);
         // Follows `Snapshot`'s field order; the theme and stale minutes are always present
         // because of their defaults.
         return Snapshot{m.text("session"),
                         m.flag("all"),
                         std::move(out),
                         m.flag("force"),
                         m.flag("json"),
                         m.choice<ThemeArg>("theme"),
                         m.number<std::uint64_t>("stale_minutes")};
       }},
      {.name = "tail",
       .display_order = 3,
       .about = texts::tail_about,
       .long_about = texts::tail_long_about,
       .examples = texts::tail_examples,
       .args = {{.id = "session",
                 .kind = Kind::Text,
                 .help = "Follow one session: its id, the first few characters of it, or "
                         "`current` (the one this runs in)."},
                {.id = "all", .help = "Start with sessions older than a day shown too."},
                {.id = "ascii", .help = "Draw the tree with plain ASCII characters."},
                {.id = "stale_minutes",
                 .kind = Kind::Minutes,
                 .help = stale_help,
                 .default_text = "30"}},
       .build = [](const Matches& m) -> Command {
         // Follows `Tail`'s field order: session, all, ascii, stale_minutes.
         return Tail{m.text("session"), m.flag("all"), m.flag("ascii"),
                     m.number<std::uint64_t>("stale_minutes")};
       }},
      {.name = "watch-remote",
       .display_order = 7,
       .about = texts::watch_remote_about,
       .long_about = texts::watch_remote_long_about,
       .examples = texts::watch_remote_examples,
       .args = {{.id = "url",
                 .kind = Kind::Text,
                 .help = "The site to share on.",
                 .default_text = site::default_url},
                {.id = "session",
                 .kind = Kind::Text,
                 .help = "Share just this session, with the sessions it started: its id, the "
                         "first few characters of it, or `current` (the Claude Code, Codex or "
                         "Cursor session this runs in; if that isn't recorded, it stops rather "
                         "than guess).",
                 .conflicts = {"autostart", "no_autostart", "check", "autostarted"}},
                {.id = "new",
                 .help = "Start a new share, rather than carry on with the last one.",
                 .conflicts = {"autostart", "no_autostart", "check", "autostarted"}},
                {.id = "logout",
                 .help = "Log this computer out of the site, and forget the login. The next run "
                         "asks you to log in again.",
                 .conflicts = {"autostart", "no_autostart", "check", "autostarted"}},
                {.id = "autostart",
                 .help = "Share every session whenever you log in to this computer, without "
                         "running this yourself: it's started now, and at every login (on macOS, "
                         "Linux and Windows). If you aren't logged in, you log in first, in the "
                         "browser.",
                 .conflicts = {"session", "new", "logout", "no_autostart", "background", "check",
                               "autostarted"}},
                {.id = "no_autostart",
                 .help = "Stop sharing at login: what --autostart set up is stopped and removed.",
                 .conflicts = {"session", "new", "logout", "background", "autostart", "check",
                               "autostarted"}},
                {.id = "background",
                 .help = "Run unattended, as --autostart does: it never opens a browser, stops "
                         "quietly if you have to log in again, and waits while another run is "
                         "sharing.",
                 .conflicts = {"autostart", "no_autostart", "check", "autostarted"}},
                {.id = "check",
                 .help = "Check what sharing from a coding agent's cloud needs, and share "
                         "nothing: that the site can be reached (it's pinged), and that "
                         "KESTRUNE_TOKEN is set and is a valid login. Prints ✓ or ✗ for each, and "
                         "fails if either isn't in place. Run it in a cloud task to check the "
                         "task's own internet access: a cloud's setup script may have more than "
                         "its tasks do.",
                 .conflicts = {"session", "new", "logout", "autostart", "no_autostart",
                               "background", "autostarted"}},
                {.id = "autostarted",
                 .help = "How `--autostart` starts it at login on Windows (see "
                         "`autostart::autostarted`). Not for people",
                 .hidden = true,
                 .conflicts = {"session", "new", "logout", "autostart", "no_autostart",
                               "background", "check"}},
                {.id = "data_dir",
                 .kind = Kind::Path,
                 .help = "The data directory, for `--autostarted`, which can't be given "
                         "KESTRUNE_HOME by what starts it. Not for people",
                 .hidden = true,
                 .value_name = "DIR"}},
       .build = [](const Matches& m) -> Command {
         // The fields are set by name rather than positionally, because `WatchRemote` has many
         // adjacent bools that positional initialisation could easily misplace.
         WatchRemote w;
         // Dereferenced without a check because --url has a default, so a value is always present.
         w.url = *m.text("url");
         w.session = m.text("session");
         w.new_share = m.flag("new");
         w.logout = m.flag("logout");
         w.autostart = m.flag("autostart");
         w.no_autostart = m.flag("no_autostart");
         w.background = m.flag("background");
         w.check = m.flag("check");
         w.autostarted = m.flag("autostarted");
         // Left unset when --data-dir is absent; it has no default.
         if (auto dir = m.text("data_dir")) w.data_dir = std::filesystem::path(*dir);
         return w;
       }},
      {.name = "diagnostics",
       .display_order = 8,
       .about = texts::diagnostics_about,
       .long_about = texts::diagnostics_long_about,
       .examples = texts::diagnostics_examples,
       .args = {{.id = "url",
                 .kind = Kind::Text,
                 .help = "The site sharing goes to.",
                 .default_text = site::default_url},
                {.id = "json", .help = "Print the report as JSON."},
                {.id = "report",
                 .help = "In a cloud: also send the report to your account (as "
                         "`KESTRUNE_TOKEN`'s), to show at /watch."}},
       .build = [](const Matches& m) -> Command {
         // Follows `Diagnostics`' field order; --url always has a value, its default if none was
         // given.
         return Diagnostics{*m.text("url"), m.flag("json"), m.flag("report")};
       }},
      {.name = "view",
       .display_order = 4,
       .about = texts::view_about,
       .long_about = texts::view_long_about,
       .examples = texts::view_examples,
       .args = {{.id = "port",
                 .kind = Kind::Port,
                 .help = "The port to serve on.",
                 .default_text = "7777"},
                {.id = "open", .help = "Open the page in your browser."},
                {.id = "stale_minutes",
                 .kind = Kind::Minutes,
                 .help = stale_help,
                 .default_text = "30"}},
       .build = [](const Matches& m) -> Command {
         // Reading into 16 bits is exact because `check_value` has already limited ports to 65535.
         return View{m.number<std::uint16_t>("port"), m.flag("open"),
                     m.number<std::uint64_t>("stale_minutes")};
       }},
      {.name = "run",
       .display_order = 8,
       .about = texts::run_about,
       .long_about = texts::run_long_about,
       .examples = texts::run_examples,
       .args = {{.id = "name",
                 .kind = Kind::Text,
                 .help = "What to call it in the graph. Defaults to the program's name."},
                {.id = "command",
                 .kind = Kind::Strings,
                 .help = "The command to run, and its arguments.",
                 .positional = true,
                 .required = true}},
       .build = [](const Matches& m) -> Command {
         // The command vector holds at least one word, because the positional is required.
         return Run{m.text("name"), m.strings("command")};
       }},
  };
  // Returned by reference to the static list, so no copy is made per call.
  return list;
}

/// The help flag every subcommand gets after its own arguments.
constexpr std::string_view help_line = "Explain this command in full, with examples";

/// The subcommands as the top-level help lists them: by display order, then
/// by name; hidden ones left out.
std::vector<const Subcommand*> listed() {
  // Holds pointers into the static list, so they remain valid after this returns.
  std::vector<const Subcommand*> out;
  for (const Subcommand& s : subcommands())
    if (!s.hidden) out.push_back(&s);
  // Sorting on the pair of display order and name makes the order total: `diagnostics` and `run`
  // share 8 and so appear in alphabetical order.
  std::stable_sort(out.begin(), out.end(), [](const Subcommand* a, const Subcommand* b) {
    return std::pair(a->display_order, a->name) < std::pair(b->display_order, b->name);
  });
  return out;
}

// Matches hidden subcommands too; callers that must refuse those check `hidden` themselves.
const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& s : subcommands())
    if (s.name == name) return &s;
  return nullptr;
}

// ---- Texts -------------------------------------------------------------------

/// A declared text with the site's names filled in for their marks.
std::string expand(std::string_view text) {
  // Every mark begins with '@', so the scan below tries them only at that character.
  static constexpr std::pair<std::string_view, std::string_view> marks[] = {
      {"@SITE_URL@", site::default_url},       {"@SITE_HOST@", site::default_host},
      {"@FILES_HOST@", site::files_host},      {"@TOKEN_PREFIX@", site::token_prefix},
      {"@CLAUDE_CLOUD@", site::claude_cloud},  {"@CODEX_CLOUD@", site::codex_cloud},
  };
  std::string out;
  out.reserve(text.size());
  // Walks the text once; an '@' that starts no mark is copied unchanged. For example, "see
  // @SITE_URL@/watch" becomes `site::default_url` followed by "/watch".
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '@')
      for (const auto& [mark, value] : marks)
        if (text.substr(i).starts_with(mark)) {
          out += value;
          i += mark.size();
          replaced = true;
          break;
        }
    if (!replaced) out += text[i++];
  }
  return out;
}

/// Terminal styles for the parser's own words, or none without colour.
struct Style {
  // Set from the colour choice for the stream the text goes to, so help and errors are styled
  // independently.
  bool on = false;
  std::string paint(std::string_view code, std::string_view text) const {
    // An ANSI SGR sequence around the text, reset afterwards; with colour off the text is returned
    // unchanged, so plain output has no escape codes.
    return on ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : std::string(text);
  }
  std::string heading(std::string_view text) const { return paint("1;4", text); }
  std::string literal(std::string_view text) const { return paint("1", text); }
  std::string error(std::string_view text) const { return paint("1;31", text); }
  std::string bad(std::string_view text) const { return paint("33", text); }
  std::string tip(std::string_view text) const { return paint("32", text); }
};

// "dry_run" becomes "--dry-run"; this is both how the parser matches long options and how they
// appear in help.
std::string long_form(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

// Upper-cases only ASCII letters and keeps underscores, so "stale_minutes" becomes
// "STALE_MINUTES"; `data_dir` declares "DIR" instead.
std::string value_name(const Arg& a) {
  if (!a.value_name.empty()) return std::string(a.value_name);
  std::string out;
  for (char c : a.id) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

/// How an argument is named in errors: "--scope <SCOPE>", "--all", "<PROVIDER>".
std::string display(const Arg& a) {
  // A Strings positional gets "..." to show that it takes many words, for example "<COMMAND>...".
  if (a.positional) return fmt::format("<{}>{}", value_name(a), a.kind == Kind::Strings ? "..." : "");
  if (a.kind == Kind::Flag) return long_form(a.id);
  return fmt::format("{} <{}>", long_form(a.id), value_name(a));
}

// With no subcommand this is "PROGRAM <COMMAND>"; otherwise optional positionals are bracketed and
// required options are appended, so `emit` reads "PROGRAM emit [OPTIONS] --provider <PROVIDER>".
std::string usage_line(std::string_view program, const Subcommand* sub) {
  if (sub == nullptr) return fmt::format("{} <COMMAND>", program);
  std::string out = fmt::format("{} {} [OPTIONS]", program, sub->name);
  for (const Arg& a : sub->args)
    if (a.positional) out += fmt::format(" {}{}", a.required ? "" : "[", display(a)) + (a.required ? "" : "]");
    else if (a.required) out += " " + display(a);
  return out;
}

/// One entry of a help page's list: the form on its own line, then each line
/// of `body` indented beneath it.
std::string entry(const Style& s, std::string_view form, const std::vector<std::string>& body) {
  // The form is indented 2 columns and the body 10, which matches `help_width`.
  std::string out = fmt::format("  {}\n", s.literal(form));
  for (const std::string& line : body)
    out += line.empty() ? "\n" : fmt::format("          {}\n", line);
  return out;
}

/// `text` broken at spaces into lines of at most `width` characters (a
/// longer word stands on a line of its own).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  // Starts with one empty line, so empty text yields a single blank line rather than none.
  std::vector<std::string> lines(1);
  // Each UTF-8 character is counted once so that non-ASCII text, such as ✓ or ✗, is not wrapped
  // early.
  std::size_t columns = 0;  // of the last line, counting each UTF-8 character once
  while (!text.empty()) {
    // The end of the next word: the next space, or the end of the text when there is none.
    std::size_t end = std::min(text.find(' '), text.size());
    std::string_view word = text.substr(0, end);
    std::size_t length = 0;
    // Counts every byte except continuation bytes (10xxxxxx), which gives one per character.
    for (char c : word) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // A new line starts only when the current one already has text, so a word longer than `width`
    // still stands alone. With width 10, "aa bbb cccc dd" gives "aa bbb" (6), then "cccc" because
    // 6+1+4 is 11, then "cccc dd".
    if (columns > 0 && columns + 1 + length > width) {
      lines.emplace_back();
      columns = 0;
    }
    // The joining space is counted in `columns` as well.
    if (columns > 0) lines.back() += ' ', ++columns;
    lines.back() += word;
    columns += length;
    // Drops the word and its space; at the last word, `end` equals the size and the `min` keeps
    // the prefix in bounds.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

/// Help text lines fit 80 columns below their 10 columns of indent.
constexpr std::size_t help_width = 70;

// The help comes first, then the possible values with their own help, then the default, each group
// set off by a blank line.
std::vector<std::string> arg_body(const Arg& a) {
  std::vector<std::string> body = wrap(expand(a.help), help_width);
  if (!a.values.empty()) {
    body.insert(body.end(), {"", "Possible values:"});
    // Each value's line is wrapped separately, so a long description continues beneath its "-
    // name".
    for (const Value& v : a.values)
      for (std::string& line : wrap(v.help.empty() ? fmt::format("- {}", v.name)
                                                   : fmt::format("- {}: {}", v.name, v.help),
                                    help_width))
        body.push_back(std::move(line));
  }
  // The default is shown as declared; the site URL default for --url is a plain constant, not a
  // mark, and is shown unexpanded.
  if (!a.default_text.empty()) body.insert(body.end(), {"", fmt::format("[default: {}]", a.default_text)});
  return body;
}

/// A subcommand's one help page: long about, usage, arguments, options with
/// the help flag last, examples.
std::string subcommand_page(std::string_view program, const Subcommand& sub, const Style& s) {
  // The long about comes first and the usage line right after it, so the page starts with what the
  // command does.
  std::string out = fmt::format("{}\n\n{} {}\n", expand(sub.long_about), s.heading("Usage:"),
                                usage_line(program, &sub));
  std::vector<std::string> positionals, options;
  for (const Arg& a : sub.args) {
    // Hidden arguments still parse; they are only kept off the page.
    if (a.hidden) continue;
    if (a.positional) {
      positionals.push_back(entry(s, display(a), arg_body(a)));
    } else {
      // Options without a short form are padded with four spaces so their long forms line up
      // beneath "-y, --yes".
      std::string form = a.short_name ? fmt::format("-{}, {}", a.short_name, long_form(a.id))
                                      : fmt::format("    {}", long_form(a.id));
      if (a.kind != Kind::Flag) form += fmt::format(" <{}>", value_name(a));
      options.push_back(entry(s, form, arg_body(a)));
    }
  }
  // Added after the declared arguments so that --help is always the last option listed.
  options.push_back(entry(s, "-h, --help", {std::string(help_line)}));
  // An empty section is omitted, heading and all, so a subcommand with no positionals shows no
  // "Arguments:".
  auto section = [&](std::string_view title, const std::vector<std::string>& entries) {
    if (entries.empty()) return;
    out += fmt::format("\n{}\n", s.heading(title));
    // Entries are separated by blank lines, but none is placed before the first.
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "\n" : "") + entries[i];
  };
  section("Arguments:", positionals);
  section("Options:", options);
  out += fmt::format("\n{}\n", expand(sub.examples));
  return out;
}

/// The top level's help: the short one (`-h`) or the full one (`--help`).
std::string top_page(std::string_view program, bool full, const Style& s) {
  // `-h` shows the short about and `--help` the long one, and the same choice is repeated for the
  // closing text.
  std::string out = fmt::format("{}\n\n{} {}\n\n{}\n",
                                expand(full ? texts::top_long_about : texts::top_about),
                                s.heading("Usage:"), usage_line(program, nullptr),
                                s.heading("Commands:"));
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  for (const Subcommand* sub : listed()) rows.emplace_back(sub->name, sub->about);
  // `help` is answered directly by `parse`, not declared in the table, so its row is added here by
  // hand.
  rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  std::size_t width = 0;
  // The width of the longest name, so each about starts in the same column.
  for (const auto& [name, about] : rows) width = std::max(width, name.size());
  for (const auto& [name, about] : rows)
    out += fmt::format("  {}{}  {}\n", s.literal(name), std::string(width - name.size(), ' '),
                       expand(about));
  out += fmt::format("\n{}\n", s.heading("Options:"));
  // The full page gives each option an indented entry, while the short one keeps them on single
  // aligned lines.
  if (full)
    out += entry(s, "-h, --help", {"Print help (see a summary with '-h')"}) + "\n" +
           entry(s, "-V, --version", {"Print version"});
  else
    out += fmt::format("  {}     Print help (see more with '--help')\n  {}  Print version\n",
                       s.literal("-h, --help"), s.literal("-V, --version"));
  out += fmt::format("\n{}\n", expand(full ? texts::top_after_long_help : texts::top_after_help));
  return out;
}

// ---- Parsing -----------------------------------------------------------------

/// The edit distance of two names, for suggesting one that was misspelt.
std::size_t distance(std::string_view a, std::string_view b) {
  // A single-row Levenshtein table: `row[j]` holds the distance between the first i characters of
  // `a` and the first j of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value to the upper left, which the row overwrites as it advances.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // Deletion, insertion or substitution; a swapped pair counts as two, so "--hepl" against
      // "--help" is 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  // Holds the distance between the whole of `a` and the whole of `b`.
  return row[b.size()];
}

/// The closest of `names` to `typed`, when it is close enough to be a slip.
std::optional<std::string_view> closest(std::string_view typed,
                                        const std::vector<std::string_view>& names) {
  std::optional<std::string_view> best;
  // Only distances of 0 to 2 are suggested; on a tie the earlier name in `names` wins.
  std::size_t best_distance = 3;
  for (std::string_view name : names) {
    std::size_t d = distance(typed, name);
    if (d < best_distance) best = name, best_distance = d;
  }
  return best;
}

/// Builds the usage errors of one parse.
struct Errors {
  std::string_view program;
  Style style;

  // `sub` chooses the usage line: null gives the top-level one.
  Exit operator()(std::string_view message, const Subcommand* sub,
                  std::string_view tip = {}) const {
    std::string text = fmt::format("{} {}\n", style.error("error:"), message);
    if (!tip.empty()) text += fmt::format("\n  {} {}\n", style.tip("tip:"), tip);
    text += fmt::format("\n{} {}\n\nFor more information, try '{}'.\n", style.heading("Usage:"),
                        usage_line(program, sub), style.literal("--help"));
    // Status 2 with the message placed in the last field, the one the help pages leave empty; its
    // styling uses the error stream's colours.
    return Exit{2, "", std::move(text)};
  }
  std::string quote(std::string_view raw) const {
    // Passed through `json::to_utf8` before being quoted, because Path and Strings values, and
    // unknown arguments, may be any bytes.
    return style.bad(fmt::format("'{}'", json::to_utf8(raw)));
  }
};

/// Checks one value against its argument's kind; an error message when it
/// doesn't fit.
std::optional<std::string> check_value(const Arg& a, std::string_view value, const Errors& e) {
  // Builds "invalid value 'x' for '--port <PORT>'" followed by the reason.
  auto invalid = [&](std::string_view why) {
    return fmt::format("invalid value {} for '{}'{}", e.quote(value), display(a), why);
  };
  switch (a.kind) {
    case Kind::Flag:
    // Paths and command words are taken as raw operating-system bytes, so nothing about them is
    // checked.
    case Kind::Path:
    case Kind::Strings:
      return std::nullopt;
    case Kind::Text:
      if (json::valid_utf8(value)) return std::nullopt;
      return invalid(": it isn't UTF-8 text");
    case Kind::Minutes:
    case Kind::Port: {
      std::uint64_t n = 0;
      // `from_chars` accepts no sign and no leading whitespace, and reports overflow as an error,
      // so "-1", " 5" and a 21-digit number all fail.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Requires the whole string to be consumed: "30m" stops at 'm' and is refused, and an empty
      // string is refused too.
      bool whole = !value.empty() && ec == std::errc() && end == value.data() + value.size();
      if (a.kind == Kind::Minutes)
        return whole ? std::nullopt
                     : std::optional(invalid(fmt::format(
                           ": give a whole number of minutes, from 0 to {}", UINT64_MAX)));
      // A port is first read as 64 bits so that "70000" parses and is refused for its size rather
      // than wrapping.
      return whole && n <= 65535 ? std::nullopt
                                 : std::optional(invalid(": give a port from 0 to 65535"));
    }
    // The match is exact and case-sensitive: "User" is refused where "user" is accepted.
    case Kind::Choice: {
      for (const Value& v : a.values)
        if (v.name == value) return std::nullopt;
      std::string names;
      for (const Value& v : a.values) names += fmt::format("{}{}", names.empty() ? "" : ", ", v.name);
      // Lists the values in declaration order on a line of their own.
      return invalid(fmt::format("\n  [possible values: {}]", names));
    }
  }
  return std::nullopt;
}

/// Parses the arguments after a subcommand's name.
std::variant<Command, Exit> parse_subcommand(const Subcommand& sub,
                                             std::span<const char* const> args, const Errors& e,
                                             const Style& out_style, std::string_view program) {
  // Defaults are added only after the loop, so during parsing every key in `values` is one the
  // user gave, and that is what makes the duplicate check correct.
  Matches m{&sub, {}};
  // Holds positionals as well as options, but only options declare conflicts.
  std::vector<std::string_view> order;  // ids in the order given, for conflicts
  std::vector<const Arg*> positionals;
  for (const Arg& a : sub.args)
    if (a.positional) positionals.push_back(&a);
  // The index of the next positional to fill, in declaration order.
  std::size_t next_positional = 0;
  bool only_positionals = false;  // after "--", or once a trailing command has begun

  auto add_positional = [&](std::string_view value) -> std::optional<Exit> {
    // Reached when every positional is filled, or when the subcommand declares none.
    if (next_positional >= positionals.size())
      return e(fmt::format("unexpected argument {} found", e.quote(value)), &sub);
    const Arg& a = *positionals[next_positional];
    // Each word is checked against the positional's kind, so a misspelt provider is reported here.
    if (auto bad = check_value(a, value, e)) return e(*bad, &sub);
    m.values[a.id].emplace_back(value);
    // A Strings positional keeps `next_positional` where it is so that later words append to the
    // same list.
    if (a.kind == Kind::Strings) {
      only_positionals = true;  // every later word is the command's
    } else {
      order.push_back(a.id);
      ++next_positional;
    }
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Checked first, so after "--", or once `run`'s command has begun, even "-h" or "--help"
    // belongs to the positionals.
    if (only_positionals) {
      if (auto error = add_positional(arg)) return *error;
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    // Help is returned at once, before any later argument is read, so errors further along aren't
    // reported.
    if (arg == "-h" || arg == "--help") return Exit{0, subcommand_page(program, sub, out_style), ""};

    const Arg* option = nullptr;
    std::optional<std::string_view> inline_value;
    // A lone "-" counts as an ordinary word, not as an option.
    bool looks_like_option = arg.size() > 1 && arg[0] == '-';
    if (arg.starts_with("--")) {
      // Everything before the first '=' is the option's name, so "--scope=project" is looked up as
      // "--scope".
      std::string_view name = arg.substr(0, arg.find('='));
      for (const Arg& a : sub.args)
        if (!a.positional && long_form(a.id) == name) option = &a;
      // "--scope=" yields an empty inline value, which its kind's check then refuses.
      if (option && name.size() < arg.size()) inline_value = arg.substr(name.size() + 1);
    } else if (looks_like_option) {
      for (const Arg& a : sub.args)
        if (!a.positional && a.short_name == arg[1]) option = &a;
      // Both "-oout.png" and "-o=out.png" give "out.png"; for a flag, "-yy" leaves an inline
      // value, which is refused below.
      if (option && arg.size() > 2) inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
    }
    if (option == nullptr) {
      // While the next positional is a Strings one, an unknown dashed word such as the "-l" in
      // "run -l" is taken as the start of the command.
      bool trailing = next_positional < positionals.size() &&
                      positionals[next_positional]->kind == Kind::Strings;
      if (!looks_like_option || trailing) {
        if (auto error = add_positional(arg)) return *error;
        continue;
      }
      std::vector<std::string_view> names = {"--help"};
      // Owns the long forms that `names` points into. It is filled completely before any view is
      // taken, because growing it would move short strings and leave earlier views dangling.
      std::vector<std::string> forms;
      for (const Arg& a : sub.args)
        if (!a.positional && !a.hidden) forms.push_back(long_form(a.id));
      for (const std::string& f : forms) names.push_back(f);
      std::string tip;
      // Compares only the part before '=', so "--scop=user" still suggests "--scope".
      if (auto near = closest(arg.substr(0, arg.find('=')), names))
        tip = fmt::format("a similar argument exists: '{}'", e.style.literal(*near));
      return e(fmt::format("unexpected argument {} found", e.quote(arg)), &sub, tip);
    }

    // Any repeat is refused, flags included, so "-y --yes" is an error.
    if (m.values.contains(option->id))
      return e(fmt::format("the argument '{}' cannot be used multiple times", display(*option)),
               &sub);
    std::string value;
    if (option->kind != Kind::Flag) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next word is taken even when it begins with a dash, so "--session --all" gives the
        // session the value "--all".
        value = args[++i];
      } else {
        return e(fmt::format("a value is required for '{}' but none was supplied",
                             display(*option)),
                 &sub);
      }
      if (auto bad = check_value(*option, value, e)) return e(*bad, &sub);
    } else if (inline_value) {
      return e(fmt::format("unexpected value {} for '{}' found; no more were expected",
                           e.quote(*inline_value), display(*option)),
               &sub);
    }
    // A flag stores an empty string, which is all `Matches::flag` needs.
    m.values[option->id].push_back(std::move(value));
    order.push_back(option->id);
  }

  // Conflicts, either way round: the one given first is named first.
  auto arg_of = [&](std::string_view id) -> const Arg& {
    // Every id in `order` and every `requires_` comes from this table, so the search is expected
    // to find it; the front argument is returned only as a fallback.
    for (const Arg& a : sub.args)
      if (a.id == id) return a;
    return sub.args.front();
  };
  // Pairs are tried in the order they were given, so the argument given first is named first in
  // the message.
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      const Arg& a = arg_of(order[i]);
      const Arg& b = arg_of(order[j]);
      auto lists = [](const Arg& x, const Arg& y) {
        return std::find(x.conflicts.begin(), x.conflicts.end(), y.id) != x.conflicts.end();
      };
      if (lists(a, b) || lists(b, a))
        return e(fmt::format("the argument '{}' cannot be used with '{}'", display(a), display(b)),
                 &sub);
    }
  // Required arguments are checked after conflicts, so a conflicting pair is reported before a
  // missing argument.
  for (const Arg& a : sub.args) {
    if (a.required && !m.values.contains(a.id))
      return e(fmt::format("the following required arguments were not provided:\n  {}",
                           e.style.literal(display(a))),
               &sub);
    // For snapshot, --force without --out reports "--out <OUT>" as missing.
    if (!a.requires_.empty() && m.values.contains(a.id) && !m.values.contains(a.requires_))
      return e(fmt::format("the following required arguments were not provided:\n  {}",
                           e.style.literal(display(arg_of(a.requires_)))),
               &sub);
  }
  // Defaults go in only after every check, so they never trigger a duplicate, a conflict or a
  // `requires_`.
  for (const Arg& a : sub.args)
    if (!a.default_text.empty() && !m.values.contains(a.id))
      m.values[a.id].emplace_back(a.default_text);
  return sub.build(m);
}

}  // namespace

// `args` holds the words after the program name, and `program` is the name used in usage lines.
std::variant<Command, Exit> parse(std::string_view program, std::span<const char* const> args,
                                  Colours colours) {
  Style out_style{colours.out};
  Errors e{program, Style{colours.err}};
  // No words at all prints the short top-level help, with status 0.
  if (args.empty()) return Exit{0, top_page(program, false, out_style), ""};
  std::string_view first = args[0];
  if (first == "-h") return Exit{0, top_page(program, false, out_style), ""};
  if (first == "--help") return Exit{0, top_page(program, true, out_style), ""};
  // The version is recognised only as the first word; after a subcommand it would be refused as an
  // unknown argument.
  if (first == "-V" || first == "--version")
    return Exit{0, fmt::format("kestrune {}\n", version::number), ""};

  std::vector<std::string_view> names;
  // Hidden subcommands are never offered as suggestions, and "help" is added because it is
  // answered here.
  for (const Subcommand* s : listed()) names.push_back(s->name);
  names.push_back("help");
  auto unknown = [&](std::string_view name) {
    std::string tip;
    if (auto near = closest(name, names))
      tip = fmt::format("a similar subcommand exists: '{}'", e.style.literal(*near));
    return e(fmt::format("unrecognized subcommand {}", e.quote(name)), nullptr, tip);
  };

  if (first == "help") {
    // Both "help" and "help help" print the full top-level page; any further word is refused.
    if (args.size() == 1 || std::string_view(args[1]) == "help")
      return args.size() > 2 ? e(fmt::format("unexpected argument {} found", e.quote(args[2])), nullptr)
                             : Exit{0, top_page(program, true, out_style), ""};
    const Subcommand* sub = find_subcommand(args[1]);
    // `help emit` is refused as unknown even though "emit" parses as a subcommand.
    if (sub == nullptr || sub->hidden) return unknown(args[1]);
    if (args.size() > 2) return e(fmt::format("unexpected argument {} found", e.quote(args[2])), nullptr);
    return Exit{0, subcommand_page(program, *sub, out_style), ""};
  }
  // Any other leading dash word is refused; only --help and --version are offered as suggestions.
  if (first.size() > 1 && first[0] == '-') {
    std::string tip;
    if (auto near = closest(first, {"--help", "--version"}))
      tip = fmt::format("a similar argument exists: '{}'", e.style.literal(*near));
    return e(fmt::format("unexpected argument {} found", e.quote(first)), nullptr, tip);
  }
  const Subcommand* sub = find_subcommand(first);
  if (sub == nullptr) return unknown(first);
  // The subcommand's name is dropped, and the remaining words are parsed against its declaration.
  return parse_subcommand(*sub, args.subspan(1), e, out_style, program);
}

}  // namespace cli
