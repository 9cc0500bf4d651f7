// A Cursor chat's identity (node ids, the cloud test, cloud ids) and what is
// particular to Cursor's cloud agents: the task and link files that tie a
// cloud subagent to its parent, the session start made up for a cloud agent,
// the machine's metadata service and Cursor's web API with the name cache.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "hook/adapter/cursor_cloud.hpp"
#include "core/https.hpp"
#include "core/link.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_store.hpp"

namespace adapter {

namespace cursor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// The link file of a cloud agent's conversation.
fs::path link_path(const fs::path& dir, std::string_view conversation) {
  // The link file lives beside the task files: claim_cloud_task renames a task file to this name,
  // and read_cloud_link reads it back on each later hook of the same conversation.
  return dir / fmt::format("conversation-{}.json", conversation);
}

/// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd;
  // A negative value, such as a failed socket() result, is held as is and simply not closed.
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// `text` without Unicode white space at its start.
std::string_view trim_start(std::string_view s) {
  // Steps one decoded character at a time, so a multi-byte space is removed whole; an empty input
  // stays empty.
  while (!s.empty()) {
    text::Char c = text::char_at(s, 0);
    if (!text::is_space(c.code)) break;
    s.remove_prefix(c.size);
  }
  return s;
}

// ASCII letters, digits, '.', '-', '_' and '/' only; repository_of refuses a host or path holding
// any other byte.
bool repository_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '/';
}

// The metadata service's reply is a short value; anything longer is not it.
constexpr std::size_t max_metadata_reply = 64 * 1024;
// The socket time-outs hold for each read and write; this bounds the whole
// exchange, so that a service that trickles bytes cannot hold a hook.
constexpr auto metadata_deadline = 4s;

/// The whole reply of the metadata service to `request`, or none.
std::optional<std::string> ask_socket(const std::string& socket_path, std::string_view request) {
  sockaddr_un addr{};
  // Paths of 104 bytes or more are refused, so the copy always leaves at least one zero byte at
  // the end of sun_path, which addr{} cleared; an embedded NUL would cut the path short.
  if (socket_path.find('\0') != std::string::npos || socket_path.size() >= 104)
    return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  // SOCK_CLOEXEC keeps the descriptor out of any program this process starts.
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return std::nullopt;
  // Two seconds for each send and each recv; a recv that times out returns -1 and the whole ask
  // gives none.
  timeval timeout{2, 0};
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
    return std::nullopt;
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::nullopt;

  // The deadline is checked only before each recv, so a slow service can stretch the exchange to
  // about the deadline plus one recv time-out.
  auto deadline = std::chrono::steady_clock::now() + metadata_deadline;
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE; a partial send resends
    // the rest, and EINTR retries.
    ssize_t n = ::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero bytes means the service closed the stream, which marks the end of the reply since the
    // request asked for "Connection: close".
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    // Once more than 64 KiB has arrived the whole reply is dropped, not cut.
    if (reply.size() > max_metadata_reply) return std::nullopt;
  }
  return reply;
}

/// Sends a GET to Cursor's web API with the key as bearer token.
std::expected<remote::Reply, std::string> api_get(std::string url, std::string_view key) {
  // The status is not judged here; api_key_works and api_agent_name each read it their own way.
  remote::Request request;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  return remote::api_agent().send(request);
}

}  // namespace

std::string node_id(std::string_view conversation, std::optional<std::string_view> subagent) {
  // For example ("abc", "s1") gives "cursor:abc/s1" and ("abc", none) gives "cursor:abc".
  if (subagent) return fmt::format("cursor:{}/{}", conversation, *subagent);
  return fmt::format("cursor:{}", conversation);
}

// Only whether the variable is set counts, as text::env_set judges it; its value is never read.
bool in_cloud() { return text::env_set("CLOUD_AGENT_ALL_SECRET_NAMES"); }

