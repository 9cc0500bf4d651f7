// The sharing loop run as the program, against the fake site on loopback,
// with real time: killed at random points, stopped with Ctrl+C, resumed; and
// its browser login under a low limit on descriptors.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/paths.hpp"
#include "fake_site.hpp"
#include "fold_text.hpp"
#include "share/account.hpp"
#include "share/shares.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "view/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeSite;
using testsupport::TempDir;

// A running `kestrune watch-remote`, its output in files. With a limit on
// descriptors it starts with only its standard ones open, under that limit.
class Sharing {
 public:
  Sharing(const fs::path& data, const std::string& url, const fs::path& out, const fs::path& err,
          std::optional<int> descriptors = std::nullopt) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {testsupport::program(), "watch-remote", "--url=" + url};
    if (descriptors) {
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      args.insert(args.begin(),
                  {"/bin/sh", "-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", *descriptors)});
    }
    std::vector<char*> argv = testsupport::c_strings(args);
    std::vector<std::string> env = testsupport::clean_env(
        {{"KESTRUNE_HOME", data.string()}, {"HOME", data.string()}, {"KESTRUNE_NO_BROWSER", "1"}});
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("KESTRUNE_TOKEN=") || e.starts_with("http_proxy=") ||
             e.starts_with("HTTP_PROXY=") || e.starts_with("ALL_PROXY=");
    });
    std::vector<char*> envp = testsupport::c_strings(env);
    // As from a terminal: Ctrl+C's signal not ignored, whatever ran the tests.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Sharing() {
    if (pid_ > 0) stop(SIGKILL);
  }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits: the raw wait status.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Appends bursts of event lines to three logs in turn, each burst one write
// with times later than every line before it.
class Writer {
 public:
  explicit Writer(fs::path events) : events_(std::move(events)) {}
  ~Writer() { stop(); }
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        burst(100);
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void burst(int n) {
    const int log = bursts_++ % 3;
    const std::string node = fmt::format("claude-code:s{}", log);
    std::string text;
    for (int i = 0; i < n; ++i) {
      json::Value data = json::Value::object();
      if (next_ >= 3) {
        data["tool"] = "Bash";
        data["label"] = fmt::format("step {} {}", next_, std::string(180, 'x'));
      }
      text += testsupport::event_line(testsupport::event_id(next_), testsupport::at(next_ / 1000.0),
                                      next_ < 3 ? "session.started" : "activity", node, std::move(data));
      ++next_;
    }
    if (!store::append(events_ / fmt::format("claude-code-s{}.jsonl", log), text)) std::abort();
  }
  int written() const { return next_; }

 private:
  fs::path events_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  int bursts_ = 0;
  int next_ = 0;
};

class WatchRemoteRun : public testing::Test {
 protected:
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path events_ = data_ / "events";
  FakeSite site_;

  void SetUp() override {
    fs::create_directories(events_);
    site_.add_account("kst_run", "run@example.com");
    ASSERT_TRUE(account::save(data_, {site_.url(), "kst_run", "run@example.com"}));
  }

  std::optional<remote::SavedShare> share() {
    return remote::saved_share(false, remote::share_path(data_, site_.url(), std::nullopt),
                               site_.url(), std::nullopt);
  }

  // Every local event line, in (time, id) order.
  std::vector<std::string> local_lines() {
    std::vector<std::string> all;
    for (const fs::path& log : paths::list_dir(events_))
      for (std::string& l : testsupport::lines_of(testsupport::read_file(log)))
        if (!l.empty()) all.push_back(std::move(l));
    std::ranges::sort(all, {}, [](const std::string& l) {
      auto e = event::Envelope::from_json(l);
      return std::pair(e->ts, e->id);
    });
    return all;
  }

  // Whether the site's copy (from where it was trimmed) is the local logs:
  // a keyframe group at its head standing for everything up to its event,
  // then every later line exactly once, in order. Explains when it isn't.
  testing::AssertionResult site_holds_the_logs() {
    auto saved = share();
    if (!saved) return testing::AssertionFailure() << "no share file";
    auto log = site_.log(saved->id);
    if (!log) return testing::AssertionFailure() << "the site has no log " << saved->id;
    std::optional<std::pair<std::string, std::string>> head;  // (ts, id) it stands at
    std::vector<std::string> kept;
    for (std::string& l : testsupport::lines_of(log->bytes)) {
      auto e = event::Envelope::from_json(l);
      if (!e) return testing::AssertionFailure() << "not an event: " << l;
      if (e->type == "keyframe") {
        if (kept.empty()) head = std::pair(e->ts, e->id.substr(0, e->id.find('~')));
        continue;
      }
      kept.push_back(std::move(l));
    }
    std::vector<std::string> expected;
    for (std::string& l : local_lines()) {
      auto e = event::Envelope::from_json(l);
      if (!head || std::pair(e->ts, e->id) > *head) expected.push_back(std::move(l));
    }
    if (kept != expected)
      return testing::AssertionFailure()
             << "the site holds " << kept.size() << " lines after its head keyframe, "
             << expected.size() << " expected";
    std::string local;
    for (const std::string& l : local_lines()) local += l + "\n";
    if (testsupport::fold_text(log->bytes) != testsupport::fold_text(local))
      return testing::AssertionFailure() << "the site's copy folds to another graph";
    return testing::AssertionSuccess();
  }
};

