/*
 * Tests the local viewer: its run key and link, the record file it leaves beside the events
 * folder, stopping a process, binding loopback on IPv4 and IPv6, the change stream, and its
 * routes. view::Shared sits at the centre. poll reads the logs and raises version when events are
 * new, changed() wakes open streams, and the routes read their events from it. InProcess starts a
 * viewer in this process and shuts its listening sockets on exit. The take-over tests spawn this
 * same binary as a second viewer and check how start treats the record and process it finds on a
 * port.
 */
#include "view/server_internal.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "core/json.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "view/assets.hpp"
#include "view/client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::body_of;
using testsupport::status_of;
using testsupport::TempDir;

// Each line carries cwd /tmp; the default timestamp serves where order doesn't matter.
std::string line(std::string_view id, std::string_view type, std::string_view node,
                 std::string_view ts = "2025-06-01T10:00:00.000Z") {
  return testsupport::event_line(std::string(id), std::string(ts), std::string(type),
                                std::string(node), testsupport::parsed(R"({"cwd":"/tmp"})"));
}

void append(const fs::path& log, const std::string& text) {
  // Opened in append mode for each call, so every line lands at the end of the log even while a
  // viewer is polling it.
  std::ofstream(log, std::ios::binary | std::ios::app) << text;
}

/// A data folder with one session's log.
struct Home {
  Home() {
    fs::create_directories(events());
    append(events() / "claude-code-s1.jsonl",
           line("01JX0000000000000000000001", "session.started", "claude-code:s1"));
  }
  // The events folder sits inside the temporary folder, so records written beside it land in dir.
  fs::path events() const { return dir.path() / "events"; }
  TempDir dir;
};

/// A viewer started in this process, its accept threads ended when this goes
/// (its poller runs on, reading a folder that is gone).
struct InProcess {
  // Stdout is captured around start so its printed link or take-over notice can be compared. start
  // gives either an error string or an optional Started, which is empty when a viewer already
  // serves the port and this one doesn't start.
  explicit InProcess(view::Options options) {
    testing::internal::CaptureStdout();
    auto s = view::start(options);
    out = testing::internal::GetCapturedStdout();
    if (!s) {
      error = s.error();
      return;
    }
    if (*s) started = std::move(**s);
  }
  ~InProcess() {
    // Shutting the listening sockets ends the accept threads; the poller keeps running.
    for (int fd : started.listeners) ::shutdown(fd, SHUT_RDWR);
  }
  int port() const { return started.shared->port; }
  const std::string& key() const { return started.shared->key; }
  // with_key false sends no key, for routes that are open without one.
  std::string get(const std::string& target, bool with_key = true) const {
    return testsupport::get(port(), target, with_key ? std::optional(key()) : std::nullopt);
  }
  view::Started started;
  std::string out;
  std::string error;
};

/// A port that was free a moment ago on 127.0.0.1 and [::1].
std::uint16_t free_port() {
  // Takes a port the kernel hands out, closes the probe so view::bind can have it, and retries
  // until bind succeeds. Another process can still take the port before the caller uses it.
  for (;;) {
    int port = 0;
    int fd = testsupport::listen_loopback(port);
    ::close(fd);
    auto both = view::bind(static_cast<std::uint16_t>(port));
    if (both) return static_cast<std::uint16_t>(port);
  }
}

