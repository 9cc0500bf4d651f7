/*
 * Exercises the live sharing loop against a fake site and a fake clock. Each test appends events
 * to per-session JSONL logs under a temporary data folder, starts a Sharer, and runs its cycles
 * one at a time. It then checks what the site holds, which requests it saw, and what went to
 * stdout and stderr. Before each test the fixture blanks the relevant environment, points HOME at
 * the temporary folder and saves a login, so every start finds the same account. FakeTime moves
 * only through the sleeps the loop asks for, which makes batching, back-off and heartbeat timing
 * exact. Some tests drive the batch, accept and trim helpers directly on a Stream or TrimState
 * instead of through a Sharer.
 */
#include "share/loop.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/site.hpp"
#include "fake_site.hpp"
#include "share/account.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

namespace fs = std::filesystem;
using Answer = testsupport::FakeSite::Answer;
using remote::Sharer;
using remote::Stream;
using testsupport::FakeSite;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Short form so events can be named by number, as id(1509) is in the restart test.
std::string id(int n) { return testsupport::event_id(n); }

// One event line of `node` at second `sec` after 10:00, `pad` bytes of label.
std::string line(int sec, int n, const std::string& node = "claude-code:s1",
                 std::size_t pad = 0, const std::string& type = "activity") {
  // Starts as an empty object; for types other than activity and session.started it stays empty.
  json::Value data = json::Value::object();
  if (type == "activity") {
    data["tool"] = "Bash";
    // With pad 0 the label key is left out entirely, so a line's size grows by pad plus the key's
    // overhead only once pad is nonzero.
    if (pad) data["label"] = std::string(pad, 'x');
  } else if (type == "session.started") {
    data["cwd"] = "/work/here";
  }
  return testsupport::event_line(id(n), testsupport::at(sec), type, node, std::move(data));
}

// Uses each i as both the second and the id number, so runs join seamlessly: lines(0, 3) +
// lines(3, 2) equals lines(0, 5), which is what the outage test relies on when it compares against
// lines(0, 6).
std::string lines(int from, int n, const std::string& node = "claude-code:s1", std::size_t pad = 0) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += line(i, i, node, pad);
  return out;
}

// A monotonic clock that moves only when the run sleeps.
struct FakeTime {
  // sleep adds its seconds here, so the clock reads the start plus the sum of every sleep so far.
  remote::Instant at{std::chrono::hours(1000)};
  // Every requested sleep, in order; tests compare the whole sequence, not just the total.
  std::vector<std::int64_t> sleeps;  // seconds
  // Both lambdas capture this, so a FakeTime must outlive any Sharer given its Timing.
  remote::Timing timing() {
    return {[this] { return at; },
            [this](std::chrono::seconds s) {
              sleeps.push_back(s.count());
              at += s;
            }};
  }
};

