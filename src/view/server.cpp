#include "view/server_internal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "graph/choice.hpp"
#include "graph/reopen.hpp"
#include "hook/adapter/cursor_app.hpp"
#include "share/browser.hpp"
#include "view/assets.hpp"
#include "view/open.hpp"
#include "view/picture.hpp"
#include "view/reports.hpp"

namespace view {

namespace fs = std::filesystem;

namespace {

// The text of an errno value, such as "Address already in use" for EADDRINUSE.
std::string os_error(int code) { return std::generic_category().message(code); }

// Flushes after each write, so the line shows at once even when the stream is a pipe.
void print(const std::string& text, std::FILE* to = stdout) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// ---- The run key -------------------------------------------------------------

/// `n` random bytes from the system, or from the library's source when the
/// system's fails.
void random_bytes(unsigned char* out, std::size_t n) {
  // Loops because getrandom may return fewer bytes than asked or be interrupted (EINTR, retried).
  // Any other failure fills the rest from std::random_device, one byte per call.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      std::random_device device;
      for (; got < n; ++got) out[got] = static_cast<unsigned char>(device());
    }
  }
}

/// A ULID of `time` (48 bits of milliseconds, 80 random bits) as a number in
/// lowercase hexadecimal, at least 20 digits.
std::string ulid_hex(std::chrono::system_clock::time_point time) {
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  unsigned char random[10];
  random_bytes(random, sizeof random);
  // The top 64 bits: the time and the first two random bytes; then eight.
  std::uint64_t high = (ms & 0xFFFF'FFFF'FFFFull) << 16 | std::uint64_t{random[0]} << 8 | random[1];
  // The last eight random bytes, big-endian, form the low 64 bits.
  std::uint64_t low = 0;
  for (int i = 2; i < 10; ++i) low = low << 8 | random[i];
  // Always 32 digits here, since each half is padded to 16.
  std::string digits = fmt::format("{:016x}{:016x}", high, low);
  const std::size_t zeros = digits.find_first_not_of('0');
  // Strips leading zeros but never below 20 digits. For example, with high 0 and a nonzero first
  // byte of low, 16 zeros lead, min(16, 32 - 20 = 12) removes 12, and 20 digits remain. An
  // all-zero string keeps 20 zeros.
  digits.erase(0, std::min(zeros == std::string::npos ? digits.size() : zeros, digits.size() - 20));
  return digits;
}

// ---- Sockets -----------------------------------------------------------------

/// A listener on `address` (of `size` bytes, family `family`), or errno.
std::expected<http::Fd, int> listen_on(int family, const sockaddr* address, socklen_t size) {
  // http::Fd owns the descriptor, so each early return below leaves no socket behind.
  http::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), address, size) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(errno);
  return fd;
}

