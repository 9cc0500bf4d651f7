/*
 * Exercises remote::Client against a scripted local FakeSite: the request each operation sends,
 * how statuses and reply bodies become SiteError kinds and messages, the records read from
 * replies, ping and installer-version parsing, and transport failures. Much of the file guards
 * credentials. Ones with control characters are never sent, every credential is hidden from
 * messages, and they go only to HTTPS or loopback bases, with proxies used only off loopback or
 * over HTTPS. SiteTest clears the environment and seeds one account and one live log. Tests script
 * answers per route with site_.script and then inspect site_.requests(). A TLS round trip and the
 * cloud readiness checks close the file.
 */
#include "share/client.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "fake_server.hpp"
#include "fake_site.hpp"
#include "support.hpp"

namespace {

using remote::Client;
using remote::LiveLog;
using remote::PingAnswer;
using Kind = remote::SiteError::Kind;
using Answer = testsupport::FakeSite::Answer;
using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The e-mail address the site gives for `token`; a failure fails the test.
std::optional<std::string> email_of(const Client& client, const std::string& token) {
  // account_email gives either the optional e-mail or a SiteError; on error the token is printed
  // with the message, which is acceptable only because tokens here are test values.
  auto email = client.account_email(token);
  if (!email) {
    ADD_FAILURE() << token << ": " << email.error().message;
    return std::nullopt;
  }
  return *email;
}

// Proxies, certificates and the token variable cleared for each test.
class SiteTest : public testing::Test {
 protected:
  // Each proxy, certificate and token variable is cleared, so the host's settings can't reroute
  // requests or change what is trusted. The browser variable is set, which open_browser takes as a
  // request to open nothing.
  ScopedEnv env_{std::map<std::string, std::optional<std::string>>{
      {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},  {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
      {"SSL_CERT_FILE", std::nullopt}, {"KESTRUNE_TOKEN", std::nullopt},
      {"KESTRUNE_NO_BROWSER", "1"}}};
  FakeSite site_;
  // Id, page URL and write token, in that order. The write token is the bearer credential of
  // append, alive and trim, and claim sends it in its own header beside the login.
  const LiveLog log_{"log7", "https://example.test/s/log7", "wt-7"};

  void SetUp() override {
    site_.add_account("kst_good", "ada@example.com");
    // The log starts with ten bytes at offset zero, so 10 is the offset the next append must give,
    // as every append in this file does.
    site_.add_log("log7", {"wt-7", "kst_good", "0123456789", 0, {}});
  }
};

// What one operation sends.
struct Sent {
  std::string name;
  // Runs the operation; the LiveLog argument is log_, used only by operations that act on a log.
  std::function<void(const Client&, const LiveLog&)> call;
  std::string method, target;
  std::map<std::string, std::string> headers;  // besides the user agent; "" for absent
  std::optional<std::string> body;             // none: not looked at
};

TEST_F(SiteTest, EachOperationSendsItsRequest) {
  const std::string absent;
  // The quotes and line breaks passed to cli_token and alive show the client escaping them in JSON
  // strings. create's Content-Length of 8 is the byte count of its ndjson body, newline included.
  const std::vector<Sent> table = {
      {"ping", [](auto& c, auto&) { c.ping(42); }, "GET", "/api/ping?n=42",
       {{"Authorization", absent}}, ""},
      {"latest_version", [](auto& c, auto&) { c.latest_version(); }, "GET", "/install.sh",
       {{"Authorization", absent}}, ""},
      {"account_email", [](auto& c, auto&) { (void)c.account_email("kst_good"); }, "GET",
       "/api/cli/account", {{"Authorization", "Bearer kst_good"}}, ""},
      {"cli_token", [](auto& c, auto&) { (void)c.cli_token("the\"code", "ver", "host\n1"); },
       "POST", "/api/cli/token", {{"Content-Type", "application/json"}, {"Authorization", absent}},
       R"({"code":"the\"code","verifier":"ver","host":"host\n1"})"},
      {"cli_logout", [](auto& c, auto&) { (void)c.cli_logout("kst_other"); }, "POST",
       "/api/cli/logout", {{"Authorization", "Bearer kst_other"}, {"Content-Length", "0"}}, ""},
      {"create", [](auto& c, auto&) { (void)c.create("{\"a\":1}\n", "kst_good"); }, "POST",
       "/api/logs",
       {{"Content-Type", "application/x-ndjson"},
        {"X-Kestrune-Source", "watch"},
        {"Authorization", "Bearer kst_good"},
        {"Content-Length", "8"}},
       "{\"a\":1}\n"},
      {"claim", [](auto& c, auto& l) { (void)c.claim(l, "kst_good"); }, "POST",
       "/api/logs/log7/watch",
       {{"Authorization", "Bearer kst_good"}, {"X-Kestrune-Write-Token", "wt-7"}}, ""},
      {"append", [](auto& c, auto& l) { (void)c.append(l, 10, "x\n"); }, "POST",
       "/api/logs/log7/append?offset=10",
       {{"Content-Type", "application/x-ndjson"}, {"Authorization", "Bearer wt-7"}}, "x\n"},
      {"alive", [](auto& c, auto& l) { (void)c.alive(l, 3, "my \"box\"\n", R"({"s":{}})"); },
       "POST", "/api/logs/log7/alive",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer wt-7"}},
       R"({"sessions":3,"host":"my \"box\"\n","summary":{"s":{}}})"},
      {"trim", [](auto& c, auto& l) { (void)c.trim(l, 4); }, "POST",
       "/api/logs/log7/trim?before=4", {{"Authorization", "Bearer wt-7"}}, ""},
      {"cloud_reports", [](auto& c, auto&) { (void)c.cloud_reports("kst_good"); }, "GET",
       "/api/cloud-diagnostics", {{"Authorization", "Bearer kst_good"}}, ""},
      {"report_diagnostics",
       [](auto& c, auto&) { (void)c.report_diagnostics("kst_good", R"({"r":1})"); }, "POST",
       "/api/cloud-diagnostics",
       {{"Authorization", "Bearer kst_good"}, {"Content-Type", "application/json"}},
       R"({"r":1})"},
      {"change_cloud_report",
       [](auto& c, auto&) {
         (void)c.change_cloud_report("kst_good", R"({"key":"k","action":"mute"})");
       },
       "PATCH", "/api/cloud-diagnostics",
       {{"Authorization", "Bearer kst_good"}, {"Content-Type", "application/json"}},
       R"({"key":"k","action":"mute"})"},
  };
  // Trailing slashes of the base make no difference.
  for (const std::string suffix : {"", "/", "///"}) {
    // base() drops every trailing slash, so each target below follows the host directly whatever
    // the suffix.
    const Client client(site_.url() + suffix);
    EXPECT_EQ(client.base(), site_.url());
    for (const Sent& s : table) {
      // Counting before and after each call proves that each operation sends exactly one request.
      std::size_t before = site_.requests().size();
      s.call(client, log_);
      auto requests = site_.requests();
      ASSERT_EQ(requests.size(), before + 1) << s.name;
      const auto& r = requests.back();
      EXPECT_EQ(r.method, s.method) << s.name;
      EXPECT_EQ(r.target, s.target) << s.name;
      EXPECT_EQ(r.header("User-Agent"), "kestrune/0.1.25") << s.name;
      for (const auto& [name, value] : s.headers) {
        // An empty expected value means the header must be missing, as Authorization is for ping,
        // latest_version and cli_token, which carry no login.
        if (value.empty())
          EXPECT_EQ(r.header(name), std::nullopt) << s.name << " " << name;
        else
          EXPECT_EQ(r.header(name), value) << s.name << " " << name;
      }
      // Every row gives a body, so each is compared; "" demands an empty body.
      if (s.body) {
        EXPECT_EQ(r.body, *s.body) << s.name;
      }
    }
  }
}

