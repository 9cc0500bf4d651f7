// What an install or uninstall run tells the user once its files are
// written: where sessions will be recorded, what a cloud's settings need,
// that Codex must be restarted, and the offer to share at every login. In
// cli:: with the rest of the install's front end (install_front.hpp says why).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "setup/autostart.hpp"
#include "setup/install_front.hpp"
#include "share/account.hpp"
#include "share/client.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

/// The data folder as text; empty when it is unknown.
std::string data_text() {
  // When paths::data_dir yields nothing, the result is an empty string, and callers put it into
  // their messages as is.
  auto data = paths::data_dir();
  return data ? text::display(*data) : std::string();
}

// Placeholder {0} is used twice, so the sign-up place and the account page both come from
// site::default_url; {1} is the name of the token variable.
std::string later_hint() {
  return fmt::format(
      "To share them later: sign up at {0} if you haven't, then run `kestrune watch-remote "
      "--autostart`, which logs you in, in your browser. Or make an API token on your account "
      "page ({0}/account), set {1}=<the token>, and run it then.",
      site::default_url, site::token_variable);
}

// Arguments fill the placeholders in order: the cloud settings page, the token variable, the site
// for the account page, the two hosts to allow, then the site again for the watch link.
std::string claude_cloud_text() {
  return fmt::format(
      "Installed. Commit .claude/settings.json, then, in your Claude Code cloud environment's "
      "settings ({}):\n"
      "  1. Environment variables: {}=<an API token from {}/account>\n"
      "  2. Network access: Custom, allowing {} and {}\n"
      "Cloud sessions of this project are then shared live, at {}/watch.\n",
      site::claude_cloud, site::token_variable, site::default_url, site::default_host, site::files_host,
      site::default_url);
}

// Indexed placeholders let site::default_url fill both the watch link and the account page. Only
// site::default_host goes into the allowed domains here, while the Claude text also lists
// site::files_host.
std::string codex_cloud_text() {
  return fmt::format(
      "Installed. Codex's cloud tasks in this environment will be recorded, and shared live at "
      "{0}/watch once the environment's settings ({1}) have:\n"
      "  1. Environment variables: {2}=<an API token from {0}/account>. Make it an environment "
      "variable, not a secret: a secret reaches only the setup script, and it's the tasks that "
      "share.\n"
      "  2. Agent internet access: On, with {3} in Additional allowed domains, and All methods "
      "allowed\n",
      site::default_url, site::codex_cloud, site::token_variable, site::default_host);
}

// Only a secret is asked for here, with no network step; {2}, the default site, serves both the
// account page and the watch link.
std::string cursor_cloud_text() {
  return fmt::format(
      "Installed. Commit .cursor/hooks.json (the hooks do nothing but in Cursor's cloud), then, "
      "at {0}:\n"
      "  1. Cloud Agents → Secrets: {1}=<an API token from {2}/account>\n"
      "Cloud agents on this repository, wherever they're started, are then shared live, at "
      "{2}/watch. (Their VMs reach the site as they are: there's nothing to allow.)\n",
      site::cursor_dashboard, site::token_variable, site::default_url);
}

