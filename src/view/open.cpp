#include "view/open.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/child.hpp"
#include "core/event.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace view::open {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::generic_category().message(code); }

/// What a program wrote, as UTF-8 without the white space around it.
std::string trimmed_text(const std::string& bytes) {
  const std::string text = json::to_utf8(bytes);
  return std::string(text::trim(text));
}

/// Where the plan's program is: on $PATH, else, for Codex, inside the
/// ChatGPT app.
std::optional<fs::path> program_path(const Plan& plan) {
  if (auto found = paths::find_program(plan.program)) return found;
  if (plan.program == agents::codex.resumer.program) return paths::codex_in_apps();
  return std::nullopt;
}

std::string quoted_path(const fs::path& path) { return shell_quote(json::to_utf8(path.native())); }

/// The system's folder for temporary files.
fs::path temporary_folder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string script(const Plan& plan, std::string_view program) {
  std::string command(program);
  // Appended piece by piece: GCC 12 at -O3 takes `" " + text` for a copy of
  // more bytes than an object can hold (a false stringop-overflow).
  for (const std::string& arg : plan.args) command.append(" ").append(shell_quote(arg));
  return fmt::format(
      "#!/bin/sh\n"
      "# Written by kestrune view to open a session. It deletes itself.\n"
      "rm -f -- \"$0\"\n"
      "set -f; kept=; IFS=:; for d in $PATH; do case $d in /*) kept=\"$kept${{kept:+:}}$d\";; "
      "esac; done; unset IFS; set +f; PATH=${{kept:-/usr/bin:/bin}}; export PATH\n"
      "cd -- {} || exit 1\n"
      "{}\n"
      "exec \"${{SHELL:-/bin/sh}}\" -l\n",
      shell_quote(plan.cwd), command);
}

std::string command_line(const Plan& plan) {
  auto path = program_path(plan);
  std::string args;
  for (const std::string& arg : plan.args) args += (args.empty() ? "" : " ") + arg;
  return fmt::format("cd {} && {} {}", shell_quote(plan.cwd),
                     path ? quoted_path(*path) : plan.program, args);
}

Opened in_terminal(const Plan& plan) {
  auto program = program_path(plan);
  if (!program) return std::unexpected(fmt::format("can't find {} on your PATH", plan.program));
  const fs::path path =
      temporary_folder() /
      fmt::format("kestrune-{}.command", event::UlidGenerator().next(std::chrono::system_clock::now()));
  if (auto written = store::write_new(path, script(plan, quoted_path(*program)), 0700); !written)
    return std::unexpected(fmt::format("writing {}: {}", text::display(path), written.error().text()));
  // The window stays as long as the person keeps it: nobody waits for it.
  if (auto started = process::start_detached({"x-terminal-emulator", "-e", path.string()}); !started)
    return std::unexpected(fmt::format("running open: {}", os_error(started.error())));
  return {};
}

Opened launch(const Plan& plan) {
  if (!plan.link) return in_terminal(plan);
  auto app = resume::app_of_link(*plan.link);
  if (!app) return std::unexpected(std::string("that isn't a link to a desktop app's session"));
  child::Options options;
  options.deadline = opener_deadline;
  // The reasons don't name the app: whoever tells them does.
  auto ended = child::run("xdg-open", {*plan.link}, options);
  if (!ended) return std::unexpected(ended.error());
  if (ended->status != 0) {
    std::string said = trimmed_text(ended->err);
    if (said.empty()) said = fmt::format("the opener ended with status {}", ended->status);
    return std::unexpected(std::move(said));
  }
  return {};
}

}  // namespace view::open