class RemoteLoop : public testing::Test {
 protected:
  // Unsets the variables the loop could pick up from the caller's environment and sets the
  // no-browser one, so runs don't depend on the machine's settings.
  ScopedEnv env_{std::map<std::string, std::optional<std::string>>{
      {"KESTRUNE_TOKEN", std::nullopt},
      {"KESTRUNE_NO_BROWSER", "1"},
      {"HTTP_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"KESTRUNE_HOME", std::nullopt},
      {"KESTRUNE_NOW", std::nullopt},
      {"CLAUDE_CODE_SESSION_ID", std::nullopt}}};
  ScopedEnv links_{testsupport::no_links()};
  TempDir dir_;
  // Member order matters here: dir_ must be built before home_, data_ and events_, which all read
  // its path.
  ScopedEnv home_{"HOME", dir_.path().string()};
  FakeSite site_;
  FakeTime time_;
  fs::path data_ = dir_ / "data";
  fs::path events_ = data_ / "events";

  // The account token is registered on the site and the matching login saved, so start() finds a
  // logged-in account without a browser.
  void SetUp() override {
    fs::create_directories(events_);
    site_.add_account("kst_a", "a@example.com");
    ASSERT_TRUE(account::save(data_, {site_.url(), "kst_a", "a@example.com"}));
  }

  void append(const std::string& name, const std::string& text) {
    // Grows logs through store::append, so the loop reads them as it would read recorded sessions.
    ASSERT_TRUE(store::append(events_ / name, text));
  }

  // Positional fields: data folder, site URL, no session (every session), then three flags. Other
  // tests set the first flag for --new and the third for a background start.
  remote::Options options() { return {data_, site_.url(), std::nullopt, false, false, false}; }

  // sharer holds the error text when start fails, and an empty optional when it ends without
  // sharing, as with another live sharer or a paused login.
  struct Started {
    std::expected<std::optional<Sharer>, std::string> sharer;
    std::string out, err;
  };
  Started start(const remote::Options& o) {
    // Both streams are captured around start alone, and both captures are collected before
    // returning.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto sharer = Sharer::start(o, time_.timing());
    std::string out = testing::internal::GetCapturedStdout();
    return {std::move(sharer), out, testing::internal::GetCapturedStderr()};
  }
  // Runs `n` cycles; what they printed on stderr.
  std::string cycles(Sharer& sharer, int n) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(sharer.cycle());
    return testing::internal::GetCapturedStderr();
  }
  // Dereferences the site's log for the sharer's id, so the log must exist on the site.
  std::string held(const Sharer& sharer) { return site_.log(sharer.handle().id)->bytes; }
  // Collects the full targets of requests whose path contains path_part, in the order the site
  // received them.
  std::vector<std::string> calls(const std::string& path_part) {
    std::vector<std::string> out;
    for (const auto& r : site_.requests())
      if (r.path.find(path_part) != std::string::npos) out.push_back(r.target);
    return out;
  }
};

TEST_F(RemoteLoop, SharesNewLinesInBatchesFiveSecondsApart) {
  append("claude-code-s1.jsonl", line(0, 0, "claude-code:s1", 0, "session.started") + lines(1, 3));
  // The first start sends the whole backlog at once: the started event plus three activity lines.
  auto s = start(options());
  ASSERT_TRUE(s.sharer && *s.sharer) << s.sharer.error();
  Sharer& sharer = **s.sharer;
  EXPECT_EQ(s.out, sharer.handle().url + "\n");
  EXPECT_EQ(s.err, fmt::format("Sharing every session in {}, live, to a@example.com: only you can "
                               "see it, logged in there. Press Ctrl+C to stop.\n",
                               data_.string()));
  const std::string first = line(0, 0, "claude-code:s1", 0, "session.started") + lines(1, 3);
  EXPECT_EQ(held(sharer), first);
  auto share = remote::saved_share(false, remote::share_path(data_, site_.url(), std::nullopt),
                                   site_.url(), std::nullopt);
  ASSERT_TRUE(share);
  // The saved offset is the byte count already accepted, so a later run can resume from there.
  EXPECT_EQ(share->offset, first.size());
  EXPECT_EQ(share->account, "a@example.com");

  append("claude-code-s1.jsonl", lines(4, 2));
  cycles(sharer, 1);  // heartbeat, nothing due yet; reads the new lines
  EXPECT_EQ(site_.log(sharer.handle().id)->heartbeats.size(), 1u);
  EXPECT_EQ(held(sharer), first);
  cycles(sharer, 4);  // the fifth cycle sends at 4 whole seconds since the start: not yet
  EXPECT_EQ(held(sharer), first);
  cycles(sharer, 1);  // 5
  EXPECT_EQ(held(sharer), first + lines(4, 2));
  EXPECT_EQ(sharer.offset(), (first + lines(4, 2)).size());
  // One one-second sleep per cycle so far: six cycles, six seconds.
  EXPECT_EQ(time_.sleeps, std::vector<std::int64_t>(6, 1));
  // Sixty more seconds bring exactly one more heartbeat, and no append ever disagreed with the
  // site's offset.
  cycles(sharer, 60);
  EXPECT_EQ(site_.log(sharer.handle().id)->heartbeats.size(), 2u);
  EXPECT_EQ(site_.offset_mismatches(), 0);
  auto beat = json::parse(site_.log(sharer.handle().id)->heartbeats[0]);
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["sessions"], 1);
  EXPECT_TRUE((*beat)["summary"].contains("claude-code:s1"));
}

