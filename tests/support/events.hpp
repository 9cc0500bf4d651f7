// Events for tests: times on the test day, envelopes and log lines built from
// a few values, and logs read back as envelopes.
#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace testsupport
