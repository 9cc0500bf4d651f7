// The diagnostics checks, in the order the report lists them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/child.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/event.hpp"
#include "core/https.hpp"
#include "core/paths.hpp"
#include "core/secret.hpp"
#include "core/site.hpp"
#include "core/store.hpp"
#include "core/tail.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "hook/adapter/codex.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_cloud.hpp"
#include "setup/diagnostics.hpp"
#include "setup/diagnostics_internal.hpp"
#include "setup/install.hpp"
#include "setup/install_front.hpp"
#include "setup/install_tables.hpp"
#include "setup/toml_edit.hpp"
#include "share/account.hpp"
#include "share/client.hpp"
#include "share/shares.hpp"

// The process environment, walked by git() to find GIT_ variables to unset.
extern char** environ;

namespace diagnostics {

namespace fs = std::filesystem;

namespace {

using adapter::cursor::api_key_variable;
// Mixed into the ping's number; the site echoes whatever it is sent.
constexpr std::uint32_t ping_salt = 0x6b73;

// A Finding; issue and detail default to none.
Finding finding(Level level, std::string what, std::optional<std::string> issue = std::nullopt,
                std::optional<std::string> detail = std::nullopt) {
  return {level, std::move(what), std::move(issue), std::move(detail)};
}

std::string shown(const fs::path& path) { return text::display(path); }

// The warning that `agent` is here and none of its `sessions` are recorded.
std::string unrecorded(const agents::Agent& agent, std::string_view sessions) {
  // The caller names what goes unrecorded: Cursor's check passes "chats", the others "sessions".
  return fmt::format("{} is installed, and its {} aren't recorded: no hooks", agent.name, sessions);
}

// How much of the end of a cloud's log is read for its last lines.
constexpr std::size_t log_tail = std::size_t{1} << 20;

/// The first folder on the way to `path`, from the top, that this process
/// isn't allowed to go into; none when it may go into each. What is behind
/// such a folder can't even be looked for.
std::optional<fs::path> closed_folder(const fs::path& path) {
  // Builds the absolute path's folders one prefix at a time from the root and asks, with the
  // effective ids (AT_EACCESS), whether each may be searched (X_OK). Only EACCES counts: a prefix
  // missing or unreadable for another reason is passed over. The last part, the file itself, is
  // never tested; an error making the path absolute gives none.
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path folder;
  for (const fs::path& part : whole.parent_path()) {
    folder /= part;
    if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES)
      return folder;
  }
  return std::nullopt;
}

/// What `path`, which can't be followed to anything, is: a link to what it
/// names, which leads nowhere; none when it's no link.
std::optional<std::string> leads_nowhere(const fs::path& path) {
  std::error_code ec;
  // read_symlink fails on anything that isn't a link, giving none; callers ask only after
  // following the path failed.
  const fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return fmt::format("a link to {}, which leads nowhere", shown(target));
}

/// The warning that the careful reader refuses `file` (something else in
/// its place, or far too large) with `error`, that its permissions (or a
/// folder's on the way to it) keep it from being read, or that it is a link
/// leading nowhere, which install and uninstall refuse; none when nothing is
/// there. `folder`: the path is a folder, to be listed.
std::optional<Finding> refusal(std::string_view label, const fs::path& file,
                               const store::Error& error, bool folder = false) {
  // Permission errors: when a folder on the way is closed, the reason names it, or says it's the
  // folder holding the file when that one is the direct parent; otherwise the file itself may not
  // be read or listed.
  if (error.code == EACCES || error.code == EPERM) {
    // Behind a folder it can't go into, whether the file is there isn't known.
    std::string why = folder ? "you aren't allowed to look in it" : "you aren't allowed to read it";
    if (auto closed = closed_folder(file))
      why = *closed == file.parent_path()
                ? "you aren't allowed to open the folder it's in"
                : fmt::format("you aren't allowed to open {}, a folder on the way to it",
                              shown(*closed));
    return finding(Level::Warn,
                   fmt::format("{}: {} can't be read: {} ({})", label, shown(file), why,
                               error.text()),
                   "file-unreadable");
  }
  // Other errors: a missing path is no problem and gives none, unless it is a link to nothing,
  // e.g. ENOENT on a link to /gone gives "it's a link to /gone, which leads nowhere".
  std::string why = error.text();
  if (error.code == ENOENT || error.code == ENOTDIR) {
    auto nowhere = leads_nowhere(file);
    if (!nowhere) return std::nullopt;
    why = "it's " + *nowhere;
  }
  std::optional<std::string> detail;
  // EFBIG is what the reader gives for a file above its size limit; only that case gets a detail.
  if (error.code == EFBIG) detail = "For a file this large, find out what wrote it.";
  return finding(Level::Warn, fmt::format("{}: {} can't be read: {}", label, shown(file), why),
                 "file-refused", std::move(detail));
}

/// Whether anything may be at `path`: something is, or a folder on the way
/// to it can't be looked in (a link is not followed). The one rule by which
/// a file that can't be read is told from one that isn't there.
bool may_be_at(const fs::path& path) {
  // lstat succeeding means something is there; failing with anything other than ENOENT or ENOTDIR
  // (EACCES from a closed folder, say) means something may be. A path holding a NUL can't be given
  // to lstat and counts as nothing there.
  struct stat st;
  if (store::has_nul(path)) return false;
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

/// Why sessions can't be recorded in the folder `events` for what is in its
/// place: a file, or a link that leads nowhere or round in a loop; none when
/// a folder is there, nothing is (the hooks make it), or what is there can't
/// be looked at (listing it tells).
std::optional<std::string> not_a_folder(const fs::path& events) {
  // lstat failing means nothing is there (the hooks make the folder); stat then follows a link:
  // when it succeeds, only a folder passes.
  struct stat st;
  if (store::has_nul(events) || ::lstat(events.c_str(), &st) != 0) return std::nullopt;
  if (::stat(events.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(store::Error::os(ENOTDIR).text());
  // lstat found something and stat couldn't follow it: a link whose target can't be reached.
  // Permission errors are left to the listing; a missing target is told as a link to nothing;
  // anything else, a loop (ELOOP) say, gives its error text.
  const int error = errno;
  if (error == EACCES || error == EPERM) return std::nullopt;
  if (error == ENOENT || error == ENOTDIR)
    if (auto nowhere = leads_nowhere(events)) return "It's " + *nowhere;
  return store::Error::os(error).text();
}

/// The first whitespace-separated word of `s`.
std::string_view first_word(std::string_view s) {
  // With no space after trimming, the whole trimmed text is the word; an empty or blank s gives an
  // empty word.
  std::string_view t = text::trim(s);
  const std::size_t end = text::find_space(t);
  return end == std::string_view::npos ? t : t.substr(0, end);
}

/// The JSON reader's message with its byte offset told as a line and column.
std::string located(std::string_view message, std::string_view text) {
  // Takes the last " at byte " in the message; unless everything after it is a number, the message
  // is returned unchanged.
  constexpr std::string_view at = " at byte ";
  const std::size_t pos = message.rfind(at);
  if (pos == std::string_view::npos) return std::string(message);
  std::size_t offset = 0;
  const std::string_view digits = message.substr(pos + at.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::string(message);
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; i += text::char_at(text, i).size) ++column;
  return fmt::format("{} at line {} column {}", message.substr(0, pos), line, column);
}

/// Whether the committed cloud hooks differ from the ones this version
/// writes with `install_cloud` (a failure to write them counts as the same).
template <typename Install>
bool outdated(const json::Value& committed, Install install_cloud) {
  // The current cloud hooks are installed into a copy with the default site's URL, and the sorted
  // lists of Kestrune commands are compared, so only a change in our commands counts, not their
  // order or others' hooks.
  json::Value copy = committed;
  if (!install_cloud(copy, site::default_url)) return false;
  return our_commands(copy) != our_commands(committed);
}

install::Predicate marked(std::string_view marker) {
  // The predicate keeps the string_view; the markers passed here are install's named markers,
  // which last for the whole run.
  return [marker](const json::Value& handler) { return install::command_holds(handler, marker); };
}

/// One run: what it asked once, and the findings so far.
struct Run {
  // A reference: the Options given to run must outlive the Run.
  const Options& options;
  const agents::Agent* cloud;  // the agent whose cloud this runs in; none: a computer
  remote::Client client;
  std::optional<fs::path> data;
  std::string site;  // without trailing "/"
  std::vector<Finding> findings;
  // A cloud log's name to the redacted end of it; filled only by cloud_logs.
  std::map<std::string, std::string> logs;
  std::optional<fs::path> cursor_file;  // the user's Cursor hooks file, once checked
  std::vector<std::string> tokens;      // the logins' tokens, for from_site

  // A text the site sent, as shown: with the logins' tokens hidden.
  std::string from_site(std::string_view text) const {
    // Each text from the site is passed through this before it is shown, with every token the run
    // knows of (the variable's and the saved login's).
    return secret::hide(text, hidden_tokens(tokens));
  }

  // In an agent's cloud each of these findings is an Error; on a computer it keeps the given
  // level.
  Level cloudy(Level on_computer) const { return cloud ? Level::Error : on_computer; }
  // Compares addresses: cloud points at one of the agents' own objects, so identity decides.
  bool in(const agents::Agent& agent) const { return cloud == &agent; }
  void add(Finding f) { findings.push_back(std::move(f)); }
  // Lets a check that may find nothing be added without a test at the call.
  void add(std::optional<Finding> f) {
    if (f) add(std::move(*f));
  }

  bool data_folder();
  void sessions();
  void agents(const fs::path& home, const fs::path& project);
  void claude_at_home(const fs::path& project);
  void codex_at_home(const fs::path& project);
  void cursor_at_home(const fs::path& project);
  void agent_file(std::string_view label, std::string_view missing, const fs::path& file,
                  std::string_view marker, const std::function<std::size_t(const json::Value&)>& count,
                  const std::function<void(const json::Value&)>& after);
  std::optional<std::string> codex_config(const fs::path& codex_home);
  void codex_trust(const fs::path& codex_home, const fs::path& hooks_file, const json::Value& hooks);
  void project_cursor(const fs::path& project);
  void project_claude(const fs::path& project);
  void checkout();
  void cursor_names();
  void codex_cloud_hooks();
  void cert_file();
  bool site_answers();
  void login_and_sharing(bool answered);
  void release();
  void cloud_logs();
};

// Whether sessions can be written in the data folder; run calls sessions only when it can, and
// every failure is an Error under "data-folder".
bool Run::data_folder() {
  if (!data) {
    add(finding(Level::Error, "There's no home folder to keep sessions in", "data-folder"));
    return false;
  }
  auto fail = [&](const std::string& why) {
    add(finding(Level::Error, fmt::format("Sessions can't be recorded in {}", shown(*data)),
                "data-folder", why));
    return false;
  };
  // Made as every other writer makes it: private to its owner.
  if (auto made = store::make_dirs(*data); !made) return fail(made.error().text());
  const fs::path probe = *data / ".diagnostics";
  // O_NOFOLLOW refuses a link standing at the probe's name; the probe is removed whatever happens,
  // so it never stays behind.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(store::Error::os(errno).text());
  const bool written = ::write(fd, "ok", 2) == 2;
  // errno is kept before close and unlink can change it.
  const int write_error = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!written) return fail(store::Error::os(write_error).text());
  return true;
}

void Run::sessions() {
  // The events folder inside the data folder, where the hooks write session logs.
  const fs::path events = paths::events_dir(*data);
  // Every hook's write fails there: no session can be, whatever its agent.
  if (auto wrong = not_a_folder(events)) {
    add(finding(Level::Error, fmt::format("Sessions can't be recorded in {}", shown(events)),
                "data-folder", std::move(*wrong)));
    return;
  }
  // A folder that isn't there gives no refusal, and is then treated as an empty listing.
  auto listed = session_files(events);
  if (!listed) {
    // A folder it may not list isn't an empty one.
    if (auto refused = refusal("Recorded sessions", events, listed.error(), true)) {
      add(std::move(*refused));
      return;
    }
    listed.emplace();
  }
  const auto& files = listed->logs;
  const auto& unreadable = listed->unreadable;
  if (!files.empty()) {
    // The pairs compare by time first, so the newest is the latest modification; e.g. 7200 seconds
    // ago gives "the last 2h ago".
    const auto newest = *std::max_element(files.begin(), files.end());
    const auto since = std::chrono::system_clock::now() - newest.first;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    add(finding(Level::Ok, fmt::format("{} session file{} recorded in {}, the last {}",
                                       files.size(), files.size() == 1 ? "" : "s", shown(*data),
                                       age_text(seconds))));
  }
  // Only the first unreadable log is named; e.g. three of them give the detail "2 more session
  // logs in … can't be read either".
  if (!unreadable.empty()) {
    // One finding for them all: a run under sudo may have left many.
    auto refused = refusal("A session log", unreadable.front().first, unreadable.front().second);
    if (refused && unreadable.size() > 1)
      refused->detail = fmt::format("{} more session log{} in {} can't be read either",
                                    unreadable.size() - 1, unreadable.size() == 2 ? "" : "s",
                                    shown(events));
    add(std::move(refused));
    return;
  }
  if (!files.empty()) return;
  // As watch-remote starts in a cloud, no sessions yet is expected and only told; otherwise it's a
  // Warn on a computer and an Error in a cloud.
  if (options.starting)
    add(finding(Level::Info, fmt::format("No sessions recorded in {} yet", shown(*data))));
  else
    add(finding(cloudy(Level::Warn),
                fmt::format("No sessions have been recorded in {}", shown(*data)), "no-sessions"));
}

// read_hooks_file has already added a finding for a file it refused; when something may be there,
// nothing more is said. No file at all, or one with no Kestrune hooks, is a Warn under
// "hooks-missing"; otherwise the count, the check of the program the hooks run, and then after,
// when given.
void Run::agent_file(std::string_view label, std::string_view missing, const fs::path& file,
                     std::string_view marker,
                     const std::function<std::size_t(const json::Value&)>& count,
                     const std::function<void(const json::Value&)>& after) {
  auto value = read_hooks_file(file, label, findings);
  if (!value && may_be_at(file)) return;
  const std::size_t n = value ? count(*value) : 0;
  if (n == 0) {
    add(finding(Level::Warn, std::string(missing), "hooks-missing"));
    return;
  }
  add(finding(Level::Ok, fmt::format("{}: {} hooks in {}", label, n, shown(file))));
  check_hook_program(label, *value, marker, findings);
  if (after) after(*value);
}

// The text of Codex's config.toml ("" when there is none); none, with the
// finding, when it can't be read.
std::optional<std::string> Run::codex_config(const fs::path& codex_home) {
  // Returns the file's text as UTF-8; a file that isn't there gives "" (refusal gives none for
  // it); any other refusal is added and gives none.
  const fs::path config_file = codex_home / "config.toml";
  auto read = store::read_whole(config_file);
  if (read) return json::to_utf8(*read);
  // Installing would stop at the same file.
  if (auto refused = refusal(agents::codex.name, config_file, read.error())) {
    add(std::move(*refused));
    return std::nullopt;
  }
  return "";
}

void Run::codex_trust(const fs::path& codex_home, const fs::path& hooks_file,
                      const json::Value& hooks) {
  const fs::path config_file = codex_home / "config.toml";
  const auto config = codex_config(codex_home);
  if (!config) return;
  // An error is a config the editor couldn't edit (a Warn); false is a hook whose trust record is
  // missing or different (an Error).
  auto trusted = codex_trusted(*config, shown(trust_path(hooks_file)), hooks);
  if (!trusted)  // a file that installing would refuse in the same words
    add(finding(Level::Warn, trusted.error(), "codex-config-by-hand"));
  else if (!*trusted)
    add(finding(Level::Error,
                fmt::format("{} doesn't trust Kestrune's hooks, in {}", agents::codex.name,
                            shown(config_file)),
                "codex-hooks-untrusted"));
}

// The check of `provider`'s hooks in the home folder, run when its folder is
// there; none for an agent whose sessions aren't recorded. Run::agents checks
// these agents and names them, and no others.
using HomeCheck = void (Run::*)(const fs::path& project);
// Gemini has no check, so Run::agents neither looks for it nor names it.
HomeCheck home_check(install::Provider provider) {
  switch (provider) {
    case install::Provider::ClaudeCode: return &Run::claude_at_home;
    case install::Provider::Codex: return &Run::codex_at_home;
    case install::Provider::Gemini: return nullptr;
    case install::Provider::Cursor: return &Run::cursor_at_home;
  }
  return nullptr;
}

void Run::agents(const fs::path& home, const fs::path& project) {
  std::string checked;  // the names of the agents looked for
  bool set_up = false;
  // Relies on agents::all being in Provider's order: index i is cast to the Provider with that
  // value.
  for (std::size_t i = 0; i < agents::all.size(); ++i) {
    const auto provider = static_cast<install::Provider>(i);
    const HomeCheck check = home_check(provider);
    if (!check) continue;
    const agents::Agent& agent = install::agent_of(provider);
    // checked lists, comma-separated, each agent that has a check, whether or not its folder is
    // there.
    checked.append(checked.empty() ? "" : ", ").append(agent.name);
    if (!store::folder_at(home / agent.folder)) continue;
    set_up = true;
    (this->*check)(project);
  }
  // Only when none of the checked agents' folders is in the home folder.
  if (!set_up)
    add(finding(Level::Info, fmt::format("No coding agent Kestrune records ({}) is set up in this "
                                         "home folder",
                                         checked)));
}

void Run::claude_at_home(const fs::path& project) {
  // The user-scope settings file; no path (none given) means no check; nothing runs after.
  if (auto file = install::claude_settings_path(install::ScopeArg::User, project))
    agent_file(agents::claude_code.name, unrecorded(agents::claude_code, "sessions"), *file,
               install::claude_marker,
               [](const json::Value& v) {
                 return install::events_with_ours(v, marked(install::claude_marker)).size();
               },
               nullptr);
}

void Run::codex_at_home(const fs::path& project) {
  // Both Codex's home and its user hooks path are needed; without either, nothing is checked.
  const auto codex_home = adapter::codex::codex_home();
  const auto file = install::codex_hooks_path(install::ScopeArg::User, project);
  if (!codex_home || !file) return;
  bool trust_checked = false;
  agent_file(agents::codex.name, unrecorded(agents::codex, "sessions"), *file,
             install::codex_marker,
             [](const json::Value& v) {
               return install::events_with_ours(v, marked(install::codex_marker)).size();
             },
             [&](const json::Value& v) {
               // Trust is checked only when our hooks were found; otherwise only the config's
               // readability is.
               trust_checked = true;
               codex_trust(*codex_home, *file, v);
             });
  // Without the hooks, installing them would still stop at a config.toml
  // that can't be read.
  if (!trust_checked) codex_config(*codex_home);
}

void Run::cursor_at_home(const fs::path& project) {
  auto file = install::cursor_hooks_path(install::ScopeArg::User, project);
  if (!file) return;
  // Kept before reading, so project_cursor passes over the same file even when this one couldn't
  // be read.
  cursor_file = *file;
  auto value = read_hooks_file(*file, agents::cursor.name, findings);
  // Comments in commands are checked only in a file that parsed.
  if (value) check_hook_comments(*file, *value, findings);
  if (!value && may_be_at(*file)) return;
  const std::size_t n = value ? install::our_cursor_events(*value).size() : 0;
  if (n == 0) {
    add(finding(Level::Warn, unrecorded(agents::cursor, "chats"), "hooks-missing"));
    return;
  }
  add(finding(Level::Ok, fmt::format("{}: {} hooks in {}", agents::cursor.name, n, shown(*file))));
  check_hook_program(agents::cursor.name, *value, install::cursor_marker, findings);
}

void Run::project_cursor(const fs::path& project) {
  const auto path = install::cursor_hooks_path(install::ScopeArg::Project, project);
  if (!path) return;
  const fs::path& file = *path;
  // The project folder may be the home folder: its file is then the user's,
  // told of already.
  std::error_code ec;
  // On an error (a folder missing, say) equivalent gives false and the check goes on; comparing
  // the folders finds the same file by another path.
  if (cursor_file && fs::equivalent(cursor_file->parent_path(), file.parent_path(), ec)) return;
  auto value = read_hooks_file(file, fmt::format("This project's {} hooks", agents::cursor.name),
                               findings);
  // Comments are checked in every run, Cursor's cloud or not; the missing and outdated hooks below
  // are told only in Cursor's cloud, as errors.
  const bool clean = value ? check_hook_comments(file, *value, findings) : true;
  if (!in(agents::cursor)) return;
  if (!value) {
    if (!may_be_at(file))
      add(finding(Level::Error, fmt::format("There's no {}", shown(file)), "hooks-missing"));
    return;
  }
  // In order: no Kestrune hooks, a comment (its error already added), hooks older than this
  // version's, or up to date.
  if (install::our_cursor_events(*value).empty()) {
    add(finding(Level::Error, fmt::format("{} has no Kestrune hooks", shown(file)), "hooks-missing"));
  } else if (!clean) {
    // The comment's error stands: the agent runs none of the file's hooks.
  } else if (outdated(*value, [](json::Value& v, std::string_view s) {
               return install::install_cursor_cloud(v, s).has_value();
             })) {
    add(check_outdated_cloud_hooks(file));
  } else {
    add(finding(Level::Ok, fmt::format("{} has the cloud's hooks", shown(file))));
  }
}

void Run::project_claude(const fs::path& project) {
  // run calls this only in Claude Code's cloud, so a missing file or hook is an Error.
  const auto path = install::claude_settings_path(install::ScopeArg::Project, project);
  if (!path) return;
  const fs::path& file = *path;
  auto value = read_hooks_file(
      file, fmt::format("This project's {} settings", agents::claude_code.name), findings);
  if (!value) {
    if (!may_be_at(file))
      add(finding(Level::Error, fmt::format("There's no {}", shown(file)), "hooks-missing"));
    return;
  }
  if (install::events_with_ours(*value, marked(install::claude_marker)).empty()) {
    add(finding(Level::Error, fmt::format("{} has no Kestrune hooks", shown(file)), "hooks-missing"));
  } else if (outdated(*value, [](json::Value& v, std::string_view s) {
               return install::install_claude_code_cloud(v, s).has_value();
             })) {
    add(check_outdated_cloud_hooks(file));
  } else {
    add(finding(Level::Ok, fmt::format("{} has the cloud's hooks", shown(file))));
  }
}

void Run::checkout() {
  // Any step failing (no repository, no HEAD, no answer from origin) gives no finding at all.
  auto root = repo_root(options.dir);
  if (!root) return;
  auto local = git(*root, {"rev-parse", "HEAD"});
  if (!local) return;
  std::optional<std::string> remote;
  std::string label;
  // symbolic-ref fails on a detached HEAD; then, or when origin has no such branch, the remote's
  // default branch is compared instead.
  if (auto branch = git(*root, {"symbolic-ref", "--quiet", "--short", "HEAD"}); branch) {
    remote = remote_head(*root, "refs/heads/" + *branch);
    label = *branch;
  }
  if (!remote) {
    remote = remote_head(*root, "HEAD");
    label = "the default branch";
  }
  if (!remote) return;
  // Up to date when the remote commit is HEAD, or is known locally and is an ancestor of it; a
  // remote commit not yet fetched fails cat-file and counts as behind.
  const bool up_to_date =
      *remote == *local || (git(*root, {"cat-file", "-e", *remote + "^{commit}"}) &&
                            git(*root, {"merge-base", "--is-ancestor", *remote, "HEAD"}));
  auto short_id = [](const std::string& id) { return id.substr(0, 7); };
  if (up_to_date)
    add(finding(Level::Ok, fmt::format("{} has {}'s latest commit ({})", shown(*root), label,
                                       short_id(*remote))));
  else
    add(finding(Level::Warn,
                fmt::format("{} is on {}, not {}'s latest commit ({}): hooks committed since "
                            "aren't here",
                            shown(*root), short_id(*local), label, short_id(*remote)),
                "checkout-behind"));
}

void Run::cursor_names() {
  // The machine's metadata first: its name is shown as its first line, without a trailing CR, cut
  // to 80 characters.
  if (auto id = adapter::cursor::metadata("agent/id")) {
    if (auto name = adapter::cursor::metadata("agent/name")) {
      std::string_view line = std::string_view(*name).substr(0, name->find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      add(finding(Level::Ok,
                  fmt::format("This agent is named as in {}, from its machine's metadata: {}",
                              agents::cursor.name, event::truncate_chars(line, 80))));
    } else {
      add(finding(Level::Info,
                  "This machine's metadata has no name for its agent yet: it's named by its "
                  "repository until it has"));
    }
    return;
  }
  // With no metadata, the API key decides how cloud agents are named.
  auto key = adapter::cursor::api_key();
  if (!key) {
    add(finding(Level::Info,
                fmt::format("This machine has no {0} agent metadata, and {1} isn't set: cloud "
                            "agents are named by their repository, not as in {0}",
                            agents::cursor.name, api_key_variable),
                "cursor-cloud-names"));
    return;
  }
  // No answer from the API is only told; a key it refuses is a Warn.
  auto works = adapter::cursor::api_key_works(*key);
  if (!works)
    add(finding(Level::Info,
                fmt::format("{} is set, but {}'s API couldn't be asked about it", api_key_variable,
                            agents::cursor.name)));
  else if (*works)
    add(finding(Level::Ok, fmt::format("{0} (set) is a key {1}'s API takes: cloud agents are "
                                       "named as in {1}",
                                       api_key_variable, agents::cursor.name)));
  else
    add(finding(Level::Warn,
                fmt::format("{} isn't a key {}'s API takes: cloud agents are named by their "
                            "repository",
                            api_key_variable, agents::cursor.name),
                "cursor-cloud-names"));
}

void Run::codex_cloud_hooks() {
  // In Codex's cloud the hooks must be in the user hooks file under options.dir; an unreadable or
  // invalid file gets read_hooks_file's finding as well as this Error.
  const auto file = install::codex_hooks_path(install::ScopeArg::User, options.dir);
  if (!file) return;
  auto value = read_hooks_file(*file, agents::codex.name, findings);
  if (value && !install::events_with_ours(*value, marked(install::codex_marker)).empty())
    add(finding(Level::Ok, fmt::format("{}'s hooks are in {}", agents::codex.name, shown(*file))));
  else
    add(finding(Level::Error, fmt::format("There are no Kestrune hooks in {}", shown(*file)),
                "hooks-missing"));
}

// A certificate file the client passes over: the site's certificate would
// then seem to be at fault.
void Run::cert_file() {
  // refused holds the client's message when it passed over a certificate file.
  if (auto refused = remote::root_certs().refused)
    add(finding(Level::Warn, std::move(*refused), "file-refused"));
}

bool Run::site_answers() {
  // The number is the process id mixed with the salt, so each run sends its own.
  const std::uint32_t n = static_cast<std::uint32_t>(::getpid()) ^ ping_salt;
  const remote::PingAnswer ping = client.ping(n, hidden_tokens(tokens));
  const std::string name = site_name(site);
  // Only a proper answer returns true; run checks the login against the site and the latest
  // release only then.
  switch (ping.kind) {
    case remote::PingAnswer::Kind::Answered:
      add(finding(Level::Ok, fmt::format("{} can be reached", name)));
      return true;
    case remote::PingAnswer::Kind::Unreachable:
      add(finding(cloudy(Level::Warn), fmt::format("{} can't be reached", name), "site-unreachable",
                  ping.message));
      return false;
    case remote::PingAnswer::Kind::WrongAnswer:
      add(finding(cloudy(Level::Warn), fmt::format("Something other than {} answered for it", name),
                  "site-wrong-answer", ping.message));
      return false;
  }
  // Reached only for a kind outside the enum.
  return false;
}

void Run::login_and_sharing(bool answered) {
  // The saved login and each saved share are read only to report one that can't be read; a missing
  // login file gives no finding, and a share that is a folder (EISDIR) is passed over.
  if (data) {
    const fs::path login = account::login_file(*data);
    if (auto read = store::read_whole(login); !read)
      add(refusal("This computer's login", login, read.error()));
    for (const fs::path& share : paths::list_dir(remote::shares_folder(*data)))
      if (auto read = store::read_whole(share); !read && read.error().code != EISDIR)
        add(refusal("A saved share", share, read.error()));
  }
  std::string label, token;
  // The token comes from the variable first; in a cloud nothing else may stand in for it, so its
  // absence is an Error and ends the check; on a computer the saved login for this site comes
  // next.
  if (auto set = account::env_token()) {
    label = fmt::format("{} (set)", site::token_variable);
    token = *set;
  } else if (cloud) {
    add(finding(Level::Error,
                fmt::format("{} isn't set, so nothing can be shared", site::token_variable),
                "token-missing"));
    return;
  } else if (auto saved = data ? account::load(*data, options.site) : std::nullopt) {
    label = "This computer's login";
    token = saved->token;
  } else {
    add(finding(Level::Info,
                "This computer isn't logged in to the site: sessions are recorded, and not shared",
                "not-logged-in"));
    return;
  }
  // A base the client wouldn't send a token to privately isn't asked at all.
  if (!remote::sends_privately(client.base())) {
    // The client wouldn't send it either; this says why.
    add(finding(cloudy(Level::Warn), fmt::format("{} wasn't checked: {}", label,
                                                 remote::sent_in_the_clear(client.base()))));
  } else if (!answered) {
    add(finding(Level::Info, fmt::format("{} can't be checked without reaching the site", label)));
  } else if (auto email = client.account_email(token); email) {
    const std::string as =
        *email ? fmt::format(", for {}", account::shown_email(from_site(**email))) : "";
    add(finding(Level::Ok, fmt::format("{} is a login the site knows{}", label, as)));
  } else if (email.error().kind == remote::SiteError::Kind::LoginUnknown) {
    add(finding(cloudy(Level::Warn),
                fmt::format("{} isn't a login the site knows: revoked, or mistyped", label),
                "token-invalid"));
    return;
  } else {
    add(finding(Level::Info,
                fmt::format("{} couldn't be checked: {}", label, from_site(email.error().message))));
  }

  // As watch-remote starts it isn't running yet, and without a data folder there's nothing to look
  // at.
  if (options.starting || !data) return;
  if (remote::sharing_now(*data, options.site))
    add(finding(Level::Ok, "kestrune watch-remote is sharing"));
  else
    add(finding(cloudy(Level::Info), "kestrune watch-remote isn't running, so nothing new is shared",
                "not-sharing"));
}

void Run::release() {
  // No answer about the latest release gives no finding.
  auto latest = client.latest_version();
  if (!latest) return;
  if (newer(*latest, version::number))
    add(finding(Level::Warn,
                fmt::format("kestrune {} is out (this is {})", from_site(*latest), version::number),
                "update-available"));
  else
    add(finding(Level::Ok, fmt::format("kestrune {} is the latest", version::number)));
}

void Run::cloud_logs() {
  // Both logs are read from at most their last 1 MiB; one that is missing or blank is passed over.
  for (std::string_view name : {"watch-remote.log", "install.log"}) {
    auto content = store::read_tail(*data / name, log_tail);
    if (!content) continue;
    const std::string end = log_end(*content);
    if (end.empty()) continue;
    // An install log whose end never says "Installed " is taken as a failed install; its last line
    // is the detail.
    if (name == "install.log" && end.find("Installed ") == std::string::npos) {
      const std::size_t last = end.rfind('\n');
      // Hidden as the log's end is, and before it is cut: a credential cut
      // short is no longer found.
      const std::string_view line =
          std::string_view(end).substr(last == std::string::npos ? 0 : last + 1);
      add(finding(Level::Error, "Installing kestrune here failed", "install-failed",
                  event::truncate_chars(redact(line), 200)));
    }
    // Every log end is kept redacted, for the report's logs.
    logs[std::string(name)] = redact(end);
  }
}

}  // namespace

// The last return is reached only for a value outside the enum.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Ok: return "ok";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "error";
}

// As in level_name, the last return covers a value outside the enum.
std::string_view level_mark(Level level) {
  switch (level) {
    case Level::Ok: return "✓";
    case Level::Info: return "•";
    case Level::Warn: return "!";
    case Level::Error: return "✗";
  }
  return "✗";
}

// Runs git -C folder with a deadline and gives its trimmed output; a failure to run, a non-zero
// exit or output that isn't UTF-8 all give none, and callers treat none as "not known".
std::optional<std::string> git(const fs::path& folder, const std::vector<std::string>& args) {
  child::Options options;
  options.deadline = git_deadline;
  // Variables of an enclosing git (a hook's GIT_DIR, say) would point it
  // elsewhere.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // The name before '='; an entry without one is unset whole.
    if (entry.starts_with("GIT_")) options.unset.emplace_back(entry.substr(0, entry.find('=')));
  }
  // LC_ALL=C keeps git's messages fixed; the other two keep git from waiting on a password or
  // passphrase prompt.
  options.set = {{"LC_ALL", "C"},
                 {"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}};
  std::vector<std::string> full{"-C", folder.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = child::run("git", full, options);
  if (!ran || ran->status != 0 || !json::valid_utf8(ran->out)) return std::nullopt;
  return std::string(text::trim(ran->out));
}

std::optional<std::string> remote_head(const fs::path& folder, std::string_view ref) {
  // ls-remote prints the commit id, then the ref; a ref the remote doesn't have prints nothing and
  // gives none.
  auto listed = git(folder, {"ls-remote", "origin", std::string(ref)});
  if (!listed) return std::nullopt;
  std::string_view word = first_word(*listed);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

// The path is made absolute and normalized; a trailing "/" leaves an empty file name, which is
// dropped before climbing.
std::optional<fs::path> repo_root(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (at.has_relative_path() && at.filename().empty()) at = at.parent_path();
  for (;;) {
    // A .git file counts as well as a folder; climbing stops at the root with none, and a failed
    // exists test counts as no .git.
    if (fs::exists(at / ".git", ec)) return at;
    if (at == at.root_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

// A refused file gets refusal's finding, if any; text that isn't UTF-8 gives none without a
// finding; JSON that doesn't parse is an Error with its line and column.
std::optional<json::Value> read_hooks_file(const fs::path& file, std::string_view label,
                                           std::vector<Finding>& findings) {
  auto read = store::read_whole(file);
  if (!read) {
    if (auto refused = refusal(label, file, read.error())) findings.push_back(std::move(*refused));
    return std::nullopt;
  }
  if (!json::valid_utf8(*read)) return std::nullopt;
  auto value = json::parse(*read);
  if (value) return std::move(*value);
  findings.push_back(finding(Level::Error,
                             fmt::format("{}: {} isn't valid JSON", label, shown(file)),
                             "hooks-file-invalid", located(value.error(), *read)));
  return std::nullopt;
}

// Every string member named "command" at any depth, in document order; a "command" that isn't a
// string is walked into. E.g. {"a":[{"command":"x"},{"b":{"command":"y"}}]} gives x, y.
std::vector<std::string> hook_commands(const json::Value& value) {
  std::vector<std::string> out;
  auto walk = [&](auto& self, const json::Value& v) -> void {
    if (v.is_array()) {
      for (const auto& e : v) self(self, e);
    } else if (v.is_object()) {
      for (const auto& [key, member] : v.items()) {
        if (key == "command" && member.is_string())
          out.push_back(*json::string_at(member));
        else
          self(self, member);
      }
    }
  };
  walk(walk, value);
  return out;
}

// Only commands holding one of the three markers; sorted, so comparing two lists ignores their
// order.
std::vector<std::string> our_commands(const json::Value& value) {
  std::vector<std::string> ours;
  for (std::string& command : hook_commands(value))
    if (command.find(install::cursor_marker) != std::string::npos ||
        command.find(install::claude_marker) != std::string::npos ||
        command.find(install::sharing_marker) != std::string::npos)
      ours.push_back(std::move(command));
  std::sort(ours.begin(), ours.end());
  return ours;
}

// Only our commands are looked at. The program is what a leading single or double quote encloses,
// what follows a leading `& "`, or else the first word; an absolute program that isn't a regular
// file is an Error, and so is a bare kestrune not found on PATH. A relative program of another
// name isn't checked, and only the first problem is told.
void check_hook_program(std::string_view label, const json::Value& value, std::string_view marker,
                        std::vector<Finding>& findings) {
  for (const std::string& command : hook_commands(value)) {
    if (command.find(marker) == std::string::npos) continue;
    std::string_view c = command;
    std::string_view program;
    auto up_to = [](std::string_view rest, char quote) { return rest.substr(0, rest.find(quote)); };
    if (c.starts_with('\''))
      program = up_to(c.substr(1), '\'');
    else if (c.starts_with('"'))
      program = up_to(c.substr(1), '"');
    else if (c.starts_with("& \""))
      program = up_to(c.substr(3), '"');
    else
      program = first_word(c);
    std::error_code ec;
    if (program.starts_with('/') && !fs::is_regular_file(fs::path(program), ec)) {
      findings.push_back(finding(Level::Error,
                                 fmt::format("{}'s hooks run {}, which isn't there", label, program),
                                 "hook-program-missing"));
      return;
    }
    if (first_word(c) == "kestrune" && !paths::find_program("kestrune")) {
      findings.push_back(
          finding(Level::Error,
                  fmt::format("{}'s hooks run kestrune from PATH, and it isn't on PATH", label),
                  "hook-program-missing"));
      return;
    }
  }
}

bool check_hook_comments(const fs::path& file, const json::Value& value,
                         std::vector<Finding>& findings) {
  for (const std::string& command : hook_commands(value)) {
    if (command.find("//") == std::string::npos && command.find("/*") == std::string::npos)
      continue;
    findings.push_back(finding(Level::Error,
                               fmt::format("{} runs none of the hooks in {}: a command has "
                                           "`//` or `/*` in it",
                                           agents::cursor.name, shown(file)),
                               "cursor-hooks-comment", event::truncate_chars(command, 160)));
    return false;
  }
  return true;
}

Finding check_outdated_cloud_hooks(const fs::path& file) {
  return finding(Level::Warn,
                 fmt::format("{} has an older kestrune's cloud hooks than this one ({}) installs",
                             shown(file), version::number),
                 "hooks-outdated");
}

// The config must first pass install's own editing, so a file it can't edit is reported in
// install's words; then every one of our entries needs a hooks.state entry named
// "path:event:group:index" whose trusted_hash is "sha256:" and the hex SHA-256 of the canonical
// trust record. Any missing or different hash gives false; with no entry of ours it's true.
std::expected<bool, std::string> codex_trusted(std::string_view config, std::string_view key_path,
                                               const json::Value& hooks) {
  // The editor's own reading of the file: what it can't edit is reported as
  // it would be on installing.
  if (auto edited = install::codex_trust(config, key_path, hooks, hooks); !edited)
    return std::unexpected(edited.error());
  auto value = toml_edit::read(config);
  if (!value) return std::unexpected(value.error());
  const json::Value* table = json::member(*value, "hooks");
  const json::Value* state = table ? json::member(*table, "state") : nullptr;
  for (const install::Placed& placed : install::codex_hook_entries(hooks)) {
    if (!placed.ours) continue;
    auto sum = digest::sha256(install::canonical_json(install::trust_record(placed)));
    if (!sum) return std::unexpected(sum.error());
    const std::string name = fmt::format("{}:{}:{}:{}", json::to_utf8(key_path), placed.event_key,
                                         placed.group, placed.index);
    const json::Value* entry = state ? json::member(*state, name) : nullptr;
    const json::Value* hash = entry ? json::member(*entry, "trusted_hash") : nullptr;
    const std::string* text = hash ? json::string_at(*hash) : nullptr;
    if (!text || *text != "sha256:" + digest::hex(*sum)) return false;
  }
  return true;
}

// Entries the listing marks bad, and logs that fail to open, are kept only when permission is
// denied; other failures, and a log fstat can't look at, are dropped. Each log is given with its
// modification time and its name as UTF-8.
std::expected<SessionFiles, store::Error> session_files(const fs::path& folder) {
  SessionFiles out;
  auto denied = [](int error) { return error == EACCES || error == EPERM; };
  // The readers' own listing: a log is a regular file, links followed, looked
  // at without opening it; what they leave out (a FIFO, a folder, a link to
  // nothing) is no session, and is never opened here either.
  auto logs = view::tail::list_logs(folder);
  if (!logs) return std::unexpected(std::move(logs.error()));
  for (const view::tail::Log& log : *logs) {
    const fs::path path = folder / log.name;
    if (log.bad) {
      if (denied(log.bad->code)) out.unreadable.emplace_back(path, *log.bad);
      continue;
    }
    // Opened as the readers open a log, so that one they leave out is told.
    auto file = store::File::open(path);
    if (!file) {
      if (denied(file.error())) out.unreadable.emplace_back(path, store::Error::os(file.error()));
      continue;
    }
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) continue;
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.logs.emplace_back(
        std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
        json::to_utf8(log.name));
  }
  return out;
}

// Rounded down: 59 s is "just now", 119 s "1m ago", 86399 s "23h ago", 90000 s "1d ago"; a
// negative age, a file dated in the future, is "just now".
std::string age_text(std::int64_t seconds) {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

// At most three numbers, split at '.' or '-'; a part losing a leading '+', and any part not wholly
// a number, counts as 0. E.g. "1.4.2-rc1" gives 1, 4, 2 and "2.x" gives 2, 0.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const std::size_t end = version.find_first_of(".-", start);
    std::string_view part = version.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t n = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || stop != part.data() + part.size()) n = 0;
    parts.push_back(n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// True when ours' parts compare less; a shorter list that agrees as far as it goes is less, so a
// published 1.2.0 counts as newer than 1.2.
bool newer(std::string_view published, std::string_view ours) {
  const auto a = version_parts(ours), b = version_parts(published);
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string site_name(std::string_view site) {
  const std::size_t scheme = site.find("://");
  if (scheme == std::string_view::npos) return std::string(site);
  std::string_view rest = site.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find("://")));
}

// Its text begins each trust entry's name in codex_trusted.
fs::path trust_path(const fs::path& path) {
  return cli::absolute(path);
}

// Splits at '\n', drops a trailing '\r' and every blank line, and joins the last 20 with '\n'; a
// text with no line that isn't blank gives "".
std::string log_end(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_blank(line)) kept.push_back(line);
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = kept.size() > 20 ? kept.size() - 20 : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

// The report's site loses trailing slashes; the client is given the URL as it came.
Report run(const Options& options) {
  std::string site = options.site;
  while (site.ends_with('/')) site.pop_back();
  Run r{options, account::cloud(), remote::Client(options.site), paths::data_dir(), site, {}, {}};
  // Both tokens are gathered before any check, so any text from the site is shown with either one
  // hidden.
  if (auto token = account::env_token()) r.tokens.push_back(std::move(*token));
  if (auto saved = r.data ? account::load(*r.data, options.site) : std::nullopt)
    r.tokens.push_back(std::move(saved->token));

  // Order matters: sessions need the data folder made, agents must set cursor_file before
  // project_cursor, and the login and release checks need site_answers' result.
  if (r.data_folder()) r.sessions();
  // The project is the repository holding options.dir, or the folder itself outside one.
  const fs::path project = repo_root(options.dir).value_or(options.dir);
  if (!r.cloud)
    if (auto home = paths::home_dir()) r.agents(*home, project);
  // Run in every run: comments in the project's Cursor hooks are told anywhere, missing hooks only
  // in Cursor's cloud.
  r.project_cursor(project);
  if (r.in(agents::claude_code)) r.project_claude(project);
  if (r.cloud) r.checkout();
  if (r.in(agents::cursor)) r.cursor_names();
  if (r.in(agents::codex)) r.codex_cloud_hooks();
  r.cert_file();
  const bool answered = r.site_answers();
  r.login_and_sharing(answered);
  if (answered) r.release();
  if (r.cloud && r.data) r.cloud_logs();

  // Keeps the first 19 characters, the date and time to the second, and ends them with Z.
  std::string at = clock::format(clock::now());
  at = at.substr(0, 19) + "Z";
  std::optional<std::string> cloud;
  if (r.cloud) cloud = account::cloud_name(*r.cloud);
  return Report{std::string(version::number), std::move(cloud), site::platform(), site, at,
                std::move(r.findings), std::move(r.logs)};
}

}  // namespace diagnostics
