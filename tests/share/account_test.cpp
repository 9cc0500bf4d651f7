/*
 * Tests the saved login and each way one is made or ended: a login file kept privately and matched
 * to one site, a token read from an environment variable and checked with a fake site, a browser
 * login, and logging out. For a browser login, start() opens a loopback listener and makes the
 * secrets. finish() waits for the callback, trades its code with the site, answers the browser and
 * saves the login. The browser tests run finish() on another thread while talk() plays the browser
 * on the listener's port. They then compare the HTTP answer, standard error and the saved file.
 * Each AccountTest gets a fresh temporary folder and fake site, and the descriptor tests run in
 * forked children so that lowering their limit leaves this process alone.
 */
#include "core/store.hpp"
#include "share/account.hpp"
#include "share/account_internal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/agents.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "fake_server.hpp"
#include "fake_site.hpp"
#include "forked.hpp"
#include "support.hpp"
#include "view/client.hpp"

namespace {

using namespace std::chrono_literals;
using account::Account;
using Answer = testsupport::FakeSite::Answer;
using testsupport::FakeSite;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

// Gives the permission bits of a path, including setuid, setgid and sticky, or 0 when stat fails,
// so a missing path never matches 0600 or 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Variables that change what a login does, cleared for each test.
class AccountTest : public testing::Test {
 protected:
  ScopedEnv env_{std::map<std::string, std::optional<std::string>>{
      {"KESTRUNE_TOKEN", std::nullopt},        {"KESTRUNE_NO_BROWSER", "1"},
      {"HTTP_PROXY", std::nullopt},            {"ALL_PROXY", std::nullopt},
      {"CLAUDE_CODE_REMOTE", std::nullopt},    {"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", std::nullopt},
      {"CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt}}};
  TempDir dir_;
  // Nothing creates this folder up front, so save() has to create it, and its mode is checked as
  // well as the file's.
  std::filesystem::path data_ = dir_ / "data";
  // Each test gets its own fake site, so the request counts below start from zero.
  FakeSite site_;
};

TEST_F(AccountTest, SavedLoginIsWrittenPrivatelyAndReadForItsSiteOnly) {
  const Account saved{"https://a.example", "kst_1", "ada@example.com"};
  // Saving creates the missing data folder as 0700 and writes the file as 0600.
  ASSERT_TRUE(account::save(data_, saved));
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(data_ / "account.json"), 0600u);
  // The exact text: two-space indent, keys in the order site, token, email, and no trailing
  // newline.
  EXPECT_EQ(read_file(data_ / "account.json"),
            "{\n  \"site\": \"https://a.example\",\n  \"token\": \"kst_1\",\n  \"email\": "
            "\"ada@example.com\"\n}");
  EXPECT_EQ(account::load(data_, "https://a.example"), saved);
  // Sites are compared as exact strings, so a trailing slash makes a different site and the saved
  // login isn't returned for it.
  EXPECT_EQ(account::load(data_, "https://a.example/"), std::nullopt);
  EXPECT_EQ(account::load(data_, "https://b.example"), std::nullopt);

  ASSERT_TRUE(account::save(data_, {"https://a.example", "kst_2", std::nullopt}));
  // A missing e-mail is written as JSON null, not left out.
  EXPECT_NE(read_file(data_ / "account.json").find("\"email\": null"), std::string::npos);
  EXPECT_EQ(account::load(data_, "https://a.example")->email, std::nullopt);

  EXPECT_EQ(account::forget(data_), true);
  // forget() reports whether it removed a file, so a second call finds nothing and gives false
  // rather than an error.
  EXPECT_EQ(account::forget(data_), false);
  EXPECT_EQ(account::load(data_, "https://a.example"), std::nullopt);
}

TEST_F(AccountTest, CorruptOrForeignAccountFilesAreNoLogin) {
  std::filesystem::create_directories(data_);
  const std::string site = "https://a.example";
  // Each case pairs the file's text with whether load() should find a login. A missing e-mail and
  // extra fields are accepted. A duplicate key, a missing or non-string token, text after the
  // object, a byte that isn't UTF-8, an array, empty text and cut-off text are each refused.
  const std::pair<std::string, bool> cases[] = {
      {R"({"site":"https://a.example","token":"t"})", true},
      {R"({"site":"https://a.example","token":"t","email":null,"extra":[1]})", true},
      {R"({"site":"https://a.example","token":"t","token":"u"})", false},
      {R"({"site":"https://a.example"})", false},
      {R"({"site":"https://a.example","token":5})", false},
      {R"({"site":"https://a.example","token":"t"} {})", false},
      {"{\"site\":\"https://a.example\",\"token\":\"t\xff\"}", false},
      {R"(["https://a.example","t"])", false},
      {"", false},
      {"{", false},
  };
  for (const auto& [text, ok] : cases) {
    write_file(data_ / "account.json", text);
    EXPECT_EQ(account::load(data_, site).has_value(), ok) << text;
  }
  // A file larger than any login isn't read, whatever it holds.
  write_file(data_ / "account.json",
             R"({"site":"https://a.example","token":"t"})" + std::string(store::max_whole_file, ' '));
  EXPECT_EQ(account::load(data_, site), std::nullopt);
  // A folder in the file's place can't be read, nor removed as a file.
  std::filesystem::remove(data_ / "account.json");
  // The folder holds a subfolder, so it is not empty and can't be removed as a file either.
  std::filesystem::create_directories(data_ / "account.json" / "x");
  EXPECT_EQ(account::load(data_, site), std::nullopt);
  auto forgotten = account::forget(data_);
  ASSERT_FALSE(forgotten);
  // The error names the action and the path, and the system's reason follows after ": ".
  EXPECT_TRUE(forgotten.error().starts_with("removing " + (data_ / "account.json").string() + ": "))
      << forgotten.error();
  // Saving fails for the same reason: a folder stands where the file would be written.
  auto saved = account::save(data_, {site, "t", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("saving the login in " +
                                        (data_ / "account.json").string() + ": "))
      << saved.error();
}

TEST_F(AccountTest, PrivateWritesReplaceLeftoversAndCleanUp) {
  const auto target = dir_ / "a" / "b" / "share.json";
  // A file with the temporary name for this process already sits beside the target. After the
  // write it is gone, so the write replaced it instead of failing on it.
  const auto leftover = dir_ / "a" / "b" / ("share.tmp" + std::to_string(::getpid()));
  std::filesystem::create_directories(target.parent_path());
  write_file(leftover, "old");
  ASSERT_TRUE(remote::write_private(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(leftover));

  // Missing parent folders are created, and each new one gets mode 0700.
  ASSERT_TRUE(remote::write_private(dir_ / "fresh" / "x.json", "1"));
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0700u);

  std::filesystem::create_directories(dir_ / "taken" / "x.json" / "inside");
  // The target is a non-empty folder, so the write fails.
  EXPECT_FALSE(remote::write_private(dir_ / "taken" / "x.json", "1"));
  // The folder still holds only that one entry, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "taken"), {}), 1);
}

TEST_F(AccountTest, TokenFromTheEnvironment) {
  site_.add_account("kst_env", "env@example.com");
  // The client talks to the fake site, which knows only the token added above.
  const remote::Client client(site_.url());
  const std::string site = site_.url();

  // Unset or blank: none, and nothing asked.
  EXPECT_EQ(account::from_env(data_, site, client).value(), std::nullopt);
  {
    // A value of only whitespace counts as unset.
    ScopedEnv blank("KESTRUNE_TOKEN", " \t\n");
    EXPECT_EQ(account::from_env(data_, site, client).value(), std::nullopt);
  }
  // Neither of the empty cases reached the site.
  EXPECT_TRUE(site_.requests().empty());

  // Checked with the site and saved, trimmed.
  ScopedEnv token("KESTRUNE_TOKEN", "  kst_env\n");
  // Leading spaces and the trailing newline are stripped before the check. The fake site knows
  // only "kst_env", so a match proves the trimming.
  auto got = account::from_env(data_, site, client);
  ASSERT_TRUE(got) << got.error().message;
  const Account expected{site, "kst_env", "env@example.com"};
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(account::load(data_, site), expected);
  // The one request is the check with the site.
  ASSERT_EQ(site_.requests().size(), 1u);

  // The same token saved for this site: no request.
  EXPECT_EQ(account::from_env(data_, site, client).value(), expected);
  EXPECT_EQ(site_.requests().size(), 1u);

  // Saved for another site: checked again, and it replaces that login.
  ASSERT_TRUE(account::save(data_, {"https://other.example", "kst_env", std::nullopt}));
  EXPECT_EQ(account::from_env(data_, site, client).value(), expected);
  EXPECT_EQ(site_.requests().size(), 2u);
  EXPECT_EQ(account::load(data_, site), expected);

  // A token the site doesn't know, and one it can't check.
  token.set("KESTRUNE_TOKEN", "kst_revoked");
  auto unknown = account::from_env(data_, site, client);
  ASSERT_FALSE(unknown);
  // unknown_to_site sets a refusal by the site apart from a failure to check the token at all.
  EXPECT_TRUE(unknown.error().unknown_to_site);
  EXPECT_EQ(unknown.error().message,
            "KESTRUNE_TOKEN isn't a login " + site +
                " knows: it may have been revoked. Make one on your account page, " + site +
                "/account.");
  // The next account check answers 503. The token can't be judged, so unknown_to_site stays false.
  site_.script("GET /api/cli/account", {Answer{503, ""}});
  auto busy = account::from_env(data_, site, client);
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().unknown_to_site);
  EXPECT_EQ(busy.error().message, "checking KESTRUNE_TOKEN with " + site + ": the site returned 503");

  // A login that can't be saved.
  token.set("KESTRUNE_TOKEN", "kst_env");
  write_file(dir_ / "file", "");
  // The data folder path names a regular file, so the check succeeds but saving under it fails.
  auto unsaved = account::from_env(dir_ / "file", site, client);
  ASSERT_FALSE(unsaved);
  EXPECT_FALSE(unsaved.error().unknown_to_site);
  EXPECT_TRUE(unsaved.error().message.starts_with("saving the login in ")) << unsaved.error().message;
}

// ---- The browser login ------------------------------------------------------------

// Sends `bytes` to 127.0.0.1:`port` (trickling them `gap` apart when given)
// and reads the answer until the other side closes.
std::string talk(int port, const std::string& bytes,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  // A negative result means no listener, and the sentinel lets callers tell that apart from an
  // empty answer.
  int fd = testsupport::connect_loopback(port);
  if (fd < 0) return "(no connection)";
  // With no gap, the whole request goes out at once.
  if (gap.count() == 0) {
    testsupport::send_all(fd, bytes);
  } else {
    for (char c : bytes) {
      pollfd p{fd, POLLIN, 0};
      // Before each byte the loop waits up to one gap to see whether the socket is readable.
      // Readable means the server answered or closed, so sending stops there.
      if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) break;  // closed on us
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    }
  }
  std::string answer;
  // The 10 s cap keeps a server that never closes from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error just loops back to check the deadline again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 is end of file, meaning the server closed, so the answer is complete.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Returns the text up to the first CRLF. With no CRLF, find gives npos and substr returns the
// whole answer; an empty answer gives "".
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string percent_encoded(const std::string& text) {
  std::string out;
  // Every byte is escaped, letters included, so the server has to decode the whole value before it
  // can match.
  for (unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

TEST(BrowserLoginStart, SecretsAndTheLoginAddress) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login) << login.error();
  EXPECT_GT(login->port(), 0);
  // 43 characters is the unpadded URL-safe base64 length of 32 bytes: 256 bits / 6 = 42.7, rounded
  // up to 43.
  EXPECT_EQ(login->state().size(), 43u);
  EXPECT_EQ(login->verifier().size(), 43u);
  EXPECT_NE(login->state(), login->verifier());
  auto digest = digest::sha256(login->verifier());
  ASSERT_TRUE(digest);
  // The challenge is the URL-safe base64 of all 32 bytes of the verifier's SHA-256 digest.
  EXPECT_EQ(login->challenge(),
            base64::encode(std::string_view(reinterpret_cast<const char*>(digest->data()), 32), base64::Form::Url));
  // The login address carries only the listener's port as cli, the state and the challenge. The
  // verifier stays out of it.
  EXPECT_EQ(login->url("https://s.example"),
            fmt::format("https://s.example/login?cli={}&state={}&challenge={}", login->port(),
                        login->state(), login->challenge()));
  auto other = account::BrowserLogin::start();
  ASSERT_TRUE(other);
  // Each start() draws a new state.
  EXPECT_NE(other->state(), login->state());

  ScopedEnv quiet("KESTRUNE_NO_BROWSER", "");
  testing::internal::CaptureStderr();
  // announce() writes the site and the full login address to standard error.
  login->announce("https://s.example");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "To share, log in to https://s.example. Opening your browser at:\n  " +
                login->url("https://s.example") +
                "\n(If it doesn't open, open that address yourself.)\n");
}

TEST_F(AccountTest, BrowserLoginWaitsPastWrongCallbacksAndSavesTheLogin) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  const int port = login->port();
  const std::string state = login->state();
  // The fake site is primed with the code, this login's challenge, and the token and e-mail to
  // hand back. The angle brackets in the e-mail test the HTML escaping.
  site_.expect_login("c0de", login->challenge(), "kst_browser", "a<b>@example.com");
  const remote::Client client(site_.url());
  testing::internal::CaptureStderr();
  // finish() blocks until a callback or the deadline, so it runs on another thread while this one
  // plays the browser.
  auto done = std::async(std::launch::async, [&] {
    return login->finish(data_, site_.url(), client, std::chrono::steady_clock::now() + 60s);
  });

  struct Case {
    std::string request;
    std::string status;  // "" : closed without an answer
    // An empty paragraph means the body isn't checked.
    std::string paragraph;
  };
  const std::string elsewhere =
      "This isn't the login kestrune is waiting for. Go back to the terminal, and follow the "
      "address it shows.";
  // Any path but /callback, a /callback with no query, and a line with no target each get 404. A
  // wrong or missing state, or a POST with a wrong state, gets "Not this login". The right state
  // with no code gets "Something's missing", and "codex" doesn't pass for "code". A state byte
  // that isn't UTF-8 is closed unanswered.
  const std::vector<Case> wrong = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not found",
       "This is kestrune, waiting for you to log in."},
      {"GET /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not found", ""},
      {"GET\r\n\r\n", "HTTP/1.1 404 Not found", ""},
      {"GET /callback?state=nope&code=c0de HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Not this login",
       elsewhere},
      {"GET /callback?code=c0de HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Not this login", elsewhere},
      {"POST /callback?state=" + state + "x&code=c0de HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Not this login", elsewhere},
      {"GET /callback?state=" + state + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Something's missing",
       "The login didn't come back complete. Try again."},
      {"GET /callback?codex=1&state=" + state + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Something's missing", ""},
      {"GET /callback?state=\xff HTTP/1.1\r\n\r\n", "", ""},
  };
  // Each wrong request is answered on its own connection while the login keeps waiting.
  for (const Case& c : wrong) {
    std::string answer = talk(port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request.substr(0, 60);
    if (!c.paragraph.empty()) {
      EXPECT_NE(answer.find("<p>" + c.paragraph + "</p>"), std::string::npos) << answer;
    }
  }
  // A request line longer than 16 KiB is cut off at once, one that trickles
  // in after five seconds.
  auto started = std::chrono::steady_clock::now();
  // 17 KiB is past the 16 KiB cap. The connection is closed unanswered in under 2 s, without
  // waiting for a line end.
  EXPECT_EQ(talk(port, "GET /callback?state=" + std::string(17 * 1024, 'a')), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  started = std::chrono::steady_clock::now();
  // The line is 84 bytes, which would take about 34 s at 400 ms a byte. An empty answer within 7 s
  // shows the line was cut near five seconds, even though its state and code are right.
  EXPECT_EQ(talk(port, "GET /callback?state=" + state + "&code=c0de HTTP/1.1\r\n", 400ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  // None of the tries above ended the login or saved anything.
  EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));

  // The real callback: its state percent-encoded, a later "state" ignored.
  std::string answer = talk(port, "GET /callback?state=" + percent_encoded(state) +
                                          "&code=c0de&state=nope HTTP/1.1\r\n\r\n");
  // A 200 shows the state was percent-decoded before it was compared, and the first "state" in the
  // query was the one used.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Logged in");
  // The page HTML-escapes the e-mail.
  EXPECT_NE(answer.find("<p>kestrune is logged in as a&lt;b&gt;@example.com, and is sharing now. "
                        "You can close this window.</p>"),
            std::string::npos)
      << answer;
  auto result = done.get();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  const Account expected{site_.url(), "kst_browser", "a<b>@example.com"};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(account::load(data_, site_.url()), expected);
  // Standard error shows the e-mail as the site gave it.
  EXPECT_EQ(err, "Logged in as a<b>@example.com.\n");
  // The code went to the site with the verifier and this computer's label.
  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The exchange body must match exactly, with code, verifier and host in that order. The host is
  // quoted with json::put_string so that its escaping matches.
  EXPECT_EQ(requests[0].body, fmt::format(R"({{"code":"c0de","verifier":"{}","host":)",
                                          login->verifier()) +
                                  [] {
                                    std::string s;
                                    json::put_string(s, account::host_name());
                                    return s;
                                  }() + "}");
  // The listener is closed once the login has ended.
  EXPECT_EQ(talk(port, "GET / HTTP/1.1\r\n\r\n"), "(no connection)");
}

TEST_F(AccountTest, AFailedExchangeEndsTheLogin) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  // The token exchange answers 400 with a body holding angle brackets.
  site_.script("POST /api/cli/token", {Answer{400, "bad <code>"}});
  const remote::Client client(site_.url());
  auto done = std::async(std::launch::async, [&] {
    return login->finish(data_, site_.url(), client, std::chrono::steady_clock::now() + 60s);
  });
  // An empty code is a code like any other.
  std::string answer =
      talk(login->port(), "GET /callback?state=" + login->state() + "&code= HTTP/1.1\r\n\r\n");
  // The site's refusal becomes a 502 page with the body HTML-escaped. The error keeps it raw,
  // after "logging in: ".
  EXPECT_EQ(status_line(answer), "HTTP/1.1 502 That didn't work");
  EXPECT_NE(answer.find("<p>the site refused the login (400): bad &lt;code&gt;</p>"),
            std::string::npos)
      << answer;
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "logging in: the site refused the login (400): bad <code>");
  // The empty code was still sent to the site, as "".
  EXPECT_TRUE(site_.requests().at(0).body.starts_with(R"({"code":"",)"));
  // A failed exchange saves nothing.
  EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
}

TEST_F(AccountTest, ARefusalRepeatingTheCodeOrVerifierShowsNeither) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  const std::string code = "one-time-code";
  // The site repeats both, every character of the verifier JSON-escaped and
  // the code percent-encoded.
  std::string escaped;
  for (unsigned char c : login->verifier()) escaped += fmt::format("\\u{:04x}", c);
  site_.script("POST /api/cli/token",
               {Answer{400, "{\"error\":\"verifier " + escaped + " for " + percent_encoded(code) +
                                 "\"}"}});
  const remote::Client client(site_.url());
  auto done = std::async(std::launch::async, [&] {
    return login->finish(data_, site_.url(), client, std::chrono::steady_clock::now() + 60s);
  });
  std::string answer = talk(login->port(), "GET /callback?state=" + login->state() + "&code=" +
                                               code + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 502 That didn't work");
  // Both the escaped verifier and the percent-encoded code are recognised and replaced on the
  // page.
  EXPECT_NE(answer.find("verifier (token hidden) for (token hidden)"), std::string::npos) << answer;
  auto result = done.get();
  ASSERT_FALSE(result);
  // The error carries the same replacement.
  EXPECT_EQ(result.error(), "logging in: the site refused the login (400): "
                            "{\"error\":\"verifier (token hidden) for (token hidden)\"}");
}

TEST_F(AccountTest, ALoginNotFinishedInTimeEnds) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  // Nothing calls back, so the 300 ms deadline passes and finish() returns the error.
  auto result = login->finish(data_, site_.url(), remote::Client(site_.url()),
                              std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the login wasn't finished in time. Run it again to try again.");
}

TEST_F(AccountTest, ALoginThatCannotBeSavedFailsAfterTheBrowserIsTold) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  // The site hands back no e-mail.
  site_.expect_login("k", login->challenge(), "kst_x", std::nullopt);
  // The data folder path names a regular file, so the final save must fail.
  write_file(dir_ / "file", "");
  const remote::Client client(site_.url());
  auto done = std::async(std::launch::async, [&] {
    return login->finish(dir_ / "file", site_.url(), client, std::chrono::steady_clock::now() + 60s);
  });
  std::string answer =
      talk(login->port(), "GET /callback?state=" + login->state() + "&code=k HTTP/1.1\r\n\r\n");
  // The browser is already told it is logged in when the save fails. With no e-mail, the page says
  // "your account".
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Logged in");
  EXPECT_NE(answer.find("logged in as your account,"), std::string::npos);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("saving the login in ")) << result.error();
}

// Connections that bring nothing keep no other waiting: the callback is
// answered beside them. Each idle one may wait as long as the whole login,
// so had any of them been waited on first the login would have run out.
TEST_F(AccountTest, IdleConnectionsHoldUpNoCallback) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  site_.expect_login("c0de", login->challenge(), "kst_beside", std::nullopt);
  std::vector<int> idle;
  // These four connect and send nothing.
  for (int i = 0; i < 4; ++i) idle.push_back(testsupport::connect_loopback(login->port()));
  // And one that has begun its line and stopped.
  idle.push_back(testsupport::connect_loopback(login->port()));
  // The fifth sends part of a request line and then stops.
  testsupport::send_all(idle.back(), "GET /callback?state=");
  for (int fd : idle) ASSERT_GE(fd, 0);

  const remote::Client client(site_.url());
  testing::internal::CaptureStderr();
  const auto wait = 120s;
  auto done = std::async(std::launch::async, [&] {
    // The fifth argument is how long a single connection may wait. Here it equals the whole login,
    // 120 s.
    return login->finish(data_, site_.url(), client, std::chrono::steady_clock::now() + wait, wait);
  });
  std::string answer =
      talk(login->port(), "GET /callback?state=" + login->state() + "&code=c0de HTTP/1.1\r\n\r\n");
  // The callback is answered even with all five still open.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Logged in");
  auto result = done.get();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, "kst_beside");
  // The idle ones are closed unanswered once the login has ended.
  for (int fd : idle) {
    char byte;
    // A read of 0 is end of file: the login closed each idle connection without writing to it.
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
}

// An idle connection is closed unanswered when its own wait is up, and the
// login waits on.
TEST_F(AccountTest, AnIdleConnectionIsClosedWhenItsWaitIsUp) {
  auto login = account::BrowserLogin::start();
  ASSERT_TRUE(login);
  site_.expect_login("c0de", login->challenge(), "kst_later", std::nullopt);
  const remote::Client client(site_.url());
  testing::internal::CaptureStderr();
  auto done = std::async(std::launch::async, [&] {
    // Each connection may wait only 200 ms, well inside the 120 s login.
    return login->finish(data_, site_.url(), client, std::chrono::steady_clock::now() + 120s,
                         200ms);
  });
  // Nothing is sent, so the login closes this connection after 200 ms, long before talk()'s own 10
  // s cap.
  EXPECT_EQ(talk(login->port(), ""), "");  // closed on us, with no answer
  std::string answer =
      talk(login->port(), "GET /callback?state=" + login->state() + "&code=c0de HTTP/1.1\r\n\r\n");
  // Closing the idle connection didn't end the login; a later callback still succeeds.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Logged in");
  auto result = done.get();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
}

// The connections the login waits on are bounded by the room under the
// descriptor limit, counted in free numbers below it: descriptors numbered
// past the limit take none of it, and free numbers between open ones count.
TEST(BrowserLoginDescriptors, ConnectionsWaitedOnLeaveTheReserveFree) {
  // In a child, whose limit can be lowered without touching this process;
  // this test holds no thread that could hold a lock as it forks.
  auto ran = testsupport::forked([] {
    ::close_range(3, ~0U, 0);
    // Descriptors 100 to 139 copy standard input and sit past the limit of 64 set next.
    for (int fd = 100; fd < 140; ++fd) ::dup2(0, fd);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    // Exit status 90 marks a limit that couldn't be lowered.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
    // Prints each label with the count for the given cap and a reserve of 16.
    auto room = [](const char* what, std::size_t most) {
      fmt::print("{}: {}\n", what, account::connections_to_wait_on(most, 16));
    };
    // The 61 free numbers less the 16 held back leave 45.
    room("three open, forty past the limit", 64);  // 61 free
    // A cap below the room wins: 8.
    room("at most 8", 8);
    std::vector<int> opened;
    // The 38 opens take descriptors 3 to 40.
    for (int i = 0; i < 38; ++i) opened.push_back(::open("/dev/null", O_RDONLY));
    // Closing 10 to 29 leaves 0–9 and 30–40 open, which is 21.
    for (int fd = 10; fd < 30; ++fd) ::close(fd);
    // 43 less 16 leaves 27.
    room("twenty-one open between holes", 64);  // 43 free
    opened.clear();
    // This opens until open() fails, which fills every number below 64. clear() only empties the
    // vector; the earlier descriptors stay open.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) opened.push_back(fd);
    // Closing the last ten opened leaves ten free numbers below the limit.
    for (int i = 0; i < 10; ++i) ::close(opened[opened.size() - 1 - i]);
    // 10 less 16 would be negative, and the expected count is 1: at least one connection is still
    // waited on.
    room("ten free", 64);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    // With no number free, the count is still 1.
    room("none free", 64);
    return 0;
  });
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "three open, forty past the limit: 45\n"
            "at most 8: 8\n"
            "twenty-one open between holes: 27\n"
            "ten free: 1\n"
            "none free: 1\n");
}

// A login whose process has no descriptor left when its callback comes
// doesn't end: the callback waits in the listener's queue, accepting is
// tried again now and then without keeping a processor busy, and once
// descriptors are free again the login goes on.
TEST(BrowserLoginDescriptors, NoDescriptorLeftForTheCallbackWaitsForOne) {
  // Made in the parent so that the child's saved file can be read here afterwards.
  TempDir dir;
  // In a child that lowers its own limit, before any thread of it starts;
  // this test holds no thread that could hold a lock as it forks.
  auto ran = testsupport::forked([&dir] {
    ::alarm(300);  // a child that waits without end fails instead of hanging
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 90;
    // The fake site, the listener and the browser's socket all need descriptors, so they are made
    // before the rest are used up.
    FakeSite site;
    auto login = account::BrowserLogin::start();
    if (!login) return 91;
    site.expect_login("c0de", login->challenge(), "kst_room", std::nullopt);
    const remote::Client client(site.url());
    // The connection completes and waits in the listener's queue until the login can accept it.
    const int browser = testsupport::connect_loopback(login->port());
    if (browser < 0) return 92;
    testsupport::send_all(browser,
                          "GET /callback?state=" + login->state() + "&code=c0de HTTP/1.1\r\n\r\n");
    std::vector<int> held;  // every descriptor left
    // Every descriptor left is taken, so the login's accept finds none.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);

    // Let go of them a while after the login has found none; what the
    // process spent meanwhile tells whether it kept trying.
    std::string waited;
    std::thread freeing([&] {
      auto cpu = [] {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        // User plus system CPU time of the whole process, so it includes the thread running
        // finish().
        return std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
               std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
      };
      const auto started = std::chrono::steady_clock::now();
      const auto cpu_started = cpu();
      // This waits one second while the login keeps failing to accept.
      std::this_thread::sleep_for(1s);
      const auto wall = std::chrono::steady_clock::now() - started;
      const auto spent = cpu() - cpu_started;
      // Under half the wall time spent counts as idle. For example, 400,000 µs of CPU in 1,000,000
      // µs passes, and 600,000 µs fails.
      waited = spent * 2 < wall
                   ? "idle while out of descriptors"
                   : fmt::format("busy: {} of {} microseconds",
                                 std::chrono::duration_cast<std::chrono::microseconds>(spent).count(),
                                 std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
      // Freeing the descriptors lets the queued callback be accepted.
      for (int fd : held) ::close(fd);
    });
    // The deadline and the per-connection wait are both 120 s. The 300 s alarm ends the child if
    // neither ends the wait.
    auto result = login->finish(dir.path(), site.url(), client,
                                std::chrono::steady_clock::now() + 120s, 120s);
    freeing.join();
    // Prints the outcome, the browser's status line and the idle verdict for the parent to
    // compare.
    fmt::print("{}\n{}\n{}\n", result ? "logged in as " + result->token : "failed: " + result.error(),
               status_line(testsupport::read_until_closed(browser)), waited);
    return 0;
  });
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "logged in as kst_room\nHTTP/1.1 200 Logged in\nidle while out of descriptors\n")
      << ran.err;
  // login_file() gives the path of the saved file inside the folder.
  EXPECT_NE(read_file(account::login_file(dir.path())).find("\"kst_room\""), std::string::npos);
}

// What the site hands over is the site's text: its e-mail is shown without
// control characters, and a token holding one (which no request could carry)
// ends the login unsaved.
TEST_F(AccountTest, TheSitesTokenAndEmailAsTheLoginTakesThem) {
  struct Case {
    std::string token;
    std::optional<std::string> email;
    std::string err;     // on standard error
    std::string failed;  // the login's error; "" for none
  };
  const std::string refused =
      "the site handed over a login with a control character in it, which can't be sent back "
      "to it, so it wasn't saved. Try logging in again.";
  // In the shown e-mail, each control character becomes one space. The three refused tokens hold
  // an escape, a CR LF pair, and DEL respectively.
  const Case cases[] = {
      {"kst_fine", "\x1b]0;owned\x07" "me@example.com\x1b[2J\r\n",
       "Logged in as  ]0;owned me@example.com [2J  .\n", ""},
      {"kst_\x1b[2J", "me@example.com", "", "logging in: " + refused},
      {"kst_a\r\nX-Evil: 1", std::nullopt, "", "logging in: " + refused},
      {"kst_\x7f", std::nullopt, "", "logging in: " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed.empty() ? c.err : c.token);
    // Each case starts with no data folder, so an earlier case's save can't pass for this one's.
    std::filesystem::remove_all(data_);
    auto login = account::BrowserLogin::start();
    ASSERT_TRUE(login);
    site_.expect_login("c0de", login->challenge(), c.token, c.email);
    const remote::Client client(site_.url());
    testing::internal::CaptureStderr();
    auto done = std::async(std::launch::async, [&] {
      return login->finish(data_, site_.url(), client, std::chrono::steady_clock::now() + 60s);
    });
    std::string answer = talk(login->port(), "GET /callback?state=" + login->state() +
                                                 "&code=c0de HTTP/1.1\r\n\r\n");
    auto result = done.get();
    // A refused token prints nothing on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (c.failed.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The e-mail is saved as the site gave it; only the shown copy is changed.
      EXPECT_EQ(result->email, c.email) << "saved as the site gave it";
      continue;
    }
    // A refused token is a 502 to the browser.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 502 That didn't work");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.failed);
    // The refused token was never saved.
    EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
  }
}

// ---- Logging out ------------------------------------------------------------------

TEST_F(AccountTest, LogoutEndsWhateverLoginIsSaved) {
  site_.add_account("kst_out", "out@example.com");
  struct Case {
    std::optional<std::string> file;  // none: no account.json
    std::vector<Answer> answers;
    std::string err;
  };
  // Holds the fake site's token, so a logout sent with it reaches a known login.
  const std::string saved = "{\"site\":\"" + site_.url() + "\",\"token\":\"kst_out\",\"email\":\"out@example.com\"}";
  // With no file or an unreadable one, it says "Not logged in." and sends nothing. A saved login
  // sends one logout. A 503 adds a warning naming the account page, and the local login is still
  // removed.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "Not logged in.\n"},
      {"not json", {}, "Not logged in.\n"},
      {saved, {}, "Logged out of " + site_.url() + " (out@example.com).\n"},
      {saved, {Answer{503, ""}},
       "Couldn't tell " + site_.url() + " (the site returned 503). To be sure the login's ended "
       "there, remove this computer on your account page: " + site_.url() + "/account\nLogged "
       "out of " + site_.url() + " (out@example.com).\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(data_);
    if (c.file) write_file(data_ / "account.json", *c.file);
    // The scripted answers apply to the next logout requests.
    if (!c.answers.empty()) site_.script("POST /api/cli/logout", c.answers);
    std::size_t before = site_.requests().size();
    testing::internal::CaptureStderr();
    // The site given doesn't choose the login.
    auto out = account::logout(data_, "https://elsewhere.example");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_TRUE(out) << out.error();
    // The file is gone in every case, including the unreadable one.
    EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
    auto requests = site_.requests();
    // Only a readable login is sent, with its token as a bearer.
    if (c.file == saved) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().path, "/api/cli/logout");
      EXPECT_EQ(requests.back().header("Authorization"), "Bearer kst_out");
    } else {
      EXPECT_EQ(requests.size(), before);
    }
  }
  // The fake site no longer knows the token, so the logout ended it there.
  EXPECT_FALSE(site_.knows("kst_out"));
}

// A saved login of a site that would read it in the clear is ended here,
// and not sent there; the user is told why the site wasn't told.
TEST_F(AccountTest, LogoutSendsNoLoginInTheClear) {
  // Answers anything with 204, so any request that reached it would be recorded.
  testsupport::FakeServer proxy([](const std::string&) {
    return std::string("HTTP/1.1 204 No Content\r\n\r\n");
  });
  ScopedEnv via("HTTP_PROXY", proxy.url(""));
  // Both spellings point at the fake proxy, so a request routed by either would show up there.
  via.set("http_proxy", proxy.url(""));
  ASSERT_TRUE(account::save(data_, {"http://evil.example", "kst_clear", "\x1b[2Jme@example.com"}));
  testing::internal::CaptureStderr();
  auto out = account::logout(data_, "http://evil.example");
  // The reason names the scheme rule, and the escape byte in the e-mail is shown as a space.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Couldn't tell http://evil.example (http://evil.example isn't HTTPS or this machine, "
            "so your login would be sent in the clear. Use an https:// URL.). To be sure the login's ended "
            "there, remove this computer on your account page: http://evil.example/account\n"
            "Logged out of http://evil.example ( [2Jme@example.com).\n");
  EXPECT_TRUE(out);
  EXPECT_FALSE(std::filesystem::exists(data_ / "account.json"));
  // The token went nowhere, not even to the proxy.
  EXPECT_TRUE(proxy.requests().empty());
}

