/*
 * Exercises view::http from the byte level up: decode and parse of request heads, the head that
 * respond writes, same_key, the order of the Router's checks, read_head's size limit and deadline,
 * and accept_loop's connection cap, idle deadline and failure handling. Most router tests push raw
 * bytes through a socket pair with serve_bytes, so the router runs on the test's own thread. The
 * accept tests instead start a real loopback listener through Loop and connect to it over TCP.
 */
#include "view/http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "view/client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace view::http;
using testsupport::body_of;
using testsupport::status_of;

/// Both ends of a connected stream socket pair, closed when this goes.
struct Pair {
  Pair() {
    int fds[2];
    // Without a pair no test here can run, so failure aborts instead of reporting.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client = Fd(fds[0]);
    server = Fd(fds[1]);
  }
  Fd client, server;
};

/// What `router` answers to `bytes` sent whole and followed by the client's
/// end of writing: the reply, empty when none.
std::string serve_bytes(const Router& router, const std::string& bytes) {
  // The client's write side is shut after sending, so serve sees end of input and a cut-short head
  // ends rather than blocking. The server end is then released and closed, which lets
  // read_until_closed return at end of file instead of waiting out its 2 s.
  Pair pair;
  testsupport::send_all(pair.client.get(), bytes);
  ::shutdown(pair.client.get(), SHUT_WR);
  router.serve(pair.server.get());
  ::close(pair.server.release());
  return testsupport::read_until_closed(pair.client.get(), 2s);
}

// Every keyed request in this file must present exactly these 16 characters.
constexpr std::string_view key = "0123456789abcdef";

/// A router on port 7777 with a page, a keyed GET and a keyed POST route.
Router test_router() {
  // Port 7777 is what the Host and Origin headers in the router cases must name.
  Router router(std::string(key), 7777);
  router.file("/", {"text/html", "<p>page</p>", Header{"Content-Security-Policy", "none"}});
  router.file("/app.js", {"text/javascript", "js", std::nullopt});
  // Answering with the decoded path shows which route was hit and what decode made of it.
  router.get("/api/echo", [](int fd, const Request& r) {
    (void)respond(fd, 200, "text/plain", std::nullopt, "get " + r.path);
  });
  // In the cases below, this is the only route where a key in the query string is accepted.
  router.get("/api/stream", [](int fd, const Request&) {
    (void)respond(fd, 200, "text/plain", std::nullopt, "stream");
  });
  router.post("/api/echo", [](int fd, const Request&) {
    (void)respond(fd, 200, "text/plain", std::nullopt, "posted");
  });
  return router;
}

// Only "%" followed by two hex digits decodes; anything shorter or non-hex stays as it is, so
// "%%41" keeps the first "%" and decodes the rest into "%A". A lone "%ff" is invalid UTF-8 and
// becomes the replacement character, while "%c3%a9" is valid and kept. "+" becomes a space, but
// "%2b" gives a literal plus.
TEST(ViewHttpDecode, DecodesPercentAndPlusOnlyWhereWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"/app%2Ejs", "/app.js"},  {"a+b", "a b"},    {"%41%62", "Ab"},   {"%4", "%4"},
      {"%", "%"},                {"%zz", "%zz"},    {"%4g", "%4g"},     {"x%", "x%"},
      {"%%41", "%A"},            {"%2b", "+"},      {"%ff", "\xEF\xBF\xBD"},
      {"%c3%a9", "\xC3\xA9"},    {"", ""},          {"%41%", "A%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode(in), out) << in;
}

