// A server in a thread of the test, for code that talks HTTP: each connection
// gets its request (head and Content-Length body) read and recorded, and the
// answer to it written, then is closed. An empty answer keeps the connection
// open and silent until the server stops. A server built with a takeover
// hands each connection to it instead of answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace testsupport {

/// The value of header `name` (any letter case) in a raw HTTP message, or none.
inline std::optional<std::string> header_of(const std::string& message, const std::string& name) {
  for (const std::string& line : lines_of(message.substr(0, message.find("\r\n\r\n")))) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }
  return std::nullopt;
}

/// A request's head and body, waiting at most two seconds for it.
inline std::string read_request(int fd) {
  using namespace std::chrono_literals;
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t want = 0;
      if (auto cl = header_of(data, "Content-Length")) want = std::stoul(*cl);
      if (data.size() >= head_end + 4 + want) return data;
    }
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 50) < 0) return data;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

inline void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

/// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
inline int listen_loopback(int& port) {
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

/// Accepts connections on `listener` and hands each to `handle`, until
/// `stop` is set (looked at every 20 ms).
template <typename Handle>
void accept_until(int listener, const std::atomic<bool>& stop, Handle handle) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

class FakeServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  /// Takes over one connection after its request was read, for servers that
  /// do more than answer (a proxy's tunnel); the socket is closed after it.
  struct Takeover {
    std::function<void(int fd, const std::string& request)> handle;
  };

  /// Serves on 127.0.0.1 at a free port.
  explicit FakeServer(Answer answer) : FakeServer(loopback(), std::move(answer), {}) {}
  /// Serves on `listener`, a listening socket it takes over.
  FakeServer(int listener, Answer answer) : FakeServer(Listener{listener, 0}, std::move(answer), {}) {}
  /// Serves on 127.0.0.1 at a free port, each connection handed to `takeover`.
  explicit FakeServer(Takeover takeover) : FakeServer(loopback(), {}, std::move(takeover)) {}
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    for (int fd : silent_) ::close(fd);
    ::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Listener {
    int fd;
    int port;
  };
  static Listener loopback() {
    int port = 0;
    int fd = listen_loopback(port);
    return {fd, port};
  }
  FakeServer(Listener listener, Answer answer, Takeover takeover)
      : port_(listener.port),
        listener_(listener.fd),
        answer_(std::move(answer)),
        takeover_(std::move(takeover)) {
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    accept_until(listener_, stop_, [this](int fd) {
      std::string request = read_request(fd);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (takeover_.handle) {
        takeover_.handle(fd, request);
        ::close(fd);
        return;
      }
      std::string reply = answer_(request);
      if (reply.empty()) {
        silent_.push_back(fd);
        return;
      }
      send_all(fd, reply);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }

  int port_;
  int listener_;
  Answer answer_;
  Takeover takeover_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> silent_;
};

}  // namespace testsupport