// ---- Where this runs and what it's called -------------------------------------------

TEST_F(AccountTest, WhichCloud) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    const agents::Agent* cloud;
    std::optional<std::string> host;  // the label the cloud gives the computer
  };
  // Only the exact values "true" and "codex_web_agent" count, while the third variable counts
  // whenever it is set, even to "". When they are combined, the first two win over the third.
  const std::vector<Case> cases = {
      {{}, nullptr, std::nullopt},
      {{{"CLAUDE_CODE_REMOTE", "true"}}, &agents::claude_code, "Claude Code cloud"},
      {{{"CLAUDE_CODE_REMOTE", "1"}}, nullptr, std::nullopt},
      {{{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_web_agent"}}, &agents::codex, "Codex cloud"},
      {{{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_cli"}}, nullptr, std::nullopt},
      {{{"CLOUD_AGENT_ALL_SECRET_NAMES", ""}}, &agents::cursor, "Cursor cloud"},
      {{{"CLAUDE_CODE_REMOTE", "true"}, {"CLOUD_AGENT_ALL_SECRET_NAMES", "x"}},
       &agents::claude_code, "Claude Code cloud"},
      {{{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_web_agent"},
        {"CLOUD_AGENT_ALL_SECRET_NAMES", "x"}},
       &agents::codex, "Codex cloud"},
  };
  for (const Case& c : cases) {
    // Each iteration's variables are restored when env goes out of scope.
    ScopedEnv env(c.env);
    EXPECT_EQ(account::cloud(), c.cloud) << (c.host ? *c.host : "none");
    // In a cloud, host_name() returns that cloud's label.
    if (c.host) {
      EXPECT_EQ(account::host_name(), *c.host);
    }
  }
}

TEST_F(AccountTest, HostNameIsTheSystemsNameWithoutRunningAProgram) {
  // A `hostname` on PATH that hangs would stop the heartbeat; it isn't run.
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  // The script would sleep 30 s and then print "wrong".
  write_file(bin / "hostname", "#!/bin/sh\nsleep 30\necho wrong\n");
  std::filesystem::permissions(bin / "hostname", std::filesystem::perms::owner_all);
  ScopedEnv env("PATH", bin.string());
  // With both unset, host_label falls back to the name passed in, the system's name.
  env.set("COMPUTERNAME", std::nullopt).set("HOSTNAME", std::nullopt);

  char system_name[256] = {};
  // Passing one byte less than the buffer keeps a final NUL.
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(account::host_name(), account::host_label(system_name));
  EXPECT_NE(account::host_name(), "wrong");
  // Well under the 30 s the script would sleep, so it wasn't run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  {
    ScopedEnv codex("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "codex_web_agent");
    EXPECT_EQ(account::host_name(), "Codex cloud");
  }
}

TEST_F(AccountTest, HostLabelFallbacks) {
  ScopedEnv env("COMPUTERNAME", std::nullopt);
  env.set("HOSTNAME", std::nullopt);
  // Surrounding whitespace is trimmed.
  EXPECT_EQ(account::host_label("  my-box\n"), "my-box");
  // A byte that isn't UTF-8 becomes U+FFFD.
  EXPECT_EQ(account::host_label("bad\xff"), "bad\uFFFD");
  // With an empty name and neither variable set, the result is "".
  EXPECT_EQ(account::host_label(""), "");
  env.set("HOSTNAME", "from-hostname");
  // HOSTNAME fills in an empty name.
  EXPECT_EQ(account::host_label(""), "from-hostname");
  env.set("COMPUTERNAME", "");
  // Whitespace alone counts as empty. COMPUTERNAME, once set, comes before HOSTNAME, so when it is
  // empty the result is "".
  EXPECT_EQ(account::host_label("   \n"), "");
  env.set("COMPUTERNAME", "from-computername");
  EXPECT_EQ(account::host_label("   \n"), "from-computername");
  // A non-empty name passed in wins over both variables.
  EXPECT_EQ(account::host_label("box"), "box");
}

// ---- Small pieces ---------------------------------------------------------------------

TEST(AccountQuery, ValuesAreFoundAndDecoded) {
  struct Case {
    std::string query, key;
    std::optional<std::string> value;
  };
  // The first match wins, and a bare key with no "=" is skipped. Keys match case-sensitively and
  // aren't decoded. "+" becomes a space and %XX is decoded in either case. A bad escape is kept as
  // written, a decoded byte that isn't UTF-8 becomes U+FFFD, and the value runs to the next "&",
  // so later "=" belong to it.
  const std::vector<Case> cases = {
      {"state=abc&code=xyz", "code", "xyz"},
      {"code=1&code=2", "code", "1"},
      {"code", "code", std::nullopt},
      {"code&code=3", "code", "3"},
      {"code=", "code", ""},
      {"Code=1", "code", std::nullopt},
      {"c%6Fde=1", "code", std::nullopt},
      {"a=1+2%2b3", "a", "1 2+3"},
      {"a=%41%4a%4A", "a", "AJJ"},
      {"a=%zz%4", "a", "%zz%4"},
      {"a=%", "a", "%"},
      {"a=%ff", "a", "\xEF\xBF\xBD"},
      {"a=b=c", "a", "b=c"},
      {"", "a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(account::query_value(c.query, c.key), c.value) << c.query;
}

TEST(AccountHtml, EscapesAndThePage) {
  // Only &, <, > and " are escaped, and "'" is not. An existing entity is escaped again.
  EXPECT_EQ(account::escape_html("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d'&amp;amp;");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Writes the whole response to one end of a socket pair for reading back.
  account::reply_page(fds[0], 404, "Not found", "Para");
  ::close(fds[0]);
  std::string got;
  char buf[4096];
  // Reads to end of file, which comes because the writing end was closed.
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[1]);
  const std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Not found · Kestrune</title></head>"
      "<body style=\"font-family: system-ui, sans-serif; max-width: 34em; margin: 12vh auto; "
      "padding: 0 20px; line-height: 1.5\"><h1 style=\"font-size: 1.4em\">Not found</h1><p>Para"
      "</p></body></html>";
  // Content-Length counts the page's bytes, so the multi-byte middle dot in the title counts for
  // more than one.
  EXPECT_EQ(got, "HTTP/1.1 404 Not found\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Content-Length: " + std::to_string(page.size()) +
                     "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                     "Connection: close\r\n\r\n" + page);
  // A peer that is gone is no failure.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  // The peer is already closed, and the test passes only if this call returns and the process
  // survives.
  account::reply_page(fds[0], 200, "Logged in", "x");
  ::close(fds[0]);
}

}  // namespace