/// The local port of a socket, or errno.
std::expected<std::uint16_t, int> local_port(int fd) {
  // sockaddr_storage is large enough for either family; the family field then picks the layout to
  // read.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected(errno);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

/// Asks the viewer on 127.0.0.1:`port` for /api/info with `key`: its whole
/// reply (at most 65,536 bytes), or none when it can't be had within the
/// time-outs of 2 seconds.
std::optional<std::string> probe(std::uint16_t port, std::string_view key) {
  // The same 2 seconds bound the connect wait and each send and recv, so a slow peer can take
  // longer than 2 seconds in total.
  constexpr int timeout_ms = 2000;
  constexpr std::size_t limit = 65'536;
  // Non-blocking only for connect, so the connect wait can be bounded with poll.
  http::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS means the connect is under way. Writability within the time-out, with SO_ERROR 0,
  // means it succeeded.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      return std::nullopt;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Back in blocking mode, these time-outs make a stalled send or recv fail instead of hanging.
  const timeval tv{timeout_ms / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Connection: close lets the loop below end at the peer's end of stream rather than parse
  // lengths.
  const std::string request = fmt::format(
      "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Kestrune-Key: {}\r\nConnection: close\r\n\r\n",
      port, key);
  if (!http::send_all(fd.get(), request)) return std::nullopt;
  std::string reply;
  char buffer[8192];
  while (reply.size() < limit) {
    // Never asks for more than the room left, so the reply stops exactly at the limit. A reply
    // that long is returned cut short.
    const ssize_t n = ::recv(fd.get(), buffer, std::min(sizeof buffer, limit - reply.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero is the peer's orderly close: the whole reply has arrived.
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

// ---- Take-over ---------------------------------------------------------------

/// What the record of a viewer says, when it is one to trust.
struct Recorded {
  // Hex digits only, non-empty: read_record rejects any other key.
  std::string key;
  std::optional<std::uint64_t> pid;  // usable: above 0 and below 2^32
};

// None when the file can't be read, isn't a JSON object, or its key is missing, empty or holds a
// non-hex character. A bad or missing pid only leaves pid empty.
std::optional<Recorded> read_record(const fs::path& path) {
  auto text = store::LogText::read(path);
  if (!text) return std::nullopt;
  auto value = json::parse(text->text());
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* key_value = json::member(*value, "key");
  const std::string* key = key_value ? json::string_at(*key_value) : nullptr;
  if (key == nullptr || key->empty() ||
      key->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  Recorded recorded{*key, std::nullopt};
  if (const json::Value* pid = json::member(*value, "pid"); pid && pid->is_number_unsigned()) {
    const auto n = pid->get<std::uint64_t>();
    // For example, pid 0 and pid 2^32 are both dropped, while 4242 is kept.
    if (n > 0 && n < (std::uint64_t{1} << 32)) recorded.pid = n;
  }
  return recorded;
}

/// Whether `reply` is a 200 answer whose JSON names `events` as its folder.
bool serves_folder(const std::string& bytes, const fs::path& events) {
  const std::string reply = json::to_utf8(bytes);
  // The end of the HTTP headers; the JSON body starts 4 bytes after it.
  const std::size_t blank = reply.find("\r\n\r\n");
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 200") || blank == std::string::npos)
    return false;
  // A body cut short by probe's size limit fails to parse, and the answer counts as not serving
  // the folder.
  auto body = json::parse(std::string_view(reply).substr(blank + 4));
  if (!body) return false;
  const json::Value* dir = json::member(*body, "events_dir");
  const std::string* shown = dir ? json::string_at(*dir) : nullptr;
  // info() writes events_dir with the same text::display, so equal folders give equal strings.
  return shown != nullptr && *shown == text::display(events);
}

/// bind(), tried again every 100 ms for up to 3 seconds.
std::expected<Listeners, std::string> rebind(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto listeners = bind(port);
    // After 3 seconds the last failure is returned as it stands.
    if (listeners || std::chrono::steady_clock::now() - start > 3s) return listeners;
    std::this_thread::sleep_for(100ms);
  }
}

/// After a failed bind: stops the viewer of the same events folder recorded
/// on the port and takes the port (listeners), or leaves it running and
/// prints its link (none); every other case is the bind error.
std::expected<std::optional<Listeners>, std::string> take_over(const Options& options,
                                                               const std::string& bind_error) {
  // The record is looked up by the port asked for, next to this events folder. A missing or
  // unusable record leaves the original bind error.
  auto recorded = read_record(record_path(options.events, options.port));
  if (!recorded) return std::unexpected(bind_error);
  // The recorded key must be accepted and the answer must name this same folder. Otherwise
  // whatever holds the port is not taken over.
  auto reply = probe(options.port, recorded->key);
  if (!reply || !serves_folder(*reply, options.events)) return std::unexpected(bind_error);

  const auto self = static_cast<std::uint64_t>(::getpid());
  // With no pid to signal, or a record naming this very process, the viewer on the port is kept
  // and its link reused.
  if (!recorded->pid || *recorded->pid == self) {
    const std::string running = link(options.port, recorded->key);
    print(fmt::format("Kestrune viewer (already running): {}\n", running));
    if (options.open) open_browser(running);
    return std::nullopt;
  }
  print(fmt::format("Stopping the viewer already running on port {} (process {}), to start this one.\n",
                    options.port, *recorded->pid));
  // SIGTERM first, then up to 3 seconds of rebinding.
  if (auto stopped = stop_process(*recorded->pid, false); !stopped)
    return std::unexpected(stopped.error());
  if (auto listeners = rebind(options.port)) return std::move(*listeners);
  // Only if the port is still held after that: SIGKILL and another 3 seconds.
  if (auto stopped = stop_process(*recorded->pid, true); !stopped)
    return std::unexpected(stopped.error());
  auto listeners = rebind(options.port);
  if (!listeners) return std::unexpected(listeners.error());
  return std::move(*listeners);
}

// ---- Threads -----------------------------------------------------------------

void poller(const std::shared_ptr<Shared>& shared) {
  // Refreshes are throttled to at most once a second, while polls run every poll_interval.
  auto last_refresh = std::chrono::steady_clock::now();
  for (;;) {
    // A fault in one round is dropped with the round: the next one tries
    // again, and the other threads never see it.
    try {
      // Sleeping first means the first poll comes one interval after start(), which has already
      // polled once.
      std::this_thread::sleep_for(poll_interval);
      (void)shared->poll();
      // poll()'s result is dropped: a failed read is simply tried again next round.
      if (std::chrono::steady_clock::now() - last_refresh >= 1s) {
        refresh(*shared);
        last_refresh = std::chrono::steady_clock::now();
      }
    } catch (...) {
    }
  }
}

// ---- Static files ------------------------------------------------------------

constexpr std::string_view page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One static file: its URL path, the asset name looked up in assets, its content type and an
// optional extra response header.
struct Served {
  std::string_view path, file, content_type;
  std::optional<http::Header> extra;
};

// "/" and "/index.html" serve the same file with the same policy header.
const Served served[] = {
    {"/", "index.html", "text/html; charset=utf-8", http::Header{"Content-Security-Policy", page_policy}},
    {"/index.html", "index.html", "text/html; charset=utf-8", http::Header{"Content-Security-Policy", page_policy}},
    {"/app.js", "app.js", "text/javascript; charset=utf-8", std::nullopt},
    {"/app.css", "app.css", "text/css; charset=utf-8", std::nullopt},
    {"/d3.min.js", "d3.min.js", "text/javascript; charset=utf-8", std::nullopt},
    {"/icon.svg", "icon.svg", "image/svg+xml", http::Header{"Cache-Control", "max-age=86400"}},
};

// Copies the value, so it outlives the request it was found in.
std::optional<std::string> query_value(const http::Request& request, std::string_view name) {
  if (auto value = http::find(request.query, name)) return std::string(*value);
  return std::nullopt;
}

}  // namespace

// ---- Shared state ------------------------------------------------------------

namespace {

// Whether this thread holds one of a viewer's locks.
thread_local bool holding = false;

// One of a viewer's locks, taken by a thread that holds none of them.
class Hold {
 public:
  // The flag is per thread. A second Hold on the same thread throws before locking, so two viewer
  // mutexes are never held together and their order can't deadlock. When the constructor throws,
  // no destructor runs and the outer Hold's flag stays set.
  explicit Hold(std::mutex& mutex) {
    if (holding) throw std::logic_error("a viewer lock taken while another is held");
    lock_ = std::unique_lock(mutex);
    holding = true;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Clears the flag before lock_ is destroyed and unlocks the mutex.
  ~Hold() { holding = false; }

  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

// events_dir is copied into the member before tail_ moves the parameter away. This order holds
// because members are initialised in declaration order, and events_dir is declared before tail_.
Shared::Shared(fs::path events_dir, std::string key, std::chrono::nanoseconds stale,
               std::uint16_t port, bool chatgpt_app)
    : events_dir(events_dir),
      key(std::move(key)),
      stale(stale),
      port(port),
      tail_(std::move(events_dir)),
      documents_(stale),
      desktop_(chatgpt_app) {
  // A log that can't be read (a folder named like one) is left out with a
  // warning, and the others go on being read.
  tail_.skip_unreadable = true;
}

std::expected<void, store::Error> Shared::poll() {
  {
    // The tail lock is released at the end of this block, before publish(), which takes other
    // locks itself and would throw inside this Hold.
    Hold hold(tail_lock_);
    auto polled = tail_.poll();
    // Reports the logs newly left out on every poll, whether or not the poll succeeded.
    cli::tell_left_out(tail_.left_out.take_fresh());
    if (!polled) {
      // Logs reset before the failure left a new list, for the documents too.
      if (&documents_.events() != tail_.events.get()) documents_.update(*tail_.events, 0);
      return std::unexpected(std::move(polled.error()));
    }
    // False means nothing new was read: no version bump and no documents made.
    if (!*polled) return {};
    documents_.update(*tail_.events, tail_.changed_from);
  }
  // Runs only after events arrived.
  publish();
  return {};
}

void Shared::publish() {
  // Taken before the pages are told, so that none asks at an earlier moment.
  const clock::Time now = clock::now();
  // Streams are woken before the documents exist. Their pages then ask for a graph, and
  // Shared::graph waits on the tail lock held by prepare below.
  changed();
  // Taken before the tail lock, since overlays() takes the names and desktop locks and no Hold may
  // nest.
  const timeline::Overlays kept = overlays();
  Hold hold(tail_lock_);
  documents_.prepare(now, kept);
}

// version_ only grows by count, so a stream holding an older value always sees a difference.
void Shared::changed(std::uint64_t count) {
  {
    Hold hold(version_lock_);
    version_ += count;
  }
  // Notifies after releasing the lock, so woken waiters don't block on it at once.
  changed_signal_.notify_all();
}

// Returns the shared pointer itself, so the list stays alive for the caller even after tail_
// replaces it.
std::shared_ptr<const std::vector<timeline::Timed>> Shared::events() {
  Hold hold(tail_lock_);
  return tail_.events;
}

std::map<std::string, std::string> Shared::titles() {
  Hold hold(names_lock_);
  return names_.titles;
}

// Each source is copied under its own lock in turn, never both at once, as Hold requires.
timeline::Overlays Shared::overlays() {
  timeline::Overlays overlays;
  {
    Hold hold(names_lock_);
    for (const auto& [node, state] : names_.chat_states)
      overlays.cursor_chats.emplace(node, names::cursor_chat(state));
    for (const auto& [node, chat] : names_.cli_chats) overlays.cursor_cli_chats.insert(node);
    overlays.titles = names_.titles;
  }
  {
    Hold hold(desktop_lock_);
    overlays.app_links = desktop_.links;
  }
  return overlays;
}

std::uint64_t Shared::version() {
  Hold hold(version_lock_);
  return version_;
}

// The predicate absorbs spurious wake-ups. On time-out the result equals `last`, which stream()
// turns into a ping.
std::uint64_t Shared::wait_change(std::uint64_t last, std::chrono::nanoseconds quiet) {
  Hold hold(version_lock_);
  changed_signal_.wait_for(hold.lock(), quiet, [&] { return version_ != last; });
  return version_;
}

// Callers pass a span of the list from events(), read with no lock held, since this takes
// names_lock_.
bool Shared::refresh_names(std::span<const timeline::Timed> events) {
  Hold hold(names_lock_);
  return names_.refresh(events);
}

bool Shared::refresh_desktop(std::span<const timeline::Timed> events) {
  Hold hold(desktop_lock_);
  const bool changed = desktop_.poll(events);
  // Runs on every refresh, whether or not the links changed.
  desktop::record_app_states(desktop_, events_dir);
  return changed;
}

void Shared::edit_names(const std::function<void(names::Names&)>& edit) {
  Hold hold(names_lock_);
  edit(names_);
}

void Shared::edit_desktop(const std::function<void(desktop::Desktop&)>& edit) {
  Hold hold(desktop_lock_);
  edit(desktop_);
}

// Overlays are gathered before the tail lock, because overlays() takes other viewer locks.
std::expected<std::string, timeline::NotFound> Shared::graph(
    const std::optional<std::string>& until, const std::optional<std::string>& root,
    clock::Time now) {
  const timeline::Overlays kept = overlays();
  Hold hold(tail_lock_);
  return documents_.graph(until, root, now, kept);
}

// The event list is taken once and shared by both steps.
void refresh(Shared& shared) {
  const auto events = shared.events();
  // refresh_desktop sits on the left of `||` so it runs even when the names already changed.
  bool changed = shared.refresh_names(*events);
  // What the desktop step appends reaches the page with the next poll.
  changed = shared.refresh_desktop(*events) || changed;
  if (changed) shared.publish();
}

// ---- Routes ------------------------------------------------------------------

RouteResult graph(Shared& shared, const std::optional<std::string>& until,
                  const std::optional<std::string>& root) {
  // Any exception from building the document becomes a Failed result carrying its message.
  try {
    auto document = shared.graph(until, root, clock::now());
    if (!document) return {RouteResult::Kind::NotFound, std::move(document.error().message)};
    return {RouteResult::Kind::Ok, std::move(*document)};
  } catch (const std::exception& e) {
    return {RouteResult::Kind::Failed, e.what()};
  }
}

// Builds a fresh graph from the current event list rather than reading the kept documents, then
// decides in order. A node without a plan and without an app link is refused. A link alone must
// belong to a known agent and app. A plan with a link opens through the link. A plan alone needs
// its folder, and its transcript if one was logged, to exist.
OpenAnswer open_session(Shared& shared, const std::string& id) {
  const auto events = shared.events();
  const reducer::Graph graph = timeline::graph_of(*events, clock::now(), shared.stale);
  const timeline::Overlays overlays = shared.overlays();
  const std::set<std::string>& cli_chats = overlays.cursor_cli_chats;
  const auto found = graph.nodes.find(id);
  const reducer::Node* node = found == graph.nodes.end() ? nullptr : &found->second;
  std::optional<open::Plan> plan;
  if (node) {
    // A command-line chat plan is tried only when the usual resume gives none and the node is
    // among the recorded command-line chats.
    plan = resume::resume(*node);
    if (!plan && cli_chats.contains(id)) plan = resume::cursor_cli(*node);
  }
  std::optional<std::string> transcript;
  // Searches newest first and stops at the first session.started of this node whose payload parses
  // as SessionStarted.
  for (auto it = events->rbegin(); it != events->rend() && !transcript; ++it) {
    if (!it->event || it->event->node != id || it->event->type != "session.started") continue;
    auto payload = event::Payload::parse(it->event->type, it->event->data);
    if (const auto* start = payload.get<event::SessionStarted>()) transcript = start->transcript_path;
  }
  // JSON null when there is no plan yet. A plan built later from a link alone leaves this null in
  // the answers below.
  const json::Value command = plan ? json::Value(open::command_line(*plan)) : json::Value(nullptr);
  std::optional<std::string> link;
  // App links count only for a node present in the graph.
  if (node)
    if (auto it = overlays.app_links.find(id); it != overlays.app_links.end()) link = it->second;

  // Builds an error answer; `with_command` adds the command, so the user can run it by hand.
  auto error = [&](int status, std::string message, bool with_command) {
    OpenAnswer answer{status, json::Value::object()};
    answer.body["error"] = std::move(message);
    if (with_command) answer.body["command"] = command;
    return answer;
  };
  if (!plan && !link)
    return error(404, "That can't be opened: only sessions whose agent can resume them can.", false);
  if (!plan) {
    const agents::Agent* agent = agents::of_link(*link);
    if (agent == nullptr || !resume::app_of_link(*link))
      return error(404, "That can't be opened: its app's link isn't one Kestrune opens.", false);
    // Only the link and the agent's resumer fill the plan; there is no folder to check.
    plan = open::Plan{.link = link,
                      .label = std::string(agent->resumer.label),
                      .program = std::string(agent->resumer.program)};
  } else if (link) {
    plan->link = link;  // the app opens the session itself, wherever its folder went
  } else {
    // A logged path holding a NUL byte names no file: the system would read
    // it only up to that byte, and find another.
    std::error_code ec;
    // The error_code above lets is_regular_file return false instead of throwing, so an unreadable
    // transcript counts as gone.
    if (!store::folder_at(plan->cwd))
      return error(404, fmt::format("Its folder, {}, isn't on this computer.", plan->cwd), true);
    if (transcript && (store::has_nul(*transcript) || !fs::is_regular_file(*transcript, ec)))
      return error(404,
                   fmt::format("{} doesn't have it any more: {} is gone.", plan->label, *transcript),
                   true);
  }

  // Uses the launcher in Shared, so a caller can replace open::launch before the threads start.
  if (auto launched = shared.launcher(*plan); !launched) {
    // Failures name the app when the link maps to one, and otherwise say a terminal couldn't open.
    auto app = plan->link ? resume::app_of_link(*plan->link) : std::nullopt;
    return error(500,
                 app ? fmt::format("Couldn't open it in {}: {}.", *app, launched.error())
                     : fmt::format("Couldn't open a terminal: {}.", launched.error()),
                 true);
  }
  OpenAnswer answer{200, json::Value::object()};
  answer.body["ok"] = true;
  answer.body["command"] = command;
  return answer;
}

// The counter is read first, so the document never reports a counter newer than its time.
json::Value info(Shared& shared) {
  const auto version = shared.version();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock::now().time_since_epoch())
                      .count();
  json::Value document = json::Value::object();
  document["events_dir"] = text::display(shared.events_dir);
  document["version"] = version;
  // A clock before the epoch is reported as 0, since the field is unsigned.
  document["now_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  return document;
}

std::string stream(int fd, Shared& shared, std::chrono::nanoseconds quiet) {
  // Read before the head goes: a change made once the page has the head
  // counts past it, and brings a notice.
  std::uint64_t last = shared.version();
  // If the head can't be sent, its write error ends the stream at once.
  if (auto sent = http::send_all(fd, stream_head); !sent) return sent.error();
  for (;;) {
    // For example, with last 5 and two changes during a wait, now is 7: one notice with data 7 is
    // sent, and last becomes 7.
    const std::uint64_t now = shared.wait_change(last, quiet);
    // Changes made while a notice is written come together in the next one.
    const std::string notice =
        now == last ? std::string(": ping\n\n") : fmt::format("event: changed\ndata: {}\n\n", now);
    // Set whether or not a change came, so a ping keeps the same baseline.
    last = now;
    if (auto sent = http::send_all(fd, notice); !sent) return sent.error();
  }
}

namespace {

/// Answers `value` as compact JSON.
void send_json(int fd, int status, const json::Value& value) {
  (void)http::respond(fd, status, "application/json", std::nullopt, json::dump(value));
}

/// Answers a RouteResult: Ok as 200 JSON, NotFound as 404 and Failed as 500
/// plain text.
void send_result(int fd, const RouteResult& result) {
  // Ok bodies are already JSON text; the other two kinds carry a plain-text message.
  switch (result.kind) {
    case RouteResult::Kind::Ok:
      (void)http::respond(fd, 200, "application/json", std::nullopt, result.body);
      break;
    case RouteResult::Kind::NotFound:
      (void)http::respond(fd, 404, http::plain, std::nullopt, result.body);
      break;
    case RouteResult::Kind::Failed:
      (void)http::respond(fd, 500, http::plain, std::nullopt, result.body);
      break;
  }
}

}  // namespace

// The key and port given to the router come from Shared. Each route lambda holds a shared_ptr to
// it, keeping the state alive as long as the router.
std::shared_ptr<http::Router> router(const std::shared_ptr<Shared>& shared) {
  auto r = std::make_shared<http::Router>(shared->key, shared->port);
  // Files the asset store doesn't have are left unregistered.
  for (const Served& s : served)
    if (auto bytes = assets::find(s.file))
      r->file(std::string(s.path), http::StaticFile{s.content_type, *bytes, s.extra});
  r->get("/api/info", [shared](int fd, const http::Request&) { send_json(fd, 200, info(*shared)); });
  r->get("/api/graph", [shared](int fd, const http::Request& request) {
    send_result(fd, graph(*shared, query_value(request, "until"), query_value(request, "root")));
  });
  // The stream's ending error is dropped: the connection just ends.
  r->get("/api/stream", [shared](int fd, const http::Request&) { (void)stream(fd, *shared); });
  using picture::Format;
  for (const auto& [path, format] : {std::pair{"/api/image.svg", Format::Svg},
                                     std::pair{"/api/image.png", Format::Png}})
    r->get(path, [shared, format](int fd, const http::Request& request) {
      // Copies of the list and titles, taken with no lock held, are what the picture is drawn
      // from.
      const auto events = shared->events();
      const auto titles = shared->titles();
      auto reply = picture::route(format, query_value(request, "root"),
                                  query_value(request, "theme"), query_value(request, "until"),
                                  *events, shared->stale, titles);
      std::optional<http::Header> extra;
      // Content-Disposition is sent only when the route gave one.
      if (!reply.disposition.empty()) extra = http::Header{"Content-Disposition", reply.disposition};
      (void)http::respond(fd, reply.status, reply.content_type, extra, reply.body);
    });
  // Opening a session changes things: only a POST may ask for it.
  r->get("/api/open", [](int fd, const http::Request&) {
    (void)http::respond(fd, 405, http::plain, std::nullopt, http::method_not_allowed);
  });
  r->post("/api/open", [shared](int fd, const http::Request& request) {
    // A missing node parameter is searched for as the empty id, which open_session then refuses.
    const OpenAnswer answer =
        open_session(*shared, query_value(request, "node").value_or(std::string()));
    send_json(fd, answer.status, answer.body);
  });
  auto send_report = [](int fd, const ReportReply& reply) {
    (void)http::respond(fd, reply.status, reply.content_type, std::nullopt, reply.body);
  };
  // Both report routes go to site::default_url; the POST passes along the whole query.
  r->get("/api/cloud-reports", [send_report](int fd, const http::Request&) {
    send_report(fd, cloud_reports(site::default_url));
  });
  r->post("/api/cloud-reports", [send_report](int fd, const http::Request& request) {
    send_report(fd, change_cloud_report(request.query, site::default_url));
  });
  return r;
}

// ---- Listening ---------------------------------------------------------------

std::expected<Listeners, std::string> bind(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto first = listen_on(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  if (!first)
    return std::unexpected(fmt::format(
        "can't listen on port {}: {}. Is the viewer already running? Try --port.", port,
        os_error(first.error())));
  auto bound = local_port(first->get());
  if (!bound) return std::unexpected(os_error(bound.error()));

  Listeners listeners;
  listeners.push_back(std::move(*first));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(*bound);
  v6.sin6_addr = in6addr_loopback;
  auto second = listen_on(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  // An IPv6 listener on the same port is added when it can be had.
  if (second) {
    listeners.push_back(std::move(*second));
  } else if (second.error() == EADDRINUSE) {
    return std::unexpected(fmt::format(
        "something else is listening on [::1]:{} (localhost over IPv6), where a browser could "
        "send the viewer's link. Try another --port.",
        *bound));
  }
  // Any other failure on [::1] (no IPv6 here): 127.0.0.1 alone serves.
  return listeners;
}

namespace {

/// Starts the poller thread, then an accept thread for each listener.
std::expected<void, std::string> start_on(const std::shared_ptr<Shared>& shared,
                                          Listeners listeners) {
  // If a spawn fails after earlier ones worked, the started threads keep running; only the error
  // is returned.
  const std::string failed = "failed to spawn thread";
  if (!http::spawn_detached([shared] { poller(shared); })) return std::unexpected(failed);
  // Built once and shared, read-only, by every accept thread.
  const std::shared_ptr<const http::Router> routes = router(shared);
  // The counter lives in the shared state, as long as any thread holds it.
  const std::shared_ptr<std::atomic<unsigned>> open(shared, &shared->connections);
  for (http::Fd& listener : listeners) {
    // Each thread owns its own listener, so the socket stays open as long as that thread's lambda
    // lives.
    auto owned = std::make_shared<http::Fd>(std::move(listener));
    auto accepting = [owned, routes, open] {
      // accept_loop catches every fault of a connection; this is for its own.
      try {
        http::accept_loop(owned->get(), routes, open);
      } catch (...) {
      }
    };
    if (!http::spawn_detached(accepting)) return std::unexpected(failed);
  }
  return {};
}

}  // namespace

// ---- The run key, link and record --------------------------------------------

std::string run_key() {
  // Each ULID takes fresh random bytes, so the two halves differ even when their times match. The
  // key has at least 40 hex digits.
  const auto now = std::chrono::system_clock::now();
  return ulid_hex(now) + ulid_hex(std::chrono::system_clock::now());
}

// The key travels in the query string of the page's link.
std::string link(std::uint16_t port, std::string_view key) {
  return fmt::format("http://127.0.0.1:{}/?key={}", port, key);
}

// For example, events "logs/events" and port 7777 give "logs/view-7777.json". A bare "events",
// which has no parent, gives "events/view-7777.json".
fs::path record_path(const fs::path& events, std::uint16_t port) {
  const fs::path parent = events.parent_path();
  return (parent.empty() ? events : parent) / fmt::format("view-{}.json", port);
}

std::expected<void, std::string> record(const fs::path& events, std::uint16_t port,
                                        std::string_view key) {
  json::Value document = json::Value::object();
  document["port"] = port;
  document["key"] = key;
  document["pid"] = static_cast<std::uint64_t>(::getpid());
  // Mode 0600 leaves the key readable by the file's owner alone.
  auto written = store::write_atomic_with(record_path(events, port), json::dump(document), 0600);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> stop_process(std::uint64_t pid, bool force) {
  // Values from 2^31 up would turn negative as pid_t, and kill() with a negative pid signals a
  // whole process group, so they are refused.
  if (pid >= (std::uint64_t{1} << 31)) return std::unexpected(fmt::format("no process {}", pid));
  // ESRCH means no such process: it is already gone, which counts as success.
  if (::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0 || errno == ESRCH) return {};
  return std::unexpected(fmt::format("couldn't stop process {}: {}", pid, os_error(errno)));
}

// ---- Start-up ----------------------------------------------------------------

std::expected<std::optional<Started>, std::string> start(const Options& options) {
  // A browser that goes away must fail our write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // The threads take turns at the kept fold and its documents: with an arena
  // of the allocator's each, every one would hold on to the memory freed of
  // the largest graph it finished.
  mallopt(M_ARENA_MAX, 1);
#endif
  // A failed bind hands its message to take_over, which returns it unchanged whenever it won't
  // take the port.
  auto listeners = bind(options.port);
  if (!listeners) {
    auto taken = take_over(options, listeners.error());
    if (!taken) return std::unexpected(taken.error());
    // An older viewer was left serving; run() then returns without error.
    if (!*taken) return std::nullopt;
    listeners = std::move(**taken);
  }
  // The actual port, which differs from options.port when 0 was asked for.
  auto port = local_port(listeners->front().get());
  if (!port) return std::unexpected(os_error(port.error()));

  // True when any of the listed app paths is a folder.
  bool chatgpt_app = false;
  for (const fs::path& app : paths::chatgpt_apps())
    chatgpt_app = chatgpt_app || store::folder_at(app);
  auto shared = std::make_shared<Shared>(options.events, run_key(), options.stale, *port,
                                         chatgpt_app);
  // The first read must succeed, or start-up fails before any thread runs.
  if (auto polled = shared->poll(); !polled)
    return std::unexpected(
        fmt::format("reading {}: {}", text::display(options.events), polled.error().text()));
  // Titles and app links are gathered once before the first page can ask.
  refresh(*shared);

  Started started{shared, link(*port, shared->key), {}};
  // The raw descriptors are copied out before start_on takes ownership of the listeners.
  for (const http::Fd& listener : *listeners) started.listeners.push_back(listener.get());
  if (auto running = start_on(shared, std::move(*listeners)); !running)
    return std::unexpected(running.error());

  // Written only once the threads serve, so a later viewer that finds the record can probe it.
  // Failing to write it is only a note.
  if (auto recorded = record(options.events, *port, shared->key); !recorded)
    print(fmt::format("Note: couldn't record this viewer's link for others to find: {}\n",
                      recorded.error()),
          stderr);
  print(fmt::format("Kestrune viewer: {}\nReading events from {}\nPress Ctrl+C to stop.\n",
                    started.link, text::display(options.events)));
  if (options.open) open_browser(started.link);
  return started;
}

// A viewer left running by take-over also counts as success.
std::expected<void, std::string> run(const Options& options) {
  auto started = start(options);
  if (!started) return std::unexpected(started.error());
  // pause() returns after each handled signal, so the loop waits again until one ends the process.
  if (!*started) return {};
  // The threads serve; this one waits until a signal ends the process.
  for (;;) ::pause();
}

}  // namespace view
