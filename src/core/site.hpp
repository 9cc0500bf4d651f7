// The names and addresses the whole program shares: the sharing site, its
// file store, the package names and the agents' cloud pages. Constant data
// and inline helpers only, so that no start-up pays for them.
#pragma once

#include <string>
#include <string_view>

namespace site {

/// The sharing site's default base URL, and its host.
inline constexpr std::string_view default_url = "https://kestrune.dev";
inline constexpr std::string_view default_host = "kestrune.dev";

/// The host of the site's file store (releases and the installer's downloads).
inline constexpr std::string_view files_host = "dl.kestrune.dev";

/// The environment variable that holds an account token in place of a login.
inline constexpr std::string_view token_variable = "KESTRUNE_TOKEN";

/// The prefix of every account token the site hands out.
inline constexpr std::string_view token_prefix = "kst_";

/// The Homebrew cask and the npm package that ship the program.
inline constexpr std::string_view package_name = "kestrune";

/// The agents' cloud pages: Claude Code's cloud sessions, Codex's cloud and
/// Cursor's dashboard.
inline constexpr std::string_view claude_cloud = "claude.ai/code";
inline constexpr std::string_view codex_cloud = "chatgpt.com/codex";
inline constexpr std::string_view cursor_dashboard = "cursor.com/dashboard";

/// `url` without its trailing slashes.
inline std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

/// The platform of this build as the help and reports name it, from the
/// running system ("linux x86_64" here, "macos aarch64" on a Mac).
std::string platform();

}  // namespace site