bool is_cloud_id(std::string_view id) {
  while (id.starts_with("bc-")) id.remove_prefix(3);
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Linking a cloud subagent to its parent ---------------------------------

std::optional<fs::path> cloud_dir() {
  // Not created here; offer_cloud_task makes it before writing.
  auto data = paths::data_dir();
  if (!data) return std::nullopt;
  return *data / "cursor-cloud";
}

std::string task_prefix(std::string_view task) {
  // Trimming first lets the parent's task text and the child's prompt differ in surrounding white
  // space and still share a prefix.
  return fmt::format("task-{:016x}-", link::fnv1a(text::trim(task)));
}

std::optional<SubagentPlace> read_cloud_link(const fs::path& path) {
  auto contents = store::read_text(path);
  if (!contents) return std::nullopt;
  auto value = json::parse(*contents);
  if (!value || !value->is_object()) return std::nullopt;
  auto root = json_at(*value, {"root"});
  auto node = json_at(*value, {"node"});
  auto parent = json_at(*value, {"parent"});
  // All three members must be texts; a link missing any of them counts as no link.
  if (!root || !node || !parent) return std::nullopt;
  SubagentPlace place;
  place.root = std::string(*root);
  place.node = std::string(*node);
  place.parent = std::string(*parent);
  return place;
}

std::optional<SubagentPlace> claim_cloud_task(std::string_view conversation,
                                              std::string_view prompt) {
  auto dir = cloud_dir();
  if (!dir) return std::nullopt;
  const std::string prefix = task_prefix(prompt);
  const fs::path link = link_path(*dir, conversation);
  // The deadline runs on the steady clock, so changes to the wall clock don't stretch or cut the
  // polling.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;

  struct Candidate {
    timespec mtime;
    fs::path path;
  };
  for (;;) {
    DIR* listing = ::opendir(dir->c_str());
    if (listing == nullptr) return std::nullopt;
    std::vector<Candidate> candidates;
    // Set when any task file, finished or still temporary and for any prompt, was modified within
    // the last 10 seconds; a time in the future does not count.
    bool recent = false;
    const auto now = std::chrono::system_clock::now();
    while (dirent* entry = ::readdir(listing)) {
      std::string name = json::to_utf8(entry->d_name);
      // A task file, or one being written (under a temporary name that
      // starts with a dot).
      if (!name.starts_with("task-") && !name.starts_with(".task-")) continue;
      struct stat st{};
      // AT_SYMLINK_NOFOLLOW stats a symbolic link itself, not what it points to.
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified <= now && now - modified < 10s) recent = true;
      // The parent writes under a temporary name first: only the finished
      // file, renamed to ".json", holds the whole place.
      if (name.starts_with(prefix) && name.ends_with(".json"))
        candidates.push_back({st.st_mtim, *dir / entry->d_name});
    }
    ::closedir(listing);

    // Oldest first, ties broken by path, so children reading the same listing try the files in the
    // same order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
      return a.path < b.path;
    });
    // A claimed file is read once; if it can't be parsed, none is answered without trying the next
    // candidate.
    for (const Candidate& candidate : candidates) {
      // The rename is the only exclusion between children: a failure means
      // another child took this file first.
      if (::rename(candidate.path.c_str(), link.c_str()) == 0) return read_cloud_link(link);
    }
    // Gives up when no task file is being written or the 500 ms have passed; otherwise lists again
    // after 50 ms, so a parent that writes 200 ms late is found on about the fifth pass.
    if (!recent || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<SubagentPlace> cloud_place(std::string_view conversation, std::string_view hook,
                                         const json::Value& payload) {
  // Both tests need no file access, so hooks outside the cloud return at once.
  if (!in_cloud() || !is_cloud_id(conversation)) return std::nullopt;
  auto dir = cloud_dir();
  if (!dir) return std::nullopt;
  if (auto place = read_cloud_link(link_path(*dir, conversation))) return place;
  // Only "beforeSubmitPrompt" carries the prompt that task files are keyed by, so no other hook
  // can claim one.
  if (hook != "beforeSubmitPrompt") return std::nullopt;
  auto prompt = json_at(payload, {"prompt"});
  if (!prompt) return std::nullopt;
  return claim_cloud_task(conversation, *prompt);
}

void offer_cloud_task(std::string_view task, std::string_view conversation,
                      std::string_view child_node, std::string_view parent_node) {
  auto dir = cloud_dir();
  if (!dir) return;
  (void)store::make_dirs(*dir);
  // The last segment of the child node names the file: "cursor:abc/s1" gives
  // "task-<hash>-s1.json", so two children for the same task leave two files.
  std::string_view subagent = child_node;
  if (auto slash = child_node.rfind('/'); slash != std::string_view::npos)
    subagent = child_node.substr(slash + 1);
  std::string stem = fmt::format("{}{}", task_prefix(task), subagent);
  json::Value contents = json::Value::object();
  contents["root"] = std::string(conversation);
  contents["node"] = std::string(child_node);
  contents["parent"] = std::string(parent_node);
  (void)store::write_atomic_with(*dir / (stem + ".json"), json::dump(contents));
}

// ---- The made-up session start ----------------------------------------------

std::optional<std::string> repository_of(std::string_view address) {
  std::size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  std::string_view host_part, path;
  if (scheme != std::string_view::npos && rest.find('/') != std::string_view::npos) {
    std::size_t slash = rest.find('/');
    host_part = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host_part = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  } else {
    return std::nullopt;
  }
  if (auto at = host_part.rfind('@'); at != std::string_view::npos) host_part.remove_prefix(at + 1);
  std::string_view host = host_part.substr(0, host_part.find(':'));
  if (host.empty()) return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  if (!std::all_of(host.begin(), host.end(), repository_char) ||
      !std::all_of(path.begin(), path.end(), repository_char))
    return std::nullopt;
  // At least owner and repository are needed: "h/r" has path "r" and gives none, while "h/a/b/c"
  // is kept whole.
  if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
  return fmt::format("{}/{}", host, path);
}

std::optional<std::string> origin_repository(std::string_view config) {
  bool in_origin = false;
  while (!config.empty()) {
    std::size_t newline = config.find('\n');
    std::string_view line = config.substr(0, newline);
    config.remove_prefix(newline == std::string_view::npos ? config.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      // Every section header resets the flag; only the exact trimmed text [remote "origin"] turns
      // it on.
      in_origin = line == "[remote \"origin\"]";
      continue;
    }
    if (!in_origin || !line.starts_with("url")) continue;
    // The first "url" line of the section decides.
    std::string_view rest = trim_start(line.substr(3));
    // A "url" line without '=' ends the search with none instead of reading on.
    if (!rest.starts_with('=')) return std::nullopt;
    return repository_of(text::trim(rest.substr(1)));
  }
  return std::nullopt;
}

}  // namespace cursor

