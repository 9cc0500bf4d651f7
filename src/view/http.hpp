// The web viewer's HTTP: reading one request head from a connection within a
// deadline, parsing it, URL decoding, writing answers with their fixed head,
// the router that checks Host, run key and Origin before it hands a request
// to its handler, and the accept loop that bounds open connections.
//
// Ours over POSIX sockets, because the answers must carry exactly the head
// below and nothing else: no keep-alive, no error answer for a request that
// is too slow or too large (such a connection is closed unanswered).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace view::http {

using namespace std::chrono_literals;

/// The time a connection has to send its whole head.
inline constexpr std::chrono::nanoseconds read_deadline = 5s;
/// Bytes asked for by each receive.
inline constexpr std::size_t piece_size = 2'048;
/// Bytes held at most before another piece is refused.
inline constexpr std::size_t head_limit = 16'384;
/// Connections open at most, over all listeners together.
inline constexpr unsigned max_connections = 256;

/// A socket or other descriptor, closed when this goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// Name and value pairs in the order they came; repeated names stay.
using Pairs = std::vector<std::pair<std::string, std::string>>;

/// One request as parsed. Whatever follows the head is never read.
struct Request {
  std::string method;
  std::string path;  // URL-decoded
  Pairs query;       // URL-decoded
  Pairs headers;     // names as sent, values trimmed
};

/// One extra header line of an answer.
struct Header {
  std::string_view name;
  std::string_view value;
};

/// The value of the first pair named exactly `name`, or none.
std::optional<std::string_view> find(const Pairs& pairs, std::string_view name);

/// The value of the first pair whose name equals `name` in any ASCII case.
std::optional<std::string_view> find_header(const Pairs& pairs, std::string_view name);

/// "+" as a space and "%XY" (two hexadecimal digits) as that byte; any other
/// "%" stays; then invalid UTF-8 replaced.
std::string decode(std::string_view text);

/// The query pairs of `text` (what follows "?"): split at "&", empty pieces
/// skipped, each at its first "=" (none: empty value), both sides decoded.
Pairs query(std::string_view text);

/// The header pairs of the lines after the request line of `head`, up to the
/// first empty line; a line without ":" is skipped.
Pairs headers(std::string_view head);

/// Parses a head (invalid UTF-8 replaced): the request line split at single
/// spaces into method and target ("/" when there is none), the target into
/// decoded path and query, then the headers.
Request parse(std::string_view head);

/// Receives a head from `fd` in pieces of piece_size until it holds
/// "\r\n\r\n", giving each receive only what is left of `deadline`. Fails with
/// "request too slow" when the time is up, "incomplete request" when the
/// client closes or sends more than head_limit, or the receive's error.
std::expected<std::string, std::string> read_head(
    int fd, std::chrono::nanoseconds deadline = read_deadline);

/// Writes all of `bytes`, retrying interrupted and partial writes; a write
/// that sends nothing fails.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

/// The status line's reason for `status`: "OK", "Bad Request", "Forbidden",
/// "Not Found", "Method Not Allowed", "Internal Server Error", else "Error".
std::string_view reason(int status);

/// The answer's head: status line, the fixed headers with the body's length,
/// the extra header if any, and the blank line.
std::string head(int status, std::string_view content_type, std::size_t length,
                 const std::optional<Header>& extra);

/// Writes one answer: its head, then its body.
std::expected<void, std::string> respond(int fd, int status, std::string_view content_type,
                                         const std::optional<Header>& extra,
                                         std::string_view body);

/// Whether `given` equals `key`, in a time that depends only on the lengths.
bool same_key(std::string_view given, std::string_view key);

/// A file served as it is stored, without the key.
struct StaticFile {
  std::string_view content_type;
  std::string_view body;
  std::optional<Header> extra;
};

/// Checks each request and hands it to its route. Built once, then only read
/// by any number of connection threads.
class Router {
 public:
  /// Answers the request on the connection; may keep it open as long as it
  /// needs (the event stream does).
  using Handler = std::function<void(int fd, const Request& request)>;

  /// A router admitting requests for `port` that carry `key`.
  Router(std::string key, std::uint16_t port);

  /// Serves `file` for a GET of `path`, without the key.
  void file(std::string path, StaticFile file);
  /// Routes a GET of `path` that carries the key.
  void get(std::string path, Handler handler);
  /// Routes a POST of `path` that carries the key and comes from our origin.
  void post(std::string path, Handler handler);

  /// Reads one request from `fd` and answers it; a request that can't be
  /// read is closed unanswered by the caller. Does not close `fd`.
  void serve(int fd) const;
  /// Checks and routes one parsed request.
  void answer(int fd, const Request& request) const;

  const std::string key;
  const std::uint16_t port;

 private:
  bool host_allowed(std::string_view host) const;
  bool key_given(const Request& request) const;

  std::map<std::string, StaticFile, std::less<>> files_;
  std::map<std::string, Handler, std::less<>> gets_;
  std::map<std::string, Handler, std::less<>> posts_;
};

/// Fixed plain-text answers.
inline constexpr std::string_view forbidden = "Forbidden";
inline constexpr std::string_view key_needed =
    "Open the viewer with the link `kestrune view` printed: it carries this run's key.";
inline constexpr std::string_view not_found = "Not found";
inline constexpr std::string_view method_not_allowed = "Method not allowed";
inline constexpr std::string_view plain = "text/plain";

/// Starts `work` on a detached thread of its own; false when no thread can
/// be started.
using Spawn = std::function<bool(std::function<void()> work)>;

/// Spawn on a std::thread.
bool spawn_detached(std::function<void()> work);

/// Accepts connections on `listener` for ever, each served by `router` on a
/// thread of its own; `open` counts the open connections of every listener,
/// and a connection beyond max_connections is closed unread. A connection
/// whose thread can't be started is closed and its count given back. Ends
/// only when the listener itself is closed or invalid.
void accept_loop(int listener, std::shared_ptr<const Router> router,
                 std::shared_ptr<std::atomic<unsigned>> open, const Spawn& spawn = spawn_detached);

}  // namespace view::http
