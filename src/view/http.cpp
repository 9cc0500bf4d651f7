/*
 * Serves the web viewer over raw POSIX sockets. accept_loop takes each connection, counts it
 * against max_connections in the shared atomic, and hands it to a spawned thread running
 * serve_connection, which owns the descriptor through Fd. Router::serve reads the head with
 * read_head under the deadline, and parse splits it into method, decoded path, query and headers.
 * answer then checks Host, serves static files, and for anything else demands the key and, for
 * POST, a matching Origin before calling the handler. Every answer goes out through respond as the
 * fixed head followed by the body.
 */
#include "view/http.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace view::http {

namespace {

// Folds ASCII letters only; every other byte, including UTF-8 bytes, passes unchanged, so header
// names compare without any locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test comes first, so "host" and "host " differ; after it, bytes are compared pairwise
// after folding.
bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// -1 marks a non-hex character; decode relies on it to leave a malformed "%" escape as it is.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard library's text for an errno value; it becomes the error string of read_head and
// send_all.
std::string os_error(int code) { return std::generic_category().message(code); }

/// The thread body of one connection: serves it, closes it, counts it out,
/// whatever happens while serving.
void serve_connection(int fd, const Router& router, std::atomic<unsigned>& open) noexcept {
  {
    // The Fd sits in an inner block so the socket is closed before the count is lowered; the open
    // count never falls below the descriptors still held.
    Fd connection(fd);
    // Catching everything keeps an exception from leaving this noexcept function, which would call
    // std::terminate and end the whole program.
    try {
      router.serve(fd);
    } catch (...) {
      // A fault while serving ends this connection only.
    }
  }
  // Balances the fetch_add that accept_loop made for this connection.
  open.fetch_sub(1);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this guard, x = std::move(x) would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Exact-case match, used for query parameters such as "key"; repeated names return the first.
std::optional<std::string_view> find(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

// The first match wins, so a repeated Host header is judged by its first value.
std::optional<std::string_view> find_header(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (same_ascii_case(n, name)) return v;
  return std::nullopt;
}

// Example: "a+b%20c%2" gives "a b c%2"; the trailing "%2" has only one digit after it and stays.
// The test i + 2 < size ensures both digits exist.
std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // A decoded byte can make invalid UTF-8, as "%FF" does; to_utf8 below replaces it, so path
      // and query are always valid UTF-8.
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return json::to_utf8(bytes);
}

// Example: "a=1&&b&c=x=y" gives (a, 1), (b, ""), (c, "x=y"): the empty piece is skipped and only
// the first "=" splits.
Pairs query(std::string_view text) {
  Pairs pairs;
  for (;;) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(value));
    }
    // The last piece has been handled above before the loop returns.
    if (amp == std::string_view::npos) return pairs;
    text.remove_prefix(amp + 1);
  }
}

Pairs headers(std::string_view head) {
  Pairs pairs;
  while (!head.empty()) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    // Example: "Host : localhost:8080" gives ("Host", "localhost:8080"); splitting at the first
    // colon keeps the port in the value.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    pairs.emplace_back(std::string(text::trim(line.substr(0, colon))),
                       std::string(text::trim(line.substr(colon + 1))));
  }
  return pairs;
}

Request parse(std::string_view raw) {
  // Invalid UTF-8 is replaced before splitting, so each string in the Request is valid UTF-8.
  const std::string text = json::to_utf8(raw);
  const std::string_view all = text;
  const std::size_t eol = all.find("\r\n");
  const std::string_view line = all.substr(0, eol);

  Request request;
  // Example: "GET /a%20b?x=1 HTTP/1.1" gives method "GET", path "/a b" and query (x, 1). A line
  // without a space is all method, with target "/".
  const std::size_t space = line.find(' ');
  request.method = std::string(line.substr(0, space));
  std::string_view target = "/";
  if (space != std::string_view::npos) {
    std::string_view rest = line.substr(space + 1);
    target = rest.substr(0, rest.find(' '));
  }
  const std::size_t mark = target.find('?');
  request.path = decode(target.substr(0, mark));
  if (mark != std::string_view::npos) request.query = query(target.substr(mark + 1));
  if (eol != std::string_view::npos) request.headers = headers(all.substr(eol + 2));
  return request;
}

std::expected<std::string, std::string> read_head(int fd, std::chrono::nanoseconds deadline) {
  using namespace std::chrono;
  // The deadline runs from this call and covers every piece, not each receive on its own.
  const auto end = steady_clock::now() + deadline;
  std::string held;
  char piece[piece_size];
  for (;;) {
    const auto left = duration_cast<microseconds>(end - steady_clock::now());
    if (left <= 0us) return std::unexpected("request too slow");
    // No single receive may outlast the deadline.
    const auto wait = std::max(left, microseconds(1));
    timeval tv{};
    // Example: 2,500,000 µs becomes 2 s and 500,000 µs.
    tv.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return std::unexpected(os_error(errno));
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With SO_RCVTIMEO set, an expired timeout shows as EAGAIN or EWOULDBLOCK.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected("request too slow");
      return std::unexpected(os_error(errno));
    }
    // head_limit is tested on what was held before this piece, so at most head_limit + piece_size
    // bytes are ever held.
    if (n == 0 || held.size() > head_limit) return std::unexpected("incomplete request");
    // Starting three bytes back finds a terminator split across receives, such as held ending
    // "\r\n\r" and the piece starting "\n", without rescanning everything.
    const std::size_t from = held.size() >= 3 ? held.size() - 3 : 0;
    held.append(piece, static_cast<std::size_t>(n));
    if (held.size() >= 4 && held.find("\r\n\r\n", from) != std::string::npos) return held;
  }
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    // A send that makes no progress ends the loop rather than spinning.
    if (n == 0) return std::unexpected("the connection took no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

std::string head(int status, std::string_view content_type, std::size_t length,
                 const std::optional<Header>& extra) {
  // Only status, content type and length vary here; Connection: close matches the one request
  // served per connection.
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n",
      status, reason(status), content_type, length);
  if (extra) out += fmt::format("{}: {}\r\n", extra->name, extra->value);
  out += "\r\n";
  return out;
}

