#include "share/lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "forked.hpp"
#include "support.hpp"
#include "support/events.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

std::string line(int n, const std::string& node, const std::string& type = "activity",
                 std::optional<std::string> parent = std::nullopt) {
  json::Value data = json::Value::object();
  if (type == "activity") data["tool"] = "Bash";
  return testsupport::event_line(testsupport::event_id(n), testsupport::at(n), type, node,
                                 std::move(data), std::move(parent));
}

class RemoteLines : public testing::Test {
 protected:
  TempDir dir_;
  fs::path events_ = dir_ / "events";
  remote::Instant now_{std::chrono::hours(5)};
  remote::MonotonicClock clock_ = [this] { return now_; };
  void SetUp() override { fs::create_directories(events_); }
  void append(const std::string& name, const std::string& text) {
    ASSERT_TRUE(store::append(events_ / name, text));
  }
  // A writer's second half of a line: the store's append would take the
  // first half for a fragment left by a failed write and start a new line.
  void finish_line(const std::string& name, const std::string& text) {
    std::ofstream(events_ / name, std::ios::app | std::ios::binary) << text;
  }
  std::string poll(remote::Lines& lines) {
    auto got = lines.poll();
    EXPECT_TRUE(got);
    return got ? *got : "";
  }
};

TEST_F(RemoteLines, EveryLogDeliversCompleteLinesOnce) {
  remote::Lines lines(events_, std::nullopt, clock_);
  append("claude-code-a.jsonl", line(1, "claude-code:a"));
  EXPECT_EQ(poll(lines), line(1, "claude-code:a"));
  // A new log comes from its start; a partial line waits for its end.
  append("codex-b.jsonl", line(2, "codex:b") + "{\"v\":1,");
  EXPECT_EQ(poll(lines), line(2, "codex:b"));
  EXPECT_EQ(poll(lines), "");
  finish_line("codex-b.jsonl", "\"rest\":1}\n");
  EXPECT_EQ(poll(lines), "{\"v\":1,\"rest\":1}\n");
  // Written anew (the inode may be reused), renamed over by a log of the
  // same size, or cut short: read again from its start.
  fs::remove(events_ / "claude-code-a.jsonl");
  append("claude-code-a.jsonl", line(3, "claude-code:a") + line(6, "claude-code:a"));
  EXPECT_EQ(poll(lines), line(3, "claude-code:a") + line(6, "claude-code:a"));
  testsupport::write_file(dir_ / "new", line(4, "claude-code:a") + line(5, "claude-code:a"));
  fs::rename(dir_ / "new", events_ / "claude-code-a.jsonl");
  EXPECT_EQ(poll(lines), line(4, "claude-code:a") + line(5, "claude-code:a"));
  ASSERT_EQ(::truncate((events_ / "claude-code-a.jsonl").c_str(), 0), 0);
  append("claude-code-a.jsonl", line(3, "claude-code:a"));
  EXPECT_EQ(poll(lines), line(3, "claude-code:a"));
  auto all = lines.read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, line(3, "claude-code:a") + line(2, "codex:b") + "{\"v\":1,\"rest\":1}\n");
  EXPECT_EQ(lines.watching(86400s), 2u);
  // A missing folder delivers nothing; one that can't be listed is an error.
  fs::remove_all(events_);
  EXPECT_EQ(poll(lines), "");
  testsupport::write_file(events_, "x");
  EXPECT_FALSE(lines.poll());
}

TEST_F(RemoteLines, AFolderPathHoldingANulByteIsRefusedNotCutShort) {
  // The system reads a path up to its NUL: the folder named so holds a log,
  // which is not one of the logs of the path given.
  append("claude-code-a.jsonl", line(1, "claude-code:a"));
  const fs::path folder = events_.string() + std::string("\0junk", 5);
  for (const std::optional<std::string>& root :
       {std::optional<std::string>(), std::optional<std::string>("claude-code:a")}) {
    SCOPED_TRACE(root.value_or("every log"));
    remote::Lines lines(folder, root, clock_);
    for (int poll = 0; poll < 2; ++poll) {  // the first, and one with a watcher made
      auto got = lines.poll();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "the path holds a NUL byte");
    }
  }
}

