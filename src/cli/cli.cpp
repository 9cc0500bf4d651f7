#include "cli/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

#include "cli/command.hpp"
#include "cli/parse.hpp"
#include "cli/snapshot.hpp"
#include "core/clock.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "graph/render.hpp"
#include "hook/run.hpp"

namespace cli {

namespace {

constexpr auto one_day = std::chrono::seconds(86'400);

/// Writes `text` to standard output and flushes it, so that a result that
/// didn't reach its reader (a full disk behind a redirection) is an error.
std::expected<void, std::string> print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
  return std::unexpected(
      fmt::format("writing to standard output: {}", store::Error::os(errno).text()));
}

/// `kestrune tree`: the recent sessions (or all) as a text tree.
std::expected<void, std::string> tree_command(const Tree& command) {
  auto loaded = load_graph(command.stale_minutes);
  if (!loaded) return std::unexpected(loaded.error());
  const reducer::Graph& graph = loaded->graph;
  std::vector<std::string> roots =
      recent_roots(graph, command.all, clock::now() - one_day);
  std::expected<void, std::string> printed;
  if (roots.empty()) {
    std::string_view why = graph.roots.empty()
                               ? install_hint
                               : "Nothing in the last 24 hours; use --all to see older sessions.";
    printed =
        print(fmt::format("No sessions in {}. {}\n", json::to_utf8(loaded->data_dir.native()), why));
  } else {
    printed = print(render::tree(graph, roots));
  }
  leave_to_exit(std::move(*loaded));
  return printed;
}

/// The extension of an --out path's last component, lower-cased; none when
/// the component is not a plain name or has no "." past its first character.
std::optional<std::string> out_extension(const std::filesystem::path& out) {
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
  reducer::nodes_to_json_pretty(graph.nodes, out, 1);
  out += ",\n  \"roots\": ";
  reducer::strings_to_json_pretty(graph.roots, out, 1);
  out += "\n}\n";
  return out;
}

/// `kestrune snapshot`: a picture of the chosen sessions, or the graph as JSON.
std::expected<void, std::string> snapshot_command(const Snapshot& command) {
  const std::optional<std::filesystem::path>& out = command.out;
  bool json_out = command.json;
  bool svg = false;
  if (out) {
    std::optional<std::string> ext = out_extension(*out);
    if (!ext || (*ext != "png" && *ext != "svg" && *ext != "json"))
      return std::unexpected(fmt::format("{}: --out needs a .png, .svg or .json file",
                                         json::to_utf8(out->native())));
    json_out = json_out || *ext == "json";
    svg = *ext == "svg";
  }

  auto loaded = load_graph(command.stale_minutes);
  if (!loaded) return std::unexpected(loaded.error());
  if (!json_out) {
    auto path = snapshot_picture(command, svg, *loaded);
    leave_to_exit(std::move(*loaded));
    if (!path) return std::unexpected(path.error());
    return print(fmt::format("{}\n", *path));
  }
  reducer::Graph graph = std::move(loaded->graph);
  const std::optional<std::string>& session = command.session;
  bool all = command.all;
  if (session || all) {
    if (graph.roots.empty()) return std::unexpected(no_sessions(loaded->data_dir));
    std::optional<std::filesystem::path> here;
    std::error_code ec;
    if (auto cwd = std::filesystem::current_path(ec); !ec) here = std::move(cwd);
    auto roots = pick_roots(graph, session, all, here);
    if (!roots) return std::unexpected(roots.error());
    graph = only(std::move(graph), *roots);
  }
  std::string document = snapshot_document(graph);
  leave_to_exit(std::move(graph));
  if (!out) return print(document);
  auto written = write_output(*out, command.force, document);
  if (!written) return written;
  return print(fmt::format("{}\n", json::to_utf8(out->native())));
}

/// Turns a handler's result into the common outcome: status 0, or its error.
Outcome outcome(const std::expected<void, std::string>& result) {
  if (result) return 0;
  return std::unexpected(result.error());
}

}  // namespace

Outcome handle(const Tree& command) { return outcome(tree_command(command)); }

Outcome handle(const Snapshot& command) { return outcome(snapshot_command(command)); }

Outcome handle(const Run& command) { return run::run(command.command, command.name); }

int run(int argc, char** argv) {
  // In every role a write to a reader that has gone is an error to report,
  // never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "kestrune";
  if (auto slash = program.rfind('/'); slash != std::string_view::npos)
    program.remove_prefix(slash + 1);
  Colours colours{text::colour_on(1), text::colour_on(2)};
  std::span<const char* const> args(const_cast<const char* const*>(argv) + (argc > 0 ? 1 : 0),
                                    static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  auto parsed = parse(program, args, colours);
  if (const Exit* exit = std::get_if<Exit>(&parsed)) {
    // Nothing to do about a failure to print the help or an error.
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  Outcome result = std::visit(
      [](const auto& command) -> Outcome {
        if constexpr (std::is_same_v<std::decay_t<decltype(command)>, Emit>) {
          std::fputs("kestrune: internal error: entered unreachable code: main handles emit "
                     "before parsing\n",
                     stderr);
          std::abort();
        } else {
          return handle(command);
        }
      },
      std::get<Command>(parsed));
  if (result) return *result;
  std::fputs(fmt::format("kestrune: {}\n", result.error()).c_str(), stderr);
  return 1;
}

}  // namespace cli
