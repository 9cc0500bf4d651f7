// Events for tests: times on the test day, envelopes and log lines built from
// a few values, logs read back as envelopes, and logs left half written.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/json.hpp"
#include "support.hpp"

namespace testsupport {

/// 10:00:00 UTC on the test day, the time at() counts from.
inline const clock::Time test_day = *clock::parse("2025-06-01T10:00:00Z");

/// The time `seconds` after 10:00:00 on the test day, to the nearest millisecond.
inline clock::Time at_time(double seconds) {
  return test_day + std::chrono::milliseconds(std::llround(seconds * 1000));
}

/// The time text `seconds` after 10:00:00 on the test day.
inline std::string at(double seconds) { return clock::format(at_time(seconds)); }

/// The time the command-line tests run at (as KESTRUNE_NOW), as text and time.
inline const std::string now_text = "2025-06-10T12:00:00.000Z";
inline const clock::Time now = *clock::parse(now_text);

/// The time text `seconds` before `now`.
inline std::string ago(long seconds) { return clock::format(now - std::chrono::seconds(seconds)); }

/// The event id numbered `n`: ids sort as their numbers do.
inline std::string event_id(long n) { return fmt::format("01J{:023}", n); }

/// The JSON value of `text`; a failure of the running test if it doesn't read.
inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

/// An event of `type` at `node` with `data`, as an adapter would record it.
inline event::Envelope envelope(std::string id, std::string ts, std::string type, std::string node,
                                json::Value data = json::Value::object(),
                                std::optional<std::string> parent = std::nullopt) {
  event::Envelope e;
  e.id = std::move(id);
  e.ts = std::move(ts);
  e.type = std::move(type);
  e.node = std::move(node);
  e.parent = std::move(parent);
  e.data = std::move(data);
  return e;
}

/// The same event as a whole log line, newline included.
inline std::string event_line(std::string id, std::string ts, std::string type, std::string node,
                              json::Value data = json::Value::object(),
                              std::optional<std::string> parent = std::nullopt) {
  return envelope(std::move(id), std::move(ts), std::move(type), std::move(node), std::move(data),
                  std::move(parent))
             .to_json() +
         "\n";
}

/// The same event as the Claude Code hook records it (its source set), with
/// `data` given as JSON text.
inline std::string claude_code_line(std::string id, std::string ts, std::string type, std::string node,
                                    std::string_view data,
                                    std::optional<std::string> parent = std::nullopt) {
  event::Envelope e = envelope(std::move(id), std::move(ts), std::move(type), std::move(node),
                               parsed(data), std::move(parent));
  e.source = event::Source{"claude-code", std::nullopt, "claude-code@1"};
  return e.to_json() + "\n";
}

/// The events of the log at `path`, every line of which must read.
inline std::vector<event::Envelope> read_events(const std::filesystem::path& path) {
  std::vector<event::Envelope> out;
  for (const auto& line : lines_of(read_file(path))) {
    auto e = event::Envelope::from_json(line);
    EXPECT_TRUE(e) << line;
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

/// Logs as writers busy with all of them leave them, for readers of live
/// logs: `count` logs "log-NN.jsonl" in `folder`, each holding whole event
/// lines of its own node (as many bytes in all as few other logs), then the
/// first part of one more line, of a length of its own, from one byte to more
/// than two pages.
class HalfWrittenLogs {
 public:
  HalfWrittenLogs(std::filesystem::path folder, int count) : folder_(std::move(folder)) {
    static constexpr std::size_t parts[] = {1, 15, 16, 17, 29, 31, 100, 860, 1718, 4095, 4097, 9000};
    for (int i = 0; i < count; ++i) {
      std::string whole;
      for (int k = 0; k <= i % 4; ++k) {
        whole += line(i, static_cast<std::size_t>(37 * i * (k + 1)) % 1500);
        ++events_;
      }
      logs_.push_back({line(i, 9100), parts[static_cast<std::size_t>(i) % std::size(parts)]});
      write(i, whole + logs_.back().last.substr(0, logs_.back().shown));
    }
  }

  /// Writes to the logs between two polls, and whether they add events.
  struct Step {
    const char* what;
    void (*change)(HalfWrittenLogs& logs);
    bool adds = false;
  };
  /// Writes to many logs at once, or to none, that a reader reads on
  /// through; nothing is written by the first and the last.
  static std::vector<Step> steps() {
    return {
        {"nothing", [](HalfWrittenLogs&) {}},
        {"last lines grow, unfinished",
         [](HalfWrittenLogs& logs) {
           for (std::size_t i = 0; i < logs.logs_.size(); i += 2) logs.more(static_cast<int>(i), 1 + 61 * i);
         }},
        {"touched",
         [](HalfWrittenLogs& logs) {
           for (std::size_t i = 0; i < logs.logs_.size(); ++i)
             ASSERT_EQ(::utimensat(AT_FDCWD, logs.log(static_cast<int>(i)).c_str(), nullptr, 0), 0);
         }},
        {"last lines end and others begin",
         [](HalfWrittenLogs& logs) {
           for (std::size_t i = 1; i < logs.logs_.size(); i += 3) logs.end_line(static_cast<int>(i));
         },
         true},
        {"a last line ends, then lines that hold no event",
         [](HalfWrittenLogs& logs) { logs.end_line(6, "{\"note\":1}\n\n"); }, true},
        {"nothing again", [](HalfWrittenLogs&) {}},
    };
  }

  /// The log numbered `i`.
  std::filesystem::path log(int i) const { return folder_ / fmt::format("log-{:02}.jsonl", i); }
  /// How many events the logs' whole lines hold.
  std::size_t events() const { return events_; }

  /// Writes up to `bytes` more of log `i`'s last line, never its end.
  void more(int i, std::size_t bytes) {
    Log& log = logs_[static_cast<std::size_t>(i)];
    const std::size_t n = std::min(bytes, log.last.size() - 1 - log.shown);
    write(i, log.last.substr(log.shown, n));
    log.shown += n;
  }
  /// Ends log `i`'s last line, adds `text` (whole lines that hold no event),
  /// then half of one more line.
  void end_line(int i, const std::string& text = "") {
    Log& log = logs_[static_cast<std::size_t>(i)];
    const std::string rest = log.last.substr(log.shown);
    ++events_;
    log.last = line(i, 50 + static_cast<std::size_t>(i) * 11);
    log.shown = log.last.size() / 2;
    write(i, rest + text + log.last.substr(0, log.shown));
  }

 private:
  struct Log {
    std::string last;       // the line being written, whole
    std::size_t shown = 0;  // how much of it the log holds
  };

  std::string line(int i, std::size_t pad) {
    json::Value data = json::Value::object();
    data["state"] = "working";
    data["summary"] = std::string(pad, 'x');
    ++ids_;
    return event_line(event_id(ids_), at(static_cast<double>(ids_)), "status",
                      fmt::format("codex:s{}", i), std::move(data));
  }
  void write(int i, const std::string& bytes) {
    std::ofstream(log(i), std::ios::binary | std::ios::app) << bytes;
  }

  std::filesystem::path folder_;
  std::vector<Log> logs_;
  long ids_ = 0;
  std::size_t events_ = 0;
};

}  // namespace testsupport
