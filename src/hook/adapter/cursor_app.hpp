// The states that Cursor's app shows (chats waiting for an approval or a
// question, archived chats, cloud agents' names), appended to the chats' logs
// by the long-running processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hook/adapter/cursor.hpp"

namespace adapter::cursor {

/// The adapter tag of the lines the app-state marking appends.
inline constexpr std::string_view app_adapter = "cursor-app@1";

/// The last line of a chat's log that says something about the node's state.
struct LatestEvent {
  std::string type;
  std::optional<std::string> state;    // data.state
  std::optional<std::string> summary;  // data.summary
  std::optional<std::string> adapter;  // source.adapter

  bool operator==(const LatestEvent&) const = default;
};

/// Appends `draft` to the log at `log` (which should exist; its folder is not
/// created) as one line stamped now by "cursor-app@1"; true when written.
bool append_app_event(const std::filesystem::path& log, Draft draft);

/// The latest line of the last 64 KiB of `log` for `node` that is not a task
/// list, an unknown event or an activity that says nothing of the state.
std::optional<LatestEvent> latest_event(const std::filesystem::path& log, std::string_view node);

/// Marks the chats that the app shows waiting for an approval or a question
/// (and ends those marks) in the Cursor logs of `events` written in the last
/// 30 minutes; answers the number of lines appended.
std::size_t mark_waiting(const std::filesystem::path& events);

/// Ends the chats the app has archived with a "session.ended" (reason
/// "archived"), once each; answers the number of lines appended.
std::size_t mark_archived(const std::filesystem::path& events);

/// When each cloud agent's name was last asked, shared by the calls of one
/// process. Safe to use from several threads.
class NamesAsked {
 public:
  /// Whether `id` may be asked at `now`: true (and `now` kept) unless it was
  /// asked less than `interval` (whole seconds) before.
  bool claim(std::string_view id, std::chrono::seconds interval,
             std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> asked_;
};

/// On a Cursor cloud machine: caches each recent cloud agent's name in the
/// data folder and, when it changed, announces it in the agent's log as a
/// status repeating its last state. Answers the number of statuses appended.
/// Uses the process's own table of names asked.
std::size_t name_cloud_chats(const std::filesystem::path& events);

/// name_cloud_chats with the table of names asked given.
std::size_t name_cloud_chats(const std::filesystem::path& events, NamesAsked& asked);

}  // namespace adapter::cursor
