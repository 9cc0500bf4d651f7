// A sharing site of our own for tests: a loopback HTTP server (plain, or TLS
// with a given certificate) that answers the site's API the way the real one
// does, with accounts, browser logins and live logs whose appends it checks
// against the offset it holds, and that can be scripted per route: a queue
// of answers (status sequences, delays, redirects, odd bodies, a dropped
// connection) given before the site's own answer. Every request is recorded.
//
// One connection at a time, each closed after its answer.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "fake_server.hpp"
#include "share/client.hpp"

namespace testsupport {

class FakeSite {
 public:
  /// One scripted answer. With `drop` the connection is closed without one.
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before answering
    bool drop = false;
  };

  /// A request as the site saw it.
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;
    std::string head;  // the request line and headers, as sent
    std::string body;
    std::optional<std::string> header(const std::string& name) const {
      return header_of(head, name);
    }
  };

  /// One live log as the site holds it.
  struct Log {
    std::string write_token;
    std::string owner;         // the account token that made it
    std::string bytes;         // what it holds from `trimmed` on
    std::uint64_t trimmed = 0;  // offset of bytes[0] in the log
    std::uint64_t size() const { return trimmed + bytes.size(); }
    std::vector<std::string> heartbeats;
  };

  /// Serves plain HTTP on 127.0.0.1.
  FakeSite() { start(); }
  /// Serves HTTPS on 127.0.0.1 with the PEM certificate and key given.
  FakeSite(const std::filesystem::path& cert, const std::filesystem::path& key) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    start();
  }
  ~FakeSite() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    if (tls_) SSL_CTX_free(tls_);
  }
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  int port() const { return port_; }
  /// The site's base URL, without a trailing "/".
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  /// Queues answers for "METHOD /path" (no query): each request of that
  /// route takes the next one; once they are used up, the site answers.
  void script(const std::string& route, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[route];
    queue.insert(queue.end(), answers.begin(), answers.end());
  }

  /// An account token the site knows, with its e-mail (none: the site has none).
  void add_account(const std::string& token, std::optional<std::string> email) {
    std::lock_guard lock(mutex_);
    accounts_[token] = std::move(email);
  }
  bool knows(const std::string& token) {
    std::lock_guard lock(mutex_);
    return accounts_.count(token) != 0;
  }

  /// A browser login the site will finish: the code it hands the callback,
  /// and the token and e-mail it gives for that code when the verifier
  /// matches `challenge`. The code works once.
  void expect_login(const std::string& code, const std::string& challenge,
                    const std::string& token, std::optional<std::string> email) {
    std::lock_guard lock(mutex_);
    logins_[code] = {challenge, token, std::move(email)};
  }

  /// Text the site puts at the end of every share link it gives (a new
  /// log's and a claimed one's), as a hostile site might.
  void end_links_with(std::string tail) {
    std::lock_guard lock(mutex_);
    link_tail_ = std::move(tail);
  }

  /// Puts a live log in place, as if made earlier.
  void add_log(const std::string& id, Log log) {
    std::lock_guard lock(mutex_);
    logs_[id] = std::move(log);
  }
  std::optional<Log> log(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = logs_.find(id);
    if (it == logs_.end()) return std::nullopt;
    return it->second;
  }
  void delete_log(const std::string& id) {
    std::lock_guard lock(mutex_);
    logs_.erase(id);
  }
  /// Appends refused because their offset wasn't the log's size.
  int offset_mismatches() {
    std::lock_guard lock(mutex_);
    return offset_mismatches_;
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Login {
    std::string challenge, token;
    std::optional<std::string> email;
  };

  // One connection, plain or TLS.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t read(char* buf, std::size_t n) {
      if (!ssl) return ::read(fd, buf, n);
      int got = SSL_read(ssl, buf, static_cast<int>(n));
      return got > 0 ? got : (SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    void write(const std::string& bytes) {
      if (!ssl) return send_all(fd, bytes);
      for (std::size_t sent = 0; sent < bytes.size();) {
        int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
    bool pending() const { return ssl && SSL_pending(ssl) > 0; }
  };

  void start() {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    accept_until(listener_, stop_, [this](int fd) {
      Conn conn{fd};
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (tls_) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, fd);
        if (SSL_accept(conn.ssl) != 1) {
          SSL_free(conn.ssl);
          ::close(fd);
          return;
        }
      }
      if (auto request = read(conn)) answer(conn, *request);
      if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }

  // The request's head and Content-Length body, within two seconds.
  std::optional<Request> read(Conn& conn) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string data;
    for (;;) {
      if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t want = 0;
        if (auto length = header_of(data, "Content-Length")) want = std::stoul(*length);
        if (data.size() >= end + 4 + want) {
          Request r;
          r.head = data.substr(0, end + 4);
          r.body = data.substr(end + 4, want);
          std::string line = data.substr(0, data.find("\r\n"));
          auto sp1 = line.find(' ');
          auto sp2 = line.find(' ', sp1 + 1);
          r.method = line.substr(0, sp1);
          r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
          auto q = r.target.find('?');
          r.path = r.target.substr(0, q);
          r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
          return r;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      if (!conn.pending()) {
        pollfd p{conn.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      char buf[65536];
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 204: return "No Content";
      case 302: return "Found";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 404: return "Not Found";
      case 409: return "Conflict";
      case 410: return "Gone";
      case 429: return "Too Many Requests";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  void answer(Conn& conn, const Request& request) {
    Answer a;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto& queue = scripts_[request.method + " " + request.path];
      if (!queue.empty()) {
        a = std::move(queue.front());
        queue.pop_front();
      } else {
        a = site(request);
      }
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    if (a.drop) return;
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    for (const auto& [name, value] : a.headers) reply += name + ": " + value + "\r\n";
    reply += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += a.body;
    conn.write(reply);
  }

  // The raw value of `key` in a query, or none.
  static std::optional<std::string> query_value(const std::string& query, const std::string& key) {
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      std::string piece = query.substr(start, end - start);
      if (piece.rfind(key + "=", 0) == 0) return piece.substr(key.size() + 1);
      start = end + 1;
    }
    return std::nullopt;
  }

  static std::optional<std::string> bearer(const Request& r) {
    auto value = r.header("Authorization");
    if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
    return value->substr(7);
  }

  static std::string quoted(const std::string& s) {
    std::string out;
    json::put_string(out, s);
    return out;
  }

  // The share link of the log `id` (the lock is held).
  std::string link(const std::string& id) const { return url() + "/s/" + id + link_tail_; }

  // The site's own answer (the lock is held).
  Answer site(const Request& r) {
    const std::string route = r.method + " " + r.path;
    auto token = bearer(r);
    bool known = token && accounts_.count(*token) != 0;
    if (route == "GET /api/ping") return {200, query_value(r.query, "n").value_or("")};
    if (route == "GET /install.sh") return {200, "#!/bin/sh\n# Installs kestrune 0.1.25\n"};
    if (route == "GET /api/cli/account") {
      if (!known) return {401, "unknown token"};
      auto& email = accounts_[*token];
      return {200, email ? "{\"email\":" + quoted(*email) + "}" : "{}"};
    }
    if (route == "POST /api/cli/token") {
      auto parsed = json::parse(r.body);
      if (!parsed || !parsed->is_object()) return {400, "bad request"};
      auto text_at = [&](const char* key) -> const std::string* {
        const json::Value* v = json::member(*parsed, key);
        return v ? json::string_at(*v) : nullptr;
      };
      const std::string* code = text_at("code");
      auto login = code ? logins_.find(*code) : logins_.end();
      if (login == logins_.end()) return {400, "unknown code"};
      const std::string* verifier = text_at("verifier");
      auto digest = digest::sha256(verifier ? *verifier : "");
      if (!verifier || !digest ||
          base64::encode(std::string_view(reinterpret_cast<const char*>(digest->data()), 32), base64::Form::Url) !=
              login->second.challenge)
        return {400, "the verifier doesn't match"};
      Login l = login->second;
      logins_.erase(login);
      accounts_[l.token] = l.email;
      return {200, "{\"token\":" + quoted(l.token) +
                       (l.email ? ",\"email\":" + quoted(*l.email) : "") + "}"};
    }
    if (route == "POST /api/cli/logout") {
      if (!known) return {401, "unknown token"};
      accounts_.erase(*token);
      return {204, ""};
    }
    if (route == "POST /api/logs") {
      if (!known) return {401, "unknown token"};
      std::string id = "log" + std::to_string(++made_);
      logs_[id] = Log{"wt-" + id, *token, r.body, 0, {}};
      return {201, "{\"id\":" + quoted(id) + ",\"url\":" + quoted(link(id)) +
                       ",\"writeToken\":" + quoted("wt-" + id) + "}"};
    }
    if (r.path.rfind("/api/logs/", 0) == 0 && r.method == "POST") {
      std::string rest = r.path.substr(10);
      auto slash = rest.find('/');
      std::string id = rest.substr(0, slash), action = slash == std::string::npos ? "" : rest.substr(slash + 1);
      auto it = logs_.find(id);
      if (action == "watch") {
        if (!known) return {401, "unknown token"};
        if (it == logs_.end()) return {404, "no such log"};
        if (r.header("X-Kestrune-Write-Token") != it->second.write_token)
          return {401, "wrong write token"};
        return {200, "{\"url\":" + quoted(link(id)) + "}"};
      }
      if (it == logs_.end()) return {404, "no such log"};
      Log& log = it->second;
      if (token != log.write_token) return {401, "wrong write token"};
      if (action == "append") {
        auto offset = query_value(r.query, "offset");
        if (!offset || *offset != std::to_string(log.size())) {
          ++offset_mismatches_;
          return {409, "offset " + offset.value_or("?") + ", the log holds " +
                           std::to_string(log.size())};
        }
        log.bytes += r.body;
        return {200, ""};
      }
      if (action == "alive") {
        log.heartbeats.push_back(r.body);
        return {204, ""};
      }
      if (action == "trim") {
        auto before = query_value(r.query, "before");
        std::uint64_t at = before ? std::stoull(*before) : 0;
        if (at > log.trimmed && at <= log.size()) {
          log.bytes.erase(0, at - log.trimmed);
          log.trimmed = at;
        }
        return {204, ""};
      }
    }
    if (r.path == "/api/cloud-diagnostics") {
      if (!known) return {401, "unknown token"};
      if (r.method == "GET") return {200, "[]"};
      return {204, ""};
    }
    return {404, "not found"};
  }

  int port_ = 0;
  int listener_ = -1;
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, std::optional<std::string>> accounts_;
  std::map<std::string, Login> logins_;
  std::map<std::string, Log> logs_;
  std::string link_tail_;
  int made_ = 0;
  int offset_mismatches_ = 0;
};

}  // namespace testsupport