// One operation's outcome for a scripted status and body.
struct Outcome {
  std::string op;
  int status;
  std::string body;
  std::optional<Kind> kind;  // none: success
  std::string message;
};

// Runs an operation by name with fixed arguments and keeps only its error, nullopt on success, so
// one table can drive every operation. An unknown name fails the test and returns nullopt, which
// reads as success to the caller.
std::optional<remote::SiteError> run_op(const Client& c, const LiveLog& log, const std::string& op) {
  auto error_of = [](const auto& result) -> std::optional<remote::SiteError> {
    if (result) return std::nullopt;
    return result.error();
  };
  if (op == "account_email") return error_of(c.account_email("kst_good"));
  if (op == "cli_token") return error_of(c.cli_token("code", "verifier", "host"));
  if (op == "cli_logout") return error_of(c.cli_logout("kst_good"));
  if (op == "create") return error_of(c.create("", "kst_good"));
  if (op == "claim") return error_of(c.claim(log, "kst_good"));
  if (op == "append") return error_of(c.append(log, 10, "x\n"));
  if (op == "alive") return error_of(c.alive(log, 1, "h", "{}"));
  if (op == "trim") return error_of(c.trim(log, 2));
  if (op == "cloud_reports") return error_of(c.cloud_reports("kst_good"));
  if (op == "report_diagnostics") return error_of(c.report_diagnostics("kst_good", "{}"));
  if (op == "change_cloud_report") return error_of(c.change_cloud_report("kst_good", "{}"));
  ADD_FAILURE() << "no operation " << op;
  return std::nullopt;
}

// The key site_.script matches: method and path without the query, so append and trim match
// whatever offset or before value they send. at() throws std::out_of_range for a name not listed.
std::string route_of(const std::string& op) {
  static const std::map<std::string, std::string> routes = {
      {"account_email", "GET /api/cli/account"}, {"cli_token", "POST /api/cli/token"},
      {"cli_logout", "POST /api/cli/logout"},    {"create", "POST /api/logs"},
      {"claim", "POST /api/logs/log7/watch"},     {"append", "POST /api/logs/log7/append"},
      {"alive", "POST /api/logs/log7/alive"},     {"trim", "POST /api/logs/log7/trim"},
      {"cloud_reports", "GET /api/cloud-diagnostics"},
      {"report_diagnostics", "POST /api/cloud-diagnostics"},
      {"change_cloud_report", "PATCH /api/cloud-diagnostics"}};
  return routes.at(op);
}

