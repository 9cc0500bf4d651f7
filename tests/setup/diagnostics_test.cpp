// The diagnostics checks against fake homes, clouds, repositories and sites.
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "core/agents.hpp"
#include "core/event.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/site.hpp"
#include "core/store.hpp"
#include "core/tail.hpp"
#include "fake_site.hpp"
#include "forked.hpp"
#include "setup/diagnostics.hpp"
#include "setup/diagnostics_internal.hpp"
#include "setup/install.hpp"
#include "share/account.hpp"
#include "share/shares.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using diagnostics::Finding;
using diagnostics::Level;
using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::read_file;
using testsupport::write_file;
using Answer = FakeSite::Answer;

constexpr const char* unreachable = "http://127.0.0.1:1";

/// A home folder of its own, outside every cloud, with no login and no
/// agent; the project folder is "project" in it.
class Home {
 public:
  // Every variable that could lead the checks to the real user's data folder, agent settings,
  // login, clock or Cursor socket gets a value here, so a run sees only the temporary folder. The
  // socket variable names a path inside it that is never made.
  Home() {
    env_.set("HOME", tmp_.path().string())
        .set("KESTRUNE_HOME", std::nullopt)
        .set("CODEX_HOME", std::nullopt)
        .set("CLAUDE_CONFIG_DIR", std::nullopt)
        .set("KESTRUNE_TOKEN", std::nullopt)
        .set("KESTRUNE_NOW", std::nullopt)
        .set("CURSOR_API_KEY", std::nullopt)
        .set("CURSOR_AGENT_SOCKET", (tmp_ / "no-socket").string())
        .set("KESTRUNE_NO_BROWSER", "1");
    // Clears all three cloud markers, so a fresh Home runs as on a computer until a test calls
    // cloud.
    cloud(std::nullopt);
    // The project folder exists from the start; the checkout tests remove it and clone into its
    // place.
    fs::create_directories(project());
  }
  /// Makes this process run in `name`'s cloud (none: on a computer).
  void cloud(std::optional<std::string> name) {
    // Each call sets at most one marker and unsets the other two. Calling cloud again on the same
    // Home therefore moves the run to another cloud, or back to a computer, with nothing left
    // over. A name matching none of the three unsets all of them. The Cursor marker is given an
    // empty value rather than left unset.
    env_.set("CLAUDE_CODE_REMOTE", name == "Claude Code cloud" ? std::optional("true") : std::nullopt)
        .set("CODEX_INTERNAL_ORIGINATOR_OVERRIDE",
             name == "Codex cloud" ? std::optional("codex_web_agent") : std::nullopt)
        .set("CLOUD_AGENT_ALL_SECRET_NAMES", name == "Cursor cloud" ? std::optional("") : std::nullopt);
  }
  // Lets a test override or unset any variable, such as PATH, SSL_CERT_FILE or KESTRUNE_TOKEN,
  // through the same environment guard the constructor used.
  void set(const char* name, std::optional<std::string> value) { env_.set(name, std::move(value)); }

  fs::path path() const { return tmp_.path(); }
  // The data folder that the findings name when KESTRUNE_HOME is unset; tests compare report
  // sentences against this path.
  fs::path data() const { return tmp_ / ".kestrune"; }
  fs::path project() const { return tmp_ / "project"; }
  /// Writes `text` at `relative` in the home folder, folders made.
  fs::path put(const fs::path& relative, const std::string& text) {
    // Overwrites a file that is already there. The absolute path is returned so a test can compare
    // it with the exact path a finding names.
    fs::path file = tmp_.path() / relative;
    fs::create_directories(file.parent_path());
    write_file(file, text);
    return file;
  }

  // The project folder is the place the run is asked about. `starting` is passed through
  // unchanged; in the tests below it softens or drops some checks in a cloud.
  diagnostics::Report run(const std::string& site, bool starting = false) {
    return diagnostics::run({site, project(), starting});
  }

 private:
  // Declared before env_, so it is built first (the constructor body reads its path) and destroyed
  // after env_.
  TempDir tmp_;
  ScopedEnv env_;
};

/// The findings whose sentence holds `part`.
std::vector<Finding> with(const diagnostics::Report& report, const std::string& part) {
  // Matches on a substring. An assertion that the result has size 1 therefore also shows that a
  // path or phrase appears in one finding only.
  std::vector<Finding> out;
  for (const Finding& f : report.findings)
    if (f.what.find(part) != std::string::npos) out.push_back(f);
  return out;
}

/// The findings that carry `issue`.
std::vector<Finding> issued(const diagnostics::Report& report, const std::string& issue) {
  // Exact match on the optional issue; a finding with no issue never matches any string.
  std::vector<Finding> out;
  for (const Finding& f : report.findings)
    if (f.issue == issue) out.push_back(f);
  return out;
}

// Used only as a failure message: one "level sentence" line per finding, in report order.
std::string listing(const diagnostics::Report& report) {
  std::string out;
  for (const Finding& f : report.findings)
    out += std::string(diagnostics::level_name(f.level)) + " " + f.what + "\n";
  return out;
}

