/*
 * Parses kestrune's command line against a fixed table of subcommands and runs the chosen one. run
 * handles a bare call, help and the version itself, then hands the words after the subcommand's
 * name to parse. parse checks them against that subcommand's options and returns either the
 * matched values or a status to exit with. The tree and snapshot handlers load the graph and print
 * a text tree, a picture's path or JSON. For run, the trailing command is passed to run::run.
 * Usage errors exit with 2, handler failures exit with 1 after a "kestrune: " message.
 */
#include "cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <variant>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli_snapshot.hpp"
#include "clock.hpp"
#include "json.hpp"
#include "render.hpp"
#include "run.hpp"
#include "version.hpp"
#include "store.hpp"

namespace cli {

namespace {


/// One option of a subcommand.
struct Option {
  std::string_view id;          // field name; the long form is --id with "_" as "-"
  char short_name = 0;          // e.g. 'o' for -o, or 0
  bool takes_value = false;
  std::string_view value_name;  // shown in usage
  std::string_view help;
  // Ids of options that may not appear together with this one; they are checked only after every
  // argument has been read.
  std::vector<std::string_view> conflicts = {};
  // The id of an option that must also be given when this one is; empty means none.
  std::string_view requires_ = {};
  std::vector<std::string_view> possible_values = {};  // the only values accepted, when given
  bool path = false;  // a file-system path: any bytes, not only UTF-8 text
};

/// One subcommand: its options and, for `run`, its trailing command.
struct Subcommand {
  std::string_view name;
  std::string_view about;
  std::vector<Option> options;
  // Only run sets this: the words after `--`, or from the first word that is not an option, become
  // its command, and its usage line shows <COMMAND>.
  bool trailing_command = false;
  std::string_view long_about = {};  // the top of its help page; the about line when empty
  std::string_view examples = {};    // the end of its help page
};

// For example, "stale_minutes" becomes "--stale-minutes"; both matching and error messages use
// this, so the spelling on the command line always follows the id.
std::string long_form(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

// The list is built once on first use and lives for the whole process, so the Option pointers and
// string_view keys that parse keeps stay valid. The Option initialisers are positional: in `out`,
// the trailing true is `path`, and the lone "out" in `force` is `requires_`.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> list = {
      {"tree",
       "Print the graph once, as a text tree",
       {{"all", 0, false, "", "Include sessions with no activity in the last day."},
        {"stale_minutes", 0, true, "STALE_MINUTES",
         "Flag working agents with no events for this long as stale."}},
       false,
       "Print the graph once, as text, and exit.\n"
       "\n"
       "Shows each session active in the last day (--all for every one) with its agents\n"
       "underneath, using the same markers as `tail` (`kestrune tail -h` explains\n"
       "them). Handy in scripts, or to paste into a message.",
       "Examples:\n"
       "  kestrune tree\n"
       "      Sessions from the last day.\n"
       "\n"
       "  kestrune tree --all\n"
       "      Every session ever recorded.\n"
       "\n"
       "  kestrune tree --stale-minutes 10\n"
       "      Flag quiet agents sooner."},
      {"snapshot",
       "Save a picture of a session, sized for a phone, and print its path",
       {{"session", 0, true, "SESSION",
         "The session to draw: its id, the first few characters of it, or `current` (the "
         "default for a picture).",
         {"all", "json"}},
        {"all", 0, false, "", "Draw every session active in the last day instead.",
         {"session", "json"}},
        {"out", 'o', true, "OUT",
         "Where to write it. The extension picks the format: .png, .svg or .json. An existing "
         "file is left alone unless you add --force.",
         {}, {}, {}, true},
        {"force", 0, false, "", "Replace the file at --out if there is one.", {}, "out"},
        {"json", 0, false, "", "Print the whole graph as JSON instead of drawing it.",
         {"session", "all"}},
        {"theme", 0, true, "THEME", "The picture's colours.", {}, {}, {"light", "dark"}},
        {"stale_minutes", 0, true, "STALE_MINUTES",
         "Flag working agents with no events for this long as stale."}},
       false,
       "Save a picture of a session and print where it went.\n"
       "\n"
       "The picture is sized for a phone (1080 pixels wide). From the top: the session's\n"
       "name and state, a callout for anything that needs you, its agents as a tree\n"
       "(stuck ones flagged), and its task list. A big session shows its first 30 agents\n"
       "and counts the rest. It's made for sharing: an agent can run this and send you\n"
       "the image, which is what the /kestrune command does.\n"
       "\n"
       "Which session it draws:\n"
       "  --session <id>      That session: its id, or the first few characters of it.\n"
       "  --all               Every session active in the last day, one after another.\n"
       "  --session current   The Claude Code, Codex or Cursor session this runs in,\n"
       "                      then the latest session in this folder, then the latest\n"
       "                      anywhere. This is also the default for a picture.\n"
       "\n"
       "Only the file's path is printed, so scripts can use it. By default the picture\n"
       "goes in ~/.kestrune/images/ with a new name each time. --out chooses the\n"
       "file, and its extension chooses the format: .png, .svg, or .json. As .json, it's\n"
       "the graph as data: with --session or --all, just the sessions they choose and\n"
       "any they exchanged messages with, plus any of those wait on (directly or not);\n"
       "with neither, every session, as --json prints. It won't replace a file that's\n"
       "already there unless you add --force.",
       "Examples:\n"
       "  kestrune snapshot\n"
       "      This session (or the latest one here), as a PNG.\n"
       "\n"
       "  kestrune snapshot --session 5f2c --theme dark\n"
       "      The session whose id starts with 5f2c, in dark colours.\n"
       "\n"
       "  kestrune snapshot --all\n"
       "      Every session from the last day, in one tall picture.\n"
       "\n"
       "  kestrune snapshot --out graph.svg\n"
       "      As SVG, to the file you name.\n"
       "\n"
       "  kestrune snapshot --json\n"
       "      The whole graph as JSON on standard output, for scripts.\n"
       "\n"
       "  open \"$(kestrune snapshot)\"\n"
       "      Make one and open it (macOS; use xdg-open on Linux)."},
      {"run",
       "Run any command as part of the graph, linked to whatever started it",
       {{"name", 0, true, "NAME", "What to call it in the graph. Defaults to the program's name."}},
       true},
  };
  return list;
}

void print_short_help() {
  std::string text =
      "Record what coding agents do, as a live graph of their sessions\n\n"
      "Usage: kestrune <COMMAND>\n\nCommands:\n";
  // Names are padded to 13 columns so that each about text lines up with the fixed `help` line
  // that follows.
  for (const Subcommand& sub : subcommands()) text += fmt::format("  {:<13}{}\n", sub.name, sub.about);
  text += "  help         Print this message or the help of the given subcommand(s)\n\n"
          "Options:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  std::fputs(text.c_str(), stdout);
}

void print_subcommand_help(const Subcommand& sub) {
  std::string text =
      fmt::format("{}\n\nUsage: kestrune {} [OPTIONS]{}\n\n",
                  sub.long_about.empty() ? sub.about : sub.long_about, sub.name,
                  sub.trailing_command ? " [--] <COMMAND>..." : "");
  if (sub.trailing_command)
    text += "Arguments:\n  <COMMAND>...  The command to run, and its arguments.\n\n";
  text += "Options:\n";
  for (const Option& o : sub.options) {
    // Options without a short form are indented four spaces, so their long forms line up under
    // those written as "-o, --out".
    std::string form = o.short_name ? fmt::format("-{}, {}", o.short_name, long_form(o.id))
                                    : fmt::format("    {}", long_form(o.id));
    if (o.takes_value) form += fmt::format(" <{}>", o.value_name);
    text += fmt::format("  {}\n          {}\n", form, o.help);
  }
  // -h is not in any option table; parse handles it directly, so its help line is always added
  // last here.
  text += "  -h, --help\n          Explain this command in full, with examples\n";
  if (!sub.examples.empty()) text += fmt::format("\n{}\n", sub.examples);
  std::fputs(text.c_str(), stdout);
}

/// A usage error: the parser's message on standard error, status 2.
int usage_error(std::string_view message, std::string_view sub) {
  // An empty subcommand name gives the top-level usage line, as for an unrecognised subcommand.
  std::string usage = sub.empty() ? "kestrune <COMMAND>" : fmt::format("kestrune {} [OPTIONS]", sub);
  std::fputs(fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                         message, usage)
                 .c_str(),
             stderr);
  return 2;
}