TEST_F(SiteTest, StatusesMapToResultsKindsAndMessages) {
  const std::string logged_out =
      "The site doesn't know this computer's login any more: log in again.";
  const std::string long_body(300, 'x');
  // The same status means different things per operation. 401 is LoginUnknown for account_email
  // but Refused for cli_token, and claim tells a bad write token from a bad login by the body
  // alone. 503 is Transient for account_email, create and trim but Refused for cli_token,
  // cli_logout and cloud_reports. Bodies are trimmed ("  nope \n" shows as "nope"); a body that
  // isn't UTF-8 shows as nothing. The 300-byte body keeps 199 characters and an ellipsis.
  const std::vector<Outcome> table = {
      {"account_email", 200, "{}", std::nullopt, ""},
      {"account_email", 401, "no", Kind::LoginUnknown, "the site doesn't know that login"},
      {"account_email", 429, "slow", Kind::Transient, "the site returned 429"},
      {"account_email", 503, "", Kind::Transient, "the site returned 503"},
      {"account_email", 403, "  nope \n", Kind::Refused, "the site refused it (403): nope"},
      {"account_email", 200, R"({"email":"a","email":"b"})", Kind::Refused,
       "unexpected reply from the site: duplicate field `email`"},
      {"account_email", 200, R"({"email":5})", Kind::Refused,
       "unexpected reply from the site: invalid type: integer for field `email`, expected a "
       "string"},
      {"account_email", 200, "[]", Kind::Refused,
       "unexpected reply from the site: invalid type: sequence, expected struct Account"},
      {"cli_token", 401, "who", Kind::Refused, "the site refused the login (401): who"},
      {"cli_token", 503, "down", Kind::Refused, "the site refused the login (503): down"},
      {"cli_token", 200, R"({"email":"a"})", Kind::Refused,
       "unexpected reply from the site: missing field `token`"},
      {"cli_token", 200, R"({"token":"t"} x)", Kind::Refused, ""},
      {"cli_logout", 204, "", std::nullopt, ""},
      {"cli_logout", 302, "moved", Kind::Refused, "the site returned 302"},
      {"cli_logout", 503, "", Kind::Refused, "the site returned 503"},
      {"create", 200, R"({"id":"i","url":"u","writeToken":"w"})", std::nullopt, ""},
      {"create", 201, R"({"id":"i","url":"u","writeToken":"w","more":[1,{"x":2}]})",
       std::nullopt, ""},
      {"create", 201, R"({"id":"i","url":"u"})", Kind::Refused,
       "unexpected reply from the site: missing field `writeToken`"},
      {"create", 401, "", Kind::LoginUnknown, logged_out},
      {"create", 500, "", Kind::Transient, "the site returned 500"},
      {"create", 400, "too big", Kind::Refused, "the site refused to create the log (400): too big"},
      {"claim", 200, R"({"url":"u2"})", std::nullopt, ""},
      {"claim", 201, R"({"url":"u2"})", Kind::Refused, R"(the site refused it (201): {"url":"u2"})"},
      {"claim", 401, "bad write token", Kind::Refused, "the site refused it (401): bad write token"},
      {"claim", 401, "bad login", Kind::LoginUnknown, logged_out},
      {"claim", 401, "bad write token \xff", Kind::Refused, "the site refused it (401): "},
      {"claim", 404, "gone away", Kind::Gone, "the site hasn't it any more: gone away"},
      {"claim", 410, "", Kind::Gone, "the site hasn't it any more: "},
      {"claim", 429, "", Kind::Transient, "the site returned 429"},
      {"append", 204, "", std::nullopt, ""},
      {"append", 201, "", std::nullopt, ""},
      {"append", 401, "who", Kind::Refused, "the site refused new events (401): who"},
      {"append", 302, " see other ", Kind::Refused, "the site refused new events (302): see other"},
      {"append", 502, "", Kind::Transient, "the site returned 502"},
      {"alive", 200, "", std::nullopt, ""},
      {"alive", 404, "x", Kind::Refused, "the site returned 404"},
      {"alive", 429, "x", Kind::Transient, "the site returned 429"},
      {"trim", 200, "", std::nullopt, ""},
      {"trim", 404, "none", Kind::Refused, "404: none"},
      {"trim", 410, "", Kind::Gone,
       "the site has deleted this log: it had no new events for a week. Start a new share to "
       "share again."},
      {"trim", 503, "", Kind::Transient, "the site returned 503"},
      {"cloud_reports", 401, "", Kind::LoginUnknown, "the site doesn't know that login"},
      {"cloud_reports", 503, "", Kind::Refused, "the site returned 503"},
      {"report_diagnostics", 204, "", std::nullopt, ""},
      {"report_diagnostics", 401, "", Kind::LoginUnknown, "the site doesn't know that login"},
      {"report_diagnostics", 500, long_body, Kind::Refused,
       "the site returned 500: " + std::string(199, 'x') + "…"},
      {"change_cloud_report", 204, "", std::nullopt, ""},
      {"change_cloud_report", 400, "bad", Kind::Refused, "the site returned 400"},
  };
  const Client client(site_.url());
  for (const Outcome& o : table) {
    // Each row scripts one answer on its route right before the call that takes it.
    site_.script(route_of(o.op), {Answer{o.status, o.body}});
    auto error = run_op(client, log_, o.op);
    std::string label = o.op + " " + std::to_string(o.status) + " " + o.body;
    if (!o.kind) {
      // gtest evaluates the streamed text only on failure, that is, only when error holds a value,
      // so error->message is never read from an empty optional.
      EXPECT_FALSE(error) << label << ": " << error->message;
      continue;
    }
    ASSERT_TRUE(error) << label;
    EXPECT_EQ(error->kind, *o.kind) << label << ": " << error->message;
    // Rows without a message are parse failures whose wording is left open; only the prefix is
    // checked.
    if (!o.message.empty())
      EXPECT_EQ(error->message, o.message) << label;
    else
      EXPECT_TRUE(error->message.starts_with("unexpected reply from the site: ")) << error->message;
  }
}

TEST_F(SiteTest, RepliesGiveTheirRecords) {
  const Client client(site_.url());
  // An account whose site record has no e-mail.
  site_.add_account("kst_noemail", std::nullopt);
  EXPECT_EQ(email_of(client, "kst_good"), "ada@example.com");
  EXPECT_EQ(email_of(client, "kst_noemail"), std::nullopt);
  // A null e-mail reads as none; the nested other.email is ignored rather than rejected, although
  // it is a number.
  site_.script("GET /api/cli/account", {Answer{200, R"({"email":null,"other":{"email":1}})"}});
  EXPECT_EQ(email_of(client, "kst_good"), std::nullopt);

  // The fake numbers new logs from log1, and the expectations show url and write token following
  // from that id.
  auto made = client.create("line\n", "kst_good");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->id, "log1");
  EXPECT_EQ(made->url, site_.url() + "/s/log1");
  EXPECT_EQ(made->write_token, "wt-log1");
  EXPECT_EQ(site_.log("log1")->bytes, "line\n");

  auto claimed = client.claim(log_, "kst_good");
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(claimed->url, site_.url() + "/s/log7");

  // cloud_reports hands back the body as it came, leading spaces and newline included, without
  // parsing it.
  site_.script("GET /api/cloud-diagnostics", {Answer{200, "  [1]\n"}});
  auto reports = client.cloud_reports("kst_good");
  ASSERT_TRUE(reports);
  EXPECT_EQ(*reports, "  [1]\n");

  site_.script("POST /api/cli/token", {Answer{200, R"({"token":"kst_new","email":null})"}});
  auto token = client.cli_token("c", "v", "h");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "kst_new");
  EXPECT_EQ(token->email, std::nullopt);
}

