// Parent links between sessions and their W3C trace context.
//
// A session that starts another leaves variables for its children: a
// recording parent sets KESTRUNE_PARENT (its node id), each agent's marker
// (KESTRUNE_PARENT_CODEX: the agent's session it was set inside) and
// TRACEPARENT; the agents themselves set their own variables
// (CODEX_THREAD_ID). The agents' variables are their rows' in agents::all.
// This module reads them back into a parent node id and a trace context, and
// makes the ones a recording parent leaves.
//
// `link` is a struct of static members rather than a namespace: POSIX
// declares a function ::link in <unistd.h>, and a namespace cannot share a
// name with a function in the same scope, while a class can. Calls read the
// same either way (`link::parent_here(id)`), and the header can be included
// together with <unistd.h> in any order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct link {
  link() = delete;

  /// The value of the linking variable `name`: absent when unset or not
  /// valid UTF-8 (set but empty is present). The texts it gives must outlive
  /// their use.
  using LinkEnv = std::function<std::optional<std::string_view>(std::string_view name)>;

  /// The parent node id named by this process's linking variables for the
  /// session `own_id` (may be empty), or none; see parent_in.
  static std::optional<std::string> parent_here(std::string_view own_id);

  /// The parent node id named by `env` for the session `own_id`, or none. An
  /// agent's session (a Codex thread, below its Codex session when that
  /// differs) wins over a later row's (a Cursor chat), which wins over
  /// KESTRUNE_PARENT. An agent's variable that is unset, isn't a usable id
  /// (valid_id), or yields because the agent's marker shows that
  /// KESTRUNE_PARENT was set inside that same session, is passed over for the
  /// next candidate. The first candidate left wins: when its node id isn't
  /// well formed or is `own_id`, the result is none, and the candidates below
  /// it are not tried.
  static std::optional<std::string> parent_in(const LinkEnv& env, std::string_view own_id);

  /// The variables a recording parent with the node id `node` and the trace
  /// context `trace` leaves the sessions it starts, in order: KESTRUNE_PARENT,
  /// each agent's marker set to the agent's session here ("" when unset or
  /// not UTF-8), TRACEPARENT.
  static std::vector<std::pair<std::string_view, std::string>> for_children(std::string_view node,
                                                                           std::string_view trace);

  /// `candidate` trimmed of white space when it is a well-formed node id
  /// ("provider:id[/id...]", at most 300 bytes, no control characters)
  /// different from `own_id`; else none.
  static std::optional<std::string> parent_from(std::optional<std::string_view> candidate,
                                                std::string_view own_id);

  /// Whether `id`, trimmed of white space, is a usable agent id: 1 to 128
  /// ASCII letters, digits, "_" or "-".
  static bool valid_id(std::string_view id);

  /// The session's trace context "00-{trace}-{span}-01": the trace id of a
  /// valid `incoming` traceparent, else one derived from `node_id`; the span
  /// id always derived from `node_id`. Never fails.
  static std::string traceparent(std::string_view node_id,
                                 std::optional<std::string_view> incoming);

  /// FNV-1a 64 of the bytes of `text`.
  static std::uint64_t fnv1a(std::string_view text);

  /// The k-th id derived from an FNV-1a hash: (hash ^ k) * 0x1EFAC7090AEF4A21,
  /// never 0 (a zero product gives 1).
  static std::uint64_t trace_hash(std::uint64_t hash, std::uint64_t k);
};
