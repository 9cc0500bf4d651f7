// This computer's login to the sharing site: the saved login in
// account.json, the login given by $KESTRUNE_TOKEN, the browser login with
// its loopback callback (PKCE, S256), logging out, which agent cloud this
// runs in, and the label this computer gives itself on the site.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents.hpp"
#include "share/client.hpp"

namespace account {

/// This computer's login on one site.
struct Account {
  std::string site;  // the site's base URL as given when logging in
  std::string token;
  std::optional<std::string> email;

  bool operator==(const Account&) const = default;
};

/// A login's e-mail (the site's text) as shown on a terminal, cleaned of
/// control characters; "your account" when there is none.
std::string shown_email(const std::optional<std::string>& email);

/// The file the data folder `data` keeps its saved login in.
std::filesystem::path login_file(const std::filesystem::path& data);

/// The saved login of the data folder `data` when it is for exactly `site`;
/// none for a missing, unreadable or foreign file. Never fails.
std::optional<Account> load(const std::filesystem::path& data, std::string_view site);

/// Writes `account` as the data folder's one saved login (mode 0600).
std::expected<void, std::string> save(const std::filesystem::path& data, const Account& account);

/// Removes the saved login; whether there was a file to remove.
std::expected<bool, std::string> forget(const std::filesystem::path& data);

/// The token $KESTRUNE_TOKEN gives, trimmed; none when it is unset, not
/// UTF-8 or blank.
std::optional<std::string> env_token();

/// Why $KESTRUNE_TOKEN gave no login.
struct EnvError {
  std::string message;
  bool unknown_to_site = false;  // the site said it doesn't know the token
};

/// The login of $KESTRUNE_TOKEN (trimmed; unset or blank gives none): the
/// saved login when it holds the same token for `site`, else the token
/// checked with the site and saved.
std::expected<std::optional<Account>, EnvError> from_env(const std::filesystem::path& data,
                                                         std::string_view site,
                                                         const remote::Client& client);

/// How long a connection to the login's callback may take to bring its
/// request line before it is closed without an answer.
inline constexpr std::chrono::seconds callback_wait{5};

/// One browser login in flight: a listener on 127.0.0.1 and the login's two
/// secrets. `login` runs one from start to end; tests drive the steps.
class BrowserLogin {
 public:
  /// Listens on a port of the system's choice and makes the state and the
  /// PKCE verifier.
  static std::expected<BrowserLogin, std::string> start();
  BrowserLogin(BrowserLogin&& other) noexcept;
  BrowserLogin& operator=(BrowserLogin&&) = delete;
  ~BrowserLogin();

  std::uint16_t port() const { return port_; }
  const std::string& state() const { return state_; }
  const std::string& verifier() const { return verifier_; }
  /// base64url of the SHA-256 digest of the verifier.
  const std::string& challenge() const { return challenge_; }

  /// The site's login page for this login.
  std::string url(std::string_view site) const;

  /// Tells the user where to log in and opens the browser there.
  void announce(std::string_view site) const;

  /// Answers callbacks until one brings this login's code and it has been
  /// exchanged (then saved in `data`), or `deadline` passes. Connections
  /// are waited on side by side, each for `connection_wait` at most to bring
  /// its request line, so an idle one holds up no other; no more at once
  /// than leave the exchange descriptors under the process's limit, and one
  /// the system has no descriptor for waits its turn in the listener's queue.
  std::expected<Account, std::string> finish(
      const std::filesystem::path& data, std::string_view site, const remote::Client& client,
      std::chrono::steady_clock::time_point deadline,
      std::chrono::milliseconds connection_wait = callback_wait);

 private:
  BrowserLogin() = default;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string state_, verifier_, challenge_;
};

/// How long a browser login waits for its callback.
inline constexpr std::chrono::seconds login_wait{600};

/// The browser login: start, announce, and finish within login_wait.
std::expected<Account, std::string> login(const std::filesystem::path& data,
                                          std::string_view site, const remote::Client& client);

/// Ends the saved login, whichever site it names: tells its site (a failure
/// is only reported) and removes account.json. Notices go to stderr.
std::expected<void, std::string> logout(const std::filesystem::path& data, std::string_view site);

/// The agent whose cloud this process runs in (Claude Code's, Codex's or
/// Cursor's), or none.
const agents::Agent* cloud();

/// The name of `agent`'s cloud, as reports and the site's catalogue give it:
/// "Codex cloud".
std::string cloud_name(const agents::Agent& agent);

/// This computer's label on the site: the cloud's name ("Codex cloud"), else
/// the system's host name trimmed (read once, without running a program, and
/// kept), else $COMPUTERNAME, else $HOSTNAME, else "".
std::string host_name();

/// The decoded value of the first `key`= of a query ("+" a space, "%XX" a
/// byte, invalid UTF-8 replaced), or none.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

/// `text` with &, <, > and " written as HTML entities.
std::string escape_html(std::string_view text);

/// Writes one HTML page answer with `status` and `title` on connection `fd`;
/// write failures are ignored.
void reply_page(int fd, int status, std::string_view title, std::string_view paragraph);

}  // namespace account