// A reply of over ten million bytes is treated as an empty body, so parsing fails with a message
// that says so.
TEST_F(SiteTest, BodiesTooLongOrNotUtf8CountAsEmpty) {
  const Client client(site_.url());
  site_.script("GET /api/cli/account",
               {Answer{200, "{\"email\":\"" + std::string(10 * 1024 * 1024, 'a') + "\"}"}});
  auto email = client.account_email("kst_good");
  ASSERT_FALSE(email);
  EXPECT_EQ(email.error().kind, Kind::Refused);
  EXPECT_TRUE(email.error().message.starts_with("unexpected reply from the site: "))
      << email.error().message;
  EXPECT_NE(email.error().message.find("empty"), std::string::npos) << email.error().message;

  // Byte 0xff can't start a UTF-8 character, so the body is dropped and the message ends right
  // after the status.
  site_.script("POST /api/logs/log7/append", {Answer{400, "bad \xff byte"}});
  auto appended = client.append(log_, 10, "x\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "the site refused new events (400): ");
}

TEST_F(SiteTest, PingAnswers) {
  const Client client(site_.url());
  struct Case {
    std::optional<Answer> answer;  // none: the site's own
    PingAnswer::Kind kind;
    std::string message;
  };
  // 113 characters long, so it is cut short in the message below.
  const std::string page = "<html>" + std::string(100, 'p') + "</html>";
  // Only the exact decimal number counts, surrounded by whitespace at most; a leading zero, a
  // decimal point or another number is a wrong answer. The message shows status and body, the body
  // cut to 79 characters and an ellipsis.
  const Case cases[] = {
      {std::nullopt, PingAnswer::Kind::Answered, ""},
      {Answer{200, " 42\r\n"}, PingAnswer::Kind::Answered, ""},
      {Answer{200, "042"}, PingAnswer::Kind::WrongAnswer, "200: 042"},
      {Answer{200, "42.0"}, PingAnswer::Kind::WrongAnswer, "200: 42.0"},
      {Answer{200, "43"}, PingAnswer::Kind::WrongAnswer, "200: 43"},
      {Answer{404, page}, PingAnswer::Kind::WrongAnswer, "404: " + page.substr(0, 79) + "…"},
  };
  for (const Case& c : cases) {
    if (c.answer) site_.script("GET /api/ping", {*c.answer});
    PingAnswer got = client.ping(42);
    EXPECT_EQ(got.kind, c.kind) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
  // A slow answer is waited for.
  site_.script("GET /api/ping", {Answer{200, "42", {}, std::chrono::milliseconds(300)}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ping(42).kind, PingAnswer::Kind::Answered);
  // The scripted 300 ms delay must really pass before the answer is taken.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // No reply at all: ping reports Unreachable with a reason rather than an empty message.
  site_.script("GET /api/ping", {Answer{.drop = true}});
  PingAnswer dropped = client.ping(42);
  EXPECT_EQ(dropped.kind, PingAnswer::Kind::Unreachable);
  EXPECT_FALSE(dropped.message.empty());

  // The credentials given are hidden before the answer is cut short, where
  // the end of one would no longer be found.
  const std::string token = "kst_ping_token_9876";
  // Words that ping keeps out of its messages.
  const std::string_view secrets[] = {token};
  site_.script("GET /api/ping", {Answer{200, std::string(70, 'x') + " " + token}});
  // 70 x's, a space and the token: the token first becomes "(token hidden)", then the body is cut
  // to 79 characters, 70 + 1 + 8 for "(token h", plus an ellipsis. Cutting first would leave a
  // fragment of the token that no longer matches it.
  EXPECT_EQ(client.ping(42, secrets).message, "200: " + std::string(70, 'x') + " (token h…");
}

TEST_F(SiteTest, LatestVersionFromTheInstaller) {
  const Client client(site_.url());
  struct Case {
    Answer answer;
    std::optional<std::string> version;
  };
  // Only a line that begins with "# Installs" in exactly that case and spacing, followed by the
  // program's name, counts. Only the first such line is used, and spaces before the version are
  // skipped. The version ends at whitespace or a control character, so an empty word gives none
  // rather than falling through to a later line. A non-200 status or a dropped connection also
  // gives none.
  const Case cases[] = {
      {{200, "#!/bin/sh\r\n# Installs kestrune 1.2.3\r\n"}, "1.2.3"},
      {{200, "# Installs kestrune    2.0.0 for macOS\n# Installs kestrune 9\n"}, "2.0.0"},
      {{200, "# Installs kestrune \n# Installs kestrune 3.0.0\n"}, std::nullopt},
      // An escape sequence of the site's goes no further than the word before it.
      {{200, "# Installs kestrune 4.0.0\x1b]0;owned\x07\n"}, "4.0.0"},
      {{200, "# Installs kestrune \x1b[2J4.0.0\n"}, std::nullopt},
      {{200, "# installs kestrune 3.0.0\n"}, std::nullopt},
      {{200, "#Installs kestrune 3.0.0\n"}, std::nullopt},
      {{404, "# Installs kestrune 3.0.0\n"}, std::nullopt},
      {{.drop = true}, std::nullopt},
  };
  for (const Case& c : cases) {
    site_.script("GET /install.sh", {c.answer});
    EXPECT_EQ(client.latest_version(), c.version) << c.answer.body;
  }
}

TEST_F(SiteTest, TransportFailuresAreTransient) {
  // A dropped connection, a closed port, and a base of slashes only.
  site_.script("POST /api/logs/log7/append", {Answer{.drop = true}});
  // A dropped connection on a route that needs no login check is still Transient, not Refused.
  auto dropped = Client(site_.url()).append(log_, 10, "x\n");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::Transient);

  // listen_loopback fills in a free port; closing the socket it returns at once leaves that port
  // with nothing listening, so connecting fails.
  int port = 0;
  ::close(testsupport::listen_loopback(port));
  auto closed = Client("http://127.0.0.1:" + std::to_string(port)).account_email("kst_good");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, Kind::Transient);
  EXPECT_FALSE(closed.error().message.empty());

  // A base of slashes alone strips to empty, which no request can reach: Transient for operations,
  // Unreachable for ping.
  const Client slashes("///");
  EXPECT_EQ(slashes.base(), "");
  auto nowhere = slashes.cli_logout("kst_good");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, Kind::Transient);
  EXPECT_EQ(slashes.ping(1).kind, PingAnswer::Kind::Unreachable);
}