// The working folder is chosen in order: the metadata service's repository address, then the
// origin remote in the first workspace root's git configuration, then that root's path itself; it
// stays none when all three are missing.
std::optional<Draft> Cursor::start(const json::Value& payload) const {
  using namespace cursor;
  // Only Cursor's cloud agents get a session start made up for them: their
  // first hooks come before any sessionStart.
  if (!in_cloud()) return std::nullopt;
  auto conversation = json_at(payload, {"conversation_id"});
  if (!conversation) return std::nullopt;
  auto workspace = json_at(payload, {"workspace_roots", "0"});

  std::optional<std::string> cwd;
  if (auto url = metadata("workspace/repo-url")) cwd = repository_of(fmt::format("https://{}", *url));
  if (!cwd && workspace) {
    if (auto config = store::read_text(fs::path(*workspace) / ".git" / "config"))
      cwd = origin_repository(*config);
  }
  if (!cwd && workspace) cwd = std::string(*workspace);

  event::SessionStarted started;
  started.cwd = std::move(cwd);
  started.source = "cloud";
  return Draft::make(node_id(*conversation, std::nullopt), std::move(started));
}

namespace cursor {

// ---- The metadata service ---------------------------------------------------

std::optional<std::string> metadata(std::string_view key) {
  // Outside the cloud no socket is touched.
  if (!in_cloud()) return std::nullopt;
  const char* configured = std::getenv("CURSOR_AGENT_SOCKET");
  std::string socket_path =
      configured != nullptr && *configured != '\0' ? configured : "/run/cursor/api.sock";
  // HTTP/1.0 with "Connection: close" makes the service end the stream, which is how ask_socket
  // knows the reply is complete.
  std::string request = fmt::format(
      "GET /v1/meta-data/{} HTTP/1.0\r\nHost: cursor-agent\r\nConnection: close\r\n\r\n", key);
  auto reply = ask_socket(socket_path, request);
  if (!reply) return std::nullopt;
  std::string text = json::to_utf8(*reply);
  std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string_view head(text.data(), head_end);
  // The status line runs to the first CRLF: "HTTP/1.0 200 OK" gives "200"; any other status,
  // redirects included, gives none.
  std::string_view status_line = head.substr(0, head.find("\r\n"));
  // The second word of the status line is the status.
  status_line = text::trim(status_line);
  std::size_t space = text::find_space(status_line);
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view after = trim_start(status_line.substr(space));
  std::string_view status = after.substr(0, text::find_space(after));
  if (status != "200") return std::nullopt;
  // The body after the blank line is taken whole and trimmed; no other header is read.
  std::string_view value = text::trim(std::string_view(text).substr(head_end + 4));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> metadata_name(std::string_view id) {
  // The service knows only this machine's own agent, so an `id` that differs gives none before the
  // name is asked.
  auto agent = metadata("agent/id");
  if (!agent || *agent != id) return std::nullopt;
  auto name = metadata("agent/name");
  if (!name) return std::nullopt;
  std::string first = first_line(*name);
  if (first.empty()) return std::nullopt;
  return event::truncate_chars(first, 200);
}

// ---- Cursor's web API and the name cache ------------------------------------

std::string api_base() {
  const char* base = std::getenv("KESTRUNE_CURSOR_API");
  // An empty or invalid UTF-8 value falls back to the default.
  if (base != nullptr && *base != '\0' && json::valid_utf8(base)) return base;
  return "https://api.cursor.com";
}

std::optional<bool> api_key_works(std::string_view key) {
  // "limit=1" keeps the reply small; only its status matters.
  auto reply = api_get(fmt::format("{}/v1/agents?limit=1", api_base()), key);
  if (!reply) return std::nullopt;
  if (reply->status == 200) return true;
  // Any other status, such as a rate limit or a server error, leaves the key's worth unknown.
  if (reply->status == 401 || reply->status == 403) return false;
  return std::nullopt;
}

std::optional<std::string> api_key() { return text::trimmed_env(api_key_variable.data()); }

std::optional<std::string> api_agent_name(std::string_view key, std::string_view id) {
  auto reply = api_get(fmt::format("{}/v1/agents/{}", api_base(), id), key);
  if (!reply || reply->status != 200) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body || !body->is_object()) return std::nullopt;
  const json::Value* name = json::member(*body, "name");
  const std::string* text = name != nullptr ? json::string_at(*name) : nullptr;
  if (text == nullptr) return std::nullopt;
  std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return event::truncate_chars(trimmed, 200);
}

std::optional<fs::path> cloud_name_path(std::string_view id) {
  // The cloud-id test comes first, so the file name never holds a '/' taken from `id`.
  if (!is_cloud_id(id)) return std::nullopt;
  auto dir = cloud_dir();
  if (!dir) return std::nullopt;
  return *dir / fmt::format("name-{}", id);
}

std::optional<std::string> cached_cloud_name(std::string_view id) {
  auto path = cloud_name_path(id);
  if (!path) return std::nullopt;
  auto contents = store::read_text(*path);
  if (!contents) return std::nullopt;
  // Trimming drops a trailing newline; a file of only white space counts as no name.
  std::string_view name = text::trim(*contents);
  if (name.empty()) return std::nullopt;
  return event::truncate_chars(name, 200);
}

}  // namespace cursor

}  // namespace adapter
