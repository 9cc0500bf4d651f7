// Sharing at every login: a launchd user agent that runs `watch-remote
// --background`, or, where no launchctl is on PATH but systemctl is, a
// systemd user unit in its place. Written, loaded, unloaded and removed here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace autostart {

/// The launchd agent's label.
inline constexpr std::string_view label = "com.brelloc.kestrune.watch-remote";

/// The systemd user unit's name.
inline constexpr std::string_view unit_name = "kestrune-watch-remote.service";

/// What starts the agent at login.
enum class Manager { Launchd, Systemd };

/// launchd when `launchctl` is on PATH, else systemd when `systemctl` is,
/// else launchd (whose launchctl then can't be run).
Manager manager();

/// ~/Library/LaunchAgents/{label}.plist, or "can't find your home directory".
std::expected<std::filesystem::path, std::string> service_path();

/// ~/.config/systemd/user/{unit_name}, or "can't find your home directory".
std::expected<std::filesystem::path, std::string> unit_path();

/// "gui/{uid}" from `id -u`.
std::expected<std::string, std::string> gui_domain();

/// The agent's arguments after the program's path for the site `url`.
std::vector<std::string> args(std::string_view url);

/// "<string>{}</string>" with &, < and > escaped.
std::string plist_string(std::string_view text);

/// The launchd property list of the agent.
std::string launchd_plist(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::filesystem::path& log,
                          const std::optional<std::string>& data_home);

/// The systemd unit of the agent; fails for a text with a line break, which
/// a unit can't hold.
std::expected<std::string, std::string> systemd_unit(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& log,
                                                     const std::optional<std::string>& data_home);

/// Whether KESTRUNE_NO_SERVICE_MANAGER is set: then no service manager runs.
bool no_service_manager();

/// Runs `launchctl` with `args`; its failure in words.
std::expected<void, std::string> launchctl(const std::vector<std::string>& args);

/// Runs `systemctl --user` with `args`; its failure in words.
std::expected<void, std::string> systemctl(const std::vector<std::string>& args);

/// Finds the login for `url` (the token, the saved login, else a browser
/// login) and starts sharing at every login with the data folder `data`.
std::expected<void, std::string> enable(const std::filesystem::path& data, std::string_view url);

/// Writes the agent for `url` (with a login of `email`) and (re)loads it.
std::expected<void, std::string> start_at_login(const std::filesystem::path& data,
                                                std::string_view url,
                                                const std::optional<std::string>& email);

/// Unloads the agent and removes it.
std::expected<void, std::string> disable();

/// Whether the agent is installed.
bool enabled();

}  // namespace autostart
