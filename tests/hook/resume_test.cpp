/*
 * Checks how reducer nodes become resume plans: resume::resume and resume::cursor_cli each yield a
 * Resume (program, arguments, label, fork flag, folder) or nothing, depending on provider, node
 * kind, state, folder and id. Expected plans come from plan(), and nodes are built with node().
 * The other tests cover the helpers that validate session ids and that build or recognize app
 * links.
 */
#include "graph/reopen.hpp"
#include "hook/resume.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using event::State;
using reducer::NodeKind;
using resume::Resume;

// `ended` becomes a fixed ended_at stamp; every other field is taken as given.
reducer::Node node(std::string id, std::string provider, NodeKind kind, State state,
                   std::optional<std::string> cwd, bool ended) {
  reducer::Node n;
  n.id = std::move(id);
  n.provider = std::move(provider);
  n.kind = kind;
  n.state = state;
  n.cwd = std::move(cwd);
  if (ended) n.ended_at = "2024-05-01T12:00:00.000Z";
  return n;
}

// Every expected plan uses cwd "/w" and no link, matching the folder the test nodes carry.
Resume plan(std::string program, std::vector<std::string> args, std::string label, bool fork) {
  return Resume{.args = std::move(args),
                .cwd = "/w",
                .link = std::nullopt,
                .label = std::move(label),
                .program = std::move(program),
                .fork = fork};
}

// resume is the expected result of resume::resume and cursor_cli that of resume::cursor_cli; in
// every case below at most one of them is set.
struct PlanCase {
  const char* name;
  reducer::Node node;
  std::optional<Resume> resume;
  std::optional<Resume> cursor_cli;
};

TEST(Resume, PlansForEveryProviderAndState) {
  const auto S = NodeKind::Session;
  const auto A = NodeKind::Agent;
  // Open sessions fork: claude adds --fork-session and codex uses "fork" instead of "resume".
  // Ended sessions resume in place with fork false.
  auto claude_open = plan("claude", {"--resume", "abc", "--fork-session"}, "Claude Code", true);
  auto claude_ended = plan("claude", {"--resume", "abc"}, "Claude Code", false);
  auto codex_open = plan("codex", {"fork", "t-1"}, "Codex", true);
  auto codex_ended = plan("codex", {"resume", "t-1"}, "Codex", false);
  // Cursor sessions never get a resume plan, only a cursor_cli one, and none while Working.
  auto cursor = plan("agent", {"--resume", "chat_9"}, "Cursor CLI", false);

  // No plan is made for run nodes, for Agent-kind nodes (even one without a slash in its id), for
  // a missing or empty cwd, when the provider disagrees with the id's prefix, or when the id holds
  // a character outside the allowed set.
  const std::vector<PlanCase> cases = {
      {"claude working", node("claude-code:abc", "claude-code", S, State::Working, "/w", false),
       claude_open, std::nullopt},
      {"claude waiting", node("claude-code:abc", "claude-code", S, State::InputRequired, "/w", false),
       claude_open, std::nullopt},
      {"claude idle", node("claude-code:abc", "claude-code", S, State::Idle, "/w", false),
       claude_open, std::nullopt},
      {"claude completed", node("claude-code:abc", "claude-code", S, State::Completed, "/w", true),
       claude_ended, std::nullopt},
      {"claude failed", node("claude-code:abc", "claude-code", S, State::Failed, "/w", true),
       claude_ended, std::nullopt},
      {"claude canceled", node("claude-code:abc", "claude-code", S, State::Canceled, "/w", true),
       claude_ended, std::nullopt},
      {"codex working", node("codex:t-1", "codex", S, State::Working, "/w", false), codex_open,
       std::nullopt},
      {"codex idle", node("codex:t-1", "codex", S, State::Idle, "/w", false), codex_open,
       std::nullopt},
      {"codex completed", node("codex:t-1", "codex", S, State::Completed, "/w", true),
       codex_ended, std::nullopt},
      {"codex canceled", node("codex:t-1", "codex", S, State::Canceled, "/w", true), codex_ended,
       std::nullopt},
      {"cursor working", node("cursor:chat_9", "cursor", S, State::Working, "/w", false),
       std::nullopt, std::nullopt},
      {"cursor waiting", node("cursor:chat_9", "cursor", S, State::InputRequired, "/w", false),
       std::nullopt, cursor},
      {"cursor idle", node("cursor:chat_9", "cursor", S, State::Idle, "/w", false), std::nullopt,
       cursor},
      {"cursor completed", node("cursor:chat_9", "cursor", S, State::Completed, "/w", true),
       std::nullopt, cursor},
      {"cursor failed", node("cursor:chat_9", "cursor", S, State::Failed, "/w", true),
       std::nullopt, cursor},
      {"run", node("run:r1", "run", S, State::Completed, "/w", true), std::nullopt, std::nullopt},
      {"claude subagent", node("claude-code:abc/a1", "claude-code", A, State::Idle, "/w", false),
       std::nullopt, std::nullopt},
      {"codex agent kind", node("codex:t-1", "codex", A, State::Idle, "/w", false), std::nullopt,
       std::nullopt},
      {"cursor subagent", node("cursor:chat_9/s", "cursor", A, State::Idle, "/w", false),
       std::nullopt, std::nullopt},
      {"no folder", node("claude-code:abc", "claude-code", S, State::Idle, std::nullopt, false),
       std::nullopt, std::nullopt},
      {"empty folder", node("codex:t-1", "codex", S, State::Idle, "", true), std::nullopt,
       std::nullopt},
      {"cursor empty folder", node("cursor:chat_9", "cursor", S, State::Idle, "", true),
       std::nullopt, std::nullopt},
      {"provider and prefix disagree", node("codex:t-1", "claude-code", S, State::Idle, "/w", true),
       std::nullopt, std::nullopt},
      {"bad session id", node("claude-code:a.b", "claude-code", S, State::Idle, "/w", true),
       std::nullopt, std::nullopt},
  };
  for (const PlanCase& c : cases) {
    EXPECT_EQ(resume::resume(c.node), c.resume) << c.name;
    EXPECT_EQ(resume::cursor_cli(c.node), c.cursor_cli) << c.name;
  }
}

