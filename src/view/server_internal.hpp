// The parts of the local web viewer, for its tests (and its benchmark): the
// state its threads share, the poller, the data routes, the listeners, the
// run key and process record, and the start without the serving.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/store.hpp"
#include "core/tail.hpp"
#include "graph/kept_fold.hpp"
#include "graph/timeline.hpp"
#include "hook/desktop.hpp"
#include "view/http.hpp"
#include "view/names.hpp"
#include "view/open.hpp"
#include "view/server.hpp"

namespace view {

/// How often the poller reads the logs.
inline constexpr std::chrono::milliseconds poll_interval = 250ms;
/// The longest an event stream stays silent: then it sends a ping.
inline constexpr std::chrono::nanoseconds stream_quiet = 15s;
/// The event stream's head, sent before its first notice.
inline constexpr std::string_view stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\nretry: 2000\n\n";

/// The state every thread of a viewer shares. The events folder, key, stale
/// threshold and port never change and are read without a lock; the rest is
/// reached through the members below alone, each of which takes one lock and
/// takes no other while it holds it: taking a second one throws.
class Shared {
 public:
  /// A viewer of `events_dir` with nothing read yet; `chatgpt_app` says
  /// whether the ChatGPT app is on this computer.
  Shared(std::filesystem::path events_dir, std::string key, std::chrono::nanoseconds stale,
         std::uint16_t port, bool chatgpt_app);

  /// Reads what the logs gained and folds it; when events arrived, publish().
  std::expected<void, store::Error> poll();
  /// Tells the event streams of a change (changed()), then makes the live
  /// documents that their pages will ask for (Documents::prepare).
  void publish();
  /// Counts `count` changes at once and wakes every event stream.
  void changed(std::uint64_t count = 1);
  /// The current event list, to be read with no lock held.
  std::shared_ptr<const std::vector<timeline::Timed>> events();
  /// A copy of the known session titles.
  std::map<std::string, std::string> titles();
  /// What the agents' and apps' stores add to the graph: titles, Cursor's
  /// chat states and command-line chats, app links.
  timeline::Overlays overlays();
  /// The change counter.
  std::uint64_t version();
  /// Waits up to `quiet` for the change counter to differ from `last`;
  /// answers the counter.
  std::uint64_t wait_change(std::uint64_t last, std::chrono::nanoseconds quiet);

  /// Reads what changed in the agents' stores; true when the page shows it.
  bool refresh_names(std::span<const timeline::Timed> events);
  /// Reads the desktop apps' sessions and appends their states to the logs
  /// (record_app_states); true when the app links changed.
  bool refresh_desktop(std::span<const timeline::Timed> events);
  /// Changes the names as `edit` does, under their lock.
  void edit_names(const std::function<void(names::Names&)>& edit);
  /// Changes the desktop apps' state as `edit` does, under its lock.
  void edit_desktop(const std::function<void(desktop::Desktop&)>& edit);

  /// The graph document, live or as of the event `until`, of the tree of
  /// `root`, as timeline::graph_with makes it at `now`: from the kept fold,
  /// and kept until it changes.
  std::expected<std::string, timeline::NotFound> graph(const std::optional<std::string>& until,
                                                       const std::optional<std::string>& root,
                                                       clock::Time now);

  const std::filesystem::path events_dir;
  const std::string key;
  const std::chrono::nanoseconds stale;
  /// How a session is opened again; set before the threads start.
  open::Launcher launcher = open::launch;

  std::atomic<unsigned> connections{0};
  const std::uint16_t port;

 private:
  // The logs' reader and the documents, which borrow its event list.
  std::mutex tail_lock_;
  tail::Tail tail_;
  timeline::Documents documents_;
  std::mutex names_lock_;
  names::Names names_;
  std::mutex desktop_lock_;
  desktop::Desktop desktop_;
  std::mutex version_lock_;
  std::uint64_t version_ = 0;  // only grows
  std::condition_variable changed_signal_;  // with version_lock_
};

/// Gathers what the agents' and apps' own stores say of the sessions (titles,
/// Cursor chats' states, app links; the apps' waiting and archived states
/// appended to the logs); publish() when what the page shows changed.
void refresh(Shared& shared);

/// The outcome of a route's work: a body, or a message to answer with.
struct RouteResult {
  enum class Kind { Ok, NotFound, Failed };
  Kind kind = Kind::Ok;
  std::string body;  // the document, or the message
};

/// The graph document, live or as of the event `until`, of the tree of
/// `root` (else the most recent session).
RouteResult graph(Shared& shared, const std::optional<std::string>& until,
                  const std::optional<std::string>& root);

/// The answer to a request to open the session `node` again.
struct OpenAnswer {
  int status = 200;
  json::Value body;  // {"ok", "command"}, or {"error"} and maybe "command"
};

/// Opens the session `node` again with the shared launcher: in the desktop
/// app that shows it, else with its agent's resume command in its folder.
/// 404 when nothing can open it or its folder or transcript is gone, 500
/// when the launcher failed.
OpenAnswer open_session(Shared& shared, const std::string& node);

/// The /api/info document: events folder, change counter, time now in ms.
json::Value info(Shared& shared);

/// Writes the event stream to `fd`: the head, then a "changed" notice with
/// the counter after each change since the counter read before the head, or
/// a ping after `quiet` without one. Returns the write error that ends it.
std::string stream(int fd, Shared& shared, std::chrono::nanoseconds quiet = stream_quiet);

/// The router of a viewer: its static files and routes.
std::shared_ptr<http::Router> router(const std::shared_ptr<Shared>& shared);

/// Listening sockets, 127.0.0.1 first, then [::1] where it can be had.
using Listeners = std::vector<http::Fd>;

/// Listens on 127.0.0.1 at `port` (0: any), then on [::1] at the same port.
std::expected<Listeners, std::string> bind(std::uint16_t port);

/// A new run key: two ULIDs of the system time in lowercase hexadecimal.
std::string run_key();

/// "http://127.0.0.1:{port}/?key={key}".
std::string link(std::uint16_t port, std::string_view key);

/// The process record of a viewer on `port`: "view-{port}.json" in the
/// parent of the events folder.
std::filesystem::path record_path(const std::filesystem::path& events, std::uint16_t port);

/// Writes the record {"port","key","pid"} of this process, mode 0600.
std::expected<void, std::string> record(const std::filesystem::path& events, std::uint16_t port,
                                        std::string_view key);

/// Sends SIGTERM (SIGKILL with `force`) to `pid`; a process already gone
/// counts as stopped.
std::expected<void, std::string> stop_process(std::uint64_t pid, bool force);

/// A viewer serving, its threads running.
struct Started {
  std::shared_ptr<Shared> shared;
  std::string link;
  std::vector<int> listeners;  // the listening sockets, owned by their threads
};

/// Starts a viewer as `view` does, up to its link printed and opened; none
/// when a viewer of the same events folder already serves the port and was
/// left running (its link is printed instead).
std::expected<std::optional<Started>, std::string> start(const Options& options);

}  // namespace view