TEST_F(RemoteLoop, ABacklogOfAQuarterMebibyteGoesAtOnce) {
  append("claude-code-s1.jsonl", lines(0, 1));
  // Two rounds: a backlog one byte short of max_batch, then one exactly max_batch bytes long. Each
  // round starts with the first flag set, so it gets a new log.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    auto s = start({data_, site_.url(), std::nullopt, true, false, false});
    ASSERT_TRUE(s.sharer && *s.sharer);
    Sharer& sharer = **s.sharer;
    cycles(sharer, 1);
    // Lines of exactly 262,143 bytes in all, then one byte more.
    std::size_t base = line(10, 10, "claude-code:s1", 1).size() - 1;
    std::string big = line(10, 10, "claude-code:s1", remote::max_batch - 1 + extra - base);
    ASSERT_EQ(big.size(), remote::max_batch - 1 + extra);
    append("claude-code-s1.jsonl", big);
    cycles(sharer, 1);  // reads it
    cycles(sharer, 1);
    // Only the full max_batch backlog goes on the next cycle; one byte less waits for the usual
    // five seconds.
    EXPECT_EQ(held(sharer).ends_with(big), extra == 1);
    // Three more cycles reach the five-second point, so the smaller backlog is sent too.
    cycles(sharer, 3);
    EXPECT_TRUE(held(sharer).ends_with(big));
    // Recreating the log with one line resets it for the next round.
    fs::remove(events_ / "claude-code-s1.jsonl");
    append("claude-code-s1.jsonl", lines(0, 1));
  }
}

