// The reducer's own operations, shared by its event handlers (reducer.cpp),
// the bookkeeping of requests, waits and links (reducer_links.cpp) and the
// reading of packed states (reducer_state.cpp). Only the reducer and its
// tests include this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/reducer.hpp"

namespace reducer {

// ---- Operations shared by the event handlers -----------------------------
// `ts` is always the time text of the event being applied; `hint` the
// provider of its source, for node ids without ":".

/// Makes sure the node `id` and every missing ancestor (prefix before a "/")
/// exist; an existing node is left untouched. The node `id`.
Node& ensure_node(Reducer& r, std::string_view id, std::optional<std::string_view> hint,
                  std::string_view ts);

/// Moves `child` (which must exist) under `parent`, creating the parent; a
/// move onto itself, onto its current parent or into its own subtree does
/// nothing.
void set_parent(Reducer& r, std::string_view child, std::string_view parent,
                std::optional<std::string_view> hint, std::string_view ts);
void set_parent(Reducer& r, Node& child, std::string_view parent,
                std::optional<std::string_view> hint, std::string_view ts);

/// Whether a node in state `s` hasn't finished.
inline bool is_live(event::State s) { return !event::is_finished(s); }

/// Whether `target` is `start` or is reached walking up parent links from it.
bool is_ancestor(const Reducer& r, std::string_view start, std::string_view target);

/// Whether `node` could be a run of the agent program `name`.
bool provider_matches(const Node& node, std::string_view name);

// ---- Spawn requests and waits --------------------------------------------

/// Files spawn `position` of `node` into `open`, `pending` and `titled` as
/// its current fields say (and out of them otherwise).
void file_spawn(Reducer& r, std::string_view node, std::size_t position);
void file_spawn(Reducer& r, const Node& node, std::size_t position);
/// Appends the wait of a foreground spawn request to `node`; its position.
std::size_t open_spawn_wait(Node& node, std::string_view call_id, const Text& purpose,
                            std::string_view ts);
/// Files the open wait at `position` of `node` in `waits` and `targets`.
void register_wait(Reducer& r, const Node& node, std::size_t position);
/// Adds (`add`) or removes the wait (node, position) in `target`'s set.
void file_target(Reducer& r, std::string_view target, std::string_view node,
                 std::size_t position, bool add);
/// Ends the open waits on `target`; with `all` false spawn waits stay open.
void end_waits_on(Reducer& r, std::string_view target, std::string_view ts, bool all);
/// The requesting node (a view into `request`) and spawn that a filed request
/// names.
std::pair<std::string_view, const Spawn*> indexed_spawn(const Reducer& r,
                                                       const FiledRequest& request);
/// Whether both texts are times at most 2 s apart, either way.
bool near(std::string_view a, std::string_view b);
/// Closes `node`'s open spawns: marks them returned, ends their live agents
/// (canceled when the node was stopped, else completed) and their waits.
void close_spawns(Reducer& r, Node& node, std::string_view ts);
/// Cancels the live agents under an ending session and closes every spawn
/// under it; sessions linked below keep their own life.
void close_subtree(Reducer& r, std::string_view session, std::string_view ts);
/// Ends the wait at `position` of `node` when it is open.
void end_wait(Reducer& r, Node& node, std::size_t position, std::string_view ts);
/// Points the wait at `position` of `node` at `target` (or at nothing).
void retarget_wait(Reducer& r, Node& node, std::size_t position,
                   std::optional<std::string_view> target);
/// Ends every open wait of `node` named `wait_id`.
void end_waits_by_id(Reducer& r, Node& node, std::string_view wait_id, std::string_view ts);
/// The pending requests of class `cls` under `root`, in order (empty if none).
std::vector<FiledRequest> pending_for(const Reducer& r, std::string_view root,
                                      RequestClass cls);

// ---- Linking nodes to what started them ----------------------------------

/// Makes `child` the node started by `requester`'s request `call_id`,
/// releasing earlier claims; nothing when the request is unknown or the link
/// would make a cycle.
void attach_child(Reducer& r, std::string_view requester, std::string_view call_id,
                  std::string_view child);
/// Attaches an agent to a pending agent request of its session, when one fits.
void pair_agent(Reducer& r, std::string_view agent);
/// Attaches a session to a pending session request of its parent's session.
void pair_session(Reducer& r, std::string_view session, std::string_view start);
/// Whether `spawn` could have started `session`, which started at `start`.
bool request_fits(std::string_view start, const Node& session, const Spawn& spawn);
/// Retries the unpaired sessions that started at the time of a session
/// request just made by `requester`.
void expect_session(Reducer& r, std::string_view requester, clock::Time request_time);
/// Pairs a top-level session with a request that named its title.
void title_pairing(Reducer& r, std::string_view session);
/// The first titled request, made no later than `started_at` and not by the
/// session itself, or none.
std::optional<FiledRequest> titled_request(const Requests& requests,
                                     std::string_view started_at, std::string_view session);
/// Moves a session under the session whose process is its first known
/// ancestor process; whether it did.
bool link_by_process(Reducer& r, std::string_view session,
                     const std::vector<std::string>& ancestors, std::string_view ts);

// ---- Blocked nodes -------------------------------------------------------

/// The blocked record of every live node held up by open waits, in id order.
/// `finished` holds the ids of the finished nodes.
std::vector<std::pair<std::string, Blocked>> blocked_nodes(
    const NodeMap& nodes, const std::unordered_set<std::string_view>& finished);

}  // namespace reducer