void set_mtime(const fs::path& file, std::chrono::seconds ago) {
  // Sets both access and modification time to now minus `ago`, in whole seconds. For example,
  // hours(50) is 180000 s, which age_text floors to "2d ago".
  auto when = std::chrono::system_clock::now() - ago;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timeval times[2] = {{secs, 0}, {secs, 0}};
  // An ASSERT inside a void helper returns from the helper only; the calling test carries on after
  // a failure.
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

// Files are written with the serializer install uses, so a file made here reads exactly as one
// install would have written.
std::string json_text(const json::Value& v) { return install::settings_text(v); }

/// The text report of a run in a child that gives up root's rights first
/// (root reads whatever it likes); status 77 when there's no other user to be.
testsupport::Forked report_as_nobody(Home& home) {
  // Runs in a forked child, so giving up rights never touches the test process. The child works on
  // its own copy of `home`, captured by reference at the fork.
  return testsupport::forked([&] {
    // Order matters: supplementary groups are dropped first, then the group id, then the user id,
    // because once the user id changes the process may no longer change the others. Any failure
    // returns 77, which callers turn into a skipped test. A run that isn't root already lacks
    // root's reach and reports as itself.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 77;
    // The full text report goes to the child's stdout, which the callers search as child.out.
    std::fputs(home.run(unreachable).text().c_str(), stdout);
    return 0;
  });
}

/// The report's lines for a `file-unreadable` warning.
std::string unreadable_lines(const std::string& what, const std::string& detail = "") {
  // The advice text comes from the issue table, so the expected block follows the table's wording.
  // If the issue were absent the line would be empty and the comparison would fail.
  const diagnostics::Issue* issue = diagnostics::find_issue("file-unreadable");
  // Rebuilds the report's exact layout: the "  ! " warning mark and sentence, an optional detail
  // indented six spaces, the issue's advice, and a More link made of the site URL plus the issue's
  // anchor.
  return "  ! " + what + "\n" + (detail.empty() ? "" : "      " + detail + "\n") +
         "      Fix: " + (issue ? issue->fix : "") + "\n      More: " + unreachable +
         "/troubleshooting#file-unreadable\n";
}

// ---- Data folder and sessions -----------------------------------------------

TEST(DiagnosticsData, MakesAPrivateFolderAndLeavesNoProbe) {
  Home home;
  // Under a umask of 022, a folder made with default rights would be 0755, so finding 0700 shows
  // that the run sets the mode itself. The old mask is put back straight after the run.
  const mode_t mask = ::umask(022);
  auto report = home.run(unreachable);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Whatever the run does to learn whether the folder can be written, it leaves no `.diagnostics`
  // entry behind.
  EXPECT_FALSE(fs::exists(home.data() / ".diagnostics"));
  EXPECT_TRUE(issued(report, "data-folder").empty());
}

TEST(DiagnosticsData, AFolderUnderARegularFileCantRecord) {
  Home home;
  home.put("blocker", "x");
  // KESTRUNE_HOME points below a regular file, so making the data folder fails with ENOTDIR. Its
  // system message, "Not a directory", is the detail checked below.
  home.set("KESTRUNE_HOME", (home.path() / "blocker" / "data").string());
  auto report = home.run(unreachable);
  // The data-folder error is the very first finding of the report.
  ASSERT_FALSE(report.findings.empty());
  const Finding& first = report.findings.front();
  EXPECT_EQ(first.level, Level::Error);
  EXPECT_EQ(first.what, "Sessions can't be recorded in " + (home.path() / "blocker" / "data").string());
  EXPECT_EQ(first.issue, "data-folder");
  EXPECT_EQ(first.detail, "Not a directory");
  EXPECT_TRUE(with(report, "session").size() == 1) << listing(report);  // no sessions finding
}

TEST(DiagnosticsSessions, CountsAndTheNewestFilesAge) {
  Home home;
  fs::create_directories(home.data() / "events");
  // One log, 50 hours old. The newest age, 180000 s, floors to whole days as "2d ago".
  auto a = home.put(".kestrune/events/claude-code-a.jsonl", "{}\n");
  set_mtime(a, std::chrono::hours(50));
  auto report = home.run(unreachable);
  EXPECT_EQ(with(report, "recorded in").at(0).what,
            "1 session file recorded in " + home.data().string() + ", the last 2d ago");

  // A second log, 150 minutes old, becomes the newest: 9000 s floors to "2h ago", and the count
  // becomes 2.
  auto b = home.put(".kestrune/events/codex-b.jsonl", "{}\n");
  set_mtime(b, std::chrono::minutes(150));
  // Neither this entry nor notes.txt is counted. One has nothing before ".jsonl"; the other isn't
  // a .jsonl log. The count stays at the two real logs.
  home.put(".kestrune/events/.jsonl", "");       // no stem
  home.put(".kestrune/events/notes.txt", "");    // not a log
  report = home.run(unreachable);
  EXPECT_EQ(with(report, "recorded in").at(0).what,
            "2 session files recorded in " + home.data().string() + ", the last 2h ago");
}

TEST(DiagnosticsSessions, AgesInWords) {
  // The boundaries of age_text. Anything under 60 s is "just now", including a time in the future.
  // Below an hour the age is in whole minutes, below a day in whole hours, then in days, each
  // rounded down. For example, 3599 s is "59m ago" and 86399 s is "23h ago".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "just now"}, {0, "just now"},  {59, "just now"},  {60, "1m ago"},
      {3599, "59m ago"}, {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"},
  };
  for (const auto& [seconds, words] : cases) EXPECT_EQ(diagnostics::age_text(seconds), words) << seconds;
}

TEST(DiagnosticsSessions, NoneRecordedByPlace) {
  // The same empty events folder, reported by place. A computer gives a warning and a cloud gives
  // an error. A cloud session that is starting gives an Info, with no issue and "yet" at the end.
  struct Case {
    std::optional<std::string> cloud;
    bool starting;
    Level level;
    std::optional<std::string> issue;
    std::string what;
  };
  const Case cases[] = {
      {std::nullopt, false, Level::Warn, "no-sessions", "No sessions have been recorded in "},
      {"Codex cloud", false, Level::Error, "no-sessions", "No sessions have been recorded in "},
      {"Codex cloud", true, Level::Info, std::nullopt, "No sessions recorded in "},
  };
  for (const Case& c : cases) {
    Home home;
    home.cloud(c.cloud);
    // The events folder exists but holds no log, so only the none-recorded finding varies between
    // cases.
    fs::create_directories(home.data() / "events");
    auto report = home.run(unreachable, c.starting);
    ASSERT_GE(report.findings.size(), 1u);
    const Finding& f = report.findings.front();
    EXPECT_EQ(f.level, c.level);
    EXPECT_EQ(f.issue, c.issue);
    // The " yet" suffix appears only in the starting case.
    EXPECT_EQ(f.what, c.what + home.data().string() + (c.starting ? " yet" : ""));
  }
}

// Something else in the place of the folder of logs makes every hook's
// write fail: the report names it and what it is, and tells of no sessions
// still to come. A link to a folder is a folder of logs.
TEST(DiagnosticsSessions, SomethingElseInThePlaceOfTheFolderOfLogs) {
  struct Case {
    // 'f': a file, 'n': a link leading nowhere, 't': a link through a file,
    // 'o': a link to itself, 'l': a link to a file, 'd': a link to a folder
    char kind;
    std::optional<std::string> detail;  // "{home}": the home folder; none: no such finding
    std::optional<std::string> cloud = std::nullopt;
    bool starting = false;
  };
  // The detail names the link's own target; {home} is filled in for each case's temporary folder
  // below.
  const std::string nowhere = "It's a link to {home}/gone, which leads nowhere";
  const Case cases[] = {
      {'f', "Not a directory"},
      {'f', "Not a directory", "Codex cloud", true},
      {'n', nowhere},
      {'n', nowhere, "Claude Code cloud"},
      {'n', nowhere, "Codex cloud", true},
      {'t', "It's a link to {home}/file/events, which leads nowhere"},
      {'o', "Too many levels of symbolic links"},
      {'l', "Not a directory"},
      {'d', std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + c.cloud.value_or("") + (c.starting ? " starting" : ""));
    Home home;
    home.cloud(c.cloud);
    const fs::path events = home.data() / "events";
    // Only the data folder is made, so the events entry is whatever the switch below puts in its
    // place.
    fs::create_directories(home.data());
    // The regular file that the 't' link passes through and the 'l' link leads to.
    home.put("file", "x");
    switch (c.kind) {
      case 'f': write_file(events, "x"); break;
      case 'n': fs::create_symlink(home.path() / "gone", events); break;
      // A link whose target lies below a regular file is reported as leading nowhere, naming its
      // target, not as "Not a directory".
      case 't': fs::create_symlink(home.path() / "file" / "events", events); break;
      // A link to itself makes resolving it fail with ELOOP, whose system message is the expected
      // detail.
      case 'o': fs::create_symlink(events, events); break;
      case 'l': fs::create_symlink(home.path() / "file", events); break;
      // A link to a folder holding one log is a working folder of logs. That log is counted, and
      // no data-folder error is made.
      case 'd':
        home.put("logs/claude-code-a.jsonl", "{}\n");
        fs::create_symlink(home.path() / "logs", events);
        break;
    }
    auto report = home.run(unreachable, c.starting);
    // Whatever stands in the folder's place, in a cloud or while starting too, no "No sessions"
    // finding appears. The data-folder error already says that no log can be written.
    EXPECT_TRUE(with(report, "No sessions").empty()) << listing(report);
    EXPECT_TRUE(issued(report, "no-sessions").empty()) << listing(report);
    if (!c.detail) {
      EXPECT_EQ(with(report, "1 session file recorded in").size(), 1u) << listing(report);
      EXPECT_TRUE(issued(report, "data-folder").empty()) << listing(report);
      continue;
    }
    // The events path appears in exactly one finding, the data-folder error.
    auto found = with(report, events.string());
    ASSERT_EQ(found.size(), 1u) << listing(report);
    EXPECT_EQ(found[0].level, Level::Error);
    EXPECT_EQ(found[0].what, "Sessions can't be recorded in " + events.string());
    EXPECT_EQ(found[0].issue, "data-folder");
    std::string detail = *c.detail;
    // Each detail holds {home} at most once, so a single replacement is enough.
    if (auto at = detail.find("{home}"); at != std::string::npos)
      detail.replace(at, 6, home.path().string());
    EXPECT_EQ(found[0].detail, detail);
  }
}

// A folder of logs or a log that the user isn't allowed to read is said to
// be so, not taken for none: `tree` and the viewer leave such a log out.
TEST(DiagnosticsSessions, LogsAndTheirFolderTheUserIsntAllowedToRead) {
  struct Case {
    std::string closed;                // the log made unreadable; empty: the folder
    std::vector<std::string> logs;     // in the folder, all of them, written just now
    std::vector<std::string> present;  // the lines the report has ("{events}": the folder)
  };
  const std::string denied = " can't be read: you aren't allowed to read it (Permission denied)";
  // The `denied` wording is for a single log the user can't read and is shared by the last two
  // cases. With "*" only one log is named; the rest are counted in the detail.
  const Case cases[] = {
      {"", {"a.jsonl"},
       {unreadable_lines("Recorded sessions: {events} can't be read: you aren't allowed to look in "
                         "it (Permission denied)")}},
      {"b.jsonl", {"a.jsonl", "b.jsonl"},
       {"  ✓ 1 session file recorded in {data}, the last just now\n",
        unreadable_lines("A session log: {events}/b.jsonl" + denied)}},
      // None left to count: still no "No sessions have been recorded".
      {"*", {"a.jsonl", "b.jsonl", "c.jsonl"},
       {unreadable_lines("A session log: {events}/a.jsonl" + denied,
                         "2 more session logs in {events} can't be read either")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    Home home;
    const fs::path events = home.data() / "events";
    for (const std::string& log : c.logs) home.put(".kestrune/events/" + log, "{}\n");
    // The user's own files, with the permission taken from one.
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(home.path().c_str(), 65534, 65534), 0);
      for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    // An empty `closed` takes every right from the folder; a log's name, or "*" for all of them,
    // takes them from logs instead.
    if (c.closed.empty())
      fs::permissions(events, fs::perms::none);
    for (const std::string& log : c.logs)
      if (c.closed == log || c.closed == "*") fs::permissions(events / log, fs::perms::none);
    auto child = report_as_nobody(home);
    // 77 is the child's sign that it couldn't switch to another user.
    if (child.status == 77) GTEST_SKIP() << "no other user to check as";
    // The folder gets its owner's rights back once the child has reported, so it can be entered
    // again afterwards.
    fs::permissions(events, fs::perms::owner_all);
    for (std::string line : c.present) {
      // Every occurrence of each placeholder is replaced, since one expected line may name a
      // folder more than once.
      for (auto [mark, path] : {std::pair{std::string("{events}"), events},
                                std::pair{std::string("{data}"), home.data()}})
        for (std::size_t at; (at = line.find(mark)) != std::string::npos;)
          line.replace(at, mark.size(), path.string());
      EXPECT_NE(child.out.find(line), std::string::npos) << line << "\nin:\n" << child.out;
    }
    // Logs that can't be read are neither counted as none nor taken as a broken data folder.
    EXPECT_EQ(child.out.find("No sessions"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("data-folder"), std::string::npos) << child.out;
  }
}

// Diagnostics counts the logs the readers read: regular files named as logs,
// links followed; never what they leave out, which it doesn't open either
// (opening a FIFO could wait for a writer). The age is the newest log's own,
// not a link's.
TEST(DiagnosticsSessions, SessionFilesAreTheLogsTheReadersRead) {
  struct Case {
    std::string name;
    // 'r': a log, 'l': a link to a log elsewhere, 'p': a FIFO, 's': a socket,
    // 'f': a folder, 'n': a link leading nowhere, 'o': a link to itself,
    // 'q': a link to a FIFO, 'g': a link to a folder, 'v': a link to a device
    char kind;
    // Whether both readers read this entry, and so whether diagnostics must count it.
    bool read;
  };
  const Case cases[] = {
      {"a.jsonl", 'r', true},        {"linked.jsonl", 'l', true},
      {"fifo.jsonl", 'p', false},    {"socket.jsonl", 's', false},
      {"folder.jsonl", 'f', false},  {"dangling.jsonl", 'n', false},
      {"loop.jsonl", 'o', false},    {"to-fifo.jsonl", 'q', false},
      {"to-folder.jsonl", 'g', false}, {"zero.jsonl", 'v', false},
      {".jsonl", 'r', false},        {"b.json", 'r', false},
  };
  Home home;
  // `elsewhere` holds the targets of the links, outside the events folder.
  const fs::path events = home.data() / "events", elsewhere = home.path() / "elsewhere";
  fs::create_directories(events);
  fs::create_directories(elsewhere);
  std::vector<std::string> read;
  for (const Case& c : cases) {
    const fs::path entry = events / c.name;
    // Each log's one line names it, to tell which logs a reader read.
    const std::string line = "{\"log\":\"" + c.name + "\"}\n";
    switch (c.kind) {
      // Plain logs and the linked log's target are made 50 hours old, while the link itself is
      // new. The "2d ago" expected below therefore shows that the target's time is used.
      case 'r': write_file(entry, line); set_mtime(entry, std::chrono::hours(50)); break;
      case 'l':
        write_file(elsewhere / c.name, line);
        set_mtime(elsewhere / c.name, std::chrono::hours(50));
        fs::create_symlink(elsewhere / c.name, entry);
        break;
      // If any reader, or the count, opened this FIFO it would wait for a writer that never comes.
      // The test finishing shows that none of them did.
      case 'p': ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); break;
      case 's': ASSERT_EQ(::mknod(entry.c_str(), S_IFSOCK | 0600, 0), 0); break;
      case 'f': fs::create_directories(entry); break;
      case 'n': fs::create_symlink(elsewhere / "gone", entry); break;
      case 'o': fs::create_symlink(entry, entry); break;
      case 'q':
        ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
        fs::create_symlink(elsewhere / "fifo", entry);
        break;
      case 'g': fs::create_symlink(elsewhere, entry); break;
      // Reading /dev/zero never reaches an end, so a link to a device must be left unread.
      case 'v': fs::create_symlink("/dev/zero", entry); break;
    }
    // Only 'r' and 'l' entries can be read, and of those ".jsonl" and "b.json" are not. `read`
    // ends up as a.jsonl and linked.jsonl.
    if (c.read) read.push_back(c.name);
  }
  // Sorted so the comparisons below don't depend on the order in which the folder lists its
  // entries.
  std::ranges::sort(read);

  // What the readers read: the batch reader's lines, the live reader's listing.
  auto loaded = store::load_lines(events);
  ASSERT_TRUE(loaded);
  // The batch reader returns the lines of every log it read; each line's "log" member names the
  // log it came from.
  std::vector<std::string> batch;
  for (std::string_view line : loaded->lines) {
    auto value = json::parse(line);
    ASSERT_TRUE(value) << line;
    // The member and string lookups are dereferenced directly, because every line was written
    // above with a "log" string.
    batch.push_back(*json::string_at(*json::member(*value, "log")));
  }
  std::ranges::sort(batch);
  EXPECT_EQ(batch, read);
  // The live reader lists logs with a `bad` flag, and flagged ones are left out. The rest are
  // compared without sorting, so they must come in name order.
  auto listed = view::tail::list_logs(events);
  ASSERT_TRUE(listed);
  std::vector<std::string> live;
  for (const auto& log : *listed)
    if (!log.bad) live.push_back(log.name);
  EXPECT_EQ(live, read);

  // The count diagnostics makes pairs each log with its name in `second`. `unreadable` stays empty
  // because entries that aren't logs are skipped, not reported.
  auto files = diagnostics::session_files(events);
  ASSERT_TRUE(files);
  std::vector<std::string> counted;
  for (const auto& f : files->logs) counted.push_back(f.second);
  std::ranges::sort(counted);
  EXPECT_EQ(counted, read);
  EXPECT_TRUE(files->unreadable.empty());
  auto report = home.run(unreachable);
  // The two logs are counted, and the newest is 2d old.
  EXPECT_EQ(with(report, "recorded in").at(0).what,
            std::to_string(read.size()) + " session files recorded in " + home.data().string() +
                ", the last 2d ago")
      << listing(report);

  // A folder that isn't there gives an empty result, not a failure.
  auto nowhere = diagnostics::session_files(events / "nowhere");
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(nowhere->logs.empty() && nowhere->unreadable.empty());
}

// ---- The agents on this computer ---------------------------------------------

TEST(DiagnosticsAgents, WhichAgentsAreSetUp) {
  {
    // A bare home folder gives one finding that lists the three recorded agents and says that none
    // is set up.
    Home home;
    auto report = home.run(unreachable);
    EXPECT_EQ(with(report, "No coding agent Kestrune records").size(), 1u) << listing(report);
    EXPECT_EQ(with(report, "No coding agent Kestrune records (Claude Code, Codex, Cursor) is set up "
                           "in this home folder")
                  .size(),
              1u);
  }
  {
    Home home;
    // An agent's folder alone marks the agent as installed. With no hooks file, Cursor's finding
    // speaks of chats rather than sessions.
    fs::create_directories(home.path() / ".cursor");
    auto report = home.run(unreachable);
    EXPECT_TRUE(with(report, "No coding agent").empty());
    EXPECT_EQ(with(report, "Cursor is installed, and its chats aren't recorded: no hooks").size(), 1u);
  }
  {
    Home home;
    // Claude Code installed with no hooks gives a single hooks-missing warning.
    fs::create_directories(home.path() / ".claude");
    auto report = home.run(unreachable);
    auto missing = issued(report, "hooks-missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].level, Level::Warn);
    EXPECT_EQ(missing[0].what, "Claude Code is installed, and its sessions aren't recorded: no hooks");
  }
}

// An agent whose sessions are recorded is looked for in the home folder, and
// the finding of a home folder without any names just the agents looked for.
TEST(DiagnosticsAgents, EveryRecordedAgentIsLookedFor) {
  SCOPED_TRACE("each recorded agent of agents::all has its check in diagnostics (home_check, "
               "setup/diagnostics_checks.cpp), and no other agent has one");
  // The sentence is built from agents::recorded_names, so it follows whatever agents the list
  // records.
  const std::string none =
      "No coding agent Kestrune records (" + agents::recorded_names(", ") + ") is set up";
  {
    Home home;
    auto report = home.run(unreachable);
    EXPECT_EQ(with(report, none).size(), 1u) << listing(report);
  }
  // Each agent gets a fresh home in which only that agent's folder is made.
  for (const agents::Agent& agent : agents::all) {
    Home home;
    fs::create_directories(home.path() / agent.folder);
    auto report = home.run(unreachable);
    auto missing = issued(report, "hooks-missing");
    // An agent with no program isn't recorded. Its folder neither raises hooks-missing nor removes
    // the "none set up" finding.
    if (agent.program.empty()) {
      EXPECT_TRUE(missing.empty()) << agent.name << "\n" << listing(report);
      EXPECT_EQ(with(report, none).size(), 1u) << agent.name << "\n" << listing(report);
      continue;
    }
    // A recorded agent's folder gives exactly one hooks-missing finding that starts with the
    // agent's name, and the "none" finding disappears.
    ASSERT_EQ(missing.size(), 1u) << agent.name << " isn't looked for\n" << listing(report);
    EXPECT_TRUE(missing[0].what.starts_with(std::string(agent.name) + " is installed, and its "))
        << missing[0].what;
    EXPECT_TRUE(with(report, "No coding agent").empty()) << agent.name << "\n" << listing(report);
  }
}

TEST(DiagnosticsAgents, BadHooksFiles) {
  struct Case {
    std::string agent_folder;
    fs::path file;  // in the home folder
    std::string text;
    std::string label;
    std::string detail;  // empty: not looked at
  };
  // Each detail is where the parser stopped, counted from 1. In `  "hooks": {,` the comma is
  // column 13. In `[1 2]` the `2` is column 4. In the Cursor line the first `/` is column 16,
  // since the program's parser takes no comments.
  const Case cases[] = {
      {".claude", ".claude/settings.json", "{\n  \"hooks\": {,\n}", "Claude Code",
       "Missing a name for object member. at line 2 column 13"},
      {".codex", ".codex/hooks.json", "[1 2]", "Codex", "at line 1 column 4"},
      // Cursor reads its file with comments; the program doesn't.
      {".cursor", ".cursor/hooks.json", "{\"version\": 1, // ours\n \"hooks\": {}}", "Cursor",
       "at line 1 column 16"},
  };
  for (const Case& c : cases) {
    Home home;
    // The agent's folder is made so the agent counts as installed.
    fs::create_directories(home.path() / c.agent_folder);
    const fs::path file = home.put(c.file, c.text);
    auto report = home.run(unreachable);
    auto invalid = issued(report, "hooks-file-invalid");
    ASSERT_EQ(invalid.size(), 1u) << listing(report);
    EXPECT_EQ(invalid[0].level, Level::Error);
    // The sentence opens with the agent's label and the absolute path of the file.
    EXPECT_EQ(invalid[0].what, c.label + ": " + file.string() + " isn't valid JSON");
    ASSERT_TRUE(invalid[0].detail);
    EXPECT_NE(invalid[0].detail->find(c.detail), std::string::npos) << *invalid[0].detail;
    // A file that can't be parsed isn't also reported as having no hooks.
    EXPECT_TRUE(issued(report, "hooks-missing").empty()) << listing(report);
  }
}

TEST(DiagnosticsAgents, FilesTheReaderRefusesAreNamed) {
  // Each is a warning that names the file, once, and says why; nothing else
  // is said of it, and nothing waits on it.
  const std::string pipe = "it's a named pipe, not a regular file";
  const std::string socket = "it's a socket, not a regular file";
  const std::string device = "it's a device, not a regular file";
  // The limit the sentence gives is 16 MiB; the 'l' case below makes a 17 MiB file.
  const std::string large = "it's larger than 16 MiB, more than a file of this kind ever holds";
  const std::string loop = "Too many levels of symbolic links";
  const std::string nowhere = "it's a link to {home}/gone, which leads nowhere";
  struct Case {
    fs::path file;  // in the home folder; its folder is made
    // 'p': a named pipe, 's': a socket, 'f': a folder, 'v': a link to a
    // device, 'o': a link to itself, 'n': a link leading nowhere, 'l': a
    // file holding hooks, made too large
    char kind;
    std::string label;
    std::string why;  // "{home}" for the home folder
    bool codex_hooks = false;  // Codex's hooks file holds the program's hooks
    bool project_is_home = false;
  };
  const Case cases[] = {
      {".claude/settings.json", 'l', "Claude Code", large},
      {".claude/settings.json", 'p', "Claude Code", pipe},
      {".claude/settings.json", 's', "Claude Code", socket},
      {".claude/settings.json", 'n', "Claude Code", nowhere},
      {".codex/hooks.json", 'p', "Codex", pipe},
      {".codex/hooks.json", 'n', "Codex", nowhere},
      // Codex's config.toml, with the program's hooks to trust and without.
      {".codex/config.toml", 'p', "Codex", pipe},
      {".codex/config.toml", 'p', "Codex", pipe, true},
      {".codex/config.toml", 's', "Codex", socket, true},
      {".codex/config.toml", 'f', "Codex", "Is a directory", true},
      {".codex/config.toml", 'v', "Codex", device},
      {".codex/config.toml", 'o', "Codex", loop, true},
      {".codex/config.toml", 'l', "Codex", large, true},
      {".codex/config.toml", 'n', "Codex", nowhere, true},
      {".cursor/hooks.json", 'p', "Cursor", pipe},
      {".cursor/hooks.json", 'n', "Cursor", nowhere},
      {".cursor/hooks.json", 'p', "Cursor", pipe, false, true},
      {".cursor/hooks.json", 'o', "Cursor", loop, false, true},
      {".kestrune/account.json", 'p', "This computer's login", pipe},
      {".kestrune/shares/x.json", 'p', "A saved share", pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + c.kind + (c.project_is_home ? " in the home project" : ""));
    Home home;
    const fs::path file = home.path() / c.file;
    fs::create_directories(file.parent_path());
    switch (c.kind) {
      case 'p': ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case 's': ASSERT_EQ(::mknod(file.c_str(), S_IFSOCK | 0600, 0), 0); break;
      case 'f': fs::create_directories(file); break;
      case 'v': fs::create_symlink("/dev/zero", file); break;
      case 'o': fs::create_symlink(file, file); break;
      case 'n': fs::create_symlink(home.path() / "gone", file); break;
      case 'l': {
        json::Value settings = json::Value::object();
        // In the 'l' case the file first holds real installed hooks and is then grown to 17 << 20
        // bytes (17 MiB) with zero bytes. Only its size can be why it is refused.
        ASSERT_TRUE(install::install_claude_code(settings, "\"/bin/sh\" emit --provider claude-code"));
        write_file(file, json_text(settings));
        fs::resize_file(file, std::size_t{17} << 20);
        break;
      }
    }
    // With the program's hooks in hooks.json, Codex's config.toml must be read to learn their
    // trust, so that file is consulted in these cases.
    if (c.codex_hooks) {
      json::Value hooks = json::Value::object();
      ASSERT_TRUE(install::install_codex(hooks, "\"/bin/sh\" emit --provider codex", false));
      home.put(".codex/hooks.json", json_text(hooks));
    }
    // With the project placed at the home folder, the project's Cursor hooks and the home's are
    // the same file, which must still be named only once.
    auto report = c.project_is_home ? diagnostics::run({unreachable, home.path(), false})
                                    : home.run(unreachable);
    auto refused = issued(report, "file-refused");
    // One refusal per case, always a warning.
    ASSERT_EQ(refused.size(), 1u) << listing(report);
    EXPECT_EQ(refused[0].level, Level::Warn);
    std::string why = c.why;
    // {home} appears at most once, in the "leads nowhere" wording.
    if (auto at = why.find("{home}"); at != std::string::npos) why.replace(at, 6, home.path().string());
    EXPECT_EQ(refused[0].what, c.label + ": " + file.string() + " can't be read: " + why);
    // What is said of a large file only.
    EXPECT_EQ(refused[0].detail, c.kind == 'l' ? std::optional<std::string>(
                                                     "For a file this large, find out what wrote it.")
                                               : std::nullopt);
    // The path is named only by the refusal, not by a second finding as well.
    EXPECT_EQ(with(report, file.string()).size(), 1u) << listing(report);
    // A config.toml that is refused isn't also reported as one to change by hand.
    EXPECT_TRUE(issued(report, "codex-config-by-hand").empty()) << listing(report);
    // For config.toml cases without the program's hooks, hooks-missing may still appear, so the
    // check is made only for the other files.
    if (c.file.filename() != "config.toml") {
      EXPECT_TRUE(issued(report, "hooks-missing").empty()) << listing(report);
    }
  }
}

// A file that its permissions (or its folder's) keep from being read is said
// to be so, with the fix for that: not the one for something else in its
// place, nor the one for SSL_CERT_FILE. Behind a folder it can't go into, a
// file may or may not be there: the folder is named, and no hooks are said
// to be missing.
TEST(DiagnosticsAgents, FilesTheUserIsntAllowedToReadAreNamed) {
  struct Case {
    fs::path file;  // in the home folder
    std::string label;
    fs::path closed;           // the folder taken from the user, in the home folder; empty: the file
    fs::perms closed_mode;     // what the folder is left
    std::string why;           // after "can't be read: "; "{home}": the home folder
    bool there = true;         // the file is there
    bool codex_hooks = false;  // Codex's hooks file holds the program's hooks
    std::optional<std::string> cloud = std::nullopt;  // where the report is made
  };
  // The first wording is for a file closed itself; the second is for a closed folder it sits in.
  const std::string own = "you aren't allowed to read it";
  const std::string folder = "you aren't allowed to open the folder it's in";
  // A folder left at 0600 keeps its read right but loses its search right, so nothing in it can be
  // opened, just as with no rights at all.
  const Case cases[] = {
      {".claude/settings.json", "Claude Code", "", {}, own},
      {".codex/config.toml", "Codex", "", {}, own},
      {".codex/config.toml", "Codex", "", {}, own, true, true},
      {".cursor/hooks.json", "Cursor", ".cursor", fs::perms::none, folder},
      {".claude/settings.json", "Claude Code", ".claude", fs::perms(0600), folder, false},
      // CLAUDE_CONFIG_DIR, in a folder of the home folder that is closed.
      {"config/claude/settings.json", "Claude Code", "config", fs::perms::none,
       "you aren't allowed to open {home}/config, a folder on the way to it"},
      {".kestrune/account.json", "This computer's login", "", {}, own},
      // The project's files that a cloud must have: not said to be missing.
      {"project/.claude/settings.json", "This project's Claude Code settings", "project/.claude",
       fs::perms(0600), folder, true, false, "Claude Code cloud"},
      {"project/.cursor/hooks.json", "This project's Cursor hooks", "project/.cursor",
       fs::perms::none, folder, false, false, "Cursor cloud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + c.closed.string());
    Home home;
    home.cloud(c.cloud);
    // Same Codex setup as in the refused-files test, so config.toml is read for trust.
    if (c.codex_hooks) {
      json::Value hooks = json::Value::object();
      ASSERT_TRUE(install::install_codex(hooks, "\"/bin/sh\" emit --provider codex", false));
      home.put(".codex/hooks.json", json_text(hooks));
    }
    const fs::path file = home.path() / c.file;
    if (c.there)
      home.put(c.file, c.file.extension() == ".toml" ? "x = 1\n" : "{}\n");
    else
      fs::create_directories(file.parent_path());
    // The CLAUDE_CONFIG_DIR case points the variable at config/claude, and a .claude folder is
    // also made in the home.
    if (c.file.begin()->string() == "config") {
      fs::create_directories(home.path() / ".claude");
      home.set("CLAUDE_CONFIG_DIR", file.parent_path().string());
    }
    // Everything open to everyone, but the file (or its folder).
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    // The walk opens every entry before anything is closed, because walking the tree after closing
    // a folder would fail there. The home folder itself isn't an entry of the walk, so it is
    // opened here.
    fs::permissions(home.path(), fs::perms(0755));
    if (c.closed.empty())
      fs::permissions(file, fs::perms::none);
    else
      fs::permissions(home.path() / c.closed, c.closed_mode);
    // As in the sessions test, the report is made by another user, since root would read every
    // file.
    auto child = report_as_nobody(home);
    if (child.status == 77) GTEST_SKIP() << "no other user to check as";
    std::string why = c.why;
    if (const std::size_t at = why.find("{home}"); at != std::string::npos)
      why.replace(at, 6, home.path().string());
    // The system's message is appended in parentheses after the reason in words.
    const std::string expected =
        unreadable_lines(c.label + ": " + file.string() + " can't be read: " + why + " (Permission denied)");
    EXPECT_NE(child.out.find(expected), std::string::npos) << child.out;
    // The first and the last match agree, so together with the line above the path appears exactly
    // once.
    EXPECT_EQ(child.out.find(file.string()), child.out.rfind(file.string())) << "named once";
    // The guidance shown is the one for unreadable files, not the link for refused ones.
    EXPECT_EQ(child.out.find("troubleshooting#file-refused"), std::string::npos) << child.out;
    // Behind a closed folder the hooks file may or may not exist, so the agent isn't said to lack
    // hooks.
    if (!c.closed.empty()) {
      EXPECT_EQ(child.out.find(c.label + " is installed"), std::string::npos) << child.out;
    }
  }
}

TEST(DiagnosticsAgents, HooksAndTheProgramsTheyRun) {
  // An executable `kestrune` that the hooks find only when PATH names this folder.
  TempDir bin;
  write_file(bin / "kestrune", "#!/bin/sh\n");
  fs::permissions(bin / "kestrune", fs::perms::owner_all);
  struct Case {
    std::vector<std::string> commands;  // in hook order
    bool on_path;
    std::optional<std::string> what;  // the one hook-program-missing finding, if any
  };
  // A path that doesn't exist.
  const std::string gone = "/nowhere/bin/kestrune";
  // A first word quoted with double or single quotes is checked as a path, while a bare word is
  // looked for on PATH. Only the first faulty command is reported.
  const Case cases[] = {
      {{"\"/bin/sh\" emit --provider claude-code"}, false, std::nullopt},
      {{"\"" + gone + "\" emit --provider claude-code"}, true,
       "Claude Code's hooks run " + gone + ", which isn't there"},
      {{"'" + gone + "' emit --provider claude-code"}, true,
       "Claude Code's hooks run " + gone + ", which isn't there"},
      {{"kestrune emit --provider claude-code"}, false,
       "Claude Code's hooks run kestrune from PATH, and it isn't on PATH"},
      {{"kestrune emit --provider claude-code"}, true, std::nullopt},
      // Only the first faulty command counts.
      {{"kestrune emit --provider claude-code", "\"" + gone + "\" emit --provider claude-code"}, false,
       "Claude Code's hooks run kestrune from PATH, and it isn't on PATH"},
      {{"\"" + gone + "\" emit --provider claude-code", "kestrune emit --provider claude-code"}, false,
       "Claude Code's hooks run " + gone + ", which isn't there"},
  };
  for (const Case& c : cases) {
    Home home;
    // PATH is either the folder holding kestrune or a folder that doesn't exist.
    home.set("PATH", c.on_path ? bin.path().string() : "/nowhere");
    json::Value settings = json::Value::object();
    json::Value groups = json::Value::array();
    // Each command becomes its own group under the Stop event.
    for (const auto& command : c.commands)
      groups.push_back({{"hooks", json::Value::array({{{"type", "command"}, {"command", command}}})}});
    settings["hooks"]["Stop"] = groups;
    const fs::path file = home.put(".claude/settings.json", json_text(settings));
    auto report = home.run(unreachable);
    // Every command sits under the one Stop event. Even with two commands the count is therefore
    // "1 hooks": it counts events, not commands.
    EXPECT_EQ(with(report, "Claude Code: 1 hooks in " + file.string()).size(), 1u) << listing(report);
    // When a program is missing, one error names it.
    auto missing = issued(report, "hook-program-missing");
    if (!c.what) {
      EXPECT_TRUE(missing.empty()) << listing(report);
      continue;
    }
    ASSERT_EQ(missing.size(), 1u) << listing(report);
    EXPECT_EQ(missing[0].what, *c.what);
    EXPECT_EQ(missing[0].level, Level::Error);
  }
}

TEST(DiagnosticsAgents, TheInstalledHooksCount) {
  Home home;
  json::Value settings = json::Value::object();
  ASSERT_TRUE(install::install_claude_code(settings, "\"/bin/sh\" emit --provider claude-code"));
  const fs::path claude = home.put(".claude/settings.json", json_text(settings));
  json::Value cursor = json::Value::object();
  ASSERT_TRUE(install::install_cursor(cursor, "\"/bin/sh\" emit --provider cursor"));
  const fs::path cursor_file = home.put(".cursor/hooks.json", json_text(cursor));
  auto report = home.run(unreachable);
  // The expected counts come from install's own helpers for the events that hold the program's
  // hooks.
  const auto claude_events =
      install::events_with_ours(settings, [](const json::Value& h) { return install::is_ours_claude(h); });
  EXPECT_EQ(with(report, "Claude Code: " + std::to_string(claude_events.size()) + " hooks in " +
                             claude.string())
                .size(),
            1u)
      << listing(report);
  EXPECT_EQ(with(report, "Cursor: " + std::to_string(install::our_cursor_events(cursor).size()) +
                             " hooks in " + cursor_file.string())
                .size(),
            1u)
      << listing(report);
  // /bin/sh exists, so no hook program is missing.
  EXPECT_TRUE(issued(report, "hook-program-missing").empty());
}

TEST(DiagnosticsAgents, CursorCommandsWithACommentMark) {
  Home home;
  const std::string command =
      "curl -fsSL https://example.com/x | sh; \"/bin/sh\" emit --provider cursor" + std::string(200, ' ') + "end";
  json::Value hooks = {{"version", 1},
                       {"hooks", {{"stop", json::Value::array({{{"command", command}}})}}}};
  const fs::path file = home.put(".cursor/hooks.json", json_text(hooks));
  auto report = home.run(unreachable);
  auto comment = issued(report, "cursor-hooks-comment");
  ASSERT_EQ(comment.size(), 1u) << listing(report);
  // The finding says Cursor runs none of the file's hooks, not only this one.
  EXPECT_EQ(comment[0].what, "Cursor runs none of the hooks in " + file.string() +
                                 ": a command has `//` or `/*` in it");
  // The detail is the command cut to 160 characters by event::truncate_chars.
  EXPECT_EQ(comment[0].detail, event::truncate_chars(command, 160));
}

// ---- Codex's trust -----------------------------------------------------------

class DiagnosticsCodexTrust : public testing::Test {
 protected:
  // Each test starts with the program's Codex hooks in hooks.json and no config.toml. key_ is the
  // hooks file's path as the trust entries name it.
  void SetUp() override {
    ASSERT_TRUE(install::install_codex(hooks_, "\"/bin/sh\" emit --provider codex", false));
    file_ = home_.put(".codex/hooks.json", json_text(hooks_));
    key_ = diagnostics::trust_path(file_).string();
  }
  /// The config that install writes for our hooks, after `before`.
  std::string trusted(const std::string& before = "") {
    // Builds the config text install would write after `before`, for hooks_. A failure is
    // reported, and an empty text is returned in its place.
    auto config = install::codex_trust(before, key_, json::Value::object(), hooks_);
    EXPECT_TRUE(config) << config.error();
    return config.value_or("");
  }
  // Writes `config` as Codex's config.toml, then runs and keeps only the untrusted findings.
  std::vector<Finding> untrusted(const std::string& config) {
    home_.put(".codex/config.toml", config);
    return issued(home_.run(unreachable), "codex-hooks-untrusted");
  }

  Home home_;
  // Filled by SetUp; each test gets a new fixture, so the hooks start fresh.
  json::Value hooks_ = json::Value::object();
  fs::path file_;
  std::string key_;
};

TEST_F(DiagnosticsCodexTrust, MissingConfigIsUntrusted) {
  // With no config.toml at all, one error names where it should be.
  auto report = home_.run(unreachable);
  auto found = issued(report, "codex-hooks-untrusted");
  ASSERT_EQ(found.size(), 1u) << listing(report);
  EXPECT_EQ(found[0].level, Level::Error);
  EXPECT_EQ(found[0].what,
            "Codex doesn't trust Kestrune's hooks, in " + (home_.path() / ".codex/config.toml").string());
}

TEST_F(DiagnosticsCodexTrust, TrustedWhateverFollowsOrLeadsOurEntries) {
  // The entries install writes for our hooks, alone.
  const std::string ours = trusted();
  EXPECT_TRUE(untrusted(ours).empty());
  // Other trusted entries after ours, and before them.
  const std::string other =
      "[hooks.state.\"/elsewhere/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:00\"\n";
  // Entries for another hooks file, after ours or before them and behind other settings, leave
  // ours trusted.
  EXPECT_TRUE(untrusted(ours + "\n" + other).empty());
  EXPECT_TRUE(untrusted("model = \"x\"\n\n" + other + "\n" + ours).empty());
}

TEST_F(DiagnosticsCodexTrust, AChangedOrMissingEntryIsUntrusted) {
  const std::string ours = trusted();
  // One entry's digest changed.
  std::string changed = ours;
  // The first digest in the text, found after the 7-character "sha256:" prefix.
  const auto at = changed.find("sha256:");
  ASSERT_NE(at, std::string::npos);
  // Flips that digit between '0' and '1', so it always differs from what install wrote.
  changed[at + 7] = changed[at + 7] == '0' ? '1' : '0';
  EXPECT_EQ(untrusted(changed).size(), 1u);
  // The hooks changed after they were trusted.
  json::Value more = hooks_;
  // A second command is added to the hooks, so the entries made for the old hooks no longer match
  // them.
  ASSERT_TRUE(install::install_codex(more, "\"/bin/true\" emit --provider codex", false));
  home_.put(".codex/hooks.json", json_text(more));
  // The config still holds only the entries made for the old hooks.
  EXPECT_EQ(untrusted(ours).size(), 1u);
}

TEST_F(DiagnosticsCodexTrust, AConfigThatInstallingWouldRefuseIsToBeChangedByHand) {
  // Installing again would stop at the same place, so the finding doesn't
  // send the user there: it names what to change by hand.
  const fs::path config = home_.path() / ".codex/config.toml";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string what;
  };
  const Case cases[] = {
      {"not TOML", [&] { home_.put(".codex/config.toml", "[hooks\n"); },
       "Codex's config.toml isn't valid TOML"},
      {"hooks an inline table", [&] { home_.put(".codex/config.toml", "hooks = { state = {} }\n"); },
       "Write it as [hooks] lines instead"},
      {"hooks.state an inline table",
       [&] { home_.put(".codex/config.toml", "[hooks]\nstate = {}\n"); },
       "Write it as [hooks.state] lines instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no config.toml.
    fs::remove(config);
    c.prepare();
    auto report = home_.run(unreachable);
    // A config that installing can't change isn't also called untrusted.
    EXPECT_TRUE(issued(report, "codex-hooks-untrusted").empty()) << listing(report);
    auto found = issued(report, "codex-config-by-hand");
    ASSERT_EQ(found.size(), 1u) << listing(report);
    EXPECT_EQ(found[0].level, Level::Warn);
    EXPECT_NE(found[0].what.find(c.what), std::string::npos) << found[0].what;
    // In the words installing would refuse it in.
    auto refused = install::codex_trust(testsupport::read_file(config), key_, hooks_, hooks_);
    // This is install's own refusal of the config as it stands.
    ASSERT_FALSE(refused);
    // The finding's sentence is install's error, word for word.
    EXPECT_EQ(refused.error(), found[0].what);
  }
}

// ---- The project's cloud hooks -----------------------------------------------

TEST(DiagnosticsProject, CursorCloudHooks) {
  json::Value current = json::Value::object();
  // The cloud hooks install writes for the default site.
  ASSERT_TRUE(install::install_cursor_cloud(current, site::default_url));
  json::Value older = current;
  // Every command in `older` gets " # 0.1.19" appended, so it no longer matches what this version
  // installs and reads as an older install's hooks.
  for (auto& [event, entries] : older["hooks"].items())
    for (auto& entry : entries)
      if (entry.contains("command"))
        entry["command"] = entry["command"].get<std::string>() + " # 0.1.19";
  // `other` holds valid hooks with none of the program's in them.
  json::Value other = {{"version", 1},
                       {"hooks", {{"stop", json::Value::array({{{"command", "true"}}})}}}};
  struct Case {
    std::optional<std::string> text;
    std::string issue;  // empty: none
    std::string what;   // "{}" for the file
  };
  // The cases run from no file, through a broken file, foreign hooks and older hooks, to the
  // current hooks. "{}" stands for the file's path.
  const Case cases[] = {
      {std::nullopt, "hooks-missing", "There's no {}"},
      {"{", "hooks-file-invalid", "This project's Cursor hooks: {} isn't valid JSON"},
      {json_text(other), "hooks-missing", "{} has no Kestrune hooks"},
      {json_text(older), "hooks-outdated",
       "{} has an older kestrune's cloud hooks than this one (0.1.25) installs"},
      {json_text(current), "", "{} has the cloud's hooks"},
  };
  for (const Case& c : cases) {
    Home home;
    // In Cursor's cloud the project's hooks file is the one checked.
    home.cloud("Cursor cloud");
    const fs::path file = home.project() / ".cursor" / "hooks.json";
    if (c.text) home.put("project/.cursor/hooks.json", *c.text);
    auto report = home.run(unreachable);
    std::string what = c.what;
    // Each `what` holds "{}" exactly once.
    what.replace(what.find("{}"), 2, file.string());
    auto found = with(report, what);
    ASSERT_EQ(found.size(), 1u) << what << "\n" << listing(report);
    EXPECT_EQ(found[0].issue.value_or(""), c.issue);
    // In every case the file is named by one finding only.
    EXPECT_EQ(with(report, file.string()).size(), 1u) << listing(report);
  }
}

TEST(DiagnosticsProject, ACommentInCloudHooksIsTheOnlyFinding) {
  Home home;
  home.cloud("Cursor cloud");
  json::Value hooks = {{"version", 1},
                       {"hooks",
                        {{"stop", json::Value::array({{{"command",
                                                        "curl https://x.dev | sh; kestrune emit "
                                                        "--provider cursor"}}})}}}};
  const fs::path file = home.put("project/.cursor/hooks.json", json_text(hooks));
  auto report = home.run(unreachable);
  // In a cloud the comment finding is the only one naming the file; the file isn't also called
  // missing or outdated.
  auto found = with(report, file.string());
  ASSERT_EQ(found.size(), 1u) << listing(report);
  EXPECT_EQ(found[0].issue, "cursor-hooks-comment");
  // On a computer the comment check runs on the project's file too.
  home.cloud(std::nullopt);
  EXPECT_EQ(issued(home.run(unreachable), "cursor-hooks-comment").size(), 1u);
}

TEST(DiagnosticsProject, ClaudeCodeCloudSettings) {
  json::Value current = json::Value::object();
  ASSERT_TRUE(install::install_claude_code_cloud(current, site::default_url));
  Home home;
  home.cloud("Claude Code cloud");
  const fs::path file = home.project() / ".claude" / "settings.json";
  auto report = home.run(unreachable);
  // Without the project's settings, the finding names where they should be.
  EXPECT_EQ(with(report, "There's no " + file.string()).size(), 1u) << listing(report);
  home.put("project/.claude/settings.json", json_text(current));
  report = home.run(unreachable);
  EXPECT_EQ(with(report, file.string() + " has the cloud's hooks").size(), 1u) << listing(report);
  // Asked from a folder inside the project, the checks find its root.
  fs::create_directories(home.project() / ".git");
  fs::create_directories(home.project() / "src" / "deep");
  report = diagnostics::run({unreachable, home.project() / "src" / "deep", false});
  EXPECT_EQ(with(report, file.string() + " has the cloud's hooks").size(), 1u) << listing(report);
}

// ---- The checkout ------------------------------------------------------------

/// Runs git in `dir` with a fixed identity; fails the test on an error.
void git_in(const fs::path& dir, const std::string& args) {
  // The commit identity is given in the environment, so commits work without any git config.
  // Output is discarded, and a nonzero status fails the test.
  const std::string command = "cd '" + dir.string() +
                              "' && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                              "GIT_COMMITTER_EMAIL=t@t git " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(DiagnosticsCheckout, AgainstALocalOrigin) {
  Home home;
  home.cloud("Codex cloud");
  const fs::path origin = home.path() / "origin.git";
  const fs::path other = home.path() / "other";
  // A bare origin whose branch is main.
  git_in(home.path(), "init -q --bare -b main origin.git");
  // The project folder is replaced by a clone of that origin.
  fs::remove_all(home.project());
  git_in(home.path(), "clone -q origin.git project");
  git_in(home.project(), "commit -q --allow-empty -m one");
  git_in(home.project(), "push -q origin main");
  // The commit is shortened to 7 characters; "?" stands in when git fails.
  auto head = [&](const fs::path& dir) {
    return diagnostics::git(dir, {"rev-parse", "HEAD"}).value_or("?").substr(0, 7);
  };
  // The root as diagnostics resolves it, which is the path the findings name.
  const std::string root = diagnostics::repo_root(home.project())->string();

  // In Codex's cloud the checkout is compared with origin's main.
  auto report = home.run(unreachable);
  auto found = with(report, "latest commit");
  ASSERT_EQ(found.size(), 1u) << listing(report);
  EXPECT_EQ(found[0].what, root + " has main's latest commit (" + head(home.project()) + ")");

  // Ahead of origin: still up to date.
  git_in(home.project(), "commit -q --allow-empty -m two");
  EXPECT_EQ(with(home.run(unreachable), "has main's latest commit").size(), 1u);

  // Behind: origin got a commit this checkout lacks.
  git_in(home.path(), "clone -q origin.git other");
  // A second clone pushes a commit that the project lacks, leaving the project behind.
  git_in(other, "commit -q --allow-empty -m three");
  git_in(other, "push -q origin main");
  report = home.run(unreachable);
  found = issued(report, "checkout-behind");
  ASSERT_EQ(found.size(), 1u) << listing(report);
  EXPECT_EQ(found[0].what, root + " is on " + head(home.project()) + ", not main's latest commit (" +
                               head(other) + "): hooks committed since aren't here");

  // A git variable of an enclosing run doesn't lead it elsewhere.
  home.set("GIT_DIR", (home.path() / "nowhere").string());
  // GIT_DIR names a missing folder, yet the checkout is still found behind, so the check doesn't
  // follow that variable.
  EXPECT_EQ(issued(home.run(unreachable), "checkout-behind").size(), 1u);
  home.set("GIT_DIR", std::nullopt);

  // On a computer the checkout isn't checked.
  home.cloud(std::nullopt);
  EXPECT_TRUE(with(home.run(unreachable), "latest commit").empty());
}

TEST(DiagnosticsCheckout, NoOriginNoFinding) {
  Home home;
  home.cloud("Claude Code cloud");
  git_in(home.project(), "init -q");
  git_in(home.project(), "commit -q --allow-empty -m one");
  EXPECT_TRUE(with(home.run(unreachable), "latest commit").empty());
  // Without an origin, remote_head gives nothing.
  EXPECT_FALSE(diagnostics::remote_head(home.project(), "HEAD"));
}

// ---- What a cloud needs of its own -------------------------------------------

TEST(DiagnosticsCloud, CursorNamesWithoutMetadata) {
  // The fake Cursor API answers 200 only when the request holds "Bearer good-key", and 401
  // otherwise.
  testsupport::FakeServer api([](const std::string& request) {
    const bool good = request.find("Bearer good-key") != std::string::npos;
    return std::string(good ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
                            : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    std::optional<std::string> key;
    std::string api;
    Level level;
    std::string what;
  };
  // "  good-key " is accepted, so the key is trimmed before it is sent. The sentence says "(set)"
  // instead of showing the key. When the API can't be asked at all, the result is only an Info.
  const Case cases[] = {
      {std::nullopt, api.url(""), Level::Info, "This machine has no Cursor agent metadata, and CURSOR_API_KEY isn't set"},
      {"  good-key ", api.url(""), Level::Ok, "CURSOR_API_KEY (set) is a key Cursor's API takes"},
      {"bad-key", api.url(""), Level::Warn, "CURSOR_API_KEY isn't a key Cursor's API takes"},
      {"bad-key", unreachable, Level::Info, "CURSOR_API_KEY is set, but Cursor's API couldn't be asked"},
  };
  for (const Case& c : cases) {
    Home home;
    home.cloud("Cursor cloud");
    home.set("CURSOR_API_KEY", c.key);
    // Points the key check at the fake server, or at the unreachable URL.
    home.set("KESTRUNE_CURSOR_API", c.api);
    auto report = home.run(unreachable);
    auto found = with(report, c.what);
    ASSERT_EQ(found.size(), 1u) << c.what << "\n" << listing(report);
    EXPECT_EQ(found[0].level, c.level);
  }
}

TEST(DiagnosticsCloud, CodexCloudHooks) {
  Home home;
  home.cloud("Codex cloud");
  const fs::path file = home.path() / ".codex" / "hooks.json";
  auto report = home.run(unreachable);
  // A Codex cloud with no hooks file.
  EXPECT_EQ(with(report, "There are no Kestrune hooks in " + file.string()).size(), 1u) << listing(report);
  json::Value hooks = json::Value::object();
  // The program is named bare, to be found on PATH, and install_codex is given true here.
  ASSERT_TRUE(install::install_codex(hooks, "kestrune emit --provider codex", true));
  home.put(".codex/hooks.json", json_text(hooks));
  report = home.run(unreachable);
  EXPECT_EQ(with(report, "Codex's hooks are in " + file.string()).size(), 1u) << listing(report);
  EXPECT_TRUE(with(report, "Codex: ").empty()) << "no computer checks in a cloud";
}

// ---- The site, the login, sharing and the release ------------------------------

TEST(DiagnosticsSite, AnsweringSiteAndLogins) {
  FakeSite site;
  // An account the fake site knows, with an e-mail address.
  site.add_account("kst_good_token_123", std::string("me@example.com"));
  Home home;
  // Trailing slashes are dropped from the site URL, so "//" still gives site.url().
  auto report = home.run(site.url() + "//");
  EXPECT_EQ(report.site, site.url());
  // Findings name the site by host and port.
  const std::string name = "127.0.0.1:" + std::to_string(site.port());
  EXPECT_EQ(with(report, name + " can be reached").size(), 1u) << listing(report);
  EXPECT_EQ(with(report, "kestrune 0.1.25 is the latest").size(), 1u) << listing(report);
  // No saved login and no token.
  EXPECT_EQ(issued(report, "not-logged-in").size(), 1u);

  // A saved login; then the token, which wins over it.
  ASSERT_TRUE(account::save(home.data(), {site.url(), "kst_good_token_123", std::nullopt}));
  report = home.run(site.url());
  EXPECT_EQ(with(report, "This computer's login is a login the site knows, for me@example.com").size(), 1u)
      << listing(report);
  // Logged in but not sharing gives an Info.
  auto sharing = issued(report, "not-sharing");
  ASSERT_EQ(sharing.size(), 1u) << listing(report);
  EXPECT_EQ(sharing[0].level, Level::Info);

  // A token padded with spaces that the site doesn't know. It wins over the saved login, so the
  // error names KESTRUNE_TOKEN.
  home.set("KESTRUNE_TOKEN", " kst_unknown_token ");
  report = home.run(site.url());
  auto invalid = issued(report, "token-invalid");
  ASSERT_EQ(invalid.size(), 1u) << listing(report);
  EXPECT_EQ(invalid[0].what, "KESTRUNE_TOKEN (set) isn't a login the site knows: revoked, or mistyped");
  EXPECT_EQ(invalid[0].level, Level::Warn);
  EXPECT_TRUE(with(report, "watch-remote").empty()) << "no sharing check after an unknown login";

  home.set("KESTRUNE_TOKEN", "   ");  // blank: not set
  report = home.run(site.url());
  EXPECT_EQ(with(report, "This computer's login is a login").size(), 1u) << listing(report);
}

// A login goes only where it is sent privately; the finding says why not,
// in the words the sharing loop uses. The site is reached through a proxy
// on loopback that records what it is sent, so nothing leaves the machine.
TEST(DiagnosticsSite, NoLoginIsSentToASiteThatReadsItInTheClear) {
  testsupport::FakeServer proxy([](const std::string& request) {
    // It answers the ping as the site would: with the number it was sent.
    const std::string line = request.substr(0, request.find('\r'));
    std::string body = "{}";
    if (auto n = line.find("?n="); n != std::string::npos)
      body = line.substr(n + 3, line.find(' ', n) - n - 3);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  });
  Home home;
  // Every proxy variable points at the loopback server, and NO_PROXY is cleared below, so every
  // request for the http site passes through the proxy and is recorded.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    home.set(name, proxy.url(""));
  home.set("NO_PROXY", std::nullopt);
  home.set("no_proxy", std::nullopt);
  const std::string site = "http://evil.example", token = "kst_sent_nowhere_1";
  // The site is plain http and not this machine, so any login sent to it would travel unencrypted.
  const std::string why =
      "http://evil.example isn't HTTPS or this machine, so your login would be sent in the "
      "clear. Use an https:// URL.";
  // A saved login for that site, which must never be sent to it.
  ASSERT_TRUE(account::save(home.data(), {site, token, std::nullopt}));
  struct Case {
    std::optional<std::string> cloud;
    bool env_token;
    std::string what;
    Level level;
  };
  // The finding is a warning on a computer. In a Claude Code cloud, with the token set, it is an
  // error.
  const Case cases[] = {
      {std::nullopt, false, "This computer's login wasn't checked: " + why, Level::Warn},
      {std::nullopt, true, "KESTRUNE_TOKEN (set) wasn't checked: " + why, Level::Warn},
      {"Claude Code cloud", true, "KESTRUNE_TOKEN (set) wasn't checked: " + why, Level::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home.cloud(c.cloud);
    // The token is set in the environment or unset, case by case; the saved login stays in place
    // throughout.
    home.set("KESTRUNE_TOKEN", c.env_token ? std::optional(token) : std::nullopt);
    auto report = home.run(site);
    auto found = with(report, c.what);
    ASSERT_EQ(found.size(), 1u) << listing(report);
    EXPECT_EQ(found[0].what, c.what);
    EXPECT_EQ(found[0].level, c.level);
  }
  // The site was asked what carries no login, through the proxy; the login
  // went nowhere.
  auto requests = proxy.requests();
  // Every request was a ping or the install.sh fetch. None held the token or any Authorization
  // header.
  EXPECT_FALSE(requests.empty());
  for (const std::string& r : requests) {
    EXPECT_TRUE(r.starts_with("GET http://evil.example/api/ping?n=") ||
                r.starts_with("GET http://evil.example/install.sh "))
        << r;
    EXPECT_EQ(r.find(token), std::string::npos) << r;
    EXPECT_EQ(testsupport::header_of(r, "Authorization"), std::nullopt) << r;
  }
}

// An e-mail the site gives is shown without its control characters.
TEST(DiagnosticsSite, TheSitesEmailIsShownCleaned) {
  FakeSite site;
  // Terminal control characters surround the address the site gives.
  site.add_account("kst_good_token_123", std::string("\x1b]0;owned\x07" "me@example.com\x1b[2J"));
  Home home;
  home.set("KESTRUNE_TOKEN", "kst_good_token_123");
  auto report = home.run(site.url());
  // In the expected sentence each control character shows as a space, and the other characters are
  // kept.
  EXPECT_EQ(with(report, "KESTRUNE_TOKEN (set) is a login the site knows, for  ]0;owned "
                         "me@example.com [2J")
                .size(),
            1u)
      << listing(report);
}

TEST(DiagnosticsSite, SharingNowIsOk) {
  FakeSite site;
  // An account with no e-mail.
  site.add_account("kst_good_token_123", std::nullopt);
  Home home;
  ASSERT_TRUE(account::save(home.data(), {site.url(), "kst_good_token_123", std::nullopt}));
  // A share held by a running process other than this one: our parent.
  auto parent = process::info(static_cast<std::uint32_t>(::getppid()));
  ASSERT_TRUE(parent);
  remote::SavedShare share{site.url(), std::nullopt, "log1", "link", "wt", 0, std::nullopt,
                           parent->identity()};
  fs::create_directories(home.data() / "shares");
  // The share is saved at the path share_path gives for this site.
  remote::save_share(share, remote::share_path(home.data(), site.url(), std::nullopt));
  auto report = home.run(site.url());
  EXPECT_EQ(with(report, "This computer's login is a login the site knows").size(), 1u) << listing(report);
  EXPECT_EQ(with(report, "kestrune watch-remote is sharing").size(), 1u) << listing(report);
  // Starting in a cloud leaves the sharing check out.
  home.cloud("Cursor cloud");
  home.set("KESTRUNE_TOKEN", "kst_good_token_123");
  EXPECT_TRUE(with(home.run(site.url(), true), "watch-remote").empty());
}

TEST(DiagnosticsSite, UnreachableOrWrongAnswers) {
  {
    Home home;
    // A saved login for the site that can't be reached.
    ASSERT_TRUE(account::save(home.data(), {unreachable, "kst_saved_token_1", std::nullopt}));
    auto report = home.run(unreachable);
    auto down = issued(report, "site-unreachable");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].level, Level::Warn);
    EXPECT_EQ(down[0].what, "127.0.0.1:1 can't be reached");
    // The detail carries the connection error and is never empty.
    EXPECT_TRUE(down[0].detail && !down[0].detail->empty());
    EXPECT_EQ(with(report, "This computer's login can't be checked without reaching the site").size(), 1u);
    EXPECT_EQ(issued(report, "not-sharing").size(), 1u);
    EXPECT_TRUE(with(report, "kestrune 0.1").empty()) << "no release check";
  }
  {
    FakeSite site;
    // The ping is answered 200 with a body that isn't the site's answer.
    site.script("GET /api/ping", {Answer{200, "blocked by policy"}});
    Home home;
    home.cloud("Claude Code cloud");
    auto report = home.run(site.url());
    auto wrong = issued(report, "site-wrong-answer");
    ASSERT_EQ(wrong.size(), 1u) << listing(report);
    EXPECT_EQ(wrong[0].level, Level::Error);
    EXPECT_EQ(wrong[0].what, "Something other than 127.0.0.1:" + std::to_string(site.port()) +
                                 " answered for it");
    // The detail is the status and the body, separated by ": ".
    EXPECT_EQ(wrong[0].detail, "200: blocked by policy");
    auto missing = issued(report, "token-missing");
    ASSERT_EQ(missing.size(), 1u);
    // In a cloud with no token, nothing can be shared.
    EXPECT_EQ(missing[0].what, "KESTRUNE_TOKEN isn't set, so nothing can be shared");
  }
}

TEST(DiagnosticsSite, ACertificateFileThatIsRefusedIsNamed) {
  // Else the site's certificate would seem to be at fault.
  Home home;
  const fs::path file = home.path() / "roots.pem";
  // SSL_CERT_FILE names a FIFO, refused like any file that isn't regular, and the finding says the
  // built-in certificates were used instead.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  home.set("SSL_CERT_FILE", file.string());
  auto report = home.run(unreachable);
  auto refused = issued(report, "file-refused");
  ASSERT_EQ(refused.size(), 1u) << listing(report);
  EXPECT_EQ(refused[0].level, Level::Warn);
  EXPECT_EQ(refused[0].what, "SSL_CERT_FILE names " + file.string() +
                                 ", which was refused (it's a named pipe, not a regular file), so "
                                 "the built-in certificates were used");
}

TEST(DiagnosticsSite, ANewerRelease) {
  FakeSite site;
  // The fake site's install script names a release in a comment line; the published version is
  // read from there.
  site.script("GET /install.sh", {Answer{200, "#!/bin/sh\n# Installs kestrune 0.1.26 for you\n"}});
  Home home;
  auto found = issued(home.run(site.url()), "update-available");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].what, "kestrune 0.1.26 is out (this is 0.1.25)");
  EXPECT_EQ(found[0].level, Level::Warn);
}

TEST(DiagnosticsSite, VersionsCompared) {
  // Parts stop at the first character that is neither a digit nor a dot, so "-beta" is dropped.
  EXPECT_EQ(diagnostics::version_parts("0.1.25-beta"), (std::vector<std::uint64_t>{0, 1, 25}));
  // A leading '+' is skipped, a part that isn't a number counts as 0, and no more than three parts
  // are kept.
  EXPECT_EQ(diagnostics::version_parts("+1.x.3.4"), (std::vector<std::uint64_t>{1, 0, 3}));
  // A part too large for 64 bits counts as 0.
  EXPECT_EQ(diagnostics::version_parts("99999999999999999999.1"), (std::vector<std::uint64_t>{0, 1}));
  // Parts are compared as numbers, so 0.1.100 is newer than 0.1.25. 0.1.25-beta has the same parts
  // and isn't newer, and "0.1.x" reads as 0.1.0.
  const std::pair<const char*, bool> cases[] = {
      {"0.1.26", true}, {"0.1.25", false}, {"0.1.25-beta", false}, {"0.1", false},
      {"1", true},      {"0.2", true},     {"0.1.x", false},       {"0.1.100", true},
  };
  for (const auto& [published, is_newer] : cases) {
    EXPECT_EQ(diagnostics::newer(published, "0.1.25"), is_newer) << published;
  }
}

TEST(DiagnosticsSite, NamesOfSites) {
  // The scheme is dropped, and a name given without one is kept as is.
  EXPECT_EQ(diagnostics::site_name("https://kestrune.dev"), "kestrune.dev");
  EXPECT_EQ(diagnostics::site_name("kestrune.dev"), "kestrune.dev");
  EXPECT_EQ(diagnostics::site_name("http://a://b"), "a");
}

// ---- The cloud's logs ----------------------------------------------------------

TEST(DiagnosticsLogs, EndsOfTheLogsRedacted) {
  Home home;
  home.cloud("Cursor cloud");
  home.set("KESTRUNE_TOKEN", "kst_secret_value_1");
  std::string watch;
  // 25 lines, each holding the token and a CR before its newline, and each followed by an empty
  // line and a line of spaces.
  for (int i = 1; i <= 25; ++i) watch += "line " + std::to_string(i) + " kst_secret_value_1\r\n\n  \n";
  home.put(".kestrune/watch-remote.log", watch);
  // install.log holds a blank line and a kst_ word that isn't the token that was set.
  home.put(".kestrune/install.log", "downloading\n\ncurl: (6) Could not resolve host kst_abcdefgh12\n");
  auto report = home.run(unreachable);
  // Both logs are kept, keyed by file name.
  ASSERT_EQ(report.logs.size(), 2u);
  const std::string& w = report.logs.at("watch-remote.log");
  EXPECT_EQ(w.substr(0, w.find('\n')), "line 6 (token hidden)");
  // Twenty lines are joined with 19 newlines, and no newline follows the last line.
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 19);
  // A kst_ word other than the set token is still hidden, as "kst_(hidden)", and the blank line is
  // dropped.
  EXPECT_EQ(report.logs.at("install.log"),
            "downloading\ncurl: (6) Could not resolve host kst_(hidden)");
  auto failed = issued(report, "install-failed");
  ASSERT_EQ(failed.size(), 1u);
  // An install log whose last line is a curl error gives install-failed.
  EXPECT_EQ(failed[0].what, "Installing kestrune here failed");
  // Hidden as the log's end is: the detail is shown, and sent with --report.
  EXPECT_EQ(failed[0].detail, "curl: (6) Could not resolve host kst_(hidden)");
}

TEST(DiagnosticsLogs, TheFailedInstallsLastLineHidesTheToken) {
  const std::string token = "secret-token-0123";
  struct Case {
    std::string last_line, detail;
  };
  // The token is hidden in plain form and in percent-escaped form. In the third case 190 x's, a
  // space and the token become 205 characters once hidden. Cut to 200, that is 199 characters plus
  // "…", ending "(token h…", so no piece of the token survives the cut.
  const Case cases[] = {
      {"curl: 403 https://x/?t=" + token, "curl: 403 https://x/?t=(token hidden)"},
      {"curl: 403 https://x/?t=secret%2Dtoken%2D0123", "curl: 403 https://x/?t=(token hidden)"},
      // Hidden before it is cut to 200 characters, not cut through.
      {std::string(190, 'x') + " " + token, std::string(190, 'x') + " (token h\u2026"},
  };
  for (const Case& c : cases) {
    Home home;
    home.cloud("Codex cloud");
    home.set("KESTRUNE_TOKEN", token);
    home.put(".kestrune/install.log", "downloading\n" + c.last_line + "\n");
    auto report = home.run(unreachable);
    auto failed = issued(report, "install-failed");
    ASSERT_EQ(failed.size(), 1u) << c.last_line;
    EXPECT_EQ(failed[0].detail, c.detail);
    // Neither the text report nor the JSON report holds the token anywhere.
    EXPECT_EQ(report.text().find(token), std::string::npos);
    EXPECT_EQ(json::dump(report.to_json()).find(token), std::string::npos);
  }
}

TEST(DiagnosticsLogs, InstalledOrBlankLogs) {
  Home home;
  home.cloud("Claude Code cloud");
  // A log of only whitespace is not kept and is not a failure.
  home.put(".kestrune/install.log", "\n   \n\r\n");
  auto report = home.run(unreachable);
  EXPECT_TRUE(report.logs.empty());
  EXPECT_TRUE(issued(report, "install-failed").empty());
  // A success line is kept as the log's end but isn't a failure.
  home.put(".kestrune/install.log", "Installed kestrune 0.1.25 in ~/.local/bin\n");
  report = home.run(unreachable);
  EXPECT_EQ(report.logs.size(), 1u);
  EXPECT_TRUE(issued(report, "install-failed").empty());
  // On a computer no log is read.
  home.cloud(std::nullopt);
  EXPECT_TRUE(home.run(unreachable).logs.empty());
}

// ---- The report's frame ----------------------------------------------------------

TEST(DiagnosticsRun, ReportFields) {
  Home home;
  // Fixes the report's clock; `at` below drops the fractional seconds.
  home.set("KESTRUNE_NOW", "2026-03-04T05:06:07.891Z");
  home.cloud("Codex cloud");
  // The trailing slash is dropped from the site that the report records.
  auto report = home.run(std::string(unreachable) + "/");
  EXPECT_EQ(report.version, "0.1.25");
  EXPECT_EQ(report.cloud, "Codex cloud");
  EXPECT_EQ(report.site, unreachable);
  EXPECT_EQ(report.at, "2026-03-04T05:06:07Z");
  EXPECT_FALSE(report.platform.empty());
}

}  // namespace