TEST_F(RemoteLines, ALogWrittenAnewAtItsInodeIsDeliveredFromItsStart) {
  // At the same device and inode, as long as before or longer: the bytes
  // before the offset tell it from the log delivered, whatever its size and
  // modification time say.
  struct Case {
    const char* name;
    void (*write)(const fs::path& log, const std::string& text);
  };
  const Case cases[] = {
      {"rewritten in place", testsupport::rewrite_in_place},
      {"renamed over twice, the second at the first one's inode",
       [](const fs::path& log, const std::string& text) {
         testsupport::renamed_over_twice(log, line(9, "claude-code:a"), text);
       }},
      {"rewritten in place, its modification time put back",
       [](const fs::path& log, const std::string& text) {
         struct stat was{};
         ASSERT_EQ(::stat(log.c_str(), &was), 0);
         testsupport::rewrite_in_place(log, text);
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = events_ / c.name, log = dir / "claude-code-a.jsonl";
    fs::create_directory(dir);
    remote::Lines lines(dir, std::nullopt, clock_);
    testsupport::write_file(log, line(1, "claude-code:a") + line(2, "claude-code:a"));
    EXPECT_EQ(poll(lines), line(1, "claude-code:a") + line(2, "claude-code:a"));
    for (const std::string& text :
         {line(3, "claude-code:a") + line(4, "claude-code:a"),
          line(5, "claude-code:a") + line(6, "claude-code:a") + line(7, "claude-code:a")}) {
      c.write(log, text);
      EXPECT_EQ(poll(lines), text);
      EXPECT_EQ(poll(lines), "");
      EXPECT_EQ(lines.read_all(), text);
    }
  }
}

TEST_F(RemoteLines, WhatIsNoRegularFileIsLeftOutAndToldOfOnce) {
  // A FIFO named as a log at the start, then another and a link to a device
  // that never ends (/dev/zero): no poll, and no heartbeat, waits on one or
  // reads one; each is told of once; the other logs go on being shared. In
  // a child with an alarm, so that a wait fails the test instead of hanging
  // it.
  const std::string a = "claude-code-a.jsonl";
  for (const std::optional<std::string>& root :
       {std::optional<std::string>(), std::optional<std::string>("claude-code:a")}) {
    SCOPED_TRACE(root.value_or("every log"));
    fs::remove_all(events_);
    fs::create_directories(events_);
    ASSERT_EQ(::mkfifo((events_ / "run-f.jsonl").c_str(), 0600), 0);
    append(a, line(1, "claude-code:a", "session.started"));
    auto run = testsupport::forked([&] {
      ::alarm(60);
      remote::Lines lines(events_, root, clock_);
      std::string out;
      auto poll = [&] {
        now_ += 10s;
        auto got = lines.poll();
        out += (got ? *got : "(" + got.error().text() + ")") + "|";
      };
      poll();
      if (::mkfifo((events_ / "run-g.jsonl").c_str(), 0600) != 0) return 1;
      fs::create_symlink("/dev/zero", events_ / "run-z.jsonl");
      append(a, line(2, "claude-code:a"));
      poll();
      append(a, line(3, "claude-code:a"));
      poll();
      if (lines.summaries(86400s, 10).find("claude-code:a") == std::string::npos) return 2;
      fmt::print("{}", out);
      return 0;
    });
    EXPECT_EQ(run.status, 0) << "a poll waited, or ran out of memory";
    EXPECT_EQ(run.out, line(1, "claude-code:a", "session.started") + "|" +
                           line(2, "claude-code:a") + "|" + line(3, "claude-code:a") + "|");
    std::string told;
    for (const char* name : {"run-f.jsonl", "run-g.jsonl", "run-z.jsonl"})
      told += fmt::format("Can't read {}; {}, and trying it again.\n", (events_ / name).string(),
                          root ? "left it out" : "sharing the rest");
    EXPECT_EQ(run.err, told);
  }
}

TEST_F(RemoteLines, TheBytesDeliveredAreNeverTakenFromALogWrittenAnewSince) {
  // A restart of the upload asks for the bytes delivered so far. A log
  // written anew between the poll and the restart no longer holds them:
  // nothing of the new log is given as delivered. The next poll delivers the
  // new log from its start.
  struct Case {
    const char* name;
    void (*write)(const fs::path& log, const std::string& text);
    std::string text;
  };
  const Case cases[] = {
      {"rewritten in place, as long", testsupport::rewrite_in_place,
       line(5, "claude-code:a") + line(6, "claude-code:a")},
      {"rewritten in place, longer", testsupport::rewrite_in_place,
       line(5, "claude-code:a") + line(6, "claude-code:a") + line(7, "claude-code:a")},
      {"renamed over",
       [](const fs::path& log, const std::string& text) {
         testsupport::write_file(log.string() + ".new", text);
         fs::rename(log.string() + ".new", log);
       },
       line(5, "claude-code:a") + line(6, "claude-code:a") + line(7, "claude-code:a")},
      {"cut short", testsupport::rewrite_in_place, line(5, "claude-code:a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(events_);
    fs::create_directories(events_);
    remote::Lines lines(events_, std::nullopt, clock_);
    append("codex-b.jsonl", line(1, "codex:b"));
    append("claude-code-a.jsonl", line(2, "claude-code:a") + line(3, "claude-code:a"));
    const std::string delivered = poll(lines);
    ASSERT_EQ(lines.read_all(), line(2, "claude-code:a") + line(3, "claude-code:a") + line(1, "codex:b"));
    c.write(events_ / "claude-code-a.jsonl", c.text);
    auto all = lines.read_all();
    EXPECT_FALSE(all) << *all;
    EXPECT_EQ(poll(lines), c.text);
    EXPECT_EQ(lines.read_all(), c.text + line(1, "codex:b"));
  }
}

TEST_F(RemoteLines, TheHeartbeatTellsWhatAFreshReaderTells) {
  // The heartbeat reads on from what it read before, by the rule of every
  // reader of live logs: a log rewritten in place at the same size with its
  // modification time put back is read again, as the poll reads it.
  auto started = [](const std::string& title) {
    return testsupport::event_line(testsupport::event_id(1), testsupport::at(1), "session.started",
                                   "claude-code:a", testsupport::parsed(fmt::format(R"({{"title":"{}"}})", title)));
  };
  const fs::path log = events_ / "claude-code-a.jsonl";
  remote::Lines lines(events_, std::nullopt, clock_);
  append("claude-code-a.jsonl", started("First") + "{\"half\":");
  poll(lines);
  EXPECT_NE(lines.summaries(86400s, 10).find("First"), std::string::npos);
  struct stat was{};
  ASSERT_EQ(::stat(log.c_str(), &was), 0);
  testsupport::rewrite_in_place(log, started("Other") + "{\"half\":");
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  EXPECT_EQ(poll(lines), started("Other"));
  remote::Lines fresh(events_, std::nullopt, clock_);
  poll(fresh);
  const std::string summaries = lines.summaries(86400s, 10);
  EXPECT_EQ(summaries, fresh.summaries(86400s, 10));
  EXPECT_NE(summaries.find("Other"), std::string::npos);
  // Grown and touched: read on, as a fresh reader reads it.
  finish_line("claude-code-a.jsonl", "1}\n" + line(2, "claude-code:a/x", "agent.spawned"));
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), nullptr, 0), 0);
  remote::Lines later(events_, std::nullopt, clock_);
  poll(later);
  EXPECT_EQ(lines.summaries(86400s, 10), later.summaries(86400s, 10));
}

TEST_F(RemoteLines, ATreeTakesInTheSessionsLinkedUnderItsRoot) {
  remote::Lines lines(events_, "claude-code:r", clock_);
  EXPECT_EQ(poll(lines), "");  // the root's log doesn't exist yet
  EXPECT_EQ(lines.members, remote::Lines::PathSet{events_ / "claude-code-r.jsonl"});

  const std::string root = line(1, "claude-code:r", "session.started") + line(2, "claude-code:r/a1");
  const std::string other = line(3, "codex:x", "session.started");
  append("claude-code-r.jsonl", root);
  append("codex-x.jsonl", other);
  EXPECT_EQ(poll(lines), root);

  // A session started under the root's agent: its whole log joins.
  now_ += 10s;
  const std::string child = line(4, "codex:c", "session.started", "claude-code:r/a1") +
                            line(5, "codex:c");
  append("codex-c.jsonl", child);
  EXPECT_EQ(poll(lines), child);
  EXPECT_TRUE(lines.members.contains(events_ / "codex-c.jsonl"));
  EXPECT_FALSE(lines.members.contains(events_ / "codex-x.jsonl"));

  append("codex-c.jsonl", line(6, "codex:c"));
  append("codex-x.jsonl", line(7, "codex:x"));
  EXPECT_EQ(poll(lines), line(6, "codex:c"));

  // A member relinked elsewhere (a new start in its lines) leaves at once.
  append("codex-c.jsonl", line(8, "codex:c", "session.started", "codex:x") + line(9, "codex:c"));
  append("claude-code-r.jsonl", line(10, "claude-code:r"));
  EXPECT_EQ(poll(lines), line(10, "claude-code:r"));
  EXPECT_FALSE(lines.members.contains(events_ / "codex-c.jsonl"));
  EXPECT_EQ(lines.watching(86400s), 1u);
  auto all = lines.read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, root + line(10, "claude-code:r"));
}

