/*
 * Turns a Claude Code hook payload into a Translation: a file key from "session_id" plus zero or
 * one draft, chosen by "hook_event_name". Session start and end become events at the session's
 * node, and any other hook goes through unknown_hook at the agent's node when "agent_id" is
 * present. Two helpers stand beside it: one finds an agent launch in a tool call's shell command,
 * and one reads a file whole, or only its tail, as UTF-8 text.
 */
#include "adapter/claude_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "paths.hpp"

namespace adapter {

namespace claude_code {

// For example, session "s1" with agent "a2" gives "claude-code:s1/a2", and without an agent it
// gives "claude-code:s1".
std::string node_id(std::string_view session, std::optional<std::string_view> agent) {
  if (agent) return fmt::format("claude-code:{}/{}", session, *agent);
  return fmt::format("claude-code:{}", session);
}

std::optional<shell::Launch> launch_in_command(const json::Value& payload) {
  auto command = json_at(payload, {"tool_input", "command"});
  if (!command) return std::nullopt;
  std::optional<std::string_view> extra;
  // The environment value is passed on only when it is valid UTF-8; otherwise extra stays empty,
  // exactly as when the variable is unset.
  if (const char* value = std::getenv("KESTRUNE_AGENT_COMMANDS"); value && json::valid_utf8(value))
    extra = value;
  return shell::agent_launch(*command, shell::extra_commands(extra));
}

std::optional<std::string> read_tail(const std::filesystem::path& path, bool tail,
                                     std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return after a successful open, including the error returns
  // below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st{};
  if (fstat(fd, &st) != 0) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Checking size >= limit first keeps the unsigned subtraction from wrapping. For example, with
  // size 1000, limit 300 and tail set, start is 700; with size 200, start is 0 and the whole file
  // is read.
  std::uint64_t start = tail && size >= limit ? size - limit : 0;
  if (lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  // The reserve is only a hint: reads go on until end of file, so bytes appended after fstat are
  // still taken.
  bytes.reserve(static_cast<std::size_t>(size - start));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // Invalid bytes, such as a character cut at the tail's start, are converted by json::to_utf8
  // instead of being rejected.
  std::string text = json::valid_utf8(bytes) ? std::move(bytes) : json::to_utf8(bytes);
  if (start != 0) {
    // The first line may have been cut: start after it.
    std::size_t newline = text.find('\n');
    // With no line feed at all, the whole tail is kept.
    if (newline != std::string::npos) text.erase(0, newline + 1);
  }
  return text;
}

}  // namespace claude_code

std::expected<Translation, std::string> ClaudeCode::translate(const json::Value& payload,
                                                              bool) const {
  auto session = json_at(payload, {"session_id"});
  if (!session) return std::unexpected(std::string("payload has no session_id"));
  // Starts with the file key and no drafts, so the early return below yields an empty draft list.
  Translation out{paths::file_key("claude-code", *session), {}};
  // A payload carrying Cursor's version is Cursor running Claude Code's
  // hooks: Cursor's own hooks record that session.
  if (json::member(payload, "cursor_version") != nullptr) return out;

  std::string session_node = claude_code::node_id(*session, std::nullopt);
  auto agent = json_at(payload, {"agent_id"});
  // This node is used only for unknown hooks; session start and end always go to the session node.
  std::string event_node = agent ? claude_code::node_id(*session, agent) : session_node;
  // A missing hook name becomes empty and falls through to unknown_hook.
  std::string_view hook = json_at(payload, {"hook_event_name"}).value_or("");
  auto text = [&](std::string_view key) -> event::Text {
    if (auto v = json_at(payload, {key})) return std::string(*v);
    return std::nullopt;
  };

  if (hook == "SessionStart") {
    event::SessionStarted started;
    started.cwd = text("cwd");
    started.source = text("source");
    started.transcript_path = text("transcript_path");
    out.drafts.push_back(Draft::make(session_node, std::move(started)));
  } else if (hook == "SessionEnd") {
    out.drafts.push_back(Draft::make(session_node, event::SessionEnded{text("reason")}));
  } else {
    out.drafts.push_back(unknown_hook(event_node, hook, payload));
  }
  return out;
}

}  // namespace adapter