TEST_F(RemoteLoop, BatchesEndAtLinesAndNeverPassAMark) {
  Stream s;
  s.pending = std::string(100, 'a') + "\n" + std::string(300'000, 'b') + "\n";
  EXPECT_EQ(remote::cut_batch(s), 101u);  // the last line end within the limit
  s.pending = std::string(300'000, 'b') + "\n" + "c\n";
  EXPECT_EQ(remote::cut_batch(s), 300'001u);  // one long line goes alone
  // Marks at 0 and 50: a batch starting at 0 may not run past 50, even though the next line end
  // lies beyond it.
  s.marks = {{0, false}, {50, false}};
  s.pending = std::string(49, 'a') + "\n" + std::string(10, 'k') + "\n";
  EXPECT_EQ(remote::cut_batch(s), 50u);  // up to the next mark past 0
  s.marks.clear();
  // With no newline anywhere, the whole pending text is cut as one batch.
  s.pending = std::string(400'000, 'z');  // no line end at all
  EXPECT_EQ(remote::cut_batch(s), 400'000u);
}

TEST_F(RemoteLoop, AcceptedMarksArmTrims) {
  // (marks, last_mark before, accepted at) -> trim armed before
  struct Case {
    // Whether the first mark begins a restart group; a restart arms a trim before the accepted
    // offset itself.
    bool restart;
    std::optional<std::uint64_t> last_mark;
    std::uint64_t at;
    std::optional<std::uint64_t> before;
  } cases[] = {
      {true, std::nullopt, 500, 500},  // a restart group: before itself
      {false, std::nullopt, 500, std::nullopt},
      {false, 0, 500, std::nullopt},  // the group at the log's start
      {false, 200, 500, 200},         // the group before this one
  };
  for (const Case& c : cases) {
    Stream s;
    s.pending = "k1\nk2\nline\n";
    // Accepting 6 bytes takes "k1\nk2\n", leaves "line\n", drops the mark at 0 and moves the mark
    // at 6 down to 0. last_mark becomes the accepted-at value in every case.
    s.marks = {{0, c.restart}, {6, false}};
    s.last_mark = c.last_mark;
    remote::TrimState trim;
    bool armed = remote::accept_batch(s, 6, c.at, trim);
    EXPECT_EQ(armed, c.before.has_value());
    EXPECT_EQ(trim.pending, c.before.has_value());
    if (c.before) {
      EXPECT_EQ(trim.before, *c.before);
    }
    EXPECT_EQ(s.last_mark, c.at);
    EXPECT_EQ(s.pending, "line\n");
    ASSERT_EQ(s.marks.size(), 1u);
    EXPECT_EQ(s.marks[0].offset, 0u);
  }
  // A batch that doesn't begin at a mark arms nothing.
  Stream s;
  s.pending = "a\nk\n";
  // The batch ends at the mark instead of starting on one: the mark is moved to 0, but last_mark
  // stays unset and nothing is armed.
  s.marks = {{2, false}};
  remote::TrimState trim;
  EXPECT_FALSE(remote::accept_batch(s, 2, 0, trim));
  EXPECT_EQ(s.marks[0].offset, 0u);
  EXPECT_FALSE(s.last_mark);
}

TEST_F(RemoteLoop, TrimsBackOffAndGiveUp) {
  site_.add_log("L", {"wt", "kst_a", "0123456789", 0, {}});
  const remote::LiveLog log{"L", "u", "wt"};
  const remote::Client client(site_.url());
  // A pending trim of everything before offset 5.
  remote::TrimState trim{true, 5};
  remote::Instant now{};
  // Six 503s in a row; after them the site answers the trim.
  site_.script("POST /api/logs/L/trim", std::vector<Answer>(6, {503, "busy"}));
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 6; ++i) {
    // Each failure doubles the wait from 30 seconds up to a cap of 300, as the expected delays
    // show.
    EXPECT_FALSE(remote::trim_when_due(trim, client, log, now));
    delays.push_back(trim.delay.count());
    // One second early is not due and sends no request, which keeps the count of trim calls at
    // six.
    EXPECT_FALSE(remote::trim_when_due(trim, client, log, now + trim.delay - 1s));  // not due
    now += trim.delay;
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{30, 60, 120, 240, 300, 300}));
  EXPECT_EQ(calls("/trim").size(), 6u);
  // The seventh attempt succeeds: it still returns no message, but it clears pending and the
  // delay, and the site has trimmed up to 5.
  EXPECT_FALSE(remote::trim_when_due(trim, client, log, now));
  EXPECT_FALSE(trim.pending);
  EXPECT_EQ(trim.delay, 0s);
  EXPECT_EQ(site_.log("L")->trimmed, 5u);

  // Refused: one message, and no trim again in this run.
  site_.script("POST /api/logs/L/trim", {{400, "no"}});
  trim.pending = true;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(remote::trim_when_due(trim, client, log, now));
  trim.pending = true;
  EXPECT_FALSE(remote::trim_when_due(trim, client, log, now));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The site can't trim the log (400: no), so it'll keep everything sent from here on.\n");
  EXPECT_TRUE(trim.gave_up);

  // Gone ends the run with the site's message.
  remote::TrimState fresh{true, 5};
  site_.script("POST /api/logs/L/trim", {{410, ""}});
  auto gone = remote::trim_when_due(fresh, client, log, now);
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->find("deleted this log"), std::string::npos);
}

TEST_F(RemoteLoop, OutagesAreRetriedWithGrowingWaitsAndNothingLost) {
  append("claude-code-s1.jsonl", lines(0, 3));
  auto s = start(options());
  ASSERT_TRUE(s.sharer && *s.sharer);
  Sharer& sharer = **s.sharer;
  cycles(sharer, 5);
  append("claude-code-s1.jsonl", lines(3, 2));
  // 503s, dropped connections, and a site that answers nothing at all.
  std::vector<Answer> outage = {{503, "busy"}, {.drop = true}, {503, ""}, {.drop = true},
                                {429, ""},     {.drop = true}, {502, ""}};
  site_.script("POST /api/logs/" + sharer.handle().id + "/append", outage);
  const std::size_t beats = site_.log(sharer.handle().id)->heartbeats.size();
  time_.sleeps.clear();
  // One message at the first failure and one on recovery, however many cycles fail in between.
  std::string err = cycles(sharer, 9);
  EXPECT_EQ(err, fmt::format("Couldn't reach {}: the site returned 503. Keeping new events and "
                             "retrying…\nReconnected; caught up.\n",
                             site_.url()));
  // Each failed cycle waits its back-off, then the cycle's own second.
  EXPECT_EQ(time_.sleeps, (std::vector<std::int64_t>{1, 2, 1, 4, 1, 8, 1, 16, 1, 32, 1, 60, 1,
                                                      60, 1, 1}));
  EXPECT_EQ(site_.log(sharer.handle().id)->heartbeats.size(), beats);  // none while failing
  append("claude-code-s1.jsonl", lines(5, 1));
  cycles(sharer, 7);
  // Every line is held exactly once after the retries, with no offset mismatch on the site.
  EXPECT_EQ(held(sharer), lines(0, 6));
  EXPECT_EQ(site_.offset_mismatches(), 0);
}

TEST_F(RemoteLoop, CarryingOnSendsRestartKeyframesThenTrims) {
  append("claude-code-s1.jsonl", lines(0, 1500));
  auto first = start(options());
  ASSERT_TRUE(first.sharer && *first.sharer);
  const remote::LiveLog log = (*first.sharer)->handle();
  const std::uint64_t saved = (*first.sharer)->offset();
  // Destroying the Sharer stops it, leaving the saved share for the next start.
  first.sharer->reset();  // stopped
  append("claude-code-s1.jsonl", lines(1500, 10));

  auto again = start(options());
  ASSERT_TRUE(again.sharer && *again.sharer) << again.sharer.error();
  Sharer& sharer = **again.sharer;
  EXPECT_EQ(sharer.handle().id, log.id);
  EXPECT_TRUE(again.err.starts_with("Carrying on with the last share of every session in"));
  EXPECT_EQ(again.out, log.url + "\n");
  // On carrying on, a restart keyframe standing at the last line is sent first, then everything
  // before the saved offset is trimmed, so the held bytes start at that keyframe.
  auto held_log = *site_.log(log.id);
  EXPECT_EQ(held_log.trimmed, saved);  // everything before the restart is forgotten
  auto kept = testsupport::lines_of(held_log.bytes);
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.front().find("\"type\":\"keyframe\""), std::string::npos);
  EXPECT_NE(kept.front().find("\"restart\":true"), std::string::npos);
  EXPECT_NE(kept.front().find(id(1509)), std::string::npos);  // stands at the last line
  EXPECT_EQ(site_.offset_mismatches(), 0);
  // Only one /watch request is made for the carried-on log.
  EXPECT_EQ(calls("/watch").size(), 1u);

  append("claude-code-s1.jsonl", lines(1510, 3));
  cycles(sharer, 6);
  EXPECT_TRUE(held(sharer).ends_with(lines(1510, 3)));
}

TEST_F(RemoteLoop, ASavedShareThatCantBeCarriedOnStartsANewOne) {
  append("claude-code-s1.jsonl", lines(0, 2));
  auto first = start(options());
  ASSERT_TRUE(first.sharer && *first.sharer);
  const std::string old_id = (*first.sharer)->handle().id;
  first.sharer->reset();

  // Deleted on the site.
  site_.delete_log(old_id);
  auto after_delete = start(options());
  ASSERT_TRUE(after_delete.sharer && *after_delete.sharer);
  EXPECT_NE((*after_delete.sharer)->handle().id, old_id);
  EXPECT_TRUE(after_delete.err.starts_with(
      "Couldn't carry on with the last share (the site hasn't it any more: no such log); "
      "starting a new one.\nSharing every session"));
  const std::string second = (*after_delete.sharer)->handle().id;
  after_delete.sharer->reset();

  // Made under another login: not even claimed.
  site_.add_account("kst_b", "b@example.com");
  ASSERT_TRUE(account::save(data_, {site_.url(), "kst_b", "b@example.com"}));
  auto other = start(options());
  ASSERT_TRUE(other.sharer && *other.sharer);
  EXPECT_NE((*other.sharer)->handle().id, second);
  EXPECT_TRUE(other.err.starts_with("Sharing every session"));
  const std::string third = (*other.sharer)->handle().id;
  other.sharer->reset();

  // --new: a new log whose share replaces the file.
  auto fresh = start({data_, site_.url(), std::nullopt, true, false, false});
  ASSERT_TRUE(fresh.sharer && *fresh.sharer);
  EXPECT_NE((*fresh.sharer)->handle().id, third);
  auto share = remote::saved_share(false, remote::share_path(data_, site_.url(), std::nullopt),
                                   site_.url(), std::nullopt);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->id, (*fresh.sharer)->handle().id);
  // The deleted-then-replaced log's share is never watched again by later starts.
  for (const auto& r : site_.requests()) EXPECT_NE(r.path, "/api/logs/" + second + "/watch");
}

