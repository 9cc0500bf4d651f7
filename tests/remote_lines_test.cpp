#include "remote_lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "clock.hpp"
#include "event.hpp"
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

// Every log of `events` in listing order, as the plain reading pass takes them.
std::vector<fs::path> listed_logs(const fs::path& events) {
  std::vector<fs::path> out;
  if (!fs::exists(events)) return out;
  for (const auto& entry : fs::directory_iterator(events))
    if (store::is_log_name(entry.path().filename().string())) out.push_back(entry.path());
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
    auto batches = remote::Lines::read_new(listed_logs(events_), plain.offsets, plain.files,
                                           plain.complaining, failed, text);
    std::string expected = plain.commit(std::move(text), batches);
    EXPECT_EQ(poll(fast), expected) << "step " << step;
    EXPECT_EQ(fast.offsets, plain.offsets) << "step " << step;
    remote::Lines fresh = plain;  // nothing kept from earlier heartbeats
    EXPECT_EQ(fast.summaries(86400s, 10), fresh.summaries(86400s, 10)) << "step " << step;
  }
}
