// The parsed command line: one record per subcommand, its options as fields,
// and the handler each one is given to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/site.hpp"
#include "setup/scope.hpp"
#include "view/image_theme.hpp"

namespace cli {

/// The value lists of the options, kept with the subsystems that act on them.
using Provider = install::Provider;
using ScopeArg = install::ScopeArg;
using ThemeArg = image::ThemeArg;

/// The hidden hook path; answered by the entry point before any parsing.
struct Emit {
  std::string provider;

  bool operator==(const Emit&) const = default;
};

struct Install {
  Provider provider = Provider::ClaudeCode;
  ScopeArg scope = ScopeArg::User;
  bool dry_run = false;
  bool yes = false;
  std::optional<std::string> command;
  bool no_slash_command = false;
  bool cloud = false;

  bool operator==(const Install&) const = default;
};

struct Uninstall {
  Provider provider = Provider::ClaudeCode;
  ScopeArg scope = ScopeArg::User;
  bool dry_run = false;
  bool yes = false;

  bool operator==(const Uninstall&) const = default;
};

struct Tree {
  bool all = false;
  std::uint64_t stale_minutes = 30;

  bool operator==(const Tree&) const = default;
};

struct Snapshot {
  std::optional<std::string> session;
  bool all = false;
  std::optional<std::filesystem::path> out;
  bool force = false;
  bool json = false;
  ThemeArg theme = ThemeArg::Light;
  std::uint64_t stale_minutes = 30;

  bool operator==(const Snapshot&) const = default;
};

struct Tail {
  std::optional<std::string> session;
  bool all = false;
  bool ascii = false;
  std::uint64_t stale_minutes = 30;

  bool operator==(const Tail&) const = default;
};

struct WatchRemote {
  std::string url = std::string(site::default_url);
  std::optional<std::string> session;
  bool new_share = false;  // --new
  bool logout = false;
  bool autostart = false;
  bool no_autostart = false;
  bool background = false;
  bool check = false;
  bool autostarted = false;  // hidden
  std::optional<std::filesystem::path> data_dir;  // hidden

  bool operator==(const WatchRemote&) const = default;
};

struct Diagnostics {
  std::string url = std::string(site::default_url);
  bool json = false;
  bool report = false;

  bool operator==(const Diagnostics&) const = default;
};

struct View {
  std::uint16_t port = 7777;
  bool open = false;
  std::uint64_t stale_minutes = 30;

  bool operator==(const View&) const = default;
};

struct Run {
  std::optional<std::string> name;
  std::vector<std::string> command;  // one or more operating-system strings

  bool operator==(const Run&) const = default;
};

/// One parsed invocation, in the order the subcommands are defined.
using Command = std::variant<Emit, Install, Uninstall, Tree, Snapshot, Tail, WatchRemote,
                             Diagnostics, View, Run>;

/// What a handler gives back: the exit status, or an error that the dispatch
/// prints as "kestrune: {}" and ends with status 1.
using Outcome = std::expected<int, std::string>;

/// The handlers, one per subcommand (handlers.cpp hands each to the
/// module that does the work).
Outcome handle(const Install& command);
Outcome handle(const Uninstall& command);
Outcome handle(const Tree& command);
Outcome handle(const Snapshot& command);
Outcome handle(const Tail& command);
Outcome handle(const WatchRemote& command);
Outcome handle(const Diagnostics& command);
Outcome handle(const View& command);
Outcome handle(const Run& command);

}  // namespace cli