TEST(ViewHttpParse, SplitsRequestLineTargetQueryAndHeaders) {
  // Query: the empty piece between "&&" is dropped, a name without "=" gets an empty value, only
  // the first "=" splits, and repeated names stay in order. Headers: surrounding spaces are
  // trimmed, a line without a colon is dropped, repeats keep their own case, and nothing after the
  // blank line is read.
  Request r = parse(
      "POST /api/x%20y?a=1&&b&c=x%3Dy&a=2&=v HTTP/1.1\r\n"
      "Host:  localhost:7777 \r\n"
      "no colon here\r\n"
      "X-Kestrune-Key: k1\r\n"
      "x-kestrune-key: k2\r\n"
      "\r\n"
      "Ignored: after the blank line\r\n\r\n");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/x y");
  EXPECT_EQ(r.query, (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"a", "2"}, {"", "v"}}));
  EXPECT_EQ(r.headers, (Pairs{{"Host", "localhost:7777"}, {"X-Kestrune-Key", "k1"},
                              {"x-kestrune-key", "k2"}}));
  // find matches names exactly, so "A" misses "a"; find_header ignores case and returns the first
  // match, "k1".
  EXPECT_EQ(find(r.query, "a"), "1");
  EXPECT_EQ(find(r.query, "A"), std::nullopt);
  EXPECT_EQ(find_header(r.headers, "X-KESTRUNE-KEY"), "k1");

  // Only a method: the page. Invalid UTF-8 is replaced, not refused.
  Request bare = parse("GET\r\nHost: a\xff\r\n\r\n");
  EXPECT_EQ(bare.method, "GET");
  EXPECT_EQ(bare.path, "/");
  EXPECT_EQ(find_header(bare.headers, "host"), "a\xEF\xBF\xBD");
  // Single spaces split: two of them leave an empty target.
  EXPECT_EQ(parse("GET  / HTTP/1.1\r\n\r\n").path, "");
}

