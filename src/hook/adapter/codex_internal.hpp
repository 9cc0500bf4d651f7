// The parts of Codex's adapter that its own files share, for its tests: the
// rollouts' sessions root and tail, the plan's items, and the wait for a
// turn's records; and the own log's events, which only its tests ask for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/adapter/codex.hpp"

namespace adapter::codex {

/// The sessions root of a rollout file: its fourth parent folder; none when
/// the path has fewer parents.
std::optional<std::filesystem::path> sessions_root(std::string_view rollout);

/// The last 512 KiB of a rollout file from its first whole line on; none when
/// it is no readable regular file.
std::optional<std::string> rollout_tail(const std::filesystem::path& rollout);

/// The task items of an update_plan "plan" array; ids are 1-based positions
/// over all elements, skipped ones included.
std::vector<event::TaskItem> plan_items(const json::Value& plan);

/// events_in of the session's own log: its recorded events, in file order.
std::vector<json::Value> own_events(std::string_view session);

/// Sleeps 100 ms, resuming after signals.
void pause_100ms();

/// Rereads the rollout (at most 30 times, calling `pause` after each read)
/// until the turn's records are there: true as soon as it holds the turn's
/// completed "Plan" item; false once the turn's context shows a mode other
/// than plan, its task_complete is there, the file can't be read, or the
/// reads are used up.
bool turn_wait(const std::filesystem::path& rollout, std::string_view turn,
               const std::function<void()>& pause = pause_100ms);

}  // namespace adapter::codex
