// The members of each event payload record: its keys, the fields they go to
// and which ones a record must have, in the order the writer puts them. The
// readers decode records by this description (event_read.cpp). Private to
// the event modules.
#pragma once

#include <string_view>
#include <tuple>

#include "core/event.hpp"
#include "core/json_layout.hpp"

namespace event {

using json::member;
using json::required;
using json::unless_empty;

/// The members of each record, in the order the writer puts them (see
/// json_layout.hpp): the readers and the writers are made from these.
template <typename R>
struct Layout;

// The order of each tuple is the order the decoders look keys up in, starting after the last key
// read, so lines written in this order match each key on the first try. A task item missing id,
// text or status breaks its list's rule, and the whole tasks.updated data then stays Unknown.
template <>
struct Layout<TaskItem> {
  static constexpr std::tuple members{
      required("id", &TaskItem::id), required("text", &TaskItem::text),
      member("active_text", &TaskItem::active_text), required("status", &TaskItem::status)};
};
template <>
struct Layout<SessionStarted> {
  using R = SessionStarted;
  // Nothing here is required, so {} decodes; each text accepts null, which clears it, while
  // ancestors must be an array of strings.
  static constexpr std::tuple members{
      member("cwd", &R::cwd),         member("source", &R::source),
      member("title", &R::title),     member("transcript_path", &R::transcript_path),
      member("link_method", &R::link_method), member("process", &R::process),
      unless_empty("ancestors", &R::ancestors)};
};
template <>
struct Layout<SessionEnded> {
  static constexpr std::tuple members{member("reason", &SessionEnded::reason)};
};
template <>
struct Layout<AgentSpawned> {
  using R = AgentSpawned;
  static constexpr std::tuple members{member("agent_type", &R::agent_type),
                                      member("purpose", &R::purpose),
                                      member("background", &R::background),
                                      member("call_id", &R::call_id)};
};
template <>
struct Layout<AgentFinished> {
  using R = AgentFinished;
  // status is not required: without it done() resets the field to the record's default, so the
  // line reads as completed.
  static constexpr std::tuple members{member("status", &R::status),
                                      member("summary", &R::summary),
                                      member("background", &R::background)};
};
template <>
struct Layout<Status> {
  using R = Status;
  // turn_end is a plain bool, so null breaks its rule; when absent it reads as false.
  static constexpr std::tuple members{required("state", &R::state), member("summary", &R::summary),
                                      member("title", &R::title),
                                      unless_empty("turn_end", &R::turn_end)};
};
template <>
struct Layout<TasksUpdated> {
  // Without items the list is empty; in token decoding an array mixing texts and objects breaks
  // the rule.
  static constexpr std::tuple members{member("items", &TasksUpdated::items)};
};
template <>
struct Layout<TaskUpserted> {
  using R = TaskUpserted;
  // status accepts null or a TaskStatus name; any other text, such as "done", breaks the rule.
  static constexpr std::tuple members{required("id", &R::id), member("text", &R::text),
                                      member("active_text", &R::active_text),
                                      member("status", &R::status)};
};
template <>
struct Layout<TaskDeleted> {
  static constexpr std::tuple members{required("id", &TaskDeleted::id)};
};
template <>
struct Layout<SpawnRequested> {
  using R = SpawnRequested;
  // A missing kind reads as agent and a missing background as false, while run, an optional bool,
  // stays unset.
  static constexpr std::tuple members{
      required("call_id", &R::call_id), member("kind", &R::kind),
      member("agent_type", &R::agent_type), member("purpose", &R::purpose),
      member("background", &R::background), member("run", &R::run), member("title", &R::title)};
};
template <>
struct Layout<SpawnReturned> {
  using R = SpawnReturned;
  static constexpr std::tuple members{required("call_id", &R::call_id),
                                      member("child", &R::child),
                                      member("outcome", &R::outcome)};
};
template <>
struct Layout<WaitStarted> {
  using R = WaitStarted;
  // Both wait_id and on must come; only reason may be absent or null.
  static constexpr std::tuple members{required("wait_id", &R::wait_id), required("on", &R::on),
                                      member("reason", &R::reason)};
};
template <>
struct Layout<WaitEnded> {
  using R = WaitEnded;
  static constexpr std::tuple members{required("wait_id", &R::wait_id),
                                      member("outcome", &R::outcome)};
};
template <>
struct Layout<MessageSent> {
  using R = MessageSent;
  static constexpr std::tuple members{
      required("message_id", &R::message_id), required("to", &R::to),
      member("reply_to", &R::reply_to), member("summary", &R::summary), member("body", &R::body)};
};
template <>
struct Layout<Activity> {
  using R = Activity;
  // may_ask, like turn_end, must be a boolean when present.
  static constexpr std::tuple members{required("tool", &R::tool), member("label", &R::label),
                                      unless_empty("may_ask", &R::may_ask)};
};
template <>
struct Layout<Keyframe> {
  using R = Keyframe;
  // part and parts take an unsigned or non-negative integer; -1 or 1.5 breaks the rule, and the
  // data stays Unknown.
  static constexpr std::tuple members{required("part", &R::part), required("parts", &R::parts),
                                      required("text", &R::text),
                                      unless_empty("restart", &R::restart)};
};

}  // namespace event