// A credential holding a control character fails before anything is sent:
// libcurl would send it as it stands, a line break starting a header of
// its own.
TEST_F(SiteTest, CredentialsWithControlCharactersAreNeverSent) {
  const Client client(site_.url());
  std::size_t before = site_.requests().size();
  // CR LF (a would-be injected header), tab, DEL and NUL; the length of 6 keeps the NUL and the
  // "a" after it in the string.
  for (const std::string& bad : {std::string("kst_a\r\nX-Evil: 1"), std::string("kst_\ta"),
                                 std::string("kst_\x7f"), std::string("kst_\0a", 6)}) {
    auto email = client.account_email(bad);
    ASSERT_FALSE(email);
    EXPECT_EQ(email.error().kind, Kind::Transient);
    EXPECT_NE(email.error().message.find("the request cannot be built"), std::string::npos);
    // The refusal must not echo the bad credential either.
    EXPECT_EQ(email.error().message.find(bad), std::string::npos);
    // The same text as a write token, which append sends as a bearer token and claim in its own
    // header.
    const LiveLog bad_log{"log7", "u", bad};
    auto appended = client.append(bad_log, 10, "x\n");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, Kind::Transient);
    auto claimed = client.claim(bad_log, "kst_good");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind, Kind::Transient);
    EXPECT_FALSE(client.create("", bad));
    EXPECT_FALSE(client.cli_logout(bad));
  }
  // Across every rejected call, not one request reached the site.
  EXPECT_EQ(site_.requests().size(), before);
}

TEST_F(SiteTest, CredentialsNeverReachAMessage) {
  const Client client(site_.url());
  // A site that echoes what it was given.
  site_.script("GET /api/cli/account", {Answer{403, "token kst_good is blocked"}});
  auto email = client.account_email("kst_good");
  ASSERT_FALSE(email);
  // The site's body named the token; the message must not.
  EXPECT_EQ(email.error().message.find("kst_good"), std::string::npos) << email.error().message;
  site_.script("POST /api/logs/log7/append", {Answer{400, "wt-7 wt-7"}});
  auto appended = client.append(log_, 10, "x\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message.find("wt-7"), std::string::npos) << appended.error().message;

  // A short credential is hidden where it stands as a whole word of URL-safe
  // characters, and the same letters inside other words are left alone; a
  // long one is hidden wherever it stands.
  struct Case {
    std::string token, body, shown;
  };
  const Case cases[] = {
      {"t", "Failed to connect to 127.0.0.1 port 1", "Failed to connect to 127.0.0.1 port 1"},
      {"t", "t is blocked (t)", "(token hidden) is blocked ((token hidden))"},
      {"t", "token=t.", "token=(token hidden)."},
      {"t", "t.t t~x", "t.t t~x"},
      {"t", "Couldn't connect, it\u2019s 't'", "Couldn't connect, it\u2019s '(token hidden)'"},
      {"1", "port 1 of 127.0.0.1 after 1.5 s: 1",
       "port (token hidden) of 127.0.0.1 after 1.5 s: (token hidden)"},
      {"kst_good", "kst_good,kst_good", "(token hidden),(token hidden)"},
      {"kst_good", "xkst_good kst_goodx kst_good-2 kst_good_",
       "x(token hidden) (token hidden)x (token hidden)-2 (token hidden)_"},
      {"kst_abcdefghijkl", "bad token kst_abcdefghijkl's scope", "bad token (token hidden)'s scope"},
      {"kst_abcdefghijkl", "kst_abcdefghijkl.Retry kst_abcdefghijkl~x v.kst_abcdefghijkl",
       "(token hidden).Retry (token hidden)~x v.(token hidden)"},
      {"kst_good", "Bearer kst_good\u00e9", "Bearer (token hidden)\u00e9"},
      {"a.b", "(a.b) x.a.b a.b.", "((token hidden)) x.a.b (token hidden)."},
      // The site's words as it escapes them, in JSON or a URL.
      {"kst_good", R"({"error":"token kst\u005fgood is blocked"})",
       R"({"error":"token (token hidden) is blocked"})"},
      {"kst_good", R"({"error":"\u006b\u0073\u0074\u005F\u0067\u006f\u006f\u0064"})",
       R"js({"error":"(token hidden)"})js"},
      {"kst/good/1", R"({"error":"kst\/good\/1"})", R"js({"error":"(token hidden)"})js"},
      {"kst_good", "see https://x.test/?t=kst%5fgood", "see https://x.test/?t=(token hidden)"},
      {"t", R"({"error":"\u0074 is blocked"})", R"({"error":"(token hidden) is blocked"})"},
  };
  for (const Case& c : cases) {
    site_.script("GET /api/cli/account", {Answer{403, c.body}});
    auto refused = client.account_email(c.token);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error().message, "the site refused it (403): " + c.shown) << c.token;
  }

  // The login's code and verifier are credentials of its exchange.
  site_.script("POST /api/cli/token",
               {Answer{400, R"({"error":"code c0de-x\u0031 and verifier ver%5Fifier-1 unknown"})"}});
  // The code appears JSON-escaped and the verifier percent-escaped in the reply; both are still
  // found and hidden.
  auto exchanged = client.cli_token("c0de-x1", "ver_ifier-1", "host");
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error().message,
            R"(the site refused the login (400): {"error":"code (token hidden) and verifier )"
            R"((token hidden) unknown"})");

  // A body cut short for the message is cut after the credential is hidden,
  // not through it.
  site_.script("POST /api/cloud-diagnostics",
               {Answer{400, std::string(192, 'x') + " kst_good is refused"}});
  auto reported = client.report_diagnostics("kst_good", "{}");
  ASSERT_FALSE(reported);
  // 192 x's, a space, then the token becomes "(token hidden)"; the body is cut at 199 characters,
  // which leaves "(token" and an ellipsis.
  EXPECT_EQ(reported.error().message,
            "the site returned 400: " + std::string(192, 'x') + " (token\u2026");

  // A connection that fails: the site's own words about it stay whole.
  int port = 0;
  ::close(testsupport::listen_loopback(port));
  // A failed connect is described by the connection layer, not the site; its text must keep the
  // port number and show no hidden marker for the short token "t".
  auto closed = Client("http://127.0.0.1:" + std::to_string(port)).cli_logout("t");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message.find("(token hidden)"), std::string::npos) << closed.error().message;
  EXPECT_NE(closed.error().message.find(std::to_string(port)), std::string::npos)
      << closed.error().message;
}