TEST_F(RemoteLoop, AnotherLiveSharerIsRefusedInTheForeground) {
  append("claude-code-s1.jsonl", lines(0, 2));
  // A saved share whose sharer identity is the test's parent process, which counts as another live
  // run.
  remote::SavedShare share{site_.url(), std::nullopt, "X", "https://link/X", "wt", 7,
                           "a@example.com", std::nullopt};
  // This test's parent process is alive and is not this process.
  auto parent = process::lineage(static_cast<std::uint32_t>(::getppid()));
  ASSERT_FALSE(parent.empty());
  share.sharer = parent.front().identity();
  ASSERT_TRUE(remote::write_private(remote::share_path(data_, site_.url(), std::nullopt),
                                    share.to_json()));
  // The trailing "//" on the URL still finds that saved share.
  auto s = start({data_, site_.url() + "//", std::nullopt, false, false, false});
  ASSERT_TRUE(s.sharer);
  EXPECT_FALSE(*s.sharer);
  EXPECT_EQ(s.out, "https://link/X\n");
  EXPECT_EQ(s.err, fmt::format("Already sharing every session in {}, from another watch-remote. "
                               "Stop that one first to start this one.\n",
                               data_.string()));
  // Refusing happens before any request reaches the site; only the saved link is printed.
  EXPECT_TRUE(site_.requests().empty());
}

