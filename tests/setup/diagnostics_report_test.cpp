// The diagnostics report as text and JSON, the catalogue it points to, the
// hiding of secrets, and sending it from a cloud.
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "fake_site.hpp"
#include "setup/diagnostics.hpp"
#include "setup/install.hpp"
#include "share/account.hpp"
#include "share/shares.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using diagnostics::Finding;
using diagnostics::Level;
using diagnostics::Report;
using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Fixed version, platform, site and time, so whole texts and JSON can be compared exactly. The
// logs start empty.
Report report_of(std::vector<Finding> findings, std::optional<std::string> cloud = std::nullopt) {
  return Report{"0.1.25", std::move(cloud), "linux x86_64", "https://kestrune.dev",
                "2026-01-02T03:04:05Z", std::move(findings), {}};
}

/// The last line of a text that ends with a newline.
std::string tally(const std::string& text) {
  EXPECT_TRUE(text.ends_with("\n"));
  std::string t = text.substr(0, text.size() - 1);
  return t.substr(t.rfind('\n') + 1);
}

// ---- The text report ---------------------------------------------------------

TEST(DiagnosticsText, Tally) {
  // Only errors count as problems and only warnings as warnings. Ok and Info findings leave the
  // tally as if there were none, and a count of 1 takes the singular.
  const Finding ok{Level::Ok, "fine"}, info{Level::Info, "note", "not-logged-in"},
      warn{Level::Warn, "careful"}, error{Level::Error, "broken"};
  struct Case {
    std::vector<Finding> findings;
    std::string line;
  };
  const Case cases[] = {
      {{ok, info}, "Everything Kestrune needs is in place."},
      {{}, "Everything Kestrune needs is in place."},
      {{error, warn, warn}, "1 problem and 2 warnings."},
      {{error, error, warn, info}, "2 problems and 1 warning."},
      {{error}, "1 problem."},
      {{error, error, error}, "3 problems."},
      {{warn}, "No problems, but 1 warning."},
      {{warn, warn, ok}, "No problems, but 2 warnings."},
  };
  for (const Case& c : cases) EXPECT_EQ(tally(report_of(c.findings).text()), c.line);
}

// Each level has its own mark. The detail is split at `\r\n` and `\n` into indented lines, and a
// trailing break adds no empty line. An id missing from the catalogue gets neither Fix nor More.
// The Info entry shows More but no Fix.
TEST(DiagnosticsText, WholeReport) {
  Report report = report_of({
      {Level::Ok, "Claude Code: 9 hooks in /h/.claude/settings.json"},
      {Level::Info, "This computer isn't logged in", "not-logged-in"},
      {Level::Warn, "kestrune.dev can't be reached", "site-unreachable", "first\r\nsecond\n"},
      {Level::Error, "Something odd", "no-such-entry", "one line"},
  });
  report.site = "https://kestrune.dev";
  const diagnostics::Issue* unreachable = diagnostics::find_issue("site-unreachable");
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(report.text(),
            "Kestrune diagnostics: kestrune 0.1.25, on this computer (linux x86_64)\n"
            "\n"
            "  ✓ Claude Code: 9 hooks in /h/.claude/settings.json\n"
            "  • This computer isn't logged in\n"
            "      More: https://kestrune.dev/troubleshooting#not-logged-in\n"
            "  ! kestrune.dev can't be reached\n"
            "      first\n"
            "      second\n"
            "      Fix: " + unreachable->fix + "\n"
            "      More: https://kestrune.dev/troubleshooting#site-unreachable\n"
            "  ✗ Something odd\n"
            "      one line\n"
            "\n"
            "1 problem and 1 warning.\n");
}