// Every call that carries a credential goes only where sends_privately
// accepts the site; elsewhere it fails with the reason and sends nothing.
// The site is "reached" through a recording proxy on loopback.
TEST_F(SiteTest, CredentialsGoOnlyWhereTheyAreSentPrivately) {
  // The proxy answers 200 with an empty JSON object to anything, so a request that got through
  // would not look like a failure; the test relies on the errors and the proxy's empty record.
  testsupport::FakeServer proxy([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  // Every proxy variable points at the recorder, so any request that left the process would be
  // logged.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    env_.set(name, proxy.url(""));
  const std::string ops[] = {"account_email", "cli_token", "cli_logout",    "create",
                             "claim",         "append",    "alive",         "trim",
                             "cloud_reports", "report_diagnostics", "change_cloud_report"};
  // A host with trailing slashes, an upper-case scheme to a private address, and a name that only
  // begins with loopback digits: all plain http off this machine.
  for (const std::string site :
       {"http://site.invalid//", "HTTP://10.0.0.1:80", "http://127.0.0.1.example"}) {
    const Client client(site);
    for (const std::string& op : ops) {
      auto error = run_op(client, log_, op);
      ASSERT_TRUE(error) << site << " " << op;
      EXPECT_EQ(error->kind, Kind::Refused) << op;
      // The message names the base with its trailing slashes removed.
      EXPECT_EQ(error->message, client.base() +
                                    " isn't HTTPS or this machine, so your login would be sent "
                                    "in the clear. Use an https:// URL.")
          << op;
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
  // What carries no credential still goes (through the proxy); the words a
  // ping only keeps out of its messages aren't sent, so it goes too.
  EXPECT_EQ(Client("http://site.invalid").latest_version(), std::nullopt);
  const std::string_view hidden[] = {"kst_only_hidden"};
  EXPECT_EQ(Client("http://site.invalid").ping(7, hidden).kind, PingAnswer::Kind::WrongAnswer);
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://site.invalid/install.sh "));
  EXPECT_TRUE(proxy.requests()[1].starts_with("GET http://site.invalid/api/ping?n=7 "));
  // The hidden words are only scrubbed from messages; they are never put in the request.
  EXPECT_EQ(proxy.requests()[1].find("kst_only_hidden"), std::string::npos);
  // A site on this machine over plain http gets them all, as every test here shows.
  EXPECT_TRUE(Client("http://localhost:" + std::to_string(site_.port())).account_email("kst_good"));
}

// The site's texts in a failure's message reach a terminal: an escape
// sequence in them (a window title, a cleared screen) is not kept.
TEST_F(SiteTest, TheSitesTextsAreCleanedOfControlCharacters) {
  // Comparing the two shows each control character, the two-byte one included, replaced by one
  // space while printable text stays, so no sequence keeps its effect.
  const std::string hostile = "\x1b]0;owned\x07 \x1b[2J\r\ngone\xc2\x9b" "1m\x7f";
  const std::string cleaned = " ]0;owned   [2J  gone 1m ";
  const std::vector<Outcome> table = {
      {"account_email", 403, hostile, Kind::Refused, "the site refused it (403): " + cleaned},
      {"cli_token", 400, hostile, Kind::Refused, "the site refused the login (400): " + cleaned},
      {"report_diagnostics", 500, hostile, Kind::Refused, "the site returned 500: " + cleaned},
      {"create", 400, hostile, Kind::Refused,
       "the site refused to create the log (400): " + cleaned},
      {"claim", 404, hostile, Kind::Gone, "the site hasn't it any more: " + cleaned},
      {"append", 400, hostile, Kind::Refused, "the site refused new events (400): " + cleaned},
      {"trim", 404, hostile, Kind::Refused, "404: " + cleaned},
      // A key the reply names twice, as the reader quotes it.
      {"account_email", 200, R"({"\u001b[2J":1,"\u001b[2J":2})", Kind::Refused,
       "unexpected reply from the site: duplicate field ` [2J`"},
  };
  const Client client(site_.url());
  for (const Outcome& o : table) {
    site_.script(route_of(o.op), {Answer{o.status, o.body}});
    auto error = run_op(client, log_, o.op);
    ASSERT_TRUE(error) << o.op;
    EXPECT_EQ(error->kind, *o.kind) << o.op;
    // Only the prefix is compared; the duplicate-field message may go on after the quoted key.
    EXPECT_EQ(error->message.substr(0, o.message.size()), o.message) << o.op;
  }
  site_.script("GET /api/ping", {Answer{200, hostile}});
  EXPECT_EQ(client.ping(1).message, "200: " + cleaned);
}

TEST(SendsPrivately, TheHttpsRule) {
  // The scheme is matched in any case. Plain http is accepted only for the host localhost in any
  // case, a dotted 127.x.x.x address or [::1], optionally with user info and a numeric port.
  // Lookalike hosts, other loopback-free addresses, other schemes, a missing "//", spaces and
  // non-numeric ports are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://kestrune.dev", true},
      {"HtTpS://example.com/x", true},
      {"http://localhost", true},
      {"http://LocalHost:8080/path?q", true},
      {"http://127.0.0.1", true},
      {"http://127.255.3.4:99/", true},
      {"http://[::1]:8080/", true},
      {"HTTP://user:pw@127.0.0.1:1/", true},
      {"http://localhost.example.com", false},
      {"http://localhostx", false},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://example.com", false},
      {"ftp://localhost", false},
      {"ws://127.0.0.1", false},
      {"localhost", false},
      {"", false},
      {"://x", false},
      {"http://local host", false},
      {"http://127.0.0.1:port/", false},
      {"http:localhost", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(remote::sends_privately(url), want) << url;
}

// Every URL here is refused; plain http is refused only off this machine (or
// at a spelling of it the rule doesn't take), which its message says too.
TEST(SendsPrivately, TheRefusalSaysWhy) {
  const std::string off = " isn't HTTPS or this machine, so your login would be sent in the "
                          "clear. Use an https:// URL.";
  const std::string other = " isn't HTTPS, so your login would be sent in the clear. Use an "
                            "https:// URL.";
  // Other spellings of this machine (127.1, hex, a trailing dot, an IPv4-mapped address) aren't
  // taken by the rule, so they get the same message as a remote http host. Only a scheme other
  // than http gets the shorter text.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.1", off},
      {"http://0x7f000001", off},
      {"http://localhost.", off},
      {"http://[::ffff:127.0.0.1]", off},
      {"http://evil.example", off},
      {"HTTP://Evil.Example", off},
      {"http:localhost", off},
      {"ftp://localhost", other},
      {"httpx://localhost", other},
      {"://localhost", other},
      {"not a url", other},
  };
  for (const auto& [url, says] : cases) {
    EXPECT_FALSE(remote::sends_privately(url)) << url;
    EXPECT_EQ(remote::sent_in_the_clear(url), url + says);
  }
}

TEST_F(SiteTest, ProxyOnlyForSitesOffLoopbackOrOverHttps) {
  testsupport::FakeServer proxy([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n7");
  });
  ScopedEnv env("HTTP_PROXY", proxy.url(""));
  env.set("HTTPS_PROXY", proxy.url(""));
  for (const std::string& base :
       {site_.url(), "http://localhost:" + std::to_string(site_.port())}) {
    // With both proxy variables pointing at the recorder, loopback over plain http still goes
    // straight to the site.
    EXPECT_EQ(Client(base).ping(7).kind, PingAnswer::Kind::Answered) << base;
  }
  EXPECT_TRUE(proxy.requests().empty());
  // The agent's settings show a 30-second timeout, no proxy for loopback http, and HTTPS_PROXY
  // used for an https base.
  EXPECT_EQ(Client(site_.url()).agent().config().timeout, std::chrono::seconds(30));
  EXPECT_EQ(Client(site_.url()).agent().config().proxy, std::nullopt);
  EXPECT_EQ(Client("https://x.example").agent().config().proxy, proxy.url(""));

  // Plain http to another host goes through the proxy (which answers it).
  EXPECT_EQ(Client("http://site.invalid").ping(7).kind, PingAnswer::Kind::Answered);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://site.invalid/api/ping?n=7 "));
  // So does https, even on loopback: a tunnel is asked for.
  (void)Client("https://127.0.0.1:1").ping(7);
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests()[1].starts_with("CONNECT 127.0.0.1:1 ")) << proxy.requests()[1];
}

// Runs a program quietly; its exit status, or -1.
int run_quietly(const std::vector<std::string>& args) {
  // The child sends stdout and stderr to /dev/null and runs args[0] by path, because execv does
  // not search PATH. 127 means the exec failed; the parent returns -1 for a child that didn't exit
  // normally, for instance one killed by a signal.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(args[0].c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SiteTls, TheClientTalksToAnHttpsSiteTrustedThroughSslCertFile) {
  auto openssl = paths::find_program("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  ASSERT_EQ(run_quietly({openssl->string(), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                         "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                         "-keyout", (dir / "key.pem").string(), "-out",
                         (dir / "cert.pem").string()}),
            0);
  FakeSite site(dir / "cert.pem", dir / "key.pem");
  site.add_account("kst_tls", "tls@example.com");
  // The generated certificate is the only one trusted; proxies are cleared so the https requests
  // reach the site directly.
  ScopedEnv env("SSL_CERT_FILE", (dir / "cert.pem").string());
  env.set("HTTPS_PROXY", std::nullopt).set("ALL_PROXY", std::nullopt);
  const Client client(site.url());
  EXPECT_EQ(client.ping(5).kind, PingAnswer::Kind::Answered);
  EXPECT_EQ(email_of(client, "kst_tls"), "tls@example.com");
  auto made = client.create("a\n", "kst_tls");
  ASSERT_TRUE(made) << made.error().message;
  // The created log is used as the LiveLog, and 2 is the length of "a\n", the offset after
  // create's body.
  EXPECT_TRUE(client.append(*made, 2, "b\n"));
  EXPECT_EQ(site.log(made->id)->bytes, "a\nb\n");

  // Without the certificate trusted, nothing gets through.
  env.set("SSL_CERT_FILE", std::nullopt);
  // Once SSL_CERT_FILE is cleared, the self-signed certificate fails verification, which counts as
  // Transient.
  auto untrusted = Client(site.url()).account_email("kst_tls");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Kind::Transient);
}

TEST_F(SiteTest, TheSiteChecksEachAppendsOffset) {
  const Client client(site_.url());
  // Ten bytes plus "ab\n" make 13, so a second append at 10 is refused and counted by the site.
  EXPECT_TRUE(client.append(log_, 10, "ab\n"));
  auto wrong = client.append(log_, 10, "cd\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::Refused);
  EXPECT_EQ(site_.offset_mismatches(), 1);
  // trim drops the first five bytes, yet the next append still gives 13: offsets count from the
  // log's start, not from what remains, leaving "56789ab\ncd\n".
  EXPECT_TRUE(client.trim(log_, 5));
  EXPECT_TRUE(client.append(log_, 13, "cd\n"));
  EXPECT_EQ(site_.log("log7")->bytes, "56789ab\ncd\n");
}

// ---- Cloud readiness ---------------------------------------------------------

TEST_F(SiteTest, CloudChecks) {
  site_.add_account("kst_noemail", std::nullopt);
  site_.add_account("kst_echoed_12345", "kst_echoed_12345@example.com");
  // The checks name the site by host and port alone.
  const std::string label = "127.0.0.1:" + std::to_string(site_.port());
  const std::string reach = "✓ " + label + " can be reached";
  struct Case {
    std::optional<std::string> token;
    std::vector<Answer> ping, account;
    std::string first, second;
    bool first_ok, second_ok;
  };
  const std::string unset =
      "✗ KESTRUNE_TOKEN isn't set. Add it to the environment's environment variables (not its "
      "secrets, which only the setup script gets): an API token from " +
      site_.url() + "/account.";
  const std::string allow =
      "Allow it in the environment's internet access (an allowed domain), with all HTTP methods.";
  // The token is trimmed, so "  kst_good\n" works and "   " counts as unset. A ping that answers
  // wrongly fails both lines without the token being sent. The site's e-mail is scrubbed of the
  // token like any other text.
  const std::vector<Case> cases = {
      {"  kst_good\n", {}, {}, reach, "✓ KESTRUNE_TOKEN is a valid login, for ada@example.com",
       true, true},
      {"kst_noemail", {}, {}, reach, "✓ KESTRUNE_TOKEN is a valid login", true, true},
      {std::nullopt, {}, {}, reach, unset, true, false},
      {"   ", {}, {}, reach, unset, true, false},
      {"kst_bad", {}, {}, reach,
       "✗ KESTRUNE_TOKEN isn't a login " + label + " knows: it may be mistyped, or revoked. Make "
       "one on your account page, " + site_.url() + "/account.",
       true, false},
      {"kst_good", {}, {Answer{503, ""}}, reach,
       "✗ KESTRUNE_TOKEN couldn't be checked: the site returned 503", true, false},
      {"kst_good", {Answer{200, "proxy page"}}, {},
       "✗ " + label + " answered, but not as Kestrune's site does (200: proxy page): a proxy may "
       "be in the way. " + allow,
       "✗ KESTRUNE_TOKEN is set, but can't be checked without reaching " + label + ".", false,
       false},
      // What the site sends back holds the token.
      {"kst_echoed_12345", {}, {}, reach,
       "✓ KESTRUNE_TOKEN is a valid login, for (token hidden)@example.com", true, true},
      {"kst_echoed_12345", {Answer{200, "echo kst_echoed_12345"}}, {},
       "✗ " + label + " answered, but not as Kestrune's site does (200: echo (token hidden)): a "
       "proxy may be in the way. " + allow,
       "✗ KESTRUNE_TOKEN is set, but can't be checked without reaching " + label + ".", false,
       false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KESTRUNE_TOKEN", c.token);
    if (!c.ping.empty()) site_.script("GET /api/ping", c.ping);
    if (!c.account.empty()) site_.script("GET /api/cli/account", c.account);
    std::size_t before = site_.requests().size();
    // The trailing slashes must not change the label or the URLs in the lines.
    auto checks = remote::cloud_checks(site_.url() + "//");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].line, c.first);
    EXPECT_EQ(checks[0].ok, c.first_ok);
    EXPECT_EQ(checks[1].line, c.second);
    EXPECT_EQ(checks[1].ok, c.second_ok);
    auto requests = site_.requests();
    // Each account request carries the trimmed token as its bearer credential.
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path == "/api/cli/account") {
        EXPECT_EQ(requests[i].header("Authorization"),
                  "Bearer " + std::string(text::trim(*c.token)));
      }
    }
    // The token goes to the site only after an answered ping.
    bool asked = requests.size() > before + 1;
    EXPECT_EQ(asked, c.first_ok && c.token && !text::is_blank(*c.token)) << c.second;
  }

  int port = 0;
  ::close(testsupport::listen_loopback(port));
  ScopedEnv env("KESTRUNE_TOKEN", "kst_good");
  // Nothing listens on this port: the first line gives the reason in parentheses and ends with the
  // same advice, and the token check fails without being tried.
  auto down = remote::cloud_checks("http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(down[0].line.starts_with("✗ 127.0.0.1:" + std::to_string(port) +
                                       " can't be reached ("))
      << down[0].line;
  EXPECT_TRUE(down[0].line.ends_with("). " + allow));
  EXPECT_FALSE(down[1].ok);
}

}  // namespace
