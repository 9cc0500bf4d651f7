// Random but reproducible event logs that exercise the whole fold: sessions
// of every provider linked by environment, process and title, recorded
// commands, spawn requests of every kind with their agents and sessions,
// waits, tasks, statuses (late ones too), approvals, messages and ends.
// Shared by the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/event.hpp"
#include "core/json.hpp"

namespace scenario {

// Builds a random but repeatable event log. Every choice comes from the one seeded `rng_`, so the
// same seed and start give the same events. The pools of sessions, agents, processes, calls and
// waits only grow, so later events can name ids from earlier ones. One `step` can append more than
// one event.
class Generator {
 public:
  /// Events from `start` on; with `odd_times` false, no event carries a
  /// time that does not read (such events sort before every other).
  explicit Generator(std::uint32_t seed, clock::Time start = *clock::parse("2025-06-01T10:00:00Z"),
                     bool odd_times = true)
      : rng_(seed), now_(start), odd_times_(odd_times) {}

  /// `n` more events, in the order they were recorded (mostly time order).
  std::vector<event::Envelope> take(std::size_t n) {
    // `add` and the burst branch of `step` append through `out_`, so they may only run while
    // `take` has it pointing at this local vector.
    std::vector<event::Envelope> out;
    out_ = &out;
    while (out.size() < n) step();
    // The burst branch appends three events at once, so the log can overshoot. For example, with n
    // = 5 and 4 events already made, a burst brings it to 7 and this trims it back to 5.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    // Cleared so that no pointer to the returned vector outlives the call.
    out_ = nullptr;
    return out;
  }

 private:
  // `n` must be nonzero, and `any` must get a non-empty vector; every caller checks this or runs
  // after a session exists.
  std::size_t pick(std::size_t n) { return rng_() % n; }
  // `rng_() % 100` lands in 0..99, so `chance(0)` is never true and `chance(100)` always is.
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  template <typename T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::optional<std::string> maybe(unsigned percent, std::string s) {
    if (chance(percent)) return s;
    return std::nullopt;
  }

  // With no sessions yet it creates one, so there is always something to name. Otherwise 40% of
  // draws pick an agent, when any exist, and the rest pick a known session.
  std::string node() {
    if (sessions_.empty()) return new_session_id();
    if (!agents_.empty() && chance(40)) return any(agents_);
    return any(sessions_);
  }
  // `made_` is one counter shared by every made-up name (sessions, agents, calls, waits,
  // processes), so ids never collide. The third name made might read "codex:s3".
  std::string new_session_id() {
    static const std::vector<std::string> providers = {"claude-code", "codex", "cursor", "run"};
    std::string id = fmt::format("{}:s{}", any(providers), ++made_);
    sessions_.push_back(id);
    return id;
  }
  std::string title() {
    static const std::vector<std::string> titles = {"Fix login", "make", "aider", "Refactor"};
    return any(titles);
  }
  std::string state() {
    static const std::vector<std::string> states = {"working",   "input_required", "idle",
                                                    "completed", "failed",         "canceled"};
    return any(states);
  }
  std::string task_status() {
    static const std::vector<std::string> statuses = {"pending", "in_progress", "completed"};
    return any(statuses);
  }

  // Every generated event except those from the burst goes through here. It sets the time, the id,
  // the time text and an optional source, and appends to `out_`.
  void add(std::string type, std::string node, json::Value data,
           std::optional<std::string> parent = std::nullopt) {
    // Time moves on by up to 3 s; some events share an instant, a few come
    // late, and a few carry a time that does not read.
    if (!chance(15)) now_ += std::chrono::milliseconds(pick(3000));
    clock::Time t = now_;
    // `pick(20)` is 0..19, so a late event reads up to 19 s before `now_`. `now_` itself never
    // moves back.
    if (chance(3)) t -= std::chrono::seconds(pick(20));
    event::Envelope e;
    // Ids mostly follow the order of recording; some are out of order.
    ++ids_;
    // The second number is always `ids_`, so ids stay unique. The first is sometimes an earlier
    // number. With `ids_` = 7 and a draw of 2, the id holds 2 in its first field and 7 in its
    // second, so it sorts before ids 3 to 6.
    e.id = fmt::format("01JX{:016d}{:06d}", chance(5) ? pick(ids_) : ids_, ids_);
    // `&&` short-circuits, so with `odd_times_` false this `chance` is never drawn. That changes
    // the random sequence from here on.
    e.ts = odd_times_ && chance(2) ? std::string("not a time") : clock::format(t);
    e.type = std::move(type);
    e.node = std::move(node);
    e.parent = std::move(parent);
    // The source is only attached to nodes without a colon in their id.
    if (chance(10) && e.node.find(':') == std::string::npos) e.source = event::Source{"codex"};
    e.data = std::move(data);
    out_->push_back(std::move(e));
  }