/// What the parser found for one subcommand.
struct Matches {
  // Keyed by option id; presence alone marks a flag as given.
  std::map<std::string_view, std::string> values;  // id -> value ("" for flags)
  std::vector<std::string> command;                 // run's trailing words, raw
};

/// Parses the arguments after the subcommand's name; a status when parsing
/// ends the process (help, or a usage error).
std::variant<Matches, int> parse(const Subcommand& sub, std::span<char* const> args) {
  Matches m;
  // Compares the whole "--name" text after any "=value" has been split off, so only exact names
  // match and abbreviations are rejected as unexpected.
  auto find_long = [&](std::string_view name) -> const Option* {
    for (const Option& o : sub.options)
      if (long_form(o.id) == name) return &o;
    return nullptr;
  };
  auto find_short = [&](char c) -> const Option* {
    for (const Option& o : sub.options)
      if (o.short_name == c) return &o;
    return nullptr;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // After `--`, every remaining word goes into the command unchanged, even ones that look like
    // run's own options.
    if (sub.trailing_command && arg == "--") {
      for (++i; i < args.size(); ++i) m.command.emplace_back(args[i]);
      break;
    }
    // Help wins wherever it appears before the command, even after an argument that would fail the
    // checks below.
    if (arg == "-h" || arg == "--help") {
      print_subcommand_help(sub);
      return 0;
    }
    const Option* option = nullptr;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      std::size_t eq = arg.find('=');
      // "--out=a.png" is split at its first '='; with no '=', the npos length takes the whole
      // argument as the name.
      option = find_long(arg.substr(0, eq));
      if (option && eq != std::string_view::npos) inline_value = std::string(arg.substr(eq + 1));
    } else if (arg.size() >= 2 && arg[0] == '-') {
      // "-ofile", "-o=file" and "-o file" all give the value "file"; a lone "-" finds no option.
      option = find_short(arg[1]);
      if (option && arg.size() > 2) inline_value = std::string(arg.substr(arg[2] == '=' ? 3 : 2));
    }
    // For run, the first unknown word and every word after it form the command, so in `kestrune
    // run ls --name x`, ls receives --name x.
    if (option == nullptr) {
      // run's command starts at its first word that isn't one of run's options.
      if (sub.trailing_command) {
        for (; i < args.size(); ++i) m.command.emplace_back(args[i]);
        break;
      }
      return usage_error(fmt::format("unexpected argument '{}' found", json::to_utf8(arg)), sub.name);
    }
    // Any option given twice is an error, flag or not.
    if (m.values.count(option->id))
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                     long_form(option->id)),
                         sub.name);
    std::string value;
    if (option->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next word is taken as the value even if it starts with '-': `--name -x` gives the
        // name "-x".
        value = args[++i];
      } else {
        return usage_error(fmt::format("a value is required for '{} <{}>' but none was supplied",
                                       long_form(option->id), option->value_name),
                           sub.name);
      }
      // Only options marked as paths may carry bytes that are not valid UTF-8.
      if (!option->path && !json::valid_utf8(value))
        return usage_error(fmt::format("invalid UTF-8 was detected in the value of '{}'",
                                       long_form(option->id)),
                           sub.name);
      const auto& allowed = option->possible_values;
      // Values must match exactly, so `--theme Dark` is rejected.
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        std::string names;
        for (std::string_view v : allowed) names += fmt::format("{}{}", names.empty() ? "" : ", ", v);
        return usage_error(fmt::format("invalid value '{}' for '{} <{}>'\n  [possible values: {}]",
                                       value, long_form(option->id), option->value_name, names),
                           sub.name);
      }
    } else if (inline_value) {
      // A flag written with a value, as in "--all=yes", is refused.
      return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     *inline_value, long_form(option->id)),
                         sub.name);
    }
    m.values[option->id] = std::move(value);
  }
  // Conflicts and requirements are checked in table order, not command-line order: `--all
  // --session x` reports "--session cannot be used with --all", because session comes first in
  // snapshot's table.
  for (const Option& o : sub.options) {
    if (!m.values.count(o.id)) continue;
    for (std::string_view other : o.conflicts)
      if (m.values.count(other))
        return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", long_form(o.id),
                                       long_form(other)),
                           sub.name);
    // For snapshot, this makes --force without --out an error.
    if (!o.requires_.empty() && !m.values.count(o.requires_))
      return usage_error(fmt::format("the following required arguments were not provided:\n  {}",
                                     long_form(o.requires_)),
                         sub.name);
  }
  // run needs at least one word of command, so `kestrune run --name x` alone fails.
  if (sub.trailing_command && m.command.empty())
    return usage_error("the following required arguments were not provided:\n  <COMMAND>...",
                       sub.name);
  return m;
}

