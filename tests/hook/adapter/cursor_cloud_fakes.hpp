// Stand-ins for what a Cursor cloud machine offers, for the tests: the
// machine's metadata service on a Unix-domain socket and Cursor's web API on
// a loopback HTTP port, each served by a thread of the test; and a scoped
// environment of a cloud machine with its own data folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "support.hpp"

namespace cursor_cloud_fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Server = testsupport::FakeServer;
using testsupport::read_request;
using testsupport::send_all;

/// Sets a file's modification time `seconds` before now (after, when
/// negative), without following a symbolic link.
inline void set_age(const fs::path& path, double seconds) {
  auto when = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// The path of a request line "GET {path} HTTP/1.x".
inline std::string request_path(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string::npos || last <= first) return "";
  return line.substr(first + 1, last - first - 1);
}

/// The metadata service on a Unix-domain socket: answers "/v1/meta-data/{key}"
/// from a table of raw replies (404 for keys it doesn't hold).
class Metadata {
 public:
  explicit Metadata(const fs::path& socket_path) : server_(listen_on(socket_path), [this](const std::string& r) {
    return answer(r);
  }) {}

  /// A whole "200" reply holding `value`.
  static std::string ok(const std::string& value) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + value;
  }
  /// Sets the raw reply for `key`; an empty reply never answers.
  void set(const std::string& key, std::string reply) {
    std::lock_guard lock(mutex_);
    replies_[key] = std::move(reply);
  }
  std::vector<std::string> requests() { return server_.requests(); }

 private:
  static int listen_on(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (fd < 0 || p.size() >= sizeof addr.sun_path) std::abort();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ::unlink(p.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
      std::abort();
    return fd;
  }
  std::string answer(const std::string& request) {
    std::string path = request_path(request);
    constexpr std::string_view prefix = "/v1/meta-data/";
    std::lock_guard lock(mutex_);
    if (path.starts_with(prefix)) {
      auto it = replies_.find(path.substr(prefix.size()));
      if (it != replies_.end()) return it->second;
    }
    return "HTTP/1.0 404 Not Found\r\n\r\nno such key";
  }

  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  Server server_;  // last: it starts serving once the table exists
};

/// A plain HTTP server on 127.0.0.1 standing in for Cursor's web API.
class WebApi {
 public:
  explicit WebApi(Server::Answer answer) : server_(std::move(answer)) {}

  /// The base address to put in KESTRUNE_CURSOR_API.
  std::string base() const { return server_.url(""); }
  std::vector<std::string> requests() { return server_.requests(); }

  /// A whole HTTP reply with `status` (e.g. "200 OK") and `body`.
  static std::string reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  Server server_;
};

/// The environment of a Cursor cloud machine for one test: its own home and
/// data folder, the metadata socket path in the temporary folder (nothing
/// listens there until a test starts a Metadata), no API key, no proxy.
struct CloudMachine {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  fs::path home = tmp / "home";
  fs::path data = tmp / "data";
  fs::path socket = tmp / "meta.sock";

  CloudMachine() {
    fs::create_directories(home);
    env.set("HOME", home.string());
    env.set("KESTRUNE_HOME", data.string());
    env.set("CLOUD_AGENT_ALL_SECRET_NAMES", "GITHUB_TOKEN");
    env.set("CURSOR_AGENT_SOCKET", socket.string());
    for (const char* name : {"CURSOR_INVOKED_AS", "CURSOR_API_KEY", "KESTRUNE_CURSOR_API",
                             "KESTRUNE_NOW", "SSL_CERT_FILE", "ALL_PROXY", "all_proxy",
                             "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      env.set(name, std::nullopt);
  }
  fs::path cloud() const { return data / "cursor-cloud"; }
  fs::path events() const { return data / "events"; }
};

}  // namespace cursor_cloud_fakes
