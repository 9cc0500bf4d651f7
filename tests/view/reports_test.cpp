/*
 * Tests the two cloud-report handlers against a fake site. cloud_reports passes the site's list
 * through as it came, while change_cloud_report checks a key and an action from the query before
 * sending one PATCH. Each test starts from LoggedIn, which saves a login for the fake site in a
 * temporary data folder named by KESTRUNE_HOME, so the handlers find the bearer token there. The
 * fake site records every request, so the tests can also count calls and check headers.
 */
#include "view/reports.hpp"

#include <gtest/gtest.h>

#include "fake_site.hpp"
#include "share/account.hpp"
#include "support.hpp"

namespace {

using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;

/// A data folder holding a login for the fake site.
struct LoggedIn {
  // The site learns the token first, so requests that carry it are accepted.
  LoggedIn() {
    site.add_account("kst_good", "me@example.com");
    EXPECT_TRUE(account::save(dir.path(), {site.url(), "kst_good", std::nullopt}));
  }
  FakeSite site;
  TempDir dir;
  // Declared after dir, so the folder exists when the variable is set, and, members being
  // destroyed in reverse order, the variable is restored before the folder goes.
  ScopedEnv env{"KESTRUNE_HOME", dir.path().string()};
};

TEST(ViewCloudReports, ListsTheSitesReportsAsTheyCame) {
  LoggedIn l;
  // Whatever the site sends, even what isn't JSON, goes to the page as it is.
  for (std::string body : {R"({"reports":[{"key":"a"}]})", "not json"}) {
    l.site.script("GET /api/cloud-diagnostics", {{200, body}});
    auto reply = view::cloud_reports(l.site.url());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, body);
  }
  EXPECT_EQ(l.site.requests().back().header("Authorization"), "Bearer kst_good");

  // Any failure, and no login for the site, is an empty list.
  l.site.script("GET /api/cloud-diagnostics", {{401, "who?"}, {503, ""}, {.drop = true}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view::cloud_reports(l.site.url()).body, R"({"reports":[]})");
  // Port 1 on loopback has no saved login, which also gives the empty list.
  EXPECT_EQ(view::cloud_reports("http://127.0.0.1:1").body, R"({"reports":[]})");
  // A data folder without a login: the site isn't asked.
  const auto asked = l.site.requests().size();
  ScopedEnv elsewhere("KESTRUNE_HOME", (l.dir / "nothing").string());
  EXPECT_EQ(view::cloud_reports(l.site.url()).body, R"({"reports":[]})");
  EXPECT_EQ(l.site.requests().size(), asked);
}

TEST(ViewCloudReports, DismissesOrMutesOne) {
  LoggedIn l;
  using Pairs = view::http::Pairs;
  struct Case {
    std::string name;
    Pairs query;
    int status;
    std::string body;
  };
  // Checks run in order: a missing key or action gives 400 "key and action, please", then the
  // action must be exactly "dismiss" or "mute". An empty key is accepted, and when a name repeats
  // only its first pair counts.
  const Case cases[] = {
      {"dismiss", {{"key", "r1"}, {"action", "dismiss"}}, 204, ""},
      {"mute, empty key", {{"action", "mute"}, {"key", ""}}, 204, ""},
      {"first pair counts", {{"key", "r1"}, {"action", "mute"}, {"action", "x"}}, 204, ""},
      {"no key", {{"action", "dismiss"}}, 400, "key and action, please"},
      {"no action", {{"key", "r1"}}, 400, "key and action, please"},
      {"capital", {{"key", "r1"}, {"action", "Dismiss"}}, 400, "dismiss or mute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = l.site.requests().size();
    auto reply = view::change_cloud_report(c.query, l.site.url());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, "text/plain");
    EXPECT_EQ(reply.body, c.body);
    // Only accepted changes reach the site, with one request each.
    EXPECT_EQ(l.site.requests().size(), before + (c.status == 204 ? 1 : 0));
  }
  // The first request is the "dismiss" case, sent as JSON with the saved token.
  auto sent = l.site.requests().front();
  EXPECT_EQ(sent.body, R"({"key":"r1","action":"dismiss"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer kst_good");

  const Pairs dismiss = {{"key", "r1"}, {"action", "dismiss"}};
  // A 401 from the site becomes 502 with a login message, and any other failure becomes 502 naming
  // its status.
  l.site.script("PATCH /api/cloud-diagnostics", {{401, ""}, {500, "oops"}});
  auto reply = view::change_cloud_report(dismiss, l.site.url());
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "the site doesn't know that login");
  EXPECT_EQ(view::change_cloud_report(dismiss, l.site.url()).body, "the site returned 500");

  // A login saved for another site doesn't count.
  reply = view::change_cloud_report(dismiss, "http://127.0.0.1:1");
  // Logins are kept per site URL, so a URL without one gives 401 and the run hint.
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "This computer isn't logged in to the site: run kestrune watch-remote.");
}

}  // namespace
