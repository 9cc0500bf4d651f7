// Stand-ins for what a Cursor cloud machine offers, for the tests: the
// machine's metadata service on a Unix-domain socket and Cursor's web API on
// a loopback HTTP port, each served by a thread of the test; and a scoped
// environment of a cloud machine with its own data folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "support.hpp"

namespace cursor_cloud_fakes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Reads a request head (up to the blank line), waiting at most two seconds.
inline std::string read_head(int fd) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (data.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

inline void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

/// A server of one listening socket in a thread of the test: each connection
/// gets its request head read and recorded and the answer to it written, then
/// is closed. An empty answer keeps the connection open and silent until the
/// server stops. The accept loop polls every 20 ms for the stop flag.
class Server {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  Server(int listener, Answer answer) : listener_(listener), answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    for (int fd : silent_) ::close(fd);
    ::close(listener_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request = read_head(fd);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      std::string reply = answer_(request);
      if (reply.empty()) {
        silent_.push_back(fd);
        continue;
      }
      send_all(fd, reply);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int listener_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> silent_;
};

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
  explicit WebApi(Server::Answer answer) : server_(listen_loopback(port_), std::move(answer)) {}

  /// The base address to put in KESTRUNE_CURSOR_API.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() { return server_.requests(); }

  /// A whole HTTP reply with `status` (e.g. "200 OK") and `body`.
  static std::string reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  static int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
    return fd;
  }

  int port_ = 0;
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
