// Opening a recorded session again for the web viewer: in the desktop app
// that shows it (through the app's link) or in a new terminal window that
// goes to the session's folder and runs the agent's resume command there.
//
// Links are opened with `xdg-open`; a terminal window is
// `x-terminal-emulator -e SCRIPT`. Both are found on $PATH.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "hook/resume.hpp"

namespace view::open {

/// How a session is opened again.
using Plan = resume::Resume;

/// Nothing, or why it couldn't be opened.
using Opened = std::expected<void, std::string>;

/// What opens a plan; the viewer holds one, tests give their own.
using Launcher = std::function<Opened(const Plan&)>;

/// How long `xdg-open` may take to open an app link before it is killed
/// (with what it started) and the opening fails.
inline constexpr std::chrono::seconds opener_deadline{5};

/// Opens the plan's app link with `xdg-open` and waits for it (at most
/// opener_deadline), or, without a link, runs the plan in a new terminal
/// window (in_terminal). Why an app link didn't open is told without naming
/// the app: the opener's own words, or why it couldn't run or finish.
Opened launch(const Plan& plan);

/// Writes a script that deletes itself, keeps only the absolute entries of
/// $PATH, goes to the plan's folder, runs its program and then the user's
/// login shell, and starts a terminal window running it (not waited for).
Opened in_terminal(const Plan& plan);

/// The script's seven lines for the program at `program` (already quoted).
std::string script(const Plan& plan, std::string_view program);

/// The command a person can run by hand: "cd {folder} && {program} {args}".
std::string command_line(const Plan& plan);

/// `text` between single quotes, each "'" in it written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace view::open