// A cloud turns "on this computer" into "in" plus the cloud's name and picks that cloud's fix. The
// site loses its trailing slashes in the More link.
TEST(DiagnosticsText, CloudFixesLogsAndTheSitesSlashes) {
  Report report = report_of({{Level::Error, "KESTRUNE_TOKEN isn't set", "token-missing"},
                             {Level::Warn, "A newer kestrune", "install-failed"}},
                            "Codex cloud");
  report.site = "http://127.0.0.1:5//";
  report.logs = {{"watch-remote.log", "a\nb"}, {"install.log", "Installed"}};
  const std::string text = report.text();
  EXPECT_TRUE(text.starts_with("Kestrune diagnostics: kestrune 0.1.25, in Codex cloud (linux x86_64)\n"));
  const diagnostics::Issue* missing = diagnostics::find_issue("token-missing");
  ASSERT_TRUE(missing);
  std::string codex_fix;
  for (const auto& [cloud, fix] : missing->clouds)
    if (cloud == "Codex cloud") codex_fix = fix;
  ASSERT_FALSE(codex_fix.empty());
  EXPECT_NE(text.find("      Fix: " + codex_fix + "\n"), std::string::npos) << text;
  // An entry with no text for this cloud falls back to its fix.
  EXPECT_NE(text.find("      Fix: " + diagnostics::find_issue("install-failed")->fix + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("More: http://127.0.0.1:5/troubleshooting#token-missing\n"), std::string::npos);
  // Logs are printed sorted by name, whatever order they were given in. They come before the
  // tally, each line behind "  | ".
  EXPECT_NE(text.find("\nThe end of install.log:\n  | Installed\n\nThe end of watch-remote.log:\n"
                      "  | a\n  | b\n\n1 problem and 1 warning.\n"),
            std::string::npos)
      << text;
}

// ---- JSON ----------------------------------------------------------------------

TEST(DiagnosticsJson, MembersInOrderAndLeftOutWhenAbsent) {
  // Members come in a fixed order. `cloud`, `logs`, `issue` and `detail` are left out when absent,
  // and logs are keyed by name in sorted order.
  Report report = report_of({{Level::Ok, "fine"}, {Level::Warn, "odd", "site-wrong-answer", "a\nb"}});
  EXPECT_EQ(json::dump(report.to_json()),
            R"({"version":"0.1.25","platform":"linux x86_64","site":"https://kestrune.dev",)"
            R"("at":"2026-01-02T03:04:05Z","findings":[{"level":"ok","what":"fine"},)"
            R"({"level":"warn","what":"odd","issue":"site-wrong-answer","detail":"a\nb"}]})");
  Report cloudy = report_of({}, "Cursor cloud");
  cloudy.logs = {{"z.log", "z"}, {"a.log", "a"}};
  EXPECT_EQ(json::dump(cloudy.to_json()),
            R"({"version":"0.1.25","cloud":"Cursor cloud","platform":"linux x86_64",)"
            R"("site":"https://kestrune.dev","at":"2026-01-02T03:04:05Z","findings":[],)"
            R"("logs":{"a.log":"a","z.log":"z"}})");
  // Pretty printing keeps an empty list as `[]` on its line.
  EXPECT_NE(json::dump_pretty(cloudy.to_json()).find("\"findings\": [],"), std::string::npos);
}

TEST(DiagnosticsJson, ErrorIdsSortedOnce) {
  Report report = report_of({{Level::Error, "a", "token-missing"},
                             {Level::Error, "b", "hooks-missing"},
                             {Level::Error, "c", "token-missing"},
                             {Level::Error, "d"},
                             {Level::Warn, "e", "update-available"}});
  // Only errors with an id are listed, each id once and sorted. The warning and the error without
  // an id are skipped.
  EXPECT_EQ(report.errors(), (std::vector<std::string>{"hooks-missing", "token-missing"}));
}

// ---- Hiding secrets ------------------------------------------------------------

TEST(DiagnosticsRedact, TokensAndTokenShapedWords) {
  struct Case {
    std::optional<std::string> token;
    std::string in, out;
  };
  // The token from the environment is trimmed and hidden only when it is at least eight characters
  // long, counted as characters, not bytes. JSON and percent escapes still match. Token-shaped
  // words keep their lowercase prefix and need eight or more characters after it. Even an exact
  // token match hides the whole word, prefix included.
  const Case cases[] = {
      {"  abcdefgh  ", "x abcdefgh y abcdefgh", "x (token hidden) y (token hidden)"},
      {"abcdefg", "x abcdefg y", "x abcdefg y"},  // seven characters: kept
      {"abcdefgh", R"(x "abc\u0064efgh" y abcdefg%68)", R"js(x "(token hidden)" y (token hidden))js"},
      {std::nullopt, "token kst_abcdefghijkl here", "token kst_(hidden) here"},
      {std::nullopt, "kst_abcdefg", "kst_abcdefg"},
      {std::nullopt, "kst_abcdefgh.", "kst_(hidden)."},
      {std::nullopt, "mykst_ab-cd_ef12/kst_", "mykst_(hidden)/kst_"},
      {std::nullopt, "KST_abcdefghij", "KST_abcdefghij"},
      {"kst_secret_one", "Bearer kst_secret_one", "Bearer (token hidden)"},
      {"ééééééé", "ééééééé", "ééééééé"},  // seven characters, fourteen bytes
      {std::nullopt, R"(kst\u005fabcdefgh)", "kst_(hidden)"},
  };
  for (const Case& c : cases) {
    // Sets the variable, or unsets it for nullopt, for this case only.
    ScopedEnv env("KESTRUNE_TOKEN", c.token);
    EXPECT_EQ(diagnostics::redact(c.in), c.out) << c.in;
  }
}

// ---- The catalogue ---------------------------------------------------------------

TEST(DiagnosticsCatalogue, EveryIdTheChecksUse) {
  std::set<std::string> ids;
  // Ids are unique, text fields are not empty, and cloud keys are one of the three cloud names.
  for (const auto& issue : diagnostics::catalogue()) {
    EXPECT_TRUE(ids.insert(issue.id).second) << issue.id;
    EXPECT_FALSE(issue.title.empty() || issue.problem.empty() || issue.fix.empty()) << issue.id;
    for (const auto& [cloud, fix] : issue.clouds)
      EXPECT_TRUE(cloud == "Claude Code cloud" || cloud == "Codex cloud" || cloud == "Cursor cloud")
          << issue.id << ": " << cloud;
  }
  const std::set<std::string> used = {
      "cursor-hooks-comment", "hooks-file-invalid", "hooks-missing",   "hooks-outdated",
      "hook-program-missing", "codex-hooks-untrusted", "codex-config-by-hand", "file-refused",
      "file-unreadable",      "no-sessions",
      "checkout-behind",
      "cursor-cloud-names",   "data-folder",        "site-unreachable", "site-wrong-answer",
      "token-missing",        "token-invalid",      "not-logged-in",   "not-sharing",
      "sharing-stopped",      "install-failed",     "update-available"};
  // The catalogue holds exactly the ids the checks use, no more and no fewer.
  EXPECT_EQ(ids, used);
  EXPECT_EQ(diagnostics::catalogue().size(), 22u);
  EXPECT_EQ(diagnostics::find_issue("no-such"), nullptr);
}

TEST(DiagnosticsCatalogue, ReadingEntries) {
  // Unknown members such as "$comment" and "extra" are accepted. A missing `clouds` reads as
  // empty, and an object becomes name and text pairs in order.
  auto read = diagnostics::read_catalogue(
      R"({"$comment": "x", "issues": [{"id": "a", "title": "t", "problem": "p", "fix": "f", "extra": 1},)"
      R"({"id": "b", "title": "t", "problem": "p", "fix": "f", "clouds": {"Codex cloud": "c"}}]})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0].clouds.empty());
  EXPECT_EQ((*read)[1].clouds, (std::vector<std::pair<std::string, std::string>>{{"Codex cloud", "c"}}));
  // Refused in turn: a missing fix, a repeated key, a fix that is a number, clouds given as a
  // list, issues given as an object, and text cut off.
  const char* bad[] = {
      R"({"issues": [{"id": "a", "title": "t", "problem": "p"}]})",
      R"({"issues": [{"id": "a", "id": "b", "title": "t", "problem": "p", "fix": "f"}]})",
      R"({"issues": [{"id": "a", "title": "t", "problem": "p", "fix": 3}]})",
      R"({"issues": [{"id": "a", "title": "t", "problem": "p", "fix": "f", "clouds": []}]})",
      R"({"issues": {}})",
      R"({"issues": [)",
  };
  for (const char* text : bad) EXPECT_FALSE(diagnostics::read_catalogue(text)) << text;
}

TEST(DiagnosticsCatalogue, ReadOnceWhicheverThreadAsksFirst) {
  std::vector<const std::vector<diagnostics::Issue>*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads racing on the first call must all get the same object, so it is built only once.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &diagnostics::catalogue(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen.front());
}

TEST(DiagnosticsCatalogueDeathTest, ACatalogueThatDoesntReadStops) {
  // A built-in text that doesn't read stops the program, with a message naming its file.
  EXPECT_DEATH(diagnostics::built_in_catalogue("{\"issues\": ["),
               "docs/troubleshooting.json is valid");
}

// ---- The command and the cloud's reports -------------------------------------------

/// The environment of a run of the program in a fresh home, outside clouds.
std::map<std::string, std::string> home_env(const TempDir& home, const std::string& extra_name = "",
                                            const std::string& extra_value = "") {
  // A socket path that doesn't exist, and no browser, so a run in a fresh home touches nothing
  // outside it.
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"KESTRUNE_NO_BROWSER", "1"},
                                         {"CURSOR_AGENT_SOCKET", (home / "no-socket").string()}};
  if (!extra_name.empty()) env[extra_name] = extra_value;
  return env;
}

