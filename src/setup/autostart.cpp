/*
 * Sets up, removes and detects a per-user service that runs `watch-remote --background` at every
 * login. manager picks launchd when launchctl is on PATH, otherwise systemd, and the matching
 * path, file text and service-manager commands follow from that choice. enable finds a login and
 * then calls start_at_login, which renders a plist or a unit with escaping suited to each format,
 * writes it in place and reloads it unless KESTRUNE_NO_SERVICE_MANAGER is set. disable unloads the
 * service and deletes both possible files. enabled only checks whether either file exists.
 */
#include "setup/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/child.hpp"
#include "core/paths.hpp"
#include "core/site.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "setup/install.hpp"
#include "share/account.hpp"
#include "share/client.hpp"

namespace autostart {

namespace fs = std::filesystem;

namespace {

using text::display;

std::expected<fs::path, std::string> home() {
  if (auto dir = paths::home_dir()) return *dir;
  return std::unexpected("can't find your home directory");
}

/// KESTRUNE_HOME when it is set and not empty, as text.
std::optional<std::string> data_home() {
  const char* value = std::getenv("KESTRUNE_HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return json::to_utf8(value);
}

// Strips every trailing slash, so a url ending in "//" compares equal to site::default_url and the
// printed address gets a single slash before "watch".
std::string_view trimmed_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

/// Runs a service manager's program; "can't run" or "failed" in words.
std::expected<void, std::string> run_tool(std::string_view program,
                                          const std::vector<std::string>& args) {
  auto done = child::run(program, args);
  if (!done) return std::unexpected(fmt::format("can't run {}: {}", program, done.error()));
  // A non-zero exit becomes an error quoting the whole command line and the tool's trimmed
  // standard error.
  if (done->status != 0)
    return std::unexpected(fmt::format("`{} {}` failed: {}", program, fmt::join(args, " "),
                                       text::trim(json::to_utf8(done->err))));
  return {};
}

/// A text as one quoted word of a systemd unit: C escapes, "%" for its
/// specifiers and, in a command line, "$" for its variables doubled.
std::string unit_word(std::string_view text, bool command) {
  // Quoted with C escapes; for example, a%b$c with command set becomes "a%%b$$c", and with command
  // unset becomes "a%%b$c", because systemd expands $ only in command lines.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += command ? "$$" : "$"; break;
      default:
        // A tab becomes \x09; bytes from 0x80 up pass through unchanged, so UTF-8 text survives.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

/// Writes the agent's file in place (not atomically): the folder made with
/// the default mode, the file created or truncated.
std::expected<void, std::string> write_in_place(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // An existing folder is not an error for create_directories.
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("creating {}: {}", display(path.parent_path()), ec.message()));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out != nullptr;
  if (ok) ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // errno is read before fclose can change it, and a zero falls back to EIO in the message.
  const int error = errno;
  // A failing fclose can mean buffered bytes never reached the file, so it counts as a failed
  // write.
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (!ok)
    return std::unexpected(
        fmt::format("writing {}: {}", display(path), store::Error::os(error ? error : EIO).text()));
  return {};
}

}  // namespace

Manager manager() {
  if (paths::find_program("launchctl")) return Manager::Launchd;
  if (paths::find_program("systemctl")) return Manager::Systemd;
  // With neither tool found, launchd is chosen and its launchctl calls then fail.
  return Manager::Launchd;
}

std::expected<fs::path, std::string> service_path() {
  auto dir = home();
  if (!dir) return dir;
  return *dir / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
}

std::expected<fs::path, std::string> unit_path() {
  auto dir = home();
  if (!dir) return dir;
  return *dir / ".config" / "systemd" / "user" / unit_name;
}

std::expected<std::string, std::string> gui_domain() {
  // "501\n" trims to "501" and gives "gui/501"; empty or non-digit output is refused.
  auto id = child::run("id", {"-u"});
  if (!id) return std::unexpected(fmt::format("can't find your user id: {}", id.error()));
  const std::string out = json::to_utf8(id->out);
  const std::string_view uid = text::trim(out);
  if (uid.empty() || uid.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected("can't find your user id");
  return fmt::format("gui/{}", uid);
}

std::vector<std::string> args(std::string_view url) {
  url = trimmed_url(url);
  std::vector<std::string> out{"watch-remote", "--background"};
  // For the default site the result is just {"watch-remote", "--background"}; any other site adds
  // "--url=" with the trimmed url.
  if (url != site::default_url) out.push_back(fmt::format("--url={}", url));
  return out;
}

std::string plist_string(std::string_view text) {
  // Only &, < and > are escaped; quotes need no escape in XML element content.
  std::string out = "<string>";
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out + "</string>";
}

std::string launchd_plist(const fs::path& program, const std::vector<std::string>& args,
                          const fs::path& log, const std::optional<std::string>& data_home) {
  // The program comes first in ProgramArguments, followed by each argument on its own line, each
  // escaped separately.
  std::string elements = plist_string(display(program));
  for (const auto& arg : args) elements += "\n    " + plist_string(arg);
  std::string environment;
  // The EnvironmentVariables block appears only when KESTRUNE_HOME is set and non-empty.
  if (data_home)
    environment = fmt::format(
        "  <key>EnvironmentVariables</key>\n"
        "  <dict>\n"
        "    <key>KESTRUNE_HOME</key>\n"
        "    {}\n"
        "  </dict>\n",
        plist_string(*data_home));
  const std::string log_text = plist_string(display(log));
  // launchd restarts the agent only after a failed exit (SuccessfulExit false), no sooner than 60
  // seconds apart, and sends both output streams to one log. The constant label goes in without
  // escaping.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- Written by `kestrune watch-remote --autostart`; removed by --no-autostart. -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    {}\n"
      "  </array>\n"
      "{}"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <dict>\n"
      "    <key>SuccessfulExit</key>\n"
      "    <false/>\n"
      "  </dict>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>60</integer>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Background</string>\n"
      "  <key>StandardOutPath</key>\n"
      "  {}\n"
      "  <key>StandardErrorPath</key>\n"
      "  {}\n"
      "</dict>\n"
      "</plist>\n",
      label, elements, environment, log_text, log_text);
}

std::expected<std::string, std::string> systemd_unit(const fs::path& program,
                                                     const std::vector<std::string>& args,
                                                     const fs::path& log,
                                                     const std::optional<std::string>& data_home) {
  const std::string log_text = display(log);
  // Every text that enters the unit is gathered here, so a line break in any of them is refused
  // before anything is rendered.
  std::vector<std::string> texts{display(program), log_text};
  texts.insert(texts.end(), args.begin(), args.end());
  if (data_home) texts.push_back(*data_home);
  for (const auto& t : texts)
    if (has_line_break(t))
      return std::unexpected(
          fmt::format("{} has a line break, which a systemd unit can't hold", t));
  std::string command = unit_word(texts[0], true);
  // Appended piece by piece: GCC 12 at -O3 takes `" " + text` for a copy of
  // more bytes than an object can hold (a false stringop-overflow).
  for (const auto& arg : args) command.append(" ").append(unit_word(arg, true));
  std::string environment;
  if (data_home)
    environment = fmt::format("Environment={}\n",
                              unit_word(fmt::format("KESTRUNE_HOME={}", *data_home), false));
  std::string log_path;
  // The log path is not quoted, so only % is doubled for systemd's specifiers.
  for (char c : log_text) log_path += c == '%' ? std::string("%%") : std::string(1, c);
  // Restart=on-failure with RestartSec=60 matches the launchd agent's restart rule, and
  // WantedBy=default.target is what lets `enable` start it at each user login.
  return fmt::format(
      "# Written by `kestrune watch-remote --autostart`; removed by --no-autostart.\n"
      "[Unit]\n"
      "Description=Kestrune: share your sessions live\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "{}"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      command, environment, log_path, log_path);
}

bool no_service_manager() { return std::getenv("KESTRUNE_NO_SERVICE_MANAGER") != nullptr; }

std::expected<void, std::string> launchctl(const std::vector<std::string>& args) {
  return run_tool("launchctl", args);
}

std::expected<void, std::string> systemctl(const std::vector<std::string>& args) {
  // "--user" is always placed first, so every call acts on the user's manager rather than the
  // system's.
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return run_tool("systemctl", all);
}

std::expected<void, std::string> enable(const fs::path& data, std::string_view url) {
  url = trimmed_url(url);
  // A url that remote::sends_privately rejects is refused before any login is looked up.
  if (!remote::sends_privately(url)) return std::unexpected(remote::sent_in_the_clear(url));
  const remote::Client client(url);
  // An error reading the environment stops here; an empty result falls back to the saved login and
  // then to a browser login.
  auto from_env = account::from_env(data, url, client);
  if (!from_env) return std::unexpected(from_env.error().message);
  std::optional<account::Account> login = std::move(*from_env);
  if (!login) login = account::load(data, url);
  if (!login) {
    auto browser = account::login(data, url, client);
    if (!browser) return std::unexpected(browser.error());
    login = std::move(*browser);
  }
  return start_at_login(data, url, login->email);
}

std::expected<void, std::string> start_at_login(const fs::path& data, std::string_view url,
                                                const std::optional<std::string>& email) {
  url = trimmed_url(url);
  // The agent runs the path from install::lasting_exe, not necessarily the running executable.
  auto program = install::lasting_exe();
  if (!program) return std::unexpected(program.error());
  const std::vector<std::string> arguments = args(url);
  const fs::path log = data / "watch-remote.log";
  const Manager kind = manager();
  const bool run_manager = !no_service_manager();
  if (kind == Manager::Launchd) {
    const std::string text = launchd_plist(*program, arguments, log, data_home());
    auto path = service_path();
    if (!path) return std::unexpected(path.error());
    // The file is written before launchctl runs, so bootstrap loads the new text.
    if (auto w = write_in_place(*path, text); !w) return w;
    if (run_manager) {
      auto domain = gui_domain();
      if (!domain) return std::unexpected(domain.error());
      // Not loaded is fine: the agent may never have been started.
      static_cast<void>(launchctl({"bootout", fmt::format("{}/{}", *domain, label)}));
      // bootout then bootstrap replaces any loaded copy with the rewritten plist.
      if (auto r = launchctl({"bootstrap", *domain, display(*path)}); !r) return r;
    }
  } else {
    auto text = systemd_unit(*program, arguments, log, data_home());
    if (!text) return std::unexpected(text.error());
    auto path = unit_path();
    if (!path) return std::unexpected(path.error());
    if (auto w = write_in_place(*path, *text); !w) return w;
    if (run_manager) {
      // daemon-reload must come first so systemd reads the rewritten unit, and restart replaces a
      // running copy. The first failing step returns, leaving the unit file written.
      for (const std::vector<std::string>& step :
           {std::vector<std::string>{"daemon-reload"},
            std::vector<std::string>{"enable", std::string(unit_name)},
            std::vector<std::string>{"restart", std::string(unit_name)}})
        if (auto r = systemctl(step); !r) return r;
    }
  }
  // Printed only after every step succeeded.
  std::fputs(
      fmt::format("It'll share your sessions live to {}/watch whenever you log in to this "
                  "computer, as {}. It's started now too.\n"
                  "What it says goes to {}.\n"
                  "To stop it, and not start it again: kestrune watch-remote --no-autostart\n",
                  url, account::shown_email(email), display(log))
          .c_str(),
      stdout);
  std::fflush(stdout);
  return {};
}

std::expected<void, std::string> disable() {
  // Both paths are resolved whatever the manager, so a file left from either kind is removed.
  auto plist = service_path();
  if (!plist) return std::unexpected(plist.error());
  auto unit = unit_path();
  if (!unit) return std::unexpected(unit.error());
  const Manager kind = manager();
  if (!no_service_manager()) {
    if (kind == Manager::Launchd) {
      auto domain = gui_domain();
      if (!domain) return std::unexpected(domain.error());
      // Failure is ignored, since the agent may not be loaded.
      static_cast<void>(launchctl({"bootout", fmt::format("{}/{}", *domain, label)}));
    } else {
      static_cast<void>(systemctl({"disable", "--now", std::string(unit_name)}));
    }
  }
  bool removed = false;
  for (const fs::path& path : {*plist, *unit}) {
    // A missing file is skipped; removed records whether either file existed.
    if (!store::anything_at(path)) continue;
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(
          fmt::format("removing {}: {}", display(path), store::Error::os(errno).text()));
    removed = true;
  }
  // The reload runs only after a unit may have been deleted, so systemd forgets it.
  if (removed && kind == Manager::Systemd && !no_service_manager())
    static_cast<void>(systemctl({"daemon-reload"}));
  std::fputs(removed ? "Stopped. It won't start when you log in any more.\n"
                     : "It wasn't set to start when you log in.\n",
             stdout);
  std::fflush(stdout);
  return {};
}

bool enabled() {
  auto plist = service_path();
  auto unit = unit_path();
  // A home directory that can't be found counts as not installed.
  return (plist && store::anything_at(*plist)) || (unit && store::anything_at(*unit));
}

}  // namespace autostart
