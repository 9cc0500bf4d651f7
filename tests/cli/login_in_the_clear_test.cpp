// The commands that send the login, run as the built program: against a
// site that would read it in the clear (plain http, and not this machine,
// reached through a proxy on loopback that records what it is sent, so
// nothing leaves the machine), and against the fake site on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "fake_server.hpp"
#include "fake_site.hpp"
#include "share/account.hpp"

namespace {

using testsupport::FakeSite;

const std::string token = "kst_carried_login_7";
const std::string evil = "http://evil.example";
const std::string why =
    "http://evil.example isn't HTTPS or this machine, so your login would be sent in the clear. "
    "Use an https:// URL.";

// The proxy answers as the site would: the ping with the number it was
// sent, anything else with an empty object.
std::string as_the_site(const std::string& request) {
  const std::string line = request.substr(0, request.find('\r'));
  std::string body = "{}";
  if (auto n = line.find("?n="); n != std::string::npos)
    body = line.substr(n + 3, line.find(' ', n) - n - 3);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Command {
  std::vector<std::string> args;  // the site's URL follows them
  bool cloud;                     // run in Claude Code's cloud
  bool saved;                     // with the token saved as the site's login
  std::string says;               // against the site in the clear, in what it prints
  bool pings;                     // reaches the site in the clear all the same (no login)
};

const std::vector<Command> commands = {
    {{"diagnostics", "--url"}, false, false, "KESTRUNE_TOKEN (set) wasn't checked: " + why, true},
    {{"diagnostics", "--report", "--url"}, true, false,
     "kestrune: couldn't send the report: " + why, true},
    // Sharing ends at once, and the cloud's reports, which carry the login,
    // aren't tried: the refusal is told once.
    {{"watch-remote", "--url"}, true, false, "kestrune: " + why + "\n", false},
    {{"watch-remote", "--check", "--url"}, false, false,
     "✗ KESTRUNE_TOKEN couldn't be checked: " + why, true},
    {{"watch-remote", "--logout", "--url"}, false, true,
     "Couldn't tell " + evil + " (" + why + ")", false},
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class LoginInTheClear : public testsupport::CliRun {
 protected:
  testsupport::FakeServer proxy{as_the_site};
  FakeSite site;

  void SetUp() override {
    CliRun::SetUp();
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      env[name] = proxy.url("");
    env["NO_PROXY"] = std::nullopt;
    env["no_proxy"] = std::nullopt;
    env["KESTRUNE_TOKEN"] = token;
    env["CURSOR_AGENT_SOCKET"] = (tmp / "no-socket").string();
  }

  // Runs `c` against the site `url`, in a fresh data folder.
  testsupport::Forked run_against(const Command& c, const std::string& url) {
    env["CLAUDE_CODE_REMOTE"] = c.cloud ? std::optional<std::string>("true") : std::nullopt;
    std::filesystem::remove_all(data);
    if (c.saved) {
      EXPECT_TRUE(account::save(data, {url, token, std::nullopt}));
    }
    std::vector<std::string> args = c.args;
    args.push_back(url);
    return run_program(args);
  }

  // Runs the built program, not the command line in a forked copy of this
  // one: the fake servers' threads may hold the allocator's lock as this
  // process forks, which the sanitizers' allocator would then wait on for
  // ever in the child. The child only changes folder and starts it.
  testsupport::Forked run_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text = {testsupport::program()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (value) env_text.push_back(name + "=" + *value);
    std::vector<char*> argv = testsupport::c_strings(argv_text);
    std::vector<char*> envp = testsupport::c_strings(env_text);
    const char* cwd = project.c_str();
    return testsupport::forked([&] {
      if (::chdir(cwd) != 0) return 98;
      ::execve(argv[0], argv.data(), envp.data());
      return 127;
    });
  }
};

TEST_F(LoginInTheClear, NoCommandSendsItAndEachSaysWhy) {
  for (const Command& c : commands) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::size_t before = proxy.requests().size();
    auto ran = run_against(c, evil);
    const std::string printed = ran.out + ran.err;
    EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    EXPECT_LE(count(ran.err, why), 1u) << ran.err;
    if (c.args[0] == "watch-remote" && c.args[1] == "--url") {
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(count(printed, why), 1u) << printed;
    }
    auto requests = proxy.requests();
    // The site may be reached (its ping carries no login), but not with it.
    if (c.pings) {
      EXPECT_GT(requests.size(), before);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].find(token), std::string::npos) << requests[i];
      EXPECT_EQ(testsupport::header_of(requests[i], "Authorization"), std::nullopt) << requests[i];
    }
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(LoginInTheClear, ASiteOnThisMachineStillGetsIt) {
  for (const Command& c : commands) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::size_t before = site.requests().size();
    auto ran = run_against(c, site.url());
    EXPECT_EQ((ran.out + ran.err).find("isn't HTTPS"), std::string::npos) << ran.out << ran.err;
    auto requests = site.requests();
    bool carried = false;
    for (std::size_t i = before; i < requests.size(); ++i)
      carried = carried || requests[i].header("Authorization") == "Bearer " + token;
    EXPECT_TRUE(carried) << ran.out << ran.err;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