/// The number of characters (not bytes) of a UTF-8 text.
std::size_t chars(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (top bits 10). For example, "é" is two
  // bytes, C3 A9; only C3 counts, giving 1.
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A zero count gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// Only the exact text "true" counts. Values such as "1" or "TRUE", or an unset variable, all give
// false.
bool env_is_true(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "true";
}

// True as soon as one candidate path from paths::chatgpt_apps exists and is a directory. Paths
// that fail stat, or that are not directories, are passed over.
bool chatgpt_app_present() {
  for (const auto& app : paths::chatgpt_apps()) {
    struct stat st {};
    if (::stat(app.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// Builds a framed box for the terminal; `install` picks the second sentence's ending. The lines
// are views of string literals, so they stay valid for as long as the vector does.
std::string restart_notice(bool install, bool app_present, bool colour) {
  std::vector<std::string_view> lines{
      app_present ? "RESTART THE CHATGPT APP NOW" : "RESTART CODEX NOW", "",
      "Codex only reads its hooks when it starts, so until then",
      install ? "its sessions aren't recorded." : "it keeps running Kestrune's.", ""};
  if (app_present) {
    lines.push_back("- ChatGPT: quit it (Cmd+Q, not just closing its window),");
    lines.push_back("  then open it again.");
  }
  lines.push_back("- Codex in a terminal: exit any that's running, and start");
  lines.push_back("  it again (`codex resume` picks up where you were).");
  // Width is measured in characters, not bytes, so the padding stays right for any non-ASCII text
  // in a line.
  std::size_t width = 0;
  for (auto line : lines) width = std::max(width, chars(line));
  // The colour codes wrap each row separately, so every row is reset at its own end and nothing
  // bleeds past the box.
  const std::string_view start = colour ? "\x1b[1;33m" : "";
  const std::string_view end = colour ? "\x1b[0m" : "";
  // Each row is "┃  " + text + padding + "  ┃", so the inner width is the text width plus 4. With
  // width 40, the rule is 44 heavy dashes.
  const std::string rule = repeat("━", width + 4);
  std::string box = fmt::format("{}┏{}┓{}\n", start, rule, end);
  for (auto line : lines)
    box += fmt::format("{}┃  {}{}  ┃{}\n", start, line, std::string(width - chars(line), ' '),
                       end);
  // The bottom row has no newline; callers add it.
  box += fmt::format("{}┗{}┛{}", start, rule, end);
  return box;
}

std::expected<void, std::string> after_install(Provider provider, ScopeArg scope,
                                               const InstallOptions& options) {
  // Codex files exist only for User and Project scope; codex_hooks_path has no file for Local.
  const bool codex_files = provider == Provider::Codex && scope != ScopeArg::Local;
  // On uninstall, the restart notice appears only when Codex hooks were removed, since a running
  // Codex keeps the hooks it loaded.
  if (!options.install) {
    print("Uninstalled.\n");
    if (codex_files)
      print(fmt::format("\n{}\n",
                        restart_notice(false, chatgpt_app_present(), text::colour_on(1))));
    return {};
  }
  const std::string site(site::default_url);
  switch (provider) {
    case Provider::ClaudeCode:
      if (options.cloud) {
        print(claude_cloud_text());
        // Strict only inside Claude Code's cloud (CLAUDE_CODE_REMOTE is "true"), where the token
        // must already be set here.
        return check_cloud_ready(site, env_is_true("CLAUDE_CODE_REMOTE"));
      }
      print(fmt::format("Installed. New Claude Code sessions will be recorded in {}.\n",
                        data_text()));
      offer_sharing(options.yes);
      return {};
    case Provider::Codex:
      if (options.cloud) {
        print(codex_cloud_text());
        // Always strict. The login is saved from the token only when every check passes.
        if (auto ready = check_cloud_ready(site, true); !ready) return ready;
        return save_cloud_login(site);
      }
      // Codex with Local scope wrote no files and ends with the plain "Installed." line.
      if (!codex_files) break;
      print(fmt::format("Installed. New Codex sessions will be recorded in {}.\n", data_text()));
      if (scope == ScopeArg::Project)
        print(
            "Codex only runs a project's hooks once the project is trusted in Codex (it asks, "
            "the first time you open it).\n");
      offer_sharing(options.yes);
      // The restart notice comes after the sharing offer, so it is the last thing printed.
      print(fmt::format("\n{}\n",
                        restart_notice(true, chatgpt_app_present(), text::colour_on(1))));
      return {};
    case Provider::Cursor:
      if (options.cloud) {
        print(cursor_cloud_text());
        return check_cloud_ready(site, false);
      }
      // Cursor with Local scope also falls through to the plain line.
      if (scope == ScopeArg::Local) break;
      print(fmt::format(
          "Installed. New Cursor chats, in the app and the CLI, will be recorded in {}. Cursor's "
          "hooks don't say when a chat is waiting for you, so what it's waiting on comes from "
          "Cursor's own records of it, read while `kestrune view` or `watch-remote` runs.\n",
          data_text()));
      offer_sharing(options.yes);
      return {};
    // Gemini gets only the plain "Installed." line.
    case Provider::Gemini: break;
  }
  print("Installed.\n");
  return {};
}

void offer_sharing(bool yes) {
  // Says nothing when sharing at login is already on, or when the data folder is unknown.
  if (autostart::enabled()) return;
  const auto data = paths::data_dir();
  if (!data) return;
  const std::string site(site::default_url);
  std::optional<account::Account> login = account::load(*data, site);
  const bool token = account::env_token().has_value();
  // With --yes, or when stdin is not a terminal, only the command is printed. confirm would fail
  // off a terminal, so no question is asked.
  if (yes || ::isatty(0) != 1) {
    print(fmt::format(
        "\nTo see your sessions live from anywhere (your phone, say), shared to your account at "
        "{}/watch whenever you log in to this computer: kestrune watch-remote --autostart\n",
        site));
    if (!login && !token) print(later_hint() + "\n");
    return;
  }
  // With neither a saved login nor a token, it first offers a browser login, defaulting to yes.
  if (!login && !token) {
    auto answer = confirm(
        fmt::format("\nYour sessions can also be shared live to your account at {0}/watch, to "
                    "see them from anywhere (your phone, say). Log in to {0} now? (It opens your "
                    "browser.)",
                    site),
        true);
    // A failed read (confirm's error) ends the offer silently; a plain "no" prints the later hint.
    if (!answer) return;
    if (!*answer) {
      print(later_hint() + "\n");
      return;
    }
    auto browser = account::login(*data, site, remote::Client(site));
    if (!browser) {
      print(fmt::format("Couldn't log in: {}\n{}\n", browser.error(), later_hint()));
      return;
    }
    // The new login replaces the empty one, so the next question can show its email.
    login = std::move(*browser);
  }
  // The env token takes precedence; otherwise the saved login's email is shown, when it has one.
  std::string as;
  if (token)
    as = fmt::format(" (It'll use your API token, from {}.)", site::token_variable);
  else if (login && login->email)
    as = fmt::format(" (As {}, logged in already.)", account::shown_email(login->email));
  auto answer = confirm(fmt::format("\nAlso share your sessions live to your account at {}/watch, "
                                    "to see them from anywhere, whenever you log in to this "
                                    "computer?{}",
                                    site, as),
                        true);
  if (!answer) return;
  if (!*answer) {
    print("Not now. To later: kestrune watch-remote --autostart\n");
    return;
  }
  // A failure to enable is only printed; offer_sharing never fails the run.
  if (auto enabled = autostart::enable(*data, site); !enabled)
    print(fmt::format("Couldn't set that up: {}\n", enabled.error()));
}

// Fails when the data folder is unknown, when account::from_env errors, or when the token variable
// is unset (an empty inner optional). On success it reports the shown email, when there is one.
std::expected<void, std::string> save_cloud_login(std::string_view site) {
  const auto data = paths::data_dir();
  if (!data) return std::unexpected("can't find your home directory");
  auto login = account::from_env(*data, site, remote::Client(site));
  if (!login) return std::unexpected(login.error().message);
  if (!*login) return std::unexpected(fmt::format("{} isn't set", site::token_variable));
  const std::string as =
      (*login)->email ? fmt::format(" ({})", account::shown_email((*login)->email)) : "";
  print(fmt::format(
      "  ✓ {} saved as this environment's login{}, for the sharing Codex's hooks start (Codex "
      "doesn't give its hooks the environment's variables).\n",
      site::token_variable, as));
  return {};
}

std::expected<void, std::string> check_cloud_ready(std::string_view site, bool strict) {
  fmt::print("\nChecking what sharing from the cloud needs:\n");
  // A token present here always makes the checks strict, whatever the caller asked.
  if (account::env_token()) strict = true;
  const auto checks = remote::cloud_checks(site);
  bool failed = false;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    // In non-strict mode, the second entry of remote::cloud_checks is not checked. A note takes
    // its place and it cannot fail the run.
    if (i == 1 && !strict) {
      fmt::print("• {} isn't set here, which is fine: it goes in the cloud environment's "
                 "settings.\n",
                 site::token_variable);
      continue;
    }
    fmt::print("  {}\n", checks[i].line);
    // Every line is printed even after a failure, so the user sees all that is missing at once.
    failed = failed || !checks[i].ok;
  }
  // Flushed so the report is out before the caller prints its error or anything else.
  std::fflush(stdout);
  if (failed)
    return std::unexpected(
        "not everything sharing needs is in place (see above), so nothing will be shared yet");
  fmt::print("Everything sharing needs is in place.\n");
  return {};
}

}  // namespace cli
