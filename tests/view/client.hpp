// A plain HTTP client for the viewer's tests: raw requests over loopback
// sockets or socket pairs, replies read until the other side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "fake_server.hpp"

namespace testsupport {

/// A connected socket to 127.0.0.1:`port`, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// What arrives on `fd` until it is closed, or until `wait` passes with
/// nothing new; none when nothing arrived and the socket is still open.
inline std::string read_until_closed(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string data;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return data;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

/// Whether the peer of `fd` closed it within `wait` (bytes that arrive first
/// go to `got`).
inline bool closed_within(int fd, std::chrono::milliseconds wait, std::string* got = nullptr) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

/// What arrives on `fd` until it ends with `suffix`, the peer closes or
/// `wait` passes.
inline std::string read_until(int fd, std::string_view suffix, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  std::string data;
  while (!data.ends_with(suffix)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

/// Sends `request` to 127.0.0.1:`port` and returns the whole reply.
inline std::string roundtrip(int port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  send_all(fd, request);
  std::string reply = read_until_closed(fd);
  ::close(fd);
  return reply;
}

/// A GET of `target` with the Host of `port` and, when given, the key header.
inline std::string get(int port, const std::string& target, const std::optional<std::string>& key) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (key) request += "X-Kestrune-Key: " + *key + "\r\n";
  return roundtrip(port, request + "\r\n");
}

/// The status code of a reply, or 0.
inline int status_of(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(reply.c_str() + 9);
}

/// The body of a reply: what follows the first blank line.
inline std::string body_of(const std::string& reply) {
  auto blank = reply.find("\r\n\r\n");
  return blank == std::string::npos ? "" : reply.substr(blank + 4);
}

}  // namespace testsupport