  void step() {
    json::Value d = json::Value::object();
    // `roll` is 0..99, and the width of each band below is that kind's weight. A branch guarded by
    // a non-empty pool falls through to the next band when the pool is empty. For example, roll 33
    // with no calls yet gives a `wait.started`.
    std::size_t roll = pick(100);
    // Forced while there are no sessions, because later branches call `any(sessions_)`.
    if (roll < 8 || sessions_.empty()) {
      bool again = !sessions_.empty() && chance(15);
      std::string id = again ? any(sessions_) : new_session_id();
      std::optional<std::string> parent;
      if (chance(50) && sessions_.size() > 1) parent = node();
      // Drops a parent that came out as the session itself, so a session never starts under
      // itself.
      if (parent == id) parent.reset();
      d["cwd"] = "/work";
      if (chance(30)) d["title"] = title();
      if (chance(40)) {
        std::string process = fmt::format("{}@1", ++made_);
        processes_.push_back(process);
        d["process"] = process;
      }
      // This may name the process just made for this same session, since it was pushed a few lines
      // up.
      if (!processes_.empty() && chance(40)) d["ancestors"] = json::Value::array({any(processes_)});
      if (parent && id.starts_with("run:")) d["link_method"] = "run";
      add("session.started", id, std::move(d), parent);
    } else if (roll < 18) {
      std::string requester = node();
      std::string call = fmt::format("c{}", ++made_);
      // The call is kept with its requester, so a later `spawn.returned` comes from the node that
      // asked.
      calls_.push_back({requester, call});
      d["call_id"] = call;
      if (chance(40)) d["kind"] = "session";
      static const std::vector<std::string> types = {"Explore", "claude", "codex", "aider"};
      if (chance(60)) d["agent_type"] = any(types);
      if (chance(50)) d["purpose"] = "look around";
      if (chance(30)) d["background"] = chance(70);
      if (chance(15)) d["run"] = chance(50);
      if (chance(15)) d["title"] = title();
      add("spawn.requested", requester, std::move(d));
    } else if (roll < 26) {
      // Agents nest under a session or another agent, giving ids such as "codex:s1/a4" and,
      // deeper, "codex:s1/a4/a9".
      std::string under = chance(30) && !agents_.empty() ? any(agents_) : any(sessions_);
      std::string id = fmt::format("{}/a{}", under, ++made_);
      agents_.push_back(id);
      static const std::vector<std::string> types = {"Explore", "general", "claude"};
      if (chance(60)) d["agent_type"] = any(types);
      if (!calls_.empty() && chance(40)) d["call_id"] = any(calls_).second;
      if (chance(20)) d["background"] = chance(50);
      add("agent.spawned", id, std::move(d));
    } else if (roll < 31) {
      // One time in five, or when there are no agents, this finishes a background id that no
      // `agent.spawned` ever named.
      std::string id = !agents_.empty() && chance(80)
                           ? any(agents_)
                           : fmt::format("{}/bg{}", any(sessions_), ++made_);
      static const std::vector<std::string> outcomes = {"completed", "failed", "canceled"};
      if (chance(80)) d["status"] = any(outcomes);
      if (chance(30)) d["background"] = chance(50);
      add("agent.finished", id, std::move(d));
    } else if (roll < 37 && !calls_.empty()) {
      // This binds references into `calls_`. They stay valid because nothing in this branch adds
      // to the vector.
      const auto& [requester, call] = any(calls_);
      d["call_id"] = call;
      if (chance(40)) d["child"] = chance(50) || agents_.empty() ? any(sessions_) : any(agents_);
      add("spawn.returned", requester, std::move(d));
    } else if (roll < 42) {
      std::string waiter = node();
      std::string id =
          chance(20) && !calls_.empty() ? any(calls_).second : fmt::format("w{}", ++made_);
      waits_.push_back({waiter, id});
      d["wait_id"] = id;
      // One time in five the wait is on an id that no event ever starts.
      d["on"] = chance(80) ? node() : fmt::format("codex:missing{}", made_);
      if (chance(50)) d["reason"] = "results";
      add("wait.started", waiter, std::move(d));
    } else if (roll < 46 && !waits_.empty()) {
      // Waits are never removed, so the same wait can end more than once.
      const auto& [waiter, id] = any(waits_);
      d["wait_id"] = id;
      add("wait.ended", waiter, std::move(d));
    } else if (roll < 51) {
      json::Value items = json::Value::array();
      // `pick(4)` gives 0..3 items, so the list can be empty.
      for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        json::Value item = {{"id", fmt::format("{}", i)},
                            {"text", fmt::format("step {}", i)},
                            {"status", task_status()}};
        if (chance(50)) item["active_text"] = fmt::format("doing {}", i);
        items.push_back(std::move(item));
      }
      d["items"] = std::move(items);
      add("tasks.updated", node(), std::move(d));
    } else if (roll < 56) {
      // Task ids "0".."5" overlap the ids "0".."3" of `tasks.updated` items, so upserts and
      // deletes hit existing tasks as well as unknown ones.
      d["id"] = fmt::format("{}", pick(6));
      if (chance(50)) d["text"] = "a task";
      if (chance(30)) d["active_text"] = "doing it";
      if (chance(70)) d["status"] = task_status();
      add("task.upserted", node(), std::move(d));
    } else if (roll < 59) {
      d["id"] = fmt::format("{}", pick(6));
      add("task.deleted", node(), std::move(d));
    } else if (roll < 71) {
      d["state"] = state();
      if (chance(40)) d["summary"] = fmt::format("summary {}", pick(50));
      if (chance(10)) d["title"] = title();
      if (chance(20)) d["turn_end"] = true;
      add("status", node(), std::move(d));
    } else if (roll < 83) {
      static const std::vector<std::string> tools = {"Bash", "Edit", "Plan mode", "Turn stopped"};
      d["tool"] = any(tools);
      if (chance(50)) d["label"] = chance(50) ? "npm test" : "";
      if (chance(40)) d["may_ask"] = true;
      add("activity", node(), std::move(d));
    } else if (roll < 88) {
      // N is drawn from 0..made_, so message ids repeat and can name numbers used by other kinds.
      d["message_id"] = fmt::format("m{}", pick(made_ + 1));
      std::string to = node();
      // This keeps the last path part: "codex:s1/a4" becomes "a4". For a session id, `rfind` gives
      // npos, and npos + 1 is 0, so the whole id stays.
      if (chance(30)) to = to.substr(to.rfind('/') + 1);
      d["to"] = to;
      if (chance(30)) d["summary"] = "hello";
      if (chance(20)) d["body"] = "a \"quoted\" body\n";
      // The sender is drawn separately from `to`, so it can be the recipient itself.
      add("message.sent", node(), std::move(d));
    } else if (roll < 93) {
      // Ended sessions stay in `sessions_`, so later events can still come from them.
      add("session.ended", any(sessions_), std::move(d));
    } else if (roll < 95) {
      // Produces a type that no other branch produces.
      add("something.new", node(), std::move(d));
    } else {
      // A burst in one instant: sessions that start together under a parent,
      // and the requests that might claim them.
      now_ += std::chrono::seconds(1);
      std::string parent = any(sessions_);
      for (int i = 0; i < 2; ++i) {
        std::string id = new_session_id();
        json::Value s = {{"cwd", "/work"}};
        std::string ts_before = clock::format(now_);
        event::Envelope e;
        ++ids_;
        e.id = fmt::format("01JX{:016d}{:06d}", ids_, ids_);
        e.ts = ts_before;
        e.type = "session.started";
        e.node = id;
        e.parent = parent;
        e.data = std::move(s);
        out_->push_back(std::move(e));
      }
      event::Envelope r;
      ++ids_;
      r.id = fmt::format("01JX{:016d}{:06d}", ids_, ids_);
      r.ts = clock::format(now_);
      r.type = "spawn.requested";
      r.node = parent;
      std::string call = fmt::format("c{}", ++made_);
      calls_.push_back({parent, call});
      // The request is registered in `calls_` like any other, so a later `spawn.returned` can name
      // it.
      r.data = {{"call_id", call}, {"kind", "session"}};
      out_->push_back(std::move(r));
    }
  }

  std::mt19937 rng_;
  std::vector<event::Envelope>* out_ = nullptr;
  clock::Time now_;
  bool odd_times_;
  // `ids_` counts the envelopes made, including those `take` trims. `made_` numbers every made-up
  // name.
  std::size_t ids_ = 0, made_ = 0;
  std::vector<std::string> sessions_, agents_, processes_;
  std::vector<std::pair<std::string, std::string>> calls_, waits_;
};

/// `n` events of a reproducible random log.
inline std::vector<event::Envelope> random_log(std::uint32_t seed, std::size_t n) {
  // Unreadable times are included.
  return Generator(seed).take(n);
}

/// `n` events of a reproducible random log that all come a day after
/// `random_log`'s (none of them at an unreadable time).
inline std::vector<event::Envelope> next_day_log(std::uint32_t seed, std::size_t n) {
  // Because the `odd_times` draw is skipped, the random sequence differs, so this is not
  // `random_log`'s log moved by a day.
  return Generator(seed, *clock::parse("2025-06-02T10:00:00Z"), false).take(n);
}

}  // namespace scenario