TEST_F(RemoteLines, AnUnreadableLogIsReportedOnceAndReadWhenItCanBe) {
  remote::Lines lines(events_, "claude-code:r", clock_);
  append("claude-code-r.jsonl", line(1, "claude-code:r", "session.started"));
  fs::create_directory(events_ / "codex-q.jsonl");
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll(lines), line(1, "claude-code:r", "session.started"));
  now_ += 10s;
  EXPECT_EQ(poll(lines), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("Can't read {}; left it out, and trying it again.\n",
                        (events_ / "codex-q.jsonl").string()));
  // It becomes a log of the tree: found at the next computation.
  fs::remove(events_ / "codex-q.jsonl");
  const std::string q = line(2, "codex:q", "session.started", "claude-code:r");
  append("codex-q.jsonl", q);
  now_ += 10s;
  EXPECT_EQ(poll(lines), q);
}

}  // namespace

namespace {

// How far each log was delivered.
std::map<fs::path, std::uint64_t> offsets(const remote::Lines& lines) {
  std::map<fs::path, std::uint64_t> out;
  for (const auto& [path, read] : lines.delivered) out.emplace(path, read.offset);
  return out;
}

}  // namespace

TEST_F(RemoteLines, PollingSkipsUnchangedLogsAndDeliversWhatReadingEveryLogWould) {
  // The poll passes over logs whose status is unchanged and the heartbeat
  // keeps the events of unchanged logs: both must give what reading every
  // log afresh gives, through appends, partial lines, rewrites and removals.
  remote::Lines fast(events_, std::nullopt, clock_);
  remote::Lines plain(events_, std::nullopt, clock_);
  const std::vector<std::string> names = {"claude-code-a.jsonl", "codex-b.jsonl", "cursor-c.jsonl"};
  int n = 0;
  for (int step = 0; step < 24; ++step) {
    const std::string& name = names[static_cast<std::size_t>(step) % names.size()];
    const std::string node = "claude-code:" + std::to_string(step % 3);
    switch (step % 6) {
      case 0: append(name, line(++n, node)); break;
      case 1: append(name, line(++n, node) + "{\"half\":"); break;
      case 2: finish_line(name, "1}\n"); break;
      case 3: {
        testsupport::write_file(dir_ / "new", line(++n, node));
        fs::rename(dir_ / "new", events_ / name);
        break;
      }
      case 4: fs::remove(events_ / name); break;
      default: break;  // nothing new
    }
    std::vector<fs::path> failed;
    std::string text;
    auto batches = remote::Lines::read_new(events_, view::tail::list_logs(events_).value_or(
                                                         std::vector<view::tail::Log>()),
                                           plain.delivered, plain.complaining, failed, text);
    std::string expected = plain.commit(std::move(text), batches);
    EXPECT_EQ(poll(fast), expected) << "step " << step;
    EXPECT_EQ(offsets(fast), offsets(plain)) << "step " << step;
    remote::Lines fresh = plain;  // nothing kept from earlier heartbeats
    EXPECT_EQ(fast.summaries(86400s, 10), fresh.summaries(86400s, 10)) << "step " << step;
  }
}