// The site's link reaches the terminal without its control characters (an
// escape sequence, a bell, a carriage return, a backspace, a C1 CSI, a
// direction override); the share file keeps it as the site gave it.
TEST_F(RemoteLoop, TheSitesLinkIsShownCleanedAndSavedAsGiven) {
  append("claude-code-s1.jsonl", lines(0, 2));
  const std::string tail = "\x1b]0;owned\x07\r\b\xc2\x9b" "2J\u202ex";
  const std::string shown = " ]0;owned    2Jx";
  site_.end_links_with(tail);
  const fs::path path = remote::share_path(data_, site_.url(), std::nullopt);
  // This test's parent process is alive and is not this process.
  auto parent = process::lineage(static_cast<std::uint32_t>(::getppid()));
  ASSERT_FALSE(parent.empty());
  struct Case {
    const char* what;
    bool fresh;           // a new share, made now
    bool held_elsewhere;  // the saved share, held by another run
  } cases[] = {
      {"a new share", true, false},
      {"the last share, carried on", false, false},
      {"the last share, held by another run", false, true},
  };
  // The cases run in order and share the share file: the first writes it, and the later two read
  // it back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.held_elsewhere) {
      auto held = remote::saved_share(false, path, site_.url(), std::nullopt);
      ASSERT_TRUE(held);
      held->sharer = parent.front().identity();
      ASSERT_TRUE(remote::write_private(path, held->to_json()));
    }
    auto s = start({data_, site_.url(), std::nullopt, c.fresh, false, false});
    ASSERT_TRUE(s.sharer) << s.sharer.error();
    // When another run holds the share, no Sharer is returned, yet the link is still printed as
    // shown.
    EXPECT_EQ(s.sharer->has_value(), !c.held_elsewhere);
    auto share = remote::saved_share(false, path, site_.url(), std::nullopt);
    ASSERT_TRUE(share);
    EXPECT_EQ(s.out, site_.url() + "/s/" + share->id + shown + "\n");
    EXPECT_EQ(share->link, site_.url() + "/s/" + share->id + tail);
    EXPECT_EQ(s.err.find('\x1b'), std::string::npos) << s.err;
    // Releasing the Sharer lets the next case carry the same share on.
    s.sharer->reset();
  }
}

