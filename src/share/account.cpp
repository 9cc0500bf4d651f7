#include "share/account.hpp"
#include "share/account_internal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/site.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "graph/render.hpp"
#include "share/browser.hpp"

namespace account {

namespace {

std::string system_error(int code) { return std::strerror(code); }

// The saved login of any site, or none when the file can't be read or parsed.
std::optional<Account> read_saved(const std::filesystem::path& data) {
  auto file = store::read_whole(login_file(data));
  if (!file || !json::valid_utf8(*file)) return std::nullopt;
  static constexpr remote::Field fields[] = {{"site", remote::Field::Type::Text},
                                             {"token", remote::Field::Type::Text},
                                             {"email", remote::Field::Type::OptionalText}};
  auto record = remote::read_record(*file, "struct Account", fields);
  if (!record) return std::nullopt;
  auto& v = *record;
  return Account{std::move(*v[0].text), std::move(*v[1].text), std::move(v[2].text)};
}

// --- The callback listener ---------------------------------------------------------

// How long a request line may be: a longer one is closed without an answer.
constexpr std::size_t max_request_line = 16 * 1024;
// How many connections are waited on at once, at most; later ones wait in
// the listener's queue until one of these is done.
constexpr std::size_t max_waiting = 64;
// Descriptors the waiting connections leave free under the process's limit:
// for the token exchange (loading libcurl, its socket, its resolver's) and
// the file the login is saved in.
constexpr std::size_t exchange_reserve = 16;
// How long accepting pauses when the system has no descriptor or memory for
// another connection, unless a connection waited on is done sooner.
constexpr std::chrono::milliseconds accept_pause{100};

// A descriptor, closed when it goes out of scope.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Socket() { close(); }
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// A connection to the callback that hasn't brought its request line yet.
struct Waiting {
  Socket socket;
  std::chrono::steady_clock::time_point deadline;  // closed unanswered then
  std::string data;                                // what came so far
};

// What a read of a waiting connection came to.
enum class Came { More, Line, Nothing };

// Reads what `c` has (its socket is non-blocking): Line once the first line
// is complete or the stream ended, Nothing when the line is too long or the
// read failed, More while it is still on its way.
Came read_some(Waiting& c) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(c.socket.fd, buf, std::min(sizeof buf, max_request_line - c.data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Came::More : Came::Nothing;
    if (n == 0) return Came::Line;  // the stream ended: the line is what came
    c.data.append(buf, static_cast<std::size_t>(n));
    if (auto end = c.data.find('\n'); end != std::string::npos) {
      c.data.resize(end + 1);
      return Came::Line;
    }
    if (c.data.size() >= max_request_line) return Came::Nothing;
  }
}

// The request line without its line end, or none when it isn't UTF-8.
std::optional<std::string> request_line(std::string data) {
  if (!json::valid_utf8(data)) return std::nullopt;
  while (data.ends_with('\n') || data.ends_with('\r')) data.pop_back();
  return data;
}

// Milliseconds from now until `then` for poll(), rounded up and at least 0.
int poll_wait(std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::time_point then) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

}  // namespace

std::string shown_email(const std::optional<std::string>& email) {
  return email ? render::clean(*email) : std::string("your account");
}

std::filesystem::path login_file(const std::filesystem::path& data) {
  return data / "account.json";
}

std::optional<Account> load(const std::filesystem::path& data, std::string_view site) {
  auto saved = read_saved(data);
  if (!saved || saved->site != site) return std::nullopt;
  return saved;
}

std::expected<void, std::string> save(const std::filesystem::path& data, const Account& account) {
  json::Value record = json::Value::object();
  record["site"] = account.site;
  record["token"] = account.token;
  record["email"] = account.email ? json::Value(*account.email) : json::Value(nullptr);
  const auto path = login_file(data);
  if (auto written = remote::write_private(path, json::dump_pretty(record)); !written)
    return std::unexpected(fmt::format("saving the login in {}: {}", text::display(path),
                                       written.error().text()));
  return {};
}

std::expected<bool, std::string> forget(const std::filesystem::path& data) {
  const auto path = login_file(data);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(fmt::format("removing {}: {}", text::display(path), system_error(errno)));
}

std::optional<std::string> env_token() { return text::trimmed_env(site::token_variable.data()); }

std::expected<std::optional<Account>, EnvError> from_env(const std::filesystem::path& data,
                                                         std::string_view site,
                                                         const remote::Client& client) {
  auto given = env_token();
  if (!given) return std::nullopt;
  const std::string& token = *given;
  if (auto saved = load(data, site); saved && saved->token == token) return saved;

  auto email = client.account_email(token);
  if (!email) {
    if (email.error().kind == remote::SiteError::Kind::LoginUnknown)
      return std::unexpected(EnvError{
          fmt::format("{} isn't a login {} knows: it may have been revoked. Make one on your "
                      "account page, {}/account.",
                      site::token_variable, site, site),
          true});
    return std::unexpected(EnvError{
        fmt::format("checking {} with {}: {}", site::token_variable, site, email.error().message)});
  }
  Account account{std::string(site), token, std::move(*email)};
  if (auto saved = save(data, account); !saved) return std::unexpected(EnvError{saved.error()});
  return account;
}

// --- Browser login -------------------------------------------------------------------

std::expected<BrowserLogin, std::string> BrowserLogin::start() {
  BrowserLogin login;
  login.listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (login.listener_ < 0 ||
      ::bind(login.listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(login.listener_, 16) != 0)
    return std::unexpected(
        fmt::format("can't wait for the login on this computer: {}", system_error(errno)));
  socklen_t length = sizeof address;
  if (::getsockname(login.listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(system_error(errno));
  login.port_ = ntohs(address.sin_port);

  unsigned char bytes[64];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("couldn't get random bytes from the system");
    got += static_cast<std::size_t>(n);
  }
  auto* chars = reinterpret_cast<const char*>(bytes);
  login.state_ = base64::encode(std::string_view(chars, 32), base64::Form::Url);
  login.verifier_ = base64::encode(std::string_view(chars + 32, 32), base64::Form::Url);
  auto digest = digest::sha256(login.verifier_);
  if (!digest) return std::unexpected(digest.error());
  login.challenge_ =
      base64::encode(std::string_view(reinterpret_cast<const char*>(digest->data()), 32), base64::Form::Url);
  return login;
}

BrowserLogin::BrowserLogin(BrowserLogin&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      port_(other.port_),
      state_(std::move(other.state_)),
      verifier_(std::move(other.verifier_)),
      challenge_(std::move(other.challenge_)) {}

BrowserLogin::~BrowserLogin() {
  if (listener_ >= 0) ::close(listener_);
}

std::string BrowserLogin::url(std::string_view site) const {
  return fmt::format("{}/login?cli={}&state={}&challenge={}", site, port_, state_, challenge_);
}

void BrowserLogin::announce(std::string_view site) const {
  const std::string address = url(site);
  fmt::print(stderr, "To share, log in to {}. Opening your browser at:\n  {}\n", site, address);
  fmt::print(stderr, "(If it doesn't open, open that address yourself.)\n");
  view::open_browser(address);
}

std::size_t connections_to_wait_on(std::size_t most, std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return most;
  // Free numbers below the limit are what a new descriptor takes, so they
  // are counted, not open descriptors: one numbered past the limit takes
  // none of its room. Counting stops once there is room enough.
  const rlim_t below = std::min<rlim_t>(limit.rlim_cur, rlim_t{INT_MAX});
  std::size_t free = 0;
  for (rlim_t fd = 0; fd < below && free < most + reserve; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF) ++free;
  return std::clamp<std::size_t>(free > reserve ? free - reserve : 0, 1, most);
}

std::expected<Account, std::string> BrowserLogin::finish(
    const std::filesystem::path& data, std::string_view site, const remote::Client& client,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds connection_wait) {
  // Closed when the login ends, whatever the outcome.
  Socket listener{std::exchange(listener_, -1)};
  int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(system_error(errno));

  // Answers `fd`'s request with a page, blocking for at most connection_wait.
  auto answer = [&](int fd, int status, std::string_view title, std::string_view paragraph) {
    if (int f = ::fcntl(fd, F_GETFL); f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(connection_wait);
    timeval limit{static_cast<time_t>(wait.count() / 1'000'000),
                  static_cast<suseconds_t>(wait.count() % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    reply_page(fd, status, title, paragraph);
  };

  // What one complete request line leads to: none while the login goes on.
  auto handle = [&](Socket& connection,
                    std::string_view line) -> std::optional<std::expected<Account, std::string>> {
    const int fd = connection.fd;
    std::string_view target;
    if (auto space = line.find(' '); space != std::string::npos) {
      std::string_view rest = line.substr(space + 1);
      target = rest.substr(0, rest.find(' '));
    }
    constexpr std::string_view callback = "/callback?";
    if (!target.starts_with(callback)) {
      answer(fd, 404, "Not found", "This is kestrune, waiting for you to log in.");
      return std::nullopt;
    }
    std::string_view query = target.substr(callback.size());
    auto state = query_value(query, "state");
    if (!state || *state != state_) {
      answer(fd, 400, "Not this login",
             "This isn't the login kestrune is waiting for. Go back to the terminal, and "
             "follow the address it shows.");
      return std::nullopt;
    }
    auto code = query_value(query, "code");
    if (!code) {
      answer(fd, 400, "Something's missing", "The login didn't come back complete. Try again.");
      return std::nullopt;
    }

    auto token = client.cli_token(*code, verifier_, host_name());
    if (!token) {
      answer(fd, 502, "That didn't work", escape_html(token.error().message));
      return std::unexpected(fmt::format("logging in: {}", token.error().message));
    }
    // Every later request would fail on it: refused now, and not saved.
    if (!remote::usable_credential(token->token)) {
      constexpr std::string_view why =
          "the site handed over a login with a control character in it, which can't be sent "
          "back to it, so it wasn't saved. Try logging in again.";
      answer(fd, 502, "That didn't work", escape_html(why));
      return std::unexpected(fmt::format("logging in: {}", why));
    }
    Account account{std::string(site), std::move(token->token), std::move(token->email)};
    answer(fd, 200, "Logged in",
           fmt::format("kestrune is logged in as {}, and is sharing now. You can close this "
                       "window.",
                       escape_html(shown_email(account.email))));
    connection.close();
    if (auto saved = save(data, account); !saved) return std::unexpected(saved.error());
    fmt::print(stderr, "Logged in as {}.\n", shown_email(account.email));
    return account;
  };

  // Every connection is waited on side by side: one that brings nothing
  // keeps no other waiting, and is closed unanswered once its time is up.
  // No more are waited on than leave the token exchange its descriptors.
  const std::size_t most_waiting = connections_to_wait_on(max_waiting, exchange_reserve);
  std::vector<Waiting> waiting;
  std::vector<pollfd> ready;
  // When the system had no descriptor or memory for another connection,
  // accepting pauses till then, or till a connection waited on is done: the
  // listener is left out of the poll meanwhile.
  std::chrono::steady_clock::time_point paused_until{};
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return std::unexpected("the login wasn't finished in time. Run it again to try again.");
    if (std::erase_if(waiting, [&](const Waiting& c) { return now >= c.deadline; }) > 0)
      paused_until = {};

    const bool paused = now < paused_until;
    auto next = paused ? std::min(deadline, paused_until) : deadline;
    const bool accepting = waiting.size() < most_waiting && !paused;
    ready.assign(1, pollfd{accepting ? listener.fd : -1, POLLIN, 0});
    for (const Waiting& c : waiting) {
      ready.push_back(pollfd{c.socket.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    if (::poll(ready.data(), ready.size(), poll_wait(now, next)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("waiting for the login: {}", system_error(errno)));
    }

    // In the order they came; a connection done with is closed here.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (ready[i + 1].revents == 0) continue;
      Waiting& c = waiting[i];
      Came came = read_some(c);
      if (came == Came::More) continue;
      if (came == Came::Line)
        if (auto line = request_line(std::move(c.data)))
          if (auto ended = handle(c.socket, *line)) return std::move(*ended);
      c.socket.close();
    }
    if (std::erase_if(waiting, [](const Waiting& c) { return c.socket.fd < 0; }) > 0)
      paused_until = {};

    if (!(ready[0].revents & POLLIN)) continue;
    while (waiting.size() < most_waiting) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          break;
        // The connection stays in the listener's queue until there is room.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          paused_until = std::chrono::steady_clock::now() + accept_pause;
          break;
        }
        return std::unexpected(fmt::format("waiting for the login: {}", system_error(errno)));
      }
      waiting.push_back({Socket{fd}, std::chrono::steady_clock::now() + connection_wait, {}});
    }
  }
}

std::expected<Account, std::string> login(const std::filesystem::path& data,
                                          std::string_view site, const remote::Client& client) {
  auto started = BrowserLogin::start();
  if (!started) return std::unexpected(started.error());
  started->announce(site);
  return started->finish(data, site, client, std::chrono::steady_clock::now() + login_wait);
}

std::expected<void, std::string> logout(const std::filesystem::path& data, std::string_view) {
  auto saved = read_saved(data);
  if (!saved) {
    if (auto forgotten = forget(data); !forgotten) return std::unexpected(forgotten.error());
    fmt::print(stderr, "Not logged in.\n");
    return {};
  }
  if (auto told = remote::Client(saved->site).cli_logout(saved->token); !told)
    fmt::print(stderr,
               "Couldn't tell {0} ({1}). To be sure the login's ended there, remove this "
               "computer on your account page: {0}/account\n",
               saved->site, told.error().message);
  if (auto forgotten = forget(data); !forgotten) return std::unexpected(forgotten.error());
  fmt::print(stderr, "Logged out of {} ({}).\n", saved->site, shown_email(saved->email));
  return {};
}

// --- Where this runs ------------------------------------------------------------------

const agents::Agent* cloud() {
  if (text::utf8_env("CLAUDE_CODE_REMOTE") == "true") return &agents::claude_code;
  if (text::utf8_env("CODEX_INTERNAL_ORIGINATOR_OVERRIDE") == "codex_web_agent")
    return &agents::codex;
  if (text::env_set("CLOUD_AGENT_ALL_SECRET_NAMES")) return &agents::cursor;
  return nullptr;
}

std::string cloud_name(const agents::Agent& agent) { return fmt::format("{} cloud", agent.name); }

std::string host_label(std::string_view system_name) {
  const std::string decoded = json::to_utf8(system_name);
  if (std::string_view name = text::trim(decoded); !name.empty()) return std::string(name);
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"})
    if (auto value = text::utf8_env(variable)) return std::string(*value);
  return "";
}

std::string host_name() {
  if (const agents::Agent* agent = cloud()) return cloud_name(*agent);
  // What `hostname` prints, asked of the system itself: the heartbeat wants
  // it every minute, and a program that hangs would stop the sharing.
  static const std::string label = [] {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return host_label(name);
  }();
  return label;
}

// --- Small pieces ----------------------------------------------------------------------

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      std::string_view value = piece.substr(eq + 1);
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      std::string bytes;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
          bytes += ' ';
        } else if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
          bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
          i += 2;
        } else {
          bytes += value[i];
        }
      }
      return json::to_utf8(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void reply_page(int fd, int status, std::string_view title, std::string_view paragraph) {
  const std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>{0} · Kestrune</title></head><body "
      "style=\"font-family: system-ui, sans-serif; max-width: 34em; margin: 12vh auto; padding: 0 "
      "20px; line-height: 1.5\"><h1 style=\"font-size: 1.4em\">{0}</h1><p>{1}</p></body></html>",
      title, paragraph);
  const std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      status, title, page.size(), page);
  std::string_view rest = response;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace account