TEST(DiagnosticsCommand, ReportIsOnlyForClouds) {
  TempDir home;
  FakeSite site;
  auto result = testsupport::run({"diagnostics", "--report", "--url", site.url()}, "", home_env(home));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "kestrune: --report is for a coding agent's cloud (Claude Code's, Codex's or Cursor's): "
            "on your own computer, the report's for you\n");
  // It is refused before any request reaches the site.
  EXPECT_TRUE(site.requests().empty());
}

TEST(DiagnosticsCommand, TextAndJsonOnAComputer) {
  TempDir home;
  FakeSite site;
  auto text = testsupport::run({"diagnostics", "--url", site.url()}, "", home_env(home));
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Kestrune diagnostics: kestrune 0.1.25, on this computer ("));
  // A fresh home on a computer gives exactly one warning and no problems.
  EXPECT_TRUE(text.out.ends_with("No problems, but 1 warning.\n")) << text.out;
  auto json = testsupport::run({"diagnostics", "--json", "--url", site.url()}, "", home_env(home));
  EXPECT_EQ(json.status, 0);
  auto doc = json::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_TRUE(json.out.ends_with("}\n"));
  EXPECT_FALSE(doc->contains("cloud"));
  EXPECT_FALSE(doc->contains("logs"));
  // An error makes the status 1.
  testsupport::write_file(home / "blocker", "");
  auto broken = testsupport::run({"diagnostics", "--url", site.url()}, "",
                                 home_env(home, "KESTRUNE_HOME", (home / "blocker" / "x").string()));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("✗ Sessions can't be recorded in"), std::string::npos) << broken.out;
}