namespace {

// How a Lines used its watchers: how many it made, how many drains found
// changes lost. A deaf watcher reports no name (changes it can't see).
struct WatchUse {
  int made = 0;
  int lost = 0;
  bool deaf = false;
};

class Spy final : public watch::Watcher {
 public:
  Spy(std::unique_ptr<watch::Watcher> real, WatchUse& use) : real_(std::move(real)), use_(use) {}
  watch::Changes drain() override {
    watch::Changes changes = real_->drain();
    if (changes.lost) ++use_.lost;
    if (use_.deaf) changes.names.clear();
    return changes;
  }

 private:
  std::unique_ptr<watch::Watcher> real_;
  WatchUse& use_;
};

watch::Maker spying(WatchUse& use) {
  return [&use](const fs::path& dir) -> std::unique_ptr<watch::Watcher> {
    auto real = watch::folder(dir);
    if (!real) return nullptr;
    ++use.made;
    return std::make_unique<Spy>(std::move(real), use);
  };
}

// Every poll looks at every log.
std::unique_ptr<watch::Watcher> no_watcher(const fs::path&) { return nullptr; }

}  // namespace

TEST_F(RemoteLines, WatchedPollsDeliverWhatLookingAtEveryLogDoes) {
  // Changes to several logs at once between polls, for every log and for a
  // tree (codex:b joins it, cursor:c never does): the poll told by the
  // watcher gives what the poll looking at every log gives, after each.
  const std::string a = "claude-code-a.jsonl", b = "codex-b.jsonl", c = "cursor-c.jsonl",
                    d = "codex-d.jsonl";
  int n = 0;
  auto next = [&](const std::string& node) { return line(++n, node); };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"created",
       [&] {
         append(a, line(++n, "claude-code:a", "session.started") + next("claude-code:a/x"));
         append(c, line(++n, "cursor:c", "session.started"));
         testsupport::write_file(events_ / d, "");
       }},
      {"appended, a line begun",
       [&] {
         append(a, next("claude-code:a"));
         append(c, next("cursor:c") + "{\"half\":");
       }},
      {"a line ended, a session started under the root",
       [&] {
         finish_line(c, "1}\n");
         append(b, line(++n, "codex:b", "session.started", "claude-code:a/x") + next("codex:b"));
       }},
      {"renamed over, cut short",
       [&] {
         testsupport::write_file(dir_ / "new", line(++n, "cursor:c", "session.started"));
         fs::rename(dir_ / "new", events_ / c);
         ASSERT_EQ(::truncate((events_ / b).c_str(), 0), 0);
         append(b, line(++n, "codex:b", "session.started", "claude-code:a/x"));
       }},
      {"removed, created", [&] {
         fs::remove(events_ / c);
         append(d, line(++n, "codex:d", "session.started"));
         append(a, next("claude-code:a"));
       }},
      {"touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (events_ / a).c_str(), nullptr, 0), 0); }},
      {"rewritten in place at the same size",
       [&] {
         std::fstream(events_ / d, std::ios::in | std::ios::out | std::ios::binary) << ' ';
       }},
      {"nothing", [] {}},
      {"renamed away, renamed back under another name",
       [&] {
         fs::rename(events_ / d, dir_ / "d");
         fs::rename(dir_ / "d", events_ / "codex-e.jsonl");
       }},
  };
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>("claude-code:a")}) {
    SCOPED_TRACE(root.value_or("every log"));
    fs::remove_all(events_);
    fs::create_directories(events_);
    WatchUse use;
    remote::Lines watched(events_, root, clock_, spying(use));
    remote::Lines plain(events_, root, clock_, no_watcher);
    EXPECT_EQ(poll(watched), poll(plain));
    for (const auto& [what, change] : steps) {
      SCOPED_TRACE(what);
      change();
      now_ += 5s;
      EXPECT_EQ(poll(watched), poll(plain));
      EXPECT_EQ(offsets(watched), offsets(plain));
      EXPECT_EQ(watched.members, plain.members);
    }
    EXPECT_EQ(use.made, 1);
    EXPECT_EQ(use.lost, 0);
    if (root) {
      EXPECT_TRUE(watched.members.contains(events_ / b));
    }
  }
}