/// The value of --stale-minutes (default 30), or a usage error.
std::variant<std::uint64_t, int> stale_minutes(const Matches& m, std::string_view sub) {
  auto it = m.values.find("stale_minutes");
  if (it == m.values.end()) return std::uint64_t{30};
  std::uint64_t n = 0;
  const std::string& text = it->second;
  // Every failure gets the same message: a sign ("-5"), trailing text ("10m"), or a number too
  // large for 64 bits. "10" gives 10.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return usage_error(fmt::format("invalid value '{}' for '--stale-minutes <STALE_MINUTES>': "
                                   "invalid digit found in string",
                                   text),
                       sub);
  return n;
}

/// Prints a handler's error as "kestrune: {}" and gives the status.
int finish(const std::expected<void, std::string>& result) {
  // Success gives 0; a failure prints its message and gives 1.
  if (result) return 0;
  std::fputs(fmt::format("kestrune: {}\n", result.error()).c_str(), stderr);
  return 1;
}


// The window used to pick recent sessions for tree.
constexpr auto one_day = std::chrono::seconds(86'400);

/// Writes `text` to standard output and flushes it, so that a result that
/// didn't reach its reader (a full disk behind a redirection) is an error.
std::expected<void, std::string> print(std::string_view text) {
  // A short write sets the stream's error flag, which the check below reports together with any
  // flush failure.
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
  return std::unexpected(
      fmt::format("writing to standard output: {}", store::Error::os(errno).text()));
}

/// `kestrune tree`: the recent sessions (or all) as a text tree.
std::expected<void, std::string> tree_command(const Matches& m, std::uint64_t minutes) {
  auto loaded = load_graph(minutes);
  if (!loaded) return std::unexpected(loaded.error());
  const reducer::Graph& graph = loaded->graph;
  std::vector<std::string> roots =
      recent_roots(graph, m.values.contains("all"), clock::now() - one_day);
  std::expected<void, std::string> printed;
  // The hint depends on whether nothing was ever recorded (install_hint) or only older sessions
  // exist.
  if (roots.empty()) {
    std::string_view why = graph.roots.empty()
                               ? install_hint
                               : "Nothing in the last 24 hours; use --all to see older sessions.";
    printed =
        print(fmt::format("No sessions in {}. {}\n", json::to_utf8(loaded->data_dir.native()), why));
  } else {
    printed = print(render::tree(graph, roots));
  }
  // Handed off only after printing, because `graph` refers into *loaded.
  leave_to_exit(std::move(*loaded));
  return printed;
}

/// The extension of an --out path's last component, lower-cased; none when
/// the component is not a plain name or has no "." past its first character.
std::optional<std::string> out_extension(const std::filesystem::path& out) {
  // Walks the '/'-separated parts and keeps the last non-empty one; "." is kept only as the very
  // first part. "out/pic.PNG/" gives "png", "dir/." ends on "dir" and gives none, and ".png" gives
  // none because its dot is at position 0.
  std::string_view path = out.native();
  std::string_view last;
  for (std::size_t start = 0, i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && (part != "." || start == 0)) last = part;
    start = i + 1;
  }
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = json::to_utf8(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

/// The snapshot document: the nodes by id and the roots, pretty, one newline.
std::string snapshot_document(const reducer::Graph& graph) {
  std::string out = "{\n  \"nodes\": ";
  // Level 1 indents the nested values to sit under the two-space keys.
  reducer::nodes_to_json_pretty(graph.nodes, out, 1);
  out += ",\n  \"roots\": ";
  reducer::strings_to_json_pretty(graph.roots, out, 1);
  out += "\n}\n";
  return out;
}

/// `kestrune snapshot`: a picture of the chosen sessions, or the graph as JSON.
std::expected<void, std::string> snapshot_command(const Matches& m, std::uint64_t minutes) {
  std::optional<std::filesystem::path> out;
  if (auto it = m.values.find("out"); it != m.values.end()) out = std::filesystem::path(it->second);
  bool json_out = m.values.contains("json");
  bool svg = false;
  if (out) {
    std::optional<std::string> ext = out_extension(*out);
    // The extension is checked before the graph is loaded, so a bad --out fails without reading
    // any data.
    if (!ext || (*ext != "png" && *ext != "svg" && *ext != "json"))
      return std::unexpected(fmt::format("{}: --out needs a .png, .svg or .json file",
                                         json::to_utf8(out->native())));
    // A .json file turns on JSON output even without --json.
    json_out = json_out || *ext == "json";
    svg = *ext == "svg";
  }

  auto loaded = load_graph(minutes);
  if (!loaded) return std::unexpected(loaded.error());
  std::optional<std::string> session;
  if (auto it = m.values.find("session"); it != m.values.end()) session = it->second;
  bool all = m.values.contains("all");
  if (!json_out) {
    Snapshot options{session, all, out, m.values.contains("force"), false, ThemeArg::Light, minutes};
    // The parser allows only "light" or "dark", so anything other than "dark" keeps the light
    // default.
    if (auto it = m.values.find("theme"); it != m.values.end() && it->second == "dark")
      options.theme = ThemeArg::Dark;
    auto path = snapshot_picture(options, svg, *loaded);
    leave_to_exit(std::move(*loaded));
    if (!path) return std::unexpected(path.error());
    return print(fmt::format("{}\n", *path));
  }
  // Only the graph member is moved out; loaded->data_dir stays usable for the error message below.
  reducer::Graph graph = std::move(loaded->graph);
  // Without --session or --all, the JSON covers the whole graph.
  if (session || all) {
    if (graph.roots.empty()) return std::unexpected(no_sessions(loaded->data_dir));
    std::optional<std::filesystem::path> here;
    std::error_code ec;
    // If the current folder cannot be read, pick_roots simply gets no folder instead of the
    // command failing.
    if (auto cwd = std::filesystem::current_path(ec); !ec) here = std::move(cwd);
    auto roots = pick_roots(graph, session, all, here);
    if (!roots) return std::unexpected(roots.error());
    graph = only(std::move(graph), *roots);
  }
  std::string document = snapshot_document(graph);
  leave_to_exit(std::move(graph));
  // Without --out the document goes to standard output; with it, the file is written and then its
  // path is printed.
  if (!out) return print(document);
  auto written = write_output(*out, m.values.contains("force"), document);
  if (!written) return written;
  return print(fmt::format("{}\n", json::to_utf8(out->native())));
}

}  // namespace

int run(int argc, char** argv) {
  if (argc <= 1) {
    print_short_help();
    return 0;
  }
  std::string_view first = argv[1];
  // "help" with an unknown or missing subcommand name falls back to the short help, still with
  // status 0.
  if (first == "-h" || first == "--help" || first == "help") {
    if (first == "help" && argc > 2) {
      for (const Subcommand& sub : subcommands())
        if (sub.name == argv[2]) {
          print_subcommand_help(sub);
          return 0;
        }
    }
    print_short_help();
    return 0;
  }
  if (first == "-V" || first == "--version") {
    std::fputs(fmt::format("kestrune {}\n", version::number).c_str(), stdout);
    return 0;
  }
  const Subcommand* sub = nullptr;
  for (const Subcommand& s : subcommands())
    if (s.name == first) sub = &s;
  if (sub == nullptr)
    return usage_error(fmt::format("unrecognized subcommand '{}'", json::to_utf8(first)), "");

  // Skips the program name and the subcommand's name.
  auto parsed = parse(*sub, std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  Matches& m = std::get<Matches>(parsed);

  // run has no --stale-minutes, so its status comes straight from run::run.
  if (sub->name == "run") {
    std::optional<std::string> name;
    if (auto it = m.values.find("name"); it != m.values.end()) name = it->second;
    return run::run(m.command, name);
  }
  auto stale = stale_minutes(m, sub->name);
  if (auto* status = std::get_if<int>(&stale)) return *status;
  std::uint64_t minutes = std::get<std::uint64_t>(stale);
  if (sub->name == "tree") return finish(tree_command(m, minutes));
  // Any subcommand that is neither run nor tree is snapshot.
  return finish(snapshot_command(m, minutes));
}

// With force, the file is replaced atomically; otherwise store::write_new is used, and an EEXIST
// result from it becomes the "already exists" message below.
std::expected<void, std::string> write_output(const std::filesystem::path& path, bool force,
                                              std::string_view bytes) {
  store::Result written;
  if (force) {
    // A replaced regular file keeps its permission bits; anything else gets
    // the private mode of the temporary file.
    std::optional<unsigned> mode;
    struct stat st {};
    // lstat does not follow a symlink, so only a real regular file passes on its mode; 07777 keeps
    // the permission bits together with the setuid, setgid and sticky bits.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    written = store::write_atomic_with(path, bytes, mode);
  } else {
    written = store::write_new(path, bytes);
  }
  if (written) return {};
  std::string shown = json::to_utf8(path.native());
  store::Error error = std::move(written.error());
  // EEXIST on a directory is reported as EISDIR, so no --force hint is shown for something that
  // --force could not replace.
  if (error.code == EEXIST) {
    // A folder in the way is no file that --force could replace.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      error = store::Error::os(EISDIR);
    else
      return std::unexpected(fmt::format("{} already exists; add --force to replace it", shown));
  }
  return std::unexpected(fmt::format("writing {}: {}", shown, error.text()));
}

}  // namespace cli