TEST_F(RemoteLoop, StartUpFailuresAndPausedLogins) {
  append("claude-code-s1.jsonl", line(0, 0, "claude-code:s1", 0, "session.started"));
  append("codex-t2.jsonl", line(1, 1, "codex:t2", 0, "session.started") +
                               line(2, 2, "codex:t2/agentzz"));
  struct Case {
    std::string url;
    std::optional<std::string> session;
    std::string error;
  } cases[] = {
      {"http://example.com", std::nullopt,
       "http://example.com isn't HTTPS or this machine, so your login would be sent in the "
       "clear. Use an https:// URL."},
      {site_.url(), "current",
       "can't tell which session this is, because it isn't recorded (Kestrune records Claude "
       "Code, Codex and Cursor sessions started after it's installed), so nothing was shared. "
       "Choose a session yourself with --session <id>; don't guess."},
      {site_.url(), "agentz", "no session matches agentz"},  // agents aren't matched
  };
  // Each of these fails outright, with the error text returned instead of a Sharer.
  for (const Case& c : cases) {
    auto s = start({data_, c.url, c.session, false, false, false});
    ASSERT_FALSE(s.sharer);
    EXPECT_EQ(s.sharer.error(), c.error);
  }
  // An exact id: that session, named with its folder.
  auto chosen = start({data_, site_.url(), "claude-code:s1", false, false, false});
  ASSERT_TRUE(chosen.sharer && *chosen.sharer) << chosen.sharer.error();
  EXPECT_TRUE(chosen.err.starts_with("Sharing session claude-code:s1 (in /work/here), live"));
  EXPECT_EQ(held(**chosen.sharer), line(0, 0, "claude-code:s1", 0, "session.started"));
  chosen.sharer->reset();

  // A log that can't be read may hold the session asked for.
  fs::create_directory(events_ / "cursor-c3.jsonl");
  auto unreadable = start({data_, site_.url(), "c3", false, false, false});
  ASSERT_FALSE(unreadable.sharer);
  EXPECT_EQ(unreadable.sharer.error(),
            fmt::format("couldn't read {}, so a session there may match \"c3\"; nothing was "
                        "shared. Give the session's whole id (with its provider, like "
                        "claude-code:<id>), or, if the session is in that file, make it readable "
                        "and try again.",
                        (events_ / "cursor-c3.jsonl").string()));
  fs::remove(events_ / "cursor-c3.jsonl");

  // In the background without a login: paused quietly, no browser.
  ASSERT_TRUE(account::forget(data_));
  auto paused = start({data_, site_.url(), std::nullopt, false, false, true});
  ASSERT_TRUE(paused.sharer);
  EXPECT_FALSE(*paused.sharer);
  EXPECT_EQ(paused.err, remote::login_paused(site_.url(), "Not logged in") + "\n");
}

TEST_F(RemoteLoop, LoginPausedNamesTheSiteUnlessItIsTheDefault) {
  // The default site URL is left out of the suggested commands, and the first sentence of the
  // reason is kept.
  EXPECT_EQ(remote::login_paused(site::default_url, "Not logged in..."),
            "Not logged in. Sharing at login is paused: log in by running `kestrune "
            "watch-remote` yourself. It starts again by itself the next time you log in to this "
            "computer, or now with `kestrune watch-remote --autostart`.");
  EXPECT_EQ(remote::login_paused("http://127.0.0.1:9", "Gone."),
            "Gone. Sharing at login is paused: log in by running `kestrune watch-remote "
            "--url=http://127.0.0.1:9` yourself. It starts again by itself the next time you log "
            "in to this computer, or now with `kestrune watch-remote --url=http://127.0.0.1:9 "
            "--autostart`.");
  EXPECT_EQ(remote::quote_text("a\"b\\c\nd\te\rf\x01g\u0085h"),
            "\"a\\\"b\\\\c\\nd\\te\\rf\\u{1}g\\u{85}h\"");
}