std::expected<void, std::string> respond(int fd, int status, std::string_view content_type,
                                         const std::optional<Header>& extra,
                                         std::string_view body) {
  // The body is never sent after a failed head.
  if (auto sent = send_all(fd, head(status, content_type, body.size(), extra)); !sent)
    return sent;
  return send_all(fd, body);
}

// A length mismatch returns at once; otherwise the XORs are ORed with no early exit, so the time
// doesn't depend on where the bytes first differ.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    differ |= static_cast<unsigned char>(given[i] ^ key[i]);
  return differ == 0;
}

Router::Router(std::string key, std::uint16_t port) : key(std::move(key)), port(port) {}

// insert_or_assign: registering a path again replaces its earlier file; get and post do the same.
void Router::file(std::string path, StaticFile file) { files_.insert_or_assign(std::move(path), file); }

void Router::get(std::string path, Handler handler) {
  gets_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::post(std::string path, Handler handler) {
  posts_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::serve(int fd) const {
  auto head = read_head(fd);
  if (!head) return;  // too slow, too large or cut short: no answer
  answer(fd, parse(*head));
}

bool Router::host_allowed(std::string_view host) const {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"})
    if (same_ascii_case(host, fmt::format("{}:{}", name, port))) return true;
  return false;
}

bool Router::key_given(const Request& request) const {
  if (auto given = find_header(request.headers, "X-Kestrune-Key"); given && same_key(*given, key))
    return true;
  // An event source can't send headers: the stream alone takes the key in
  // its query.
  if (request.method != "GET" || request.path != "/api/stream") return false;
  auto given = find(request.query, "key");
  return given && same_key(*given, key);
}

void Router::answer(int fd, const Request& request) const {
  // Write errors are dropped: the connection is closed after this either way.
  auto refuse = [fd](int status, std::string_view text) {
    (void)respond(fd, status, plain, std::nullopt, text);
  };
  // Host is checked before anything else, even static files, so a request under any other host
  // name gets only 403.
  const auto host = find_header(request.headers, "host");
  if (!host || !host_allowed(*host)) return refuse(403, forbidden);
  // Static files answer only GET and need no key; a path with both a file and a GET handler is
  // served the file.
  if (request.method == "GET")
    if (auto it = files_.find(request.path); it != files_.end()) {
      const StaticFile& f = it->second;
      (void)respond(fd, 200, f.content_type, f.extra, f.body);
      return;
    }
  // Past this point every route needs the key.
  if (!key_given(request)) return refuse(403, key_needed);
  const std::map<std::string, Handler, std::less<>>* routes = nullptr;
  if (request.method == "GET") {
    routes = &gets_;
  } else if (request.method == "POST") {
    const auto origin = find_header(request.headers, "origin");
    if (!origin || !same_ascii_case(*origin, fmt::format("http://{}", *host)))
      return refuse(403, forbidden);
    routes = &posts_;
  } else {
    return refuse(405, method_not_allowed);
  }
  auto it = routes->find(request.path);
  // A known method with an unknown path gets 404; unknown methods were refused with 405 before any
  // lookup.
  if (it == routes->end()) return refuse(404, not_found);
  it->second(fd, request);
}

// The std::thread constructor throws std::system_error when no thread can be started.
bool spawn_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void accept_loop(int listener, std::shared_ptr<const Router> router,
                 std::shared_ptr<std::atomic<unsigned>> open, const Spawn& spawn) {
  for (;;) {
    // SOCK_CLOEXEC keeps connection descriptors out of any program started through exec.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The listener itself is gone: nothing more will come.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      // Out of descriptors or memory: give the open connections time to end
      // rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Any other accept failure, a connection aborted before accept for one, simply tries again.
      continue;
    }
    // This Fd closes the connection on every path that continues before release.
    Fd connection(fd);
    try {
      // fetch_add returns the count before adding: with 256 open it returns 256, so the new
      // connection is refused and the count restored.
      if (open->fetch_add(1) >= max_connections) {
        open->fetch_sub(1);
        continue;  // closed unread
      }
      bool started = false;
      try {
        // The lambda copies both shared pointers, keeping router and counter alive for as long as
        // the thread runs.
        started = spawn([fd, router, open] { serve_connection(fd, *router, *open); });
      } catch (...) {
        started = false;
      }
      // After release the thread's own Fd owns the descriptor; when no thread started, the local
      // Fd closes it.
      if (started)
        connection.release();  // the connection's thread closes it
      else
        open->fetch_sub(1);
    } catch (...) {
      // Nothing above should throw; whatever does ends this connection only.
    }
  }
}

}  // namespace view::http
