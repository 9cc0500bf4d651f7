// Sample events shared by the event tests: lines with a fixed head, and every
// payload record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/event.hpp"
#include "support/events.hpp"

namespace event_samples {

// The fixed leading keys of a status event, without braces, so that tests can append more keys
// after it.
inline constexpr const char* head = R"("v":1,"id":"01J","ts":"2025-01-02T03:04:05.678Z","type":"status","node":"n")";

// The text given must start with a comma, or be empty, for the line to be valid JSON.
inline std::string line(const std::string& rest) { return std::string("{") + head + rest + "}"; }

using testsupport::parsed;

// Every record, once with every key set and once with as few as it allows.
inline std::vector<event::Payload> sample_payloads() {
  using namespace event;
  // Each payload record appears twice, once with every field set and once with as few as it
  // allows; Keyframe also appears with the largest 64-bit first value and an empty text, and
  // Unknown holds an object, an array, a string and a number, so that a test looping over these
  // covers every kind of payload.
  return {
      SessionStarted{"/w", "startup", "T", "/t.jsonl", "env", "12@345", {"1@2", "3@4"}},
      SessionStarted{},
      SessionEnded{"exit"},
      SessionEnded{},
      AgentSpawned{"explore", "look", true, "c1"},
      AgentSpawned{std::nullopt, std::nullopt, false, std::nullopt},
      AgentFinished{Outcome::Canceled, "done", false},
      AgentFinished{},
      Status{State::InputRequired, "s", "t", true},
      Status{State::Canceled, std::nullopt, "", false},
      TasksUpdated{{TaskItem{"1", "a", "doing a", TaskStatus::InProgress},
                    TaskItem{"2", "", std::nullopt, TaskStatus::Completed}}},
      TasksUpdated{},
      TaskUpserted{"1", "a", "b", TaskStatus::Pending},
      TaskUpserted{"1", std::nullopt, std::nullopt, std::nullopt},
      TaskDeleted{"1"},
      SpawnRequested{"c", SpawnKind::Session, "codex", "p", true, false, "t"},
      SpawnRequested{"c"},
      SpawnReturned{"c", "codex:1", "ok"},
      SpawnReturned{""},
      WaitStarted{"w", "n", "r"},
      WaitStarted{"w", "n", std::nullopt},
      WaitEnded{"w", "timeout"},
      WaitEnded{"w", std::nullopt},
      MessageSent{"m", "n", "m0", "s", "b"},
      MessageSent{"m", "n"},
      Activity{"Bash", "ls", true},
      Activity{"Bash"},
      Keyframe{0, 1, "abc", true},
      Keyframe{18446744073709551615ULL, 3, "", false},
      Payload::Unknown{parsed(R"({"x":[1,{"y":null}]})")},
      Payload::Unknown{parsed("[1,\"a\"]")},
      Payload::Unknown{json::Value("text")},
      Payload::Unknown{json::Value(3)},
  };
}

}  // namespace event_samples