// A FIFO at `path` that ends the wait of a reader opening it, by opening it
// for writing once far longer than any poll takes has passed; `waited` then
// tells. A reader that never waits never has it open then.
class FifoRescue {
 public:
  // The FIFO is made before the thread starts, so a reader opening it at start meets a FIFO, not a
  // missing file.
  explicit FifoRescue(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      while (!stop_) {
        std::this_thread::sleep_for(100ms);
        if (std::chrono::steady_clock::now() - start < 30s) continue;
        // A non-blocking open for writing on a FIFO succeeds only while some reader has it open.
        // So success here means a reader was stuck waiting, and the open then releases it.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          waited_ = true;
          ::close(fd);
        }
      }
    });
  }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;
  // stop_ is checked every 100 ms, so destruction waits at most about that long before the join
  // returns.
  ~FifoRescue() {
    stop_ = true;
    thread_.join();
  }
  bool waited() const { return waited_; }

 private:
  fs::path path_;
  // Both flags are atomics because the worker thread and the test thread read and write them.
  std::atomic<bool> stop_{false}, waited_{false};
  std::thread thread_;
};

TEST_F(RemoteLoop, AFifoNamedAsALogAtTheStartIsLeftOutAndTheRestShared) {
  append("claude-code-s1.jsonl", lines(0, 2));
  FifoRescue fifo(events_ / "run-f.jsonl");
  auto s = start(options());
  // A FIFO named as a log is left out at start without blocking on it.
  EXPECT_FALSE(fifo.waited());
  ASSERT_TRUE(s.sharer && *s.sharer) << s.sharer.error();
  Sharer& sharer = **s.sharer;
  EXPECT_EQ(held(sharer), lines(0, 2));
  const std::string told = fmt::format("Can't read {}; sharing the rest, and trying it again.\n",
                                       (events_ / "run-f.jsonl").string());
  EXPECT_NE(s.err.find(told), std::string::npos) << s.err;
  append("claude-code-s1.jsonl", lines(2, 1));
  // Later cycles stay quiet about the FIFO while the other log's new line is shared.
  EXPECT_EQ(cycles(sharer, 6), "");
  EXPECT_EQ(held(sharer), lines(0, 3));
  EXPECT_FALSE(fifo.waited());
}

TEST_F(RemoteLoop, ReadingProblemsAreReportedOnceAndSurvived) {
  append("claude-code-s1.jsonl", lines(0, 2));
  auto s = start(options());
  ASSERT_TRUE(s.sharer && *s.sharer);
  Sharer& sharer = **s.sharer;
  cycles(sharer, 1);

  // A log in a folder's place: reported once; the other logs go on.
  fs::create_directory(events_ / "codex-t9.jsonl");
  append("claude-code-s1.jsonl", lines(2, 1));
  std::string err = cycles(sharer, 6);
  EXPECT_EQ(err, fmt::format("Can't read {}; sharing the rest, and trying it again.\n",
                             (events_ / "codex-t9.jsonl").string()));
  EXPECT_EQ(held(sharer), lines(0, 3));

  // A log cut short and written again: read again from its start.
  fs::remove(events_ / "claude-code-s1.jsonl");
  append("claude-code-s1.jsonl", lines(10, 1));
  cycles(sharer, 6);
  EXPECT_EQ(held(sharer), lines(0, 3) + lines(10, 1));

  // The events folder unreadable: one message per run of failures.
  fs::rename(events_, dir_ / "aside");
  fs::create_directories(data_);
  testsupport::write_file(events_, "not a folder");
  err = cycles(sharer, 3);
  EXPECT_EQ(err, fmt::format("Can't read {} (Not a directory); trying again.\n", events_.string()));
  fs::remove(events_);
  fs::rename(dir_ / "aside", events_);
  // Once the folder is back, the message stops; a new failure later prints it again.
  EXPECT_EQ(cycles(sharer, 2), "");
  fs::rename(events_, dir_ / "aside");
  testsupport::write_file(events_, "not a folder");
  EXPECT_EQ(cycles(sharer, 2),
            fmt::format("Can't read {} (Not a directory); trying again.\n", events_.string()));
  EXPECT_EQ(site_.offset_mismatches(), 0);
}

}  // namespace