TEST_F(WatchRemoteRun, KilledAtRandomPointsAndResumedNothingIsLostOrTwice) {
  Writer writer(events_);
  writer.burst(300);
  writer.start();
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  const fs::path out = dir_ / "out", err = dir_ / "err";
  for (int round = 0; round < 3; ++round) {
    Sharing run(data_, site_.url(), out, err);
    std::this_thread::sleep_for(std::chrono::milliseconds(600 + rng() % 1400));
    int status = run.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << testsupport::read_file(err);
  }
  // A last run, stopped with Ctrl+C once it has caught up.
  Sharing last(data_, site_.url(), out, err);
  std::this_thread::sleep_for(1500ms);
  writer.stop();
  writer.burst(5);  // a small tail, sent after the five-second pause
  auto deadline = std::chrono::steady_clock::now() + 30s;  // a busy machine is slow to catch up
  while (!site_holds_the_logs() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(site_holds_the_logs()) << testsupport::read_file(err);
  EXPECT_GT(writer.written(), 2000);
  int status = last.stop(SIGINT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  const std::string id = share()->id;

  // Ctrl+C left the share to carry on: the next run claims it.
  writer.burst(3);
  const fs::path err_again = dir_ / "err-again";
  Sharing again(data_, site_.url(), out, err_again);
  deadline = std::chrono::steady_clock::now() + 4s;
  while (!site_holds_the_logs() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(site_holds_the_logs());
  EXPECT_TRUE(testsupport::read_file(err_again)
                  .starts_with("Carrying on with the last share of every session"))
      << testsupport::read_file(err_again);
  EXPECT_EQ(share()->id, id);
  EXPECT_EQ(testsupport::read_file(err).find("kestrune:"), std::string::npos);
}

TEST_F(WatchRemoteRun, ASiteThatVanishesForAWhileIsCaughtUpWith) {
  Writer writer(events_);
  writer.burst(50);
  const fs::path out = dir_ / "out", err = dir_ / "err";
  Sharing run(data_, site_.url(), out, err);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!share() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(share()) << testsupport::read_file(err);
  const std::string append = "POST /api/logs/" + share()->id + "/append";
  // 1,000 lines at once: sent in the next cycle, which finds the site gone
  // (the connection dropped unanswered), and again two seconds later.
  site_.script(append, {{.drop = true}});
  writer.burst(1000);
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!site_holds_the_logs() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(site_holds_the_logs());
  std::string log = testsupport::read_file(err);
  EXPECT_NE(log.find(fmt::format("Couldn't reach {}: ", site_.url())), std::string::npos) << log;
  EXPECT_NE(log.find("Reconnected; caught up.\n"), std::string::npos) << log;
  EXPECT_EQ(site_.offset_mismatches(), 0);
}

// Whether `done` holds within `wait`, asked every 50 ms.
template <typename Done>
bool within(std::chrono::seconds wait, Done done) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The descriptors process `pid` has open numbered below `limit`.
int descriptors_below(pid_t pid, int limit) {
  int open = 0;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    if (std::stoi(entry.path().filename().string()) < limit) ++open;
  return open;
}

// Under a limit of 32 descriptors, connections held open to the login's
// callback take all of the program's room but one: had it waited on every
// one, the callback would have taken the last descriptor and the token
// exchange found none. It waits on no more than leave the exchange its
// descriptors; the others and the callback wait their turn, and it logs in.
TEST(WatchRemoteLogin, ConnectionsHeldToTheCallbackLeaveTheExchangeItsDescriptors) {
  constexpr int limit = 32;
  TempDir dir;
  const fs::path data = dir / "data", out = dir / "out", err = dir / "err";
  FakeSite site;
  Sharing run(data, site.url(), out, err, limit);

  std::smatch address;
  std::string told;
  ASSERT_TRUE(within(60s, [&] {
    told = testsupport::read_file(err);
    return std::regex_search(told, address,
                             std::regex(R"(/login\?cli=(\d+)&state=([\w-]+)&challenge=([\w-]+))"));
  })) << told;
  const int port = std::stoi(address[1]);
  const std::string state = address[2], challenge = address[3];
  site.expect_login("c0de", challenge, "kst_few", "few@example.com");

  std::vector<int> idle;
  for (int i = descriptors_below(run.pid(), limit); i < limit - 1; ++i)
    idle.push_back(testsupport::connect_loopback(port));
  for (int fd : idle) ASSERT_GE(fd, 0);
  EXPECT_GE(idle.size(), 25u);
  const int callback = testsupport::connect_loopback(port);
  ASSERT_GE(callback, 0);
  testsupport::send_all(callback, "GET /callback?state=" + state + "&code=c0de HTTP/1.1\r\n\r\n");
  // Its turn comes once those waited on before it are closed, five seconds on.
  const std::string answer = testsupport::read_until_closed(callback, 120s);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 Logged in")
      << testsupport::read_file(err);
  EXPECT_TRUE(within(60s, [&] {
    return testsupport::read_file(err).find(", live, to few@example.com") != std::string::npos;
  })) << testsupport::read_file(err);
  EXPECT_EQ(account::load(data, site.url()),
            (account::Account{site.url(), "kst_few", "few@example.com"}));
  ::close(callback);
  for (int fd : idle) ::close(fd);
}

}  // namespace