// The fixed head always carries no-store and the other safety headers, and the caller's extra
// header is appended after them, so two Cache-Control lines go out. Content-Length 5 is the size
// of "hello".
TEST(ViewHttpRespond, WritesTheFixedHeadThenTheBody) {
  Pair pair;
  ASSERT_TRUE(respond(pair.server.get(), 200, "text/plain", Header{"Cache-Control", "max-age=86400"},
                      "hello"));
  ::close(pair.server.release());
  EXPECT_EQ(testsupport::read_until_closed(pair.client.get(), 1s),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\nConnection: close\r\n"
            "Cache-Control: max-age=86400\r\n\r\nhello");

  // Only six statuses have their own reason; every other code, success or failure, gets "Error".
  const std::pair<int, std::string_view> reasons[] = {
      {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {500, "Internal Server Error"}, {204, "Error"},
      {401, "Error"}, {502, "Error"}};
  for (auto [status, text] : reasons) EXPECT_EQ(reason(status), text) << status;
  EXPECT_TRUE(head(204, "text/plain", 0, std::nullopt).starts_with("HTTP/1.1 204 Error\r\n"));

  // A peer that has gone: the write fails (and SIGPIPE doesn't end us).
  Pair gone;
  ::close(gone.client.release());
  // respond reports a failed write as false rather than ending the process.
  EXPECT_FALSE(respond(gone.server.get(), 200, "text/plain", std::nullopt, "x"));
}

// same_key holds only for equal length and equal content; an empty key matches nothing here.
TEST(ViewHttpKey, ComparesWholeKeys) {
  EXPECT_TRUE(same_key("abc", "abc"));
  EXPECT_FALSE(same_key("abd", "abc"));
  EXPECT_FALSE(same_key("ab", "abc"));
  EXPECT_FALSE(same_key("abcd", "abc"));
  EXPECT_FALSE(same_key("", "abc"));
}

// A status of 0 means the router wrote no bytes at all.
struct Case {
  std::string name;
  std::string request;
  int status;                // 0: no answer at all
  std::string body = "";     // checked when not empty
};

// The order shows in the outcomes. A POST to a static file is refused with the key text, so a
// non-GET falls through to the key check, and a keyless PUT gets 403, not 405. Host names may
// differ in case, but the port is required and only the first Host line counts. A query key counts
// only on /api/stream and only as the first "key". A wrong first key header fails elsewhere but is
// overridden there by a right query key. A POST needs an Origin naming localhost:7777, in any
// case.
TEST(ViewHttpRouter, ChecksHostThenStaticThenKeyThenMethodAndOrigin) {
  const Router router = test_router();
  const std::string k(key);
  const std::string good = "X-Kestrune-Key: " + k + "\r\n";
  // key_needed is the body of every request refused for a missing or wrong key.
  const std::string key_text(key_needed);
  const Case cases[] = {
      {"page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n\r\n", 200, "<p>page</p>"},
      {"host any case", "GET / HTTP/1.1\r\nhOsT: LOCALHOST:7777\r\n\r\n", 200},
      {"ipv6 host", "GET / HTTP/1.1\r\nHost: [::1]:7777\r\n\r\n", 200},
      {"host without port", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, "Forbidden"},
      {"other name", "GET / HTTP/1.1\r\nHost: example.com:7777\r\n\r\n", 403, "Forbidden"},
      {"other port", "GET / HTTP/1.1\r\nHost: localhost:7778\r\n\r\n", 403, "Forbidden"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 403, "Forbidden"},
      {"first host counts", "GET / HTTP/1.1\r\nHost: evil:7777\r\nHost: localhost:7777\r\n\r\n", 403},
      {"only a method", "GET\r\nHost: localhost:7777\r\n\r\n", 200, "<p>page</p>"},
      {"decoded static path", "GET /app%2Ejs HTTP/1.1\r\nHost: localhost:7777\r\n\r\n", 200, "js"},
      {"static needs GET", "POST /app.js HTTP/1.1\r\nHost: localhost:7777\r\n\r\n", 403, key_text},
      {"no key", "GET /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n\r\n", 403, key_text},
      {"key header", "GET /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "\r\n", 200,
       "get /api/echo"},
      {"key header any case",
       "GET /api/echo HTTP/1.1\r\nHost: localhost:7777\r\nx-KESTRUNE-key: " + k + "\r\n\r\n", 200},
      {"wrong key", "GET /api/echo HTTP/1.1\r\nHost: localhost:7777\r\nX-Kestrune-Key: 0\r\n\r\n", 403,
       key_text},
      {"query key elsewhere", "GET /api/echo?key=" + k + " HTTP/1.1\r\nHost: localhost:7777\r\n\r\n",
       403, key_text},
      {"query key on the stream",
       "GET /api/stream?key=" + k + " HTTP/1.1\r\nHost: localhost:7777\r\n\r\n", 200, "stream"},
      {"second query key doesn't count",
       "GET /api/stream?key=0&key=" + k + " HTTP/1.1\r\nHost: localhost:7777\r\n\r\n", 403},
      {"first key header counts",
       "GET /api/echo HTTP/1.1\r\nHost: localhost:7777\r\nX-Kestrune-Key: 0\r\n" + good + "\r\n", 403},
      {"first key header wrong, stream query right",
       "GET /api/stream?key=" + k + " HTTP/1.1\r\nHost: localhost:7777\r\nX-Kestrune-Key: 0\r\n" + good +
           "\r\n",
       200},
      {"no route", "GET /etc/passwd HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "\r\n", 404,
       "Not found"},
      {"post without origin", "POST /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "\r\n", 403,
       "Forbidden"},
      {"post from our origin",
       "POST /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "Origin: HTTP://LocalHost:7777\r\n\r\n",
       200, "posted"},
      {"post from the other loopback name",
       "POST /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "Origin: http://127.0.0.1:7777\r\n\r\n",
       403, "Forbidden"},
      {"post of no route",
       "POST /api/none HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "Origin: http://localhost:7777\r\n\r\n",
       404, "Not found"},
      {"put", "PUT /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n" + good + "\r\n", 405,
       "Method not allowed"},
      {"put without key", "PUT /api/echo HTTP/1.1\r\nHost: localhost:7777\r\n\r\n", 403, key_text},
      {"head cut short", "GET / HTTP/1.1\r\nHost: localhost:7777\r\n", 0},
  };
  for (const Case& c : cases) {
    const std::string reply = serve_bytes(router, c.request);
    EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply;
    if (c.status == 0) {
      EXPECT_EQ(reply, "") << c.name;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(reply), c.body) << c.name;
    }
    // Every refusal, whether for host, key, route or method, is sent as plain text.
    if (c.status == 403 || c.status == 404 || c.status == 405) {
      EXPECT_NE(reply.find("Content-Type: text/plain\r\n"), std::string::npos) << c.name;
    }
  }
}