TEST_F(RemoteLines, AWatcherThatLosesTrackStillDeliversEverything) {
  // Each change leaves the watcher's names short of what changed; within
  // the polls given, the watched reader has delivered what the reader
  // looking at every log delivers at once.
  int most = std::stoi(testsupport::read_file("/proc/sys/fs/inotify/max_queued_events"));
  struct Case {
    std::string what;
    std::function<void()> change;
    int polls = 1;
    bool deaf = false;
  };
  const std::vector<Case> cases = {
      {"the kernel drops events",
       [&] {
         int fds[2] = {::open((events_ / "codex-a.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC),
                       ::open((events_ / "codex-b.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
         ASSERT_GE(fds[0], 0);
         ASSERT_GE(fds[1], 0);
         for (int i = 0; i <= most; ++i) {
           std::string text = fmt::format("{{\"n\":{}}}\n", i);
           ASSERT_EQ(::write(fds[i % 2], text.data(), text.size()), static_cast<ssize_t>(text.size()));
         }
         ::close(fds[0]);
         ::close(fds[1]);
       }},
      {"the folder removed and made again",
       [&] {
         fs::remove_all(events_);
         fs::create_directories(events_);
         append("codex-b.jsonl", line(2, "codex:b"));
       }},
      {"another folder renamed in its place",
       [&] {
         fs::create_directories(dir_ / "other");
         testsupport::write_file(dir_ / "other" / "codex-a.jsonl", line(3, "codex:a"));
         fs::rename(events_, dir_ / "old");
         fs::rename(dir_ / "other", events_);
       }},
      {"writes the watcher can't see (another machine's, on a shared file system)",
       [&] {
         append("codex-a.jsonl", line(4, "codex:a"));
         append("codex-c.jsonl", line(5, "codex:c"));
       },
       30, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    if (test.what == "the kernel drops events" && most > 100'000) continue;
    fs::remove_all(events_);
    fs::remove_all(dir_ / "old");
    fs::create_directories(events_);
    append("codex-a.jsonl", line(1, "codex:a"));
    append("codex-b.jsonl", "");
    WatchUse use;
    remote::Lines watched(events_, std::nullopt, clock_, spying(use));
    remote::Lines plain(events_, std::nullopt, clock_, no_watcher);
    ASSERT_EQ(poll(watched), poll(plain));
    use.deaf = test.deaf;
    test.change();
    std::string got;
    for (int i = 0; i < test.polls; ++i) got += poll(watched);
    EXPECT_EQ(got, poll(plain));
    EXPECT_EQ(offsets(watched), offsets(plain));
    // And it watches again: the next change comes at the next poll.
    use.deaf = false;
    append("codex-a.jsonl", line(6, "codex:a"));
    EXPECT_EQ(poll(watched), line(6, "codex:a"));
    EXPECT_EQ(use.lost, test.deaf ? 0 : 1);
    EXPECT_EQ(use.made, test.deaf ? 1 : 2);
  }
  // A folder missing at first is watched from the poll that finds it.
  fs::remove_all(events_);
  WatchUse use;
  remote::Lines lines(events_, std::nullopt, clock_, spying(use));
  EXPECT_EQ(poll(lines), "");
  EXPECT_EQ(use.made, 0);
  fs::create_directories(events_);
  append("codex-a.jsonl", line(1, "codex:a"));
  EXPECT_EQ(poll(lines), line(1, "codex:a"));
  append("codex-a.jsonl", line(2, "codex:a"));
  EXPECT_EQ(poll(lines), line(2, "codex:a"));
  EXPECT_EQ(use.made, 1);
}

TEST_F(RemoteLines, ALogThatFailedIsLookedAtAgainAtTheNextPollWhateverTheWatcherSays) {
  // A log that can't be read (a folder in its place) is retried at every
  // poll, as when every log is looked at, even by a watcher that names
  // nothing.
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>("codex:q")}) {
    SCOPED_TRACE(root.value_or("every log"));
    fs::remove_all(events_);
    fs::create_directories(events_ / "codex-q.jsonl");
    WatchUse use{.deaf = true};
    remote::Lines lines(events_, root, clock_, spying(use));
    testing::internal::CaptureStderr();
    EXPECT_EQ(poll(lines), "");
    EXPECT_EQ(poll(lines), "");
    fs::remove(events_ / "codex-q.jsonl");
    append("codex-q.jsonl", line(1, "codex:q"));
    EXPECT_EQ(poll(lines), line(1, "codex:q"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("Can't read {}; sharing the rest, and trying it again.\n",
                          (events_ / "codex-q.jsonl").string()));
    EXPECT_EQ(use.made, 1);
  }
}