// Whatever the site sends back is shown with the logins' tokens hidden: the
// one $KESTRUNE_TOKEN gives (not shaped as the site's) and the saved one.
TEST(DiagnosticsCommand, TheTokensTheSiteSendsBackAreHidden) {
  const std::string token = "echoed-secret-0123", saved = "kst_saved_token_5678";
  struct Case {
    std::string name;
    std::string route;
    FakeSite::Answer answer;  // none: the site's own
    std::string shown;        // in the text and the JSON
  };
  const std::string x70(70, 'x');
  // Each answer puts the token where the site's text is shown: raw, percent-escaped, after 70
  // characters (the cut falls inside the hiding marker, so hiding happens before cutting), as an
  // account's email, and in a release name. An empty route leaves the site's own answer.
  const Case cases[] = {
      {"ping", "GET /api/ping", {200, "pong " + token + " " + saved},
       "200: pong (token hidden) (token hidden)"},
      {"escaped", "GET /api/ping", {403, "n=echoed%2Dsecret%2D0123"}, "403: n=(token hidden)"},
      {"cut short", "GET /api/ping", {200, x70 + " " + token}, "200: " + x70 + " (token h"},
      {"account", "", {}, "is a login the site knows, for (token hidden)@example.com"},
      {"release", "GET /install.sh", {200, "# Installs kestrune 9.0.0-" + token + "\n"},
       "kestrune 9.0.0-(token hidden) is out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    FakeSite site;
    site.add_account(token, token + "@example.com");
    ASSERT_TRUE(account::save(home / ".kestrune", {site.url(), saved, std::nullopt}));
    for (const bool json : {false, true}) {
      if (!c.route.empty()) site.script(c.route, {c.answer});
      std::vector<std::string> args = {"diagnostics", "--url", site.url()};
      if (json) args.push_back("--json");
      auto result = testsupport::run(args, "", home_env(home, "KESTRUNE_TOKEN", token));
      EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
      // Not even the first nine characters of either token may appear, so no prefix leaks.
      for (const std::string& secret : {token, saved})
        EXPECT_EQ(result.out.find(secret.substr(0, 9)), std::string::npos) << result.out;
    }
  }
}

TEST(DiagnosticsCommand, ReportSentFromACloud) {
  TempDir home;
  FakeSite site;
  const std::string token = "kst_cloud_token_42";
  site.add_account(token, std::nullopt);
  // This variable marks the run as in a cloud. There, `--report` posts once, with a bearer token,
  // a JSON type and a compact body.
  auto env = home_env(home, "CLAUDE_CODE_REMOTE", "true");
  env["KESTRUNE_TOKEN"] = token;
  auto result = testsupport::run({"diagnostics", "--report", "--url", site.url()}, "", env);
  std::vector<FakeSite::Request> posts;
  for (const auto& r : site.requests())
    if (r.method == "POST" && r.path == "/api/cloud-diagnostics") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u) << result.err;
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  auto sent = json::parse(posts[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(json::dump(*sent), posts[0].body) << "compact";
  EXPECT_EQ((*sent)["cloud"], "Claude Code cloud");
  // Nothing recorded and nothing sharing are errors in a cloud: status 1,
  // and the second message.
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("Sent to your account: /watch shows the problems.\n")) << result.err;
}

TEST(DiagnosticsCommand, ASendThatFailsIsSaidAndTheStatusStays) {
  TempDir home;
  FakeSite site;
  auto env = home_env(home, "CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_web_agent");
  env["KESTRUNE_TOKEN"] = "kst_not_known_here";
  auto result = testsupport::run({"diagnostics", "--report", "--url", site.url()}, "", env);
  // A send that fails adds its message to stderr, but the status comes from the checks.
  EXPECT_EQ(result.status, 1);  // the token's error
  EXPECT_NE(result.err.find("kestrune: couldn't send the report: the site doesn't know that login\n"),
            std::string::npos)
      << result.err;
}

/// Changes the current folder for a scope.
class ScopedCwd {
 public:
  // Restores the old folder on destruction, so a failing test doesn't leave the process elsewhere.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(DiagnosticsCommand, WarningsOnlyFromACloud) {
  TempDir home;
  FakeSite site;
  const std::string token = "kst_cloud_token_42";
  site.add_account(token, std::nullopt);
  site.script("GET /install.sh", {FakeSite::Answer{200, "# Installs kestrune 0.2.0\n"}});
  // The command runs in this process, so the environment is set here and restored afterwards, not
  // passed to a child.
  ScopedEnv env({{"HOME", home.path().string()},
                 {"KESTRUNE_HOME", std::nullopt},
                 {"CODEX_HOME", std::nullopt},
                 {"CLAUDE_CODE_REMOTE", std::nullopt},
                 {"CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt},
                 {"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_web_agent"},
                 {"KESTRUNE_TOKEN", token}});
  // Codex's cloud hooks, a recorded session, and a share that another
  // running process (the test's parent) holds.
  json::Value hooks = json::Value::object();
  ASSERT_TRUE(install::install_codex(hooks, "kestrune emit --provider codex", true));
  fs::create_directories(home / ".codex");
  testsupport::write_file(home / ".codex" / "hooks.json", install::settings_text(hooks));
  const fs::path data = home / ".kestrune";
  fs::create_directories(data / "events");
  testsupport::write_file(data / "events" / "codex-1.jsonl", "{}\n");
  auto parent = process::info(static_cast<std::uint32_t>(::getppid()));
  ASSERT_TRUE(parent);
  // The share carries the parent process's identity, so it reads as held by a process that is
  // running.
  remote::save_share({site.url(), std::nullopt, "log1", "link", "wt", 0, std::nullopt, parent->identity()},
                     remote::share_path(data, site.url(), std::nullopt));
  fs::create_directories(home / "project");
  ScopedCwd cwd(home / "project");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Run in-process with both streams captured, to check the output, the message and the single
  // POST.
  auto status = diagnostics::command({site.url(), false, true});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.ends_with("No problems, but 1 warning.\n")) << out;
  EXPECT_EQ(err, "Sent to your account: no problems, so any this cloud had are cleared.\n");
  int posts = 0;
  for (const auto& r : site.requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1);
}

class DiagnosticsFromCloud : public testing::Test {
 protected:
  // `home_` is declared before `env_`, so its path exists when `env_` is built. Every cloud marker
  // is cleared here, and each test turns one on with `env_.set`.
  DiagnosticsFromCloud()
      : env_({{"HOME", home_.path().string()},
              {"KESTRUNE_HOME", std::nullopt},
              {"CODEX_HOME", std::nullopt},
              {"CLAUDE_CODE_REMOTE", std::nullopt},
              {"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", std::nullopt},
              {"CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt},
              {"CURSOR_AGENT_SOCKET", (home_ / "no-socket").string()},
              {"KESTRUNE_TOKEN", "kst_cloud_token_42"}}) {
    site_.add_account("kst_cloud_token_42", std::nullopt);
  }
  // Every POST the site has received, in the order it got them.
  std::vector<FakeSite::Request> posts() {
    std::vector<FakeSite::Request> out;
    for (const auto& r : site_.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  TempDir home_;
  ScopedEnv env_;
  FakeSite site_;
};

TEST_F(DiagnosticsFromCloud, NothingOnAComputer) {
  // With no cloud marker set, nothing is sent.
  diagnostics::report_from_cloud(site_.url(), "it broke");
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(DiagnosticsFromCloud, StartingAndStopped) {
  // Naming the token among the cloud's secrets is enough to mark the cloud shown in the first
  // report.
  env_.set("CLOUD_AGENT_ALL_SECRET_NAMES", "KESTRUNE_TOKEN");
  diagnostics::report_from_cloud(site_.url(), std::nullopt);
  diagnostics::report_from_cloud(site_.url(), "the site refused kst_cloud_token_42's events");
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  auto first = json::parse(sent[0].body), second = json::parse(sent[1].body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["cloud"], "Cursor cloud");
  for (const auto& f : (*first)["findings"]) {
    EXPECT_NE(f["what"], "Sharing stopped");
    EXPECT_EQ(f["what"].get<std::string>().find("watch-remote"), std::string::npos) << "no sharing check";
  }
  // A stop reason adds a final sharing-stopped error, with the token in its reason hidden.
  const json::Value& last = (*second)["findings"].back();
  EXPECT_EQ(json::dump(last), R"({"level":"error","what":"Sharing stopped","issue":"sharing-stopped",)"
                              R"("detail":"the site refused (token hidden)'s events"})");
}

TEST_F(DiagnosticsFromCloud, AFailedSendIsPrinted) {
  // Without a token the send fails before any request. The message keeps the URL as given,
  // trailing slash included.
  env_.set("CLAUDE_CODE_REMOTE", "true").set("KESTRUNE_TOKEN", std::nullopt);
  testing::internal::CaptureStderr();
  diagnostics::report_from_cloud(site_.url() + "/", "stopped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't send the diagnostics report to " + site_.url() + "/: KESTRUNE_TOKEN isn't set\n");
}

TEST_F(DiagnosticsFromCloud, ATokenTheSiteEscapedIsHiddenInTheReportAndTheRefusal) {
  env_.set("CLOUD_AGENT_ALL_SECRET_NAMES", "KESTRUNE_TOKEN");
  // The refusal's body spells the token with JSON escapes, and the reason uses a percent escape.
  // Both are hidden.
  site_.script("POST /api/cloud-diagnostics",
               {FakeSite::Answer{403, R"({"error":"kst\u005Fcloud\u005ftoken\u005f42 is blocked"})"}});
  testing::internal::CaptureStderr();
  diagnostics::report_from_cloud(site_.url(), "the site refused kst%5Fcloud_token_42's events");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't send the diagnostics report to " + site_.url() +
                R"(: the site returned 403: {"error":"(token hidden) is blocked"})" + "\n");
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  auto report = json::parse(sent[0].body);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["findings"].back()["detail"], "the site refused (token hidden)'s events");
}

TEST_F(DiagnosticsFromCloud, AroundTheSharingLoop) {
  // On a computer: the loop alone.
  int runs = 0;
  // Outside a cloud the loop runs once, its error comes back unchanged, and nothing is sent.
  auto ran = diagnostics::share_with_reports(site_.url(), [&]() -> std::expected<void, std::string> {
    ++runs;
    return std::unexpected("gone");
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "gone");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(site_.requests().empty());

  env_.set("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_web_agent");
  struct Case {
    std::expected<void, std::string> result;
    std::string reason;
  };
  // In a cloud, one report goes out before the loop and one after it, ending in sharing-stopped.
  // The reason is the loop's error, or a fixed one pointing to the log when the loop returned
  // without one.
  const Case cases[] = {
      {std::unexpected("the site refused the events"), "the site refused the events"},
      {{}, "watch-remote stopped (its log says why)"},
  };
  for (const Case& c : cases) {
    const std::size_t before = posts().size();
    ran = diagnostics::share_with_reports(site_.url(), [&] {
      // Checked from inside the loop: the first report has already gone out by the time the loop
      // starts.
      EXPECT_EQ(posts().size(), before + 1) << "one report before the loop";
      return c.result;
    });
    EXPECT_EQ(ran.has_value(), c.result.has_value());
    auto sent = posts();
    ASSERT_EQ(sent.size(), before + 2);
    auto first = json::parse(sent[before].body), last = json::parse(sent[before + 1].body);
    ASSERT_TRUE(first && last);
    EXPECT_NE((*first)["findings"].back()["what"], "Sharing stopped");
    EXPECT_EQ((*last)["findings"].back()["what"], "Sharing stopped");
    EXPECT_EQ((*last)["findings"].back()["detail"], c.reason);
  }
}

}  // namespace