// Traversal-looking, percent-encoded, double-slash, case-changed and trailing-slash paths, with
// and without the key, may only give one of the two table bodies or a 403/404, and no file
// contents ever appear.
TEST(ViewHttpRouter, ServesNothingButItsTableWhateverThePath) {
  const Router router = test_router();
  const std::string good = "X-Kestrune-Key: " + std::string(key) + "\r\n";
  for (std::string path : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "//app.js", "/APP.JS",
                           "/app.js/", "/app.js%00", "/./app.js", "/app.js?x=1/../..", "/index.html",
                           "/%2fetc%2fpasswd", "/api/echo/../../etc/passwd"}) {
    for (const std::string& with : {std::string(), good}) {
      const std::string reply =
          serve_bytes(router, "GET " + path + " HTTP/1.1\r\nHost: localhost:7777\r\n" + with + "\r\n");
      const int status = status_of(reply);
      if (status == 200) {
        EXPECT_TRUE(body_of(reply) == "js" || body_of(reply) == "<p>page</p>") << path;
      } else {
        EXPECT_TRUE(status == 403 || status == 404) << path << " " << reply;
      }
      EXPECT_EQ(reply.find("root:"), std::string::npos) << path;
    }
  }
}

// 15,000 bytes is more than one read piece yet within the limit. 20,000 bytes is past it, so the
// head is refused even though a blank line follows.
TEST(ViewHttpRead, TakesHeadsInPiecesAndRefusesTooMuchOrTooSlow) {
  // A head at once, even beyond one piece: read whole.
  {
    Pair pair;
    std::string big = "GET / HTTP/1.1\r\nX: " + std::string(15'000, 'a') + "\r\n\r\n";
    testsupport::send_all(pair.client.get(), big);
    auto head = read_head(pair.server.get());
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, big);
  }
  // More than the limit without a blank line: refused, however it ends.
  {
    Pair pair;
    testsupport::send_all(pair.client.get(), "GET / HTTP/1.1\r\nX: " + std::string(20'000, 'a') + "\r\n\r\n");
    EXPECT_EQ(read_head(pair.server.get()), std::unexpected(std::string("incomplete request")));
  }
  // Closed before the blank line.
  {
    Pair pair;
    testsupport::send_all(pair.client.get(), "GET / HTTP/1.1\r\n");
    ::shutdown(pair.client.get(), SHUT_WR);
    EXPECT_EQ(read_head(pair.server.get()), std::unexpected(std::string("incomplete request")));
  }
  // The blank line split across pieces still ends the head.
  {
    // The blank line arrives as "\r" and then "\n" 50 ms later, so its search must span pieces.
    Pair pair;
    std::thread writer([&] {
      testsupport::send_all(pair.client.get(), "GET / HTTP/1.1\r\n\r");
      std::this_thread::sleep_for(50ms);
      testsupport::send_all(pair.client.get(), "\n");
    });
    EXPECT_EQ(read_head(pair.server.get()), std::string("GET / HTTP/1.1\r\n\r\n"));
    writer.join();
  }
  // Bytes trickling in, each well within the deadline, but the whole too late.
  {
    // The 18 bytes arrive 40 ms apart, about 720 ms in all. Each gap is short, but read_head must
    // give up on its 300 ms total, well before 500 ms. done then stops the writer, so join doesn't
    // wait for the rest.
    Pair pair;
    std::atomic<bool> done = false;
    std::thread writer([&] {
      for (char c : std::string("GET / HTTP/1.1\r\n\r\n")) {
        if (done) break;
        testsupport::send_all(pair.client.get(), std::string(1, c));
        std::this_thread::sleep_for(40ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_head(pair.server.get(), 300ms), std::unexpected(std::string("request too slow")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    done = true;
    writer.join();
  }
}

// Seed 23 makes the 3000 mutated heads the same on every run. Each is cut, edited, padded with a
// long header or replaced by random bytes, then served. The expectations depend only on where the
// first blank line ends relative to head_limit and piece_size.
TEST(ViewHttpRead, RandomHeadsNeverCrashAndGetNoAnswerWhenIncomplete) {
  const Router router = test_router();
  std::mt19937 rng(23);
  const std::string seeds[] = {
      "GET / HTTP/1.1\r\nHost: localhost:7777\r\n\r\n",
      "GET /api/echo?a=%41&b=+ HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nX-Kestrune-Key: 0123456789abcdef\r\n\r\n",
      "POST /api/echo HTTP/1.1\r\nHost: [::1]:7777\r\nOrigin: http://[::1]:7777\r\nX-Kestrune-Key: "
      "0123456789abcdef\r\n\r\nbody",
      "GET /api/stream?key=0123456789abcdef HTTP/1.1\r\nHost: localhost:7777\r\n\r\n",
  };
  const char bytes[] = {'\r', '\n', ' ', ':', '%', '?', '&', '=', '+', '\0', '\xff', '\xc3', 'G', '/'};
  for (int i = 0; i < 3000; ++i) {
    std::string head = seeds[rng() % std::size(seeds)];
    switch (rng() % 4) {
      case 0:  // cut short anywhere
        // The cut can leave an empty head.
        head.resize(rng() % head.size());
        break;
      case 1:  // bytes changed, put in or taken out
        for (int n = 1 + rng() % 6; n > 0; --n) {
          // at may equal the size, and then only an insert is possible.
          std::size_t at = rng() % (head.size() + 1);
          char b = rng() % 2 ? bytes[rng() % std::size(bytes)] : static_cast<char>(rng());
          if (rng() % 2 || at == head.size())
            head.insert(at, 1, b);
          else
            head[at] = b;
        }
        break;
      case 2:  // oversized headers
        // Every seed contains "\r\n", so the padding goes just after the request line. At up to
        // 39,999 bytes, it often pushes the blank line past what read_head holds.
        head.insert(head.find("\r\n") + 2, "X: " + std::string(rng() % 40'000, 'x') + "\r\n");
        break;
      default:  // random bytes
        head.resize(rng() % 200);
        for (char& c : head) c = rng() % 3 ? bytes[rng() % std::size(bytes)] : static_cast<char>(rng());
    }
    const std::string reply = serve_bytes(router, head);
    const auto blank = head.find("\r\n\r\n");
    // A blank line ending beyond head_limit + piece_size bytes lies outside anything read_head can
    // hold.
    if (blank == std::string::npos || blank + 4 > head_limit + piece_size) {
      // No complete head within what is held: never an answer.
      EXPECT_EQ(reply, "") << i;
      continue;
    }
    // Otherwise an answer whose length is what its head says.
    if (blank + 4 <= head_limit) {
      ASSERT_NE(status_of(reply), 0) << i << "\n" << head;
    }
    if (reply.empty()) continue;
    auto cl = testsupport::header_of(reply, "Content-Length");
    ASSERT_TRUE(cl) << reply;
    EXPECT_EQ(std::stoul(*cl), body_of(reply).size());
  }
}

/// A listener on 127.0.0.1 at a free port and its accept loop on a thread,
/// ended (by closing the listener) when this goes.
struct Loop {
  // open is shared with accept_loop, which counts live connections in it. listen_loopback leaves
  // the chosen free port in port. A backlog of 512, larger than the connection cap, lets the
  // connection that will be refused still complete its connect.
  explicit Loop(std::shared_ptr<const Router> router, Spawn spawn = spawn_detached)
      : open(std::make_shared<std::atomic<unsigned>>(0)) {
    listener = testsupport::listen_loopback(port);
    ::listen(listener, 512);
    thread = std::thread([this, router, spawn] { accept_loop(listener, router, open, spawn); });
  }
  // Shutting the listener wakes accept_loop so its thread can end. The listener is closed only
  // after the join, so the loop never meets a closed or reused descriptor.
  ~Loop() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
  /// Waits until `n` connections are open, at most 5 seconds.
  bool wait_open(unsigned n) {
    // 500 polls 10 ms apart give the 5-second bound.
    for (int i = 0; i < 500 && *open != n; ++i) std::this_thread::sleep_for(10ms);
    return *open == n;
  }
  int port = 0;
  int listener = -1;
  std::shared_ptr<std::atomic<unsigned>> open;
  std::thread thread;
};

TEST(ViewHttpAccept, HoldsAtMost256ConnectionsAndServesAgainWhenOneEnds) {
  Loop loop(std::make_shared<Router>([] {
    Router r(std::string(key), 0);
    r.file("/", {"text/html", "page", std::nullopt});
    return r;
  }()));
  // The router admits the Host of port 0, which the requests name.
  std::vector<int> idle;
  for (unsigned i = 0; i < max_connections; ++i) {
    int fd = testsupport::connect_loopback(loop.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(loop.wait_open(max_connections));

  int refused = testsupport::connect_loopback(loop.port);
  ASSERT_GE(refused, 0);
  testsupport::send_all(refused, "GET / HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n");
  std::string got;
  EXPECT_TRUE(testsupport::closed_within(refused, 2s, &got));
  EXPECT_EQ(got, "");  // closed unread, unanswered
  ::close(refused);
  EXPECT_EQ(*loop.open, max_connections);

  // One idle connection goes: its slot serves the next request.
  ::close(idle.back());
  idle.pop_back();
  // The server must notice the close and free the slot before the next request can be served.
  ASSERT_TRUE(loop.wait_open(max_connections - 1));
  std::string reply = testsupport::roundtrip(loop.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n");
  EXPECT_EQ(status_of(reply), 200) << reply;

  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(loop.wait_open(0));
}

// A byte every 500 ms never completes the head, yet the close comes between 4.9 and 6.5 s after
// connecting. The deadline runs from the start of the connection and no single byte resets it. The
// 14 rounds of 500 ms bound the wait at about 7 s.
TEST(ViewHttpAccept, IdleConnectionsAreClosedAfterTheDeadline) {
  Loop loop(std::make_shared<Router>(std::string(key), 0));
  int fd = testsupport::connect_loopback(loop.port);
  const auto start = std::chrono::steady_clock::now();
  // A byte now and then, never the blank line.
  bool closed = false;
  std::string got;
  for (int i = 0; i < 14 && !closed; ++i) {
    testsupport::send_all(fd, "G");
    closed = testsupport::closed_within(fd, 500ms, &got);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
  ::close(fd);
  EXPECT_TRUE(loop.wait_open(0));
}

TEST(ViewHttpAccept, AThreadThatCantStartGivesItsSlotBackAndAcceptingGoesOn) {
  auto router = std::make_shared<Router>(std::string(key), 0);
  router->file("/", {"text/html", "page", std::nullopt});
  std::atomic<int> calls = 0;
  // The first spawn fails, the second throws, the rest start threads.
  Spawn flaky = [&calls](std::function<void()> work) {
    int n = calls++;
    if (n == 0) return false;
    if (n == 1) throw std::bad_alloc();
    return spawn_detached(std::move(work));
  };
  Loop loop(router, flaky);
  for (int i = 0; i < 2; ++i) {
    int fd = testsupport::connect_loopback(loop.port);
    std::string got;
    EXPECT_TRUE(testsupport::closed_within(fd, 2s, &got)) << i;
    EXPECT_EQ(got, "");
    ::close(fd);
    EXPECT_EQ(*loop.open, 0u) << i;
  }
  std::string reply = testsupport::roundtrip(loop.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n");
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_TRUE(loop.wait_open(0));
}

TEST(ViewHttpAccept, AHandlerThatThrowsEndsOnlyItsConnection) {
  auto router = std::make_shared<Router>(std::string(key), 0);
  router->file("/", {"text/html", "page", std::nullopt});
  // The throw escapes the handler before any reply, so the connection closes empty. The count
  // returns to 0 and the next request still gets 200.
  router->get("/api/throw", [](int, const Request&) { throw std::runtime_error("fault"); });
  Loop loop(router);
  std::string reply = testsupport::roundtrip(
      loop.port, "GET /api/throw HTTP/1.1\r\nHost: 127.0.0.1:0\r\nX-Kestrune-Key: " + std::string(key) +
                     "\r\n\r\n");
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(loop.wait_open(0));
  EXPECT_EQ(status_of(testsupport::roundtrip(loop.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n")), 200);
}

}  // namespace