// node_session_id strips a prefix that must match from the start. It accepts 1 to 128 letters,
// digits, '_' or '-', the first being a letter or digit; any dot, space, slash or non-ASCII byte
// is refused.
TEST(Resume, NodeSessionIdForms) {
  const std::string max(128, 'a');
  struct Case {
    std::string id;
    std::string_view prefix;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"codex:abc", "codex:", "abc"},
      {"codex:0a_b-C", "codex:", "0a_b-C"},
      {"codex:" + max, "codex:", max},
      {"codex:" + max + "a", "codex:", std::nullopt},
      {"codex:", "codex:", std::nullopt},
      {"codex:-abc", "codex:", std::nullopt},
      {"codex:_abc", "codex:", std::nullopt},
      {"codex:a.b", "codex:", std::nullopt},
      {"codex:a b", "codex:", std::nullopt},
      {"codex:abc/def", "codex:", std::nullopt},
      {"cursor:abc", "codex:", std::nullopt},
      {"xcodex:abc", "codex:", std::nullopt},
      {"claude-code:\xc3\xa9", "claude-code:", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resume::node_session_id(c.id, c.prefix);
    // Copied into optional<string> so that it compares with want.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.id;
  }
}

// claude_app_link needs the exact lowercase "local_" prefix followed by 1 to 64 characters, where
// '-' is allowed but '_', a space and '&' are not.
TEST(Resume, AppLinks) {
  const std::string id64 = "local_" + std::string(64, 'a');
  EXPECT_EQ(resume::claude_app_link("local_ab-12"), "claude://code/continue?session=local_ab-12");
  EXPECT_EQ(resume::claude_app_link("local_x"), "claude://code/continue?session=local_x");
  EXPECT_EQ(resume::claude_app_link(id64), "claude://code/continue?session=" + id64);
  for (std::string bad : {std::string("abc"), std::string("local_"), std::string("local_a_b"),
                          std::string("local__a"), id64 + "a", std::string("Local_abc"),
                          std::string("local_a b"), std::string("local_a&x=1")})
    EXPECT_EQ(resume::claude_app_link(bad), std::nullopt) << bad;

  // codex_app_link takes 1 to 128 characters; '_' and '-' are allowed, even leading, while '/',
  // '?' and '.' are refused.
  const std::string id128(128, 'z');
  EXPECT_EQ(resume::codex_app_link("019a-b_c"), "codex://threads/019a-b_c");
  EXPECT_EQ(resume::codex_app_link("_x"), "codex://threads/_x");
  EXPECT_EQ(resume::codex_app_link(id128), "codex://threads/" + id128);
  for (std::string bad : {std::string(""), id128 + "z", std::string("a/b"), std::string("a?b"),
                          std::string("a.b")})
    EXPECT_EQ(resume::codex_app_link(bad), std::nullopt) << bad;
}

// app_of_link names an app only for links the two builders could produce: the id after the fixed
// prefix must itself pass, and extra query parts, path segments or other schemes give nullopt.
TEST(Resume, AppOfLink) {
  struct Case {
    std::string link;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"claude://code/continue?session=local_abc", "the Claude app"},
      {"claude://code/continue?session=local_", std::nullopt},
      {"claude://code/continue?session=local_a_b", std::nullopt},
      {"claude://code/continue?session=", std::nullopt},
      {"claude://code/continue?session=abc", std::nullopt},
      {"claude://code/continue?session=local_abc&x=1", std::nullopt},
      {"codex://threads/019a-b_c", "the ChatGPT app"},
      {"codex://threads/", std::nullopt},
      {"codex://threads/a/b", std::nullopt},
      {"codex://thread/abc", std::nullopt},
      {"https://example.com/threads/abc", std::nullopt},
      {"codex://threads", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resume::app_of_link(c.link), c.want) << c.link;
}

}  // namespace