// The key is 62 lowercase hex digits made of two 31-digit halves, at offsets 0 and 31. Each half
// starts with the current milliseconds in hex, and comparing only the leading six digits, which
// change once per 16^5 ms (about 17.5 minutes), allows for the milliseconds between making the key
// and reading the clock.
TEST(ViewServerKey, IsTwoUlidsInHexAndNewEachTime) {
  std::string a = view::run_key(), b = view::run_key();
  EXPECT_EQ(a.size(), 62u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // Both halves start with this millisecond's time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string time_digits = fmt::format("{:x}", ms);
  EXPECT_EQ(a.substr(0, 6), time_digits.substr(0, 6));
  EXPECT_EQ(a.substr(31, 6), time_digits.substr(0, 6));
  // The key travels in the link's query string.
  EXPECT_EQ(view::link(7777, "ab"), "http://127.0.0.1:7777/?key=ab");
}

TEST(ViewServerRecord, LivesBesideTheEventsFolderAndIsPrivate) {
  // The record goes in the parent of the events folder, and a bare "events" with no parent gets it
  // inside instead.
  EXPECT_EQ(view::record_path("/d/events", 7777), fs::path("/d/view-7777.json"));
  EXPECT_EQ(view::record_path("events", 80), fs::path("events/view-80.json"));
  TempDir dir;
  ASSERT_TRUE(view::record(dir / "events", 4242, "00ff"));
  const fs::path path = dir / "view-4242.json";
  // The record is compact JSON of port, key and this process's pid, and its file mode must allow
  // only its owner to read and write it.
  EXPECT_EQ(testsupport::read_file(path),
            fmt::format(R"({{"port":4242,"key":"00ff","pid":{}}})", ::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that isn't there: an error to note, no crash.
  EXPECT_FALSE(view::record(dir / "none" / "events", 1, "00"));
}

TEST(ViewServerStop, RefusesNegativePidsAndTakesAGoneProcessAsStopped) {
  // As a 32-bit pid_t, 2147483648 (2^31) would be negative and 4294967295 would be -1, so both are
  // answered "no process N".
  EXPECT_EQ(view::stop_process(2147483648u, false), std::unexpected(std::string("no process 2147483648")));
  EXPECT_EQ(view::stop_process(4294967295u, true), std::unexpected(std::string("no process 4294967295")));
  // The child exits and is reaped, leaving a pid with no process behind it; stopping that pid
  // counts as success.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(view::stop_process(static_cast<std::uint64_t>(child), false));
}

// A listener holds the port, so bind's error must start with the port and end with the hint to use
// --port.
TEST(ViewServerBind, NamesWhatHoldsThePort) {
  int port = 0;
  int held = testsupport::listen_loopback(port);
  auto taken = view::bind(static_cast<std::uint16_t>(port));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with(fmt::format("can't listen on port {}: ", port))) << taken.error();
  EXPECT_TRUE(taken.error().ends_with(". Is the viewer already running? Try --port.")) << taken.error();
  ::close(held);

  // [::1] held by something else: refused, and 127.0.0.1 let go again. Other tests
  // listen on loopback at the same time, so a port whose IPv4 side another test holds
  // is passed over for a fresh one.
  for (int attempt = 0;; ++attempt) {
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    // Port 0 lets the kernel pick; the chosen port is read back with getsockname below.
    if (::bind(v6, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(v6, 1) != 0) {
      ::close(v6);
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::getsockname(v6, reinterpret_cast<sockaddr*>(&address), &size);
    const auto v6_port = ntohs(address.sin6_port);
    auto clash = view::bind(v6_port);
    ASSERT_FALSE(clash);
    // An error that starts "can't listen on port" means the IPv4 side clashed with another test,
    // so a fresh port is tried, up to 20 times. After that the message is checked as it stands.
    if (clash.error().starts_with("can't listen on port ") && attempt < 20) {
      ::close(v6);
      continue;
    }
    EXPECT_EQ(clash.error(),
              fmt::format("something else is listening on [::1]:{} (localhost over IPv6), where a browser "
                          "could send the viewer's link. Try another --port.",
                          v6_port));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(v6_port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0);
    ::close(fd);
    ::close(v6);
    break;
  }
}

/// An event stream written to one end of a socket pair and read, as a
/// browser reads it, from the other.
struct Streaming {
  // view::stream writes to the server end on its own thread, and its returned message lands in
  // ended. The browser end stays here for reads.
  Streaming(view::Shared& shared, std::chrono::nanoseconds quiet) : shared(shared) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    browser = view::http::Fd(fds[0]);
    writer = std::thread([this, quiet, server = fds[1]] {
      ended = view::stream(server, this->shared, quiet);
      ::close(server);
    });
  }
  /// The browser goes, and a change makes the stream write (and fail) at once.
  ~Streaming() { leave(); }
  // Closing the browser end alone doesn't wake the stream, so changed() makes it write, the write
  // fails and the thread can be joined. The joinable check makes a second call, from the
  // destructor, do nothing.
  void leave() {
    if (!writer.joinable()) return;
    browser = view::http::Fd();
    shared.changed();
    writer.join();
  }
  /// The next `n` bytes, fewer when the stream ends or is silent for 10 s.
  std::string read(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{browser.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[512];
      // Asks for no more than is still wanted, so bytes past n stay in the socket for the next
      // read.
      ssize_t r = ::recv(browser.get(), buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  view::Shared& shared;
  view::http::Fd browser;
  std::string ended;
  std::thread writer;
};

// The data line carries the change counter as it stood after the change.
std::string notice(std::uint64_t count) { return fmt::format("event: changed\ndata: {}\n\n", count); }

TEST(ViewServerStream, SendsItsHeadThenNothingUntilTheQuietTimeOrAChange) {
  TempDir dir;
  view::Shared shared(dir / "events", "k", 30min, 7777, false);
  // Changes counted before the stream opens are not told.
  shared.changed(5);
  // Taken before the stream starts: its quiet time can't have begun
  // earlier, however late this thread gets to read.
  const auto start = std::chrono::steady_clock::now();
  Streaming stream(shared, 300ms);
  // The head has a fixed length, so a read of exactly that many bytes takes the head and nothing
  // after it.
  ASSERT_EQ(view::stream_head.size(), 147u);
  EXPECT_EQ(stream.read(147), view::stream_head);

  // Nothing changes: a ping after the quiet time, not before, and nothing
  // else first.
  const std::string ping = ": ping\n\n";
  EXPECT_EQ(stream.read(ping.size()), ping);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // The counter started at 0 and stood at 5, so this change makes 6.
  shared.changed();
  EXPECT_EQ(stream.read(notice(6).size()), notice(6));
  // Three changes while the stream was busy: one notice with the latest.
  shared.changed(3);
  EXPECT_EQ(stream.read(notice(9).size()), notice(9));

  // The browser goes: the next write fails and the stream ends.
  stream.leave();
  // A failed write ends the stream with a non-empty message.
  EXPECT_FALSE(stream.ended.empty());
}

TEST(ViewServerStream, AChangeOnceTheHeadIsInBringsTheFirstNotice) {
  // The counter is read before the head is written: a change made once the
  // page has the head is never taken for one the stream began after.
  TempDir dir;
  view::Shared shared(dir / "events", "k", 30min, 7777, false);
  // Twenty rounds, with a ten-minute quiet time so no ping comes between; each change must bring
  // notice before+1.
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t before = shared.version();
    Streaming stream(shared, 10min);
    ASSERT_EQ(stream.read(view::stream_head.size()), view::stream_head);
    shared.changed();
    ASSERT_EQ(stream.read(notice(before + 1).size()), notice(before + 1)) << "round " << round;
  }
}

TEST(ViewServerShared, PollsCountChangesAndAFailedPollChangesNothing) {
  Home home;
  auto shared = std::make_shared<view::Shared>(home.events(), "k", 30min, 7777, false);
  // The first poll finds the one event and makes version 1, and a poll that finds nothing new
  // leaves it there.
  ASSERT_TRUE(shared->poll());
  EXPECT_EQ(shared->version(), 1u);
  ASSERT_TRUE(shared->poll());
  EXPECT_EQ(shared->version(), 1u);  // nothing new
  append(home.events() / "claude-code-s1.jsonl",
         line("01JX0000000000000000000002", "status", "claude-code:s1"));
  ASSERT_TRUE(shared->poll());
  EXPECT_EQ(shared->version(), 2u);
  // Version counts polls that found something new, not events: two events here, version 2.
  EXPECT_EQ(shared->events()->size(), 2u);

  // The events folder turned into a file: the poll fails, the count stays.
  fs::remove_all(home.events());
  testsupport::write_file(home.events(), "not a folder");
  // A fresh Shared polls the broken folder and reports failure; the first Shared keeps its count
  // of 2.
  auto failed = view::Shared(home.events(), "k", 30min, 7777, false).poll();
  EXPECT_FALSE(failed);
  EXPECT_EQ(shared->version(), 2u);
}

TEST(ViewServerShared, EntriesNamedLikeLogsThatCantBeReadAreLeftOutWithAWarningOnce) {
  // A folder, and links to a FIFO and to a device: the viewer starts, and
  // goes on taking events when another such entry appears.
  Home home;
  const fs::path events = home.events();
  // A folder and a link to a FIFO, both named like logs. Reading a FIFO would wait for a writer,
  // so both must be left out.
  fs::create_directory(events / "folder.jsonl");
  ASSERT_EQ(::mkfifo((home.dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(home.dir.path() / "pipe", events / "pipe.jsonl");
  auto warning = [](const fs::path& entry) {
    return fmt::format("kestrune: couldn't read {}; left it out\n", entry.string());
  };

  auto shared = std::make_shared<view::Shared>(events, "k", 30min, 7777, false);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(shared->poll());
  // The second poll adds no warning: each entry is reported once per Shared.
  ASSERT_TRUE(shared->poll());
  // An entry that appears between polls is warned about once too, while the real log's new event
  // is still taken.
  fs::create_symlink("/dev/null", events / "device.jsonl");
  append(events / "claude-code-s1.jsonl",
         line("01JX0000000000000000000002", "status", "claude-code:s1"));
  ASSERT_TRUE(shared->poll());
  ASSERT_TRUE(shared->poll());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, warning(events / "folder.jsonl") + warning(events / "pipe.jsonl") +
                     warning(events / "device.jsonl"));
  // Only the two events of the real log count.
  EXPECT_EQ(shared->events()->size(), 2u);

  testing::internal::CaptureStderr();
  // Port 0 lets the viewer take any free port. Its first poll warns about all three entries, in
  // name order this time, unlike the Shared above, where device.jsonl came later.
  InProcess viewer({events, 30min, 0, false});
  err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(viewer.error, "");
  EXPECT_EQ(err, warning(events / "device.jsonl") + warning(events / "folder.jsonl") +
                     warning(events / "pipe.jsonl"));
}

TEST(ViewServerRoutes, InfoAndGraphDocuments) {
  Home home;
  // Five minutes after the first session, so this one is the newest root.
  append(home.events() / "codex-s2.jsonl",
         line("01JX0000000000000000000003", "session.started", "codex:s2", "2025-06-01T10:05:00.000Z"));
  auto shared = std::make_shared<view::Shared>(home.events(), "k", 30min, 7777, false);
  ASSERT_TRUE(shared->poll());
  {
    // now_ms follows KESTRUNE_NOW in milliseconds since the epoch, keeping the .123.
    testsupport::ScopedEnv now("KESTRUNE_NOW", "2025-06-01T10:10:00.123Z");
    json::Value info = view::info(*shared);
    EXPECT_EQ(json::dump(info),
              fmt::format(R"({{"events_dir":{},"version":1,"now_ms":1748772600123}})",
                          json::dump(json::Value(home.events().string()))));
  }
  {
    // A time before 1970 is not used, and the system clock is checked only to lie past 1.7e12 ms.
    testsupport::ScopedEnv before("KESTRUNE_NOW", "1969-12-31T00:00:00Z");
    // Not a time the clock reads (years from 1970): the system clock.
    EXPECT_GT(view::info(*shared)["now_ms"].get<std::uint64_t>(), 1'700'000'000'000u);
  }

  // With neither until nor root, graph picks the newest root and lists every root.
  auto live = view::graph(*shared, std::nullopt, std::nullopt);
  ASSERT_EQ(live.kind, view::RouteResult::Kind::Ok) << live.body;
  auto doc = json::parse(live.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["root"], "codex:s2");  // the newest
  EXPECT_EQ((*doc)["roots"].size(), 2u);

  auto rooted = view::graph(*shared, std::nullopt, std::string("claude-code:s1"));
  ASSERT_EQ(rooted.kind, view::RouteResult::Kind::Ok);
  EXPECT_EQ((*json::parse(rooted.body))["root"], "claude-code:s1");

  // As of the first event, only one root existed.
  auto past = view::graph(*shared, std::string("01JX0000000000000000000001"), std::nullopt);
  ASSERT_EQ(past.kind, view::RouteResult::Kind::Ok);
  EXPECT_EQ((*json::parse(past.body))["roots"].size(), 1u);

  // An unknown id and an empty one both give NotFound, with a body naming the id.
  for (std::string until : {"nope", ""}) {
    auto missing = view::graph(*shared, until, std::nullopt);
    EXPECT_EQ(missing.kind, view::RouteResult::Kind::NotFound);
    EXPECT_EQ(missing.body, "no event " + until);
  }
}

TEST(ViewServerStart, ServesItsFilesAndRoutesAndRecordsItself) {
  testsupport::ScopedEnv env("KESTRUNE_NO_BROWSER", "1");
  Home home;
  InProcess viewer({home.events(), 30min, 0, true});
  ASSERT_EQ(viewer.error, "");
  ASSERT_TRUE(viewer.started.shared);
  const int port = viewer.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(viewer.key().size(), 62u);
  // start prints the link with its key, the folder it reads, and how to stop it.
  EXPECT_EQ(viewer.out, fmt::format("Kestrune viewer: http://127.0.0.1:{}/?key={}\nReading events from {}\n"
                                    "Press Ctrl+C to stop.\n",
                                    port, viewer.key(), home.events().string()));
  // The record is named after the bound port.
  EXPECT_EQ(testsupport::read_file(home.dir / fmt::format("view-{}.json", port)),
            fmt::format(R"({{"port":{},"key":"{}","pid":{}}})", port, viewer.key(), ::getpid()));

  // The page and its files, without a key, byte for byte.
  const std::string page = viewer.get("/", false);
  EXPECT_EQ(status_of(page), 200);
  // Static files need no key and are served byte for byte from the embedded assets.
  EXPECT_EQ(body_of(page), *view::assets::find("index.html"));
  EXPECT_EQ(testsupport::header_of(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; style-src "
                      "'self'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action "
                      "'none'; frame-ancestors 'none'\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(viewer.get("/index.html", false), page);
  const std::pair<std::string, std::string> files[] = {{"/app.js", "app.js"},
                                                       {"/app.css", "app.css"},
                                                       {"/d3.min.js", "d3.min.js"},
                                                       {"/icon.svg", "icon.svg"}};
  for (const auto& [path, name] : files) {
    const std::string reply = viewer.get(path, false);
    EXPECT_EQ(status_of(reply), 200) << path;
    EXPECT_EQ(body_of(reply), *view::assets::find(name)) << path;
  }
  // Static files carry the fixed headers followed by a second Cache-Control allowing 86400
  // seconds, one day.
  EXPECT_NE(viewer.get("/icon.svg", false).find("Cache-Control: no-store\r\nX-Content-Type-Options: "
                                                 "nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: "
                                                 "close\r\nCache-Control: max-age=86400\r\n\r\n"),
            std::string::npos);

  // The data routes need the key.
  EXPECT_EQ(status_of(viewer.get("/api/info", false)), 403);
  const std::string info = viewer.get("/api/info");
  EXPECT_EQ(status_of(info), 200);
  EXPECT_EQ(testsupport::header_of(info, "Content-Type"), "application/json");
  auto doc = json::parse(body_of(info));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["events_dir"], home.events().string());
  const auto version = (*doc)["version"].get<std::uint64_t>();
  // With nothing appended, two reads give the same version.
  EXPECT_EQ(json::parse(body_of(viewer.get("/api/info")))->at("version"), version);

  // Answers carry the fixed headers and nothing more.
  const std::string graph = viewer.get("/api/graph");
  EXPECT_EQ(status_of(graph), 200);
  for (const std::string* reply : {&info, &graph}) {
    const std::string body = body_of(*reply);
    // Everything before the body is compared whole, so any extra header would fail the check.
    EXPECT_EQ(reply->substr(0, reply->size() - body.size()),
              fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                          "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                          "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
                          body.size()));
  }
  // Whatever its status, no reply carries X-Kestrune-Version; a non-zero status shows a reply came
  // back at all.
  for (const auto& [target, with_key] : std::initializer_list<std::pair<const char*, bool>>{
           {"/", false}, {"/icon.svg", false}, {"/nothing", false}, {"/api/info", false},
           {"/api/graph?until=nope", true}, {"/api/image.svg", true}, {"/api/open", true}}) {
    const std::string reply = viewer.get(target, with_key);
    EXPECT_NE(status_of(reply), 0) << target;
    EXPECT_EQ(testsupport::header_of(reply, "X-Kestrune-Version"), std::nullopt) << target;
  }
  // When until is given twice, the first value is used.
  EXPECT_EQ(body_of(viewer.get("/api/graph?until=x&until=01JX0000000000000000000001")), "no event x");
  EXPECT_EQ(status_of(viewer.get("/api/graph?until=")), 404);
  // /api/open answers GET with 405, and the router test below reaches it with POST.
  EXPECT_EQ(status_of(viewer.get("/api/open")), 405);
  EXPECT_EQ(body_of(viewer.get("/api/open")), "Method not allowed");

  // A stream sees an appended event within a poll or so, with /api/info's
  // new version.
  int stream = testsupport::connect_loopback(port);
  // The key goes in the query string here, not in a header.
  testsupport::send_all(stream, fmt::format("GET /api/stream?key={} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n",
                                            viewer.key(), port));
  std::string got;
  // Reads until at least the head's length has arrived; the head comes alone.
  while (got.size() < view::stream_head.size()) {
    char buf[256];
    ssize_t n = ::recv(stream, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The head alone: nothing is told of what the page can ask /api/info.
  EXPECT_EQ(got, view::stream_head);
  const auto appended = std::chrono::steady_clock::now();
  append(home.events() / "claude-code-s1.jsonl",
         line("01JX0000000000000000000004", "status", "claude-code:s1"));
  // The notice must come within a second of the append and carry the version /api/info reports
  // after it.
  got = testsupport::read_until(stream, "\n\n", 2s);
  const auto took = std::chrono::steady_clock::now() - appended;
  const auto now_version = json::parse(body_of(viewer.get("/api/info")))->at("version").get<std::uint64_t>();
  EXPECT_GT(now_version, version);
  EXPECT_EQ(got, fmt::format("event: changed\ndata: {}\n\n", now_version));
  EXPECT_LT(took, 1s);
  ::close(stream);

  // Over IPv6 too, when this machine has it.
  if (viewer.started.listeners.size() == 2) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    testsupport::send_all(fd, fmt::format("GET /api/info HTTP/1.1\r\nHost: [::1]:{}\r\nX-Kestrune-Key: {}\r\n\r\n",
                                          port, viewer.key()));
    EXPECT_EQ(status_of(testsupport::read_until_closed(fd)), 200);
    ::close(fd);
  }
}

// A file where the folder should be makes start fail with an error that begins "reading <path>: ".
TEST(ViewServerStart, AnEventsFolderThatCantBeReadIsAnError) {
  TempDir dir;
  testsupport::write_file(dir / "events", "a file");
  InProcess viewer({dir / "events", 30min, 0, false});
  EXPECT_TRUE(viewer.error.starts_with(fmt::format("reading {}: ", (dir / "events").string()))) << viewer.error;
}

// The record's parent folder is missing, so writing the record fails, and start only notes that on
// stderr and still serves.
TEST(ViewServerStart, ARecordThatCantBeWrittenIsANoteAndTheViewerServes) {
  TempDir dir;
  testing::internal::CaptureStderr();
  InProcess viewer({dir / "no-such-folder" / "events", 30min, 0, false});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(viewer.error, "");
  EXPECT_TRUE(err.starts_with("Note: couldn't record this viewer's link for others to find: ")) << err;
  EXPECT_EQ(status_of(viewer.get("/api/info")), 200);
}

// The port is held by a plain listener with no record behind it, so the command returns the bind
// error.
TEST(ViewServerCommand, ReportsAPortItCantHave) {
  TempDir dir;
  testsupport::ScopedEnv home("KESTRUNE_HOME", dir.path().string());
  int port = 0;
  int stranger = testsupport::listen_loopback(port);
  auto outcome = cli::handle(cli::View{static_cast<std::uint16_t>(port), false, 30});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with(fmt::format("can't listen on port {}: ", port))) << outcome.error();
  ::close(stranger);
}

// ---- Take-over, with a viewer in another process -------------------------

/// Runs a viewer when the test binary is started as one (by ViewServerTakeOver).
TEST(ViewServerHelper, ServesUntilKilled) {
  // Does nothing unless spawned by OtherViewer, which passes the port in the environment. If run
  // ever returns, the outcome goes to stderr and std::_Exit(1) ends the process without gtest's
  // teardown.
  const char* port = std::getenv("KESTRUNE_TEST_VIEW_PORT");
  if (port == nullptr) GTEST_SKIP() << "only run as another process's viewer";
  auto served = view::run({fs::path(std::getenv("KESTRUNE_HOME")) / "events", 30min,
                           static_cast<std::uint16_t>(std::atoi(port)), false});
  std::fprintf(stderr, "%s\n", served ? "ended" : served.error().c_str());
  std::_Exit(1);
}

/// A viewer of `home` on `port` in a process of its own.
struct OtherViewer {
  OtherViewer(const Home& home, std::uint16_t port) : port(port) {
    // Re-runs this binary through /proc/self/exe, filtered to the helper test, with an environment
    // built by clean_env, and its stdout sent to /dev/null.
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=ViewServerHelper.ServesUntilKilled"};
    auto env = testsupport::clean_env({{"KESTRUNE_HOME", home.dir.path().string()},
                                       {"KESTRUNE_TEST_VIEW_PORT", std::to_string(port)},
                                       {"KESTRUNE_NO_BROWSER", "1"}});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // Serving once its record names it.
    const fs::path record = home.dir / fmt::format("view-{}.json", port);
    // Waits up to 1000 × 10 ms, 10 s, for the record to name the child's pid, and takes the other
    // viewer's key from it.
    for (int i = 0; i < 1000; ++i) {
      if (auto doc = json::parse(testsupport::read_file(record)); doc && doc->value("pid", 0) == pid) {
        key = doc->value("key", "");
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the other viewer didn't start";
  }
  ~OtherViewer() {
    // SIGKILL only while the child still runs; waitpid then reaps it.
    if (running()) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool running() {
    if (reaped) return false;
    int status = 0;
    // WNOHANG gives 0 while the child lives. Otherwise the status is read once and kept, since a
    // reaped pid can't be waited on again; ended_by is the ending signal, or 0.
    if (::waitpid(pid, &status, WNOHANG) == 0) return true;
    reaped = true;
    ended_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
  }
  std::uint16_t port;
  pid_t pid = 0;
  std::string key;
  bool reaped = false;
  int ended_by = 0;
};

/// Writes the record of `port` in `home` with `key` and the raw `pid` JSON.
void write_record(const Home& home, std::uint16_t port, const std::string& key, const std::string& pid) {
  // The pid is written raw so tests can store values that aren't numbers, while the key is escaped
  // as a JSON string.
  testsupport::write_file(home.dir / fmt::format("view-{}.json", port),
                          fmt::format(R"({{"port":{},"key":{},"pid":{}}})", port,
                                      json::dump(json::Value(key)), pid));
}

TEST(ViewServerTakeOver, StopsTheViewerOfTheSameFolderAndTakesItsPort) {
  testsupport::ScopedEnv env("KESTRUNE_NO_BROWSER", "1");
  Home home;
  const std::uint16_t port = free_port();
  OtherViewer other(home, port);
  ASSERT_FALSE(other.key.empty());

  // Same folder and same port: start stops the other viewer, which ends by SIGTERM, and takes the
  // port.
  InProcess viewer({home.events(), 30min, port, false});
  ASSERT_EQ(viewer.error, "");
  ASSERT_TRUE(viewer.started.shared);
  EXPECT_TRUE(viewer.out.starts_with(fmt::format(
      "Stopping the viewer already running on port {} (process {}), to start this one.\n"
      "Kestrune viewer: http://127.0.0.1:{}/?key=",
      port, other.pid, port)))
      << viewer.out;
  EXPECT_FALSE(other.running());
  EXPECT_EQ(other.ended_by, SIGTERM);
  EXPECT_EQ(viewer.port(), port);
  EXPECT_NE(viewer.key(), other.key);
  // The old link's key is refused now; the record names this process.
  EXPECT_EQ(status_of(testsupport::get(port, "/api/info", other.key)), 403);
  EXPECT_EQ(status_of(viewer.get("/api/info")), 200);
  EXPECT_EQ(json::parse(testsupport::read_file(home.dir / fmt::format("view-{}.json", port)))->at("pid"),
            ::getpid());
}

TEST(ViewServerTakeOver, LeavesAViewerWithoutAUsablePidRunningAndPointsToIt) {
  Home home;
  const std::uint16_t port = free_port();
  OtherViewer other(home, port);
  // None of these is a pid that can be stopped: 0, this process, a negative number, a fraction, a
  // string, 2^32 and null. Each time start leaves the other viewer running, starts nothing, and
  // prints a link with the recorded key.
  for (const std::string& pid : std::vector<std::string>{"0", std::to_string(::getpid()), "-5", "1.5", "\"12\"", "4294967296", "null"}) {
    write_record(home, port, other.key, pid);
    InProcess viewer({home.events(), 30min, port, false});
    EXPECT_EQ(viewer.error, "") << pid;
    EXPECT_FALSE(viewer.started.shared) << pid;
    EXPECT_EQ(viewer.out, fmt::format("Kestrune viewer (already running): http://127.0.0.1:{}/?key={}\n",
                                      port, other.key))
        << pid;
    EXPECT_TRUE(other.running()) << pid;
  }
}

TEST(ViewServerTakeOver, NeverStopsAViewerOfAnotherFolder) {
  Home home, elsewhere;
  const std::uint16_t port = free_port();
  OtherViewer other(home, port);
  // The record in elsewhere's data folder names a running viewer, but that viewer serves home's
  // events, so it is left alone, nothing is printed, and the port stays taken.
  write_record(elsewhere, port, other.key, std::to_string(other.pid));
  InProcess viewer({elsewhere.events(), 30min, port, false});
  EXPECT_TRUE(viewer.error.starts_with(fmt::format("can't listen on port {}: ", port))) << viewer.error;
  EXPECT_EQ(viewer.out, "");
  EXPECT_TRUE(other.running());
}

TEST(ViewServerTakeOver, ABadRecordOrAStrangerOnThePortIsTheBindError) {
  Home home;
  int port = 0;
  // Something that isn't a viewer holds the port and answers nothing.
  int stranger = testsupport::listen_loopback(port);
  const auto p = static_cast<std::uint16_t>(port);
  const std::string bind_error_start = fmt::format("can't listen on port {}: ", port);
  // Reports whether a connection was waiting on the stranger, then accepts and closes every
  // waiting one, so each check starts afresh.
  auto probed = [&] {
    pollfd fd{stranger, POLLIN, 0};
    bool pending = ::poll(&fd, 1, 0) == 1;
    while (::poll(&fd, 1, 0) == 1) ::close(::accept(stranger, nullptr, nullptr));
    return pending;
  };
  // No record, or a key that is empty or not hexadecimal: not even asked.
  InProcess none({home.events(), 30min, p, false});
  EXPECT_TRUE(none.error.starts_with(bind_error_start)) << none.error;
  // Records whose key is empty or not hex are passed over without contacting the port's holder.
  for (std::string key : {"", "xyz", "ab cd", "0a-1"}) {
    write_record(home, p, key, "1");
    InProcess viewer({home.events(), 30min, p, false});
    EXPECT_TRUE(viewer.error.starts_with(bind_error_start)) << key << ": " << viewer.error;
    EXPECT_FALSE(probed()) << key;
  }
  // A record that is a JSON array, not an object, is passed over as well.
  testsupport::write_file(home.dir / fmt::format("view-{}.json", port), "[1]");
  EXPECT_TRUE(InProcess({home.events(), 30min, p, false}).error.starts_with(bind_error_start));
  EXPECT_FALSE(probed());

  // A good key: asked, but no answer comes (closed at once): the bind error.
  write_record(home, p, "00ff", "1");
  // Accepts and closes the viewer's probe, polling up to 200 × 10 ms, 2 s, so the viewer gets no
  // answer.
  std::thread closer([&] {
    for (int i = 0; i < 200 && !probed(); ++i) std::this_thread::sleep_for(10ms);
  });
  InProcess asked({home.events(), 30min, p, false});
  closer.join();
  EXPECT_TRUE(asked.error.starts_with(bind_error_start)) << asked.error;
  ::close(stranger);
}

}  // namespace

namespace {

/// What the viewer's router answers to one request with the right Host,
/// key and (for a POST) Origin.
std::string ask(const view::http::Router& router, const std::string& method,
                const std::string& target) {
  // A socket pair stands in for the connection. Shutting the write side tells the router the
  // request has ended, serve runs on this thread, and the reply is read until the router closes
  // its end.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
  view::http::Fd client(fds[0]);
  const std::string host = fmt::format("127.0.0.1:{}", router.port);
  testsupport::send_all(client.get(), fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\n"
                                                  "X-Kestrune-Key: {}\r\n\r\n",
                                                  method, target, host, host, router.key));
  ::shutdown(client.get(), SHUT_WR);
  router.serve(fds[1]);
  ::close(fds[1]);
  return testsupport::read_until_closed(client.get(), 5s);
}

TEST(ViewServerRoutes, PicturesOpeningAndReportsThroughTheRouter) {
  Home home;
  // HOME and PATH point to paths inside the temporary folder that are never created.
  testsupport::ScopedEnv env{{{"KESTRUNE_HOME", home.dir.path().string()},
                              {"HOME", (home.dir / "home").string()},
                              {"PATH", (home.dir / "no-bin").string()}}};
  auto shared = std::make_shared<view::Shared>(home.events(), "k", 30min, 7777, false);
  ASSERT_TRUE(shared->poll());
  std::vector<view::open::Plan> plans;
  // The launcher only records each plan, so opening a node starts nothing.
  shared->launcher = [&](const view::open::Plan& plan) -> view::open::Opened {
    plans.push_back(plan);
    return {};
  };
  auto router = view::router(shared);

  const std::string svg = ask(*router, "GET", "/api/image.svg?root=claude-code:s1&theme=dark");
  EXPECT_EQ(status_of(svg), 200);
  EXPECT_EQ(testsupport::header_of(svg, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(testsupport::header_of(svg, "Content-Disposition"), "attachment; filename=\"kestrune.svg\"");
  EXPECT_TRUE(body_of(svg).starts_with("<svg")) << body_of(svg).substr(0, 80);
  const std::string png = ask(*router, "GET", "/api/image.png?root=claude-code:s1");
  EXPECT_EQ(status_of(png), 200);
  EXPECT_EQ(testsupport::header_of(png, "Content-Disposition"), "attachment; filename=\"kestrune.png\"");
  EXPECT_TRUE(body_of(png).starts_with("\x89PNG"));
  const std::string missing = ask(*router, "GET", "/api/image.png");
  EXPECT_EQ(status_of(missing), 404);
  EXPECT_EQ(body_of(missing), "missing root");
  EXPECT_EQ(body_of(ask(*router, "GET", "/api/image.svg?root=nope")), "no node nope at that point");

  // The session's folder (/tmp) is there: it opens as a copy in Claude Code.
  const std::string opened = ask(*router, "POST", "/api/open?node=claude-code%3As1");
  EXPECT_EQ(status_of(opened), 200);
  EXPECT_EQ(testsupport::header_of(opened, "Content-Type"), "application/json");
  // The command is built from the session's cwd and id, and the launcher was asked exactly once.
  EXPECT_EQ(body_of(opened), R"({"ok":true,"command":"cd '/tmp' && claude --resume s1 --fork-session"})");
  ASSERT_EQ(plans.size(), 1u);
  // Without a node, the reply is 404 with a JSON error.
  const std::string nothing = ask(*router, "POST", "/api/open");
  EXPECT_EQ(status_of(nothing), 404);
  EXPECT_EQ(body_of(nothing),
            R"({"error":"That can't be opened: only sessions whose agent can resume them can."})");

  // Without a login: no reports, and no changes.
  const std::string reports = ask(*router, "GET", "/api/cloud-reports");
  EXPECT_EQ(status_of(reports), 200);
  EXPECT_EQ(body_of(reports), R"({"reports":[]})");
  const std::string change = ask(*router, "POST", "/api/cloud-reports?key=r&action=mute");
  // The status line's reason phrase is "Error".
  EXPECT_TRUE(change.starts_with("HTTP/1.1 401 Error\r\n")) << change;
  EXPECT_EQ(status_of(ask(*router, "POST", "/api/cloud-reports?key=r")), 400);
}

TEST(ViewServerRefresh, TitlesFromTheStoresReachTheGraphAndCountAsAChange) {
  Home home;
  const fs::path transcript = home.dir / "t.jsonl";
  // A transcript whose only line sets a custom title; the session's start event below names its
  // path.
  testsupport::write_file(transcript, R"({"type":"custom-title","customTitle":"Named"})" "\n");
  append(home.events() / "claude-code-s9.jsonl",
         fmt::format(R"({{"v":1,"id":"01JX0000000000000000000009","ts":"2025-06-01T10:09:00.000Z",)"
                     R"("type":"session.started","node":"claude-code:s9","data":{{"cwd":"/tmp",)"
                     R"("transcript_path":{}}}}})",
                     json::dump(json::Value(transcript.string()))) +
             "\n");
  // CODEX_HOME is unset and HOME points to a folder that doesn't exist, so the transcript is the
  // only source of a title.
  testsupport::ScopedEnv env{{{"HOME", (home.dir / "home").string()}, {"CODEX_HOME", std::nullopt}}};
  auto shared = std::make_shared<view::Shared>(home.events(), "k", 30min, 7777, false);
  ASSERT_TRUE(shared->poll());
  const auto version = shared->version();
  // The first refresh finds the new title and counts one change, and the second finds nothing new.
  view::refresh(*shared);
  EXPECT_EQ(shared->version(), version + 1);
  view::refresh(*shared);
  EXPECT_EQ(shared->version(), version + 1);  // nothing new
  auto doc = json::parse(view::graph(*shared, std::nullopt, std::string("claude-code:s9")).body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["nodes"]["claude-code:s9"]["title"], "Named");
  EXPECT_EQ(json::dump((*doc)["open"]["claude-code:s9"]), R"({"app":"Claude Code","copy":true})");
  // A past point keeps the names its events gave.
  auto past = json::parse(view::graph(*shared, std::string("01JX0000000000000000000009"),
                                      std::string("claude-code:s9")).body);
  ASSERT_TRUE(past);
  // Pinned to the session's first event, the node keeps the names its events gave, which here is
  // none.
  EXPECT_FALSE((*past)["nodes"]["claude-code:s9"].contains("title"));
}

}  // namespace
