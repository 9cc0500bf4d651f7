// The program's blocking HTTPS client: what every agent shares (the user
// agent and the trusted roots), the agent for outside web APIs, and a small
// request API on top of libcurl.
//
// libcurl is loaded with dlopen the first time a request is sent, so that the
// program itself links only the C library and the hook path never pays for
// it. When it cannot be loaded, requests fail with a transport error.
//
// The names are the sharing client's (remote::), its main user, but Cursor's
// adapter asks Cursor's web API for its cloud agents and sits below sharing:
// so the client lives in core.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"

namespace remote {

/// The "User-Agent" of every request the program makes: name "/" version.
inline constexpr std::string_view user_agent = version::user_agent;

/// The largest reply body a request reads (10 MiB); a longer one is dropped.
inline constexpr std::size_t max_body_bytes = 10 * 1024 * 1024;

/// TLS settings: the client's defaults apart from the trusted roots.
struct TlsConfig {
  std::vector<std::string> roots;  // DER certificates trusted exactly; empty: the built-in set
  // When $SSL_CERT_FILE names a file that was refused: the sentence that
  // says which and why, added to the error of a request whose TLS fails.
  std::optional<std::string> refused;
};

/// What an agent is built from. Redirects are never followed and HTTP error
/// statuses always come back as replies; everything else is the client's
/// default unless set here.
struct AgentConfig {
  std::chrono::milliseconds timeout{0};  // for a whole request; 0: none
  std::optional<std::string> proxy;      // proxy URL; none: connect directly
  std::string user_agent;                // empty: no User-Agent header
  TlsConfig tls;
};

/// One header of a request or a reply.
struct Header {
  std::string name;
  std::string value;
};

/// A request: method, absolute http(s) URL, extra headers, optional body.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // none: no body (a POST without one sends an empty body)
};

/// A reply with any status; error statuses and redirects included.
struct Reply {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, in order
  std::string body;
  bool body_too_long = false;  // the body passed max_body_bytes and was dropped (body empty)

  /// The value of the first header named `name` (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

/// A blocking HTTP(S) agent. Holds no connection: each send is one request.
/// Safe to use from several threads at once.
class Agent {
 public:
  /// An agent with the settings of `config`; never fails.
  explicit Agent(AgentConfig config);

  /// Sends `request` and reads the reply, or gives the client's description
  /// of why no reply came (time-out, TLS, proxy, connection, bad request).
  std::expected<Reply, std::string> send(const Request& request) const;

  /// The settings the agent was built with.
  const AgentConfig& config() const { return config_; }

 private:
  AgentConfig config_;
  std::string roots_pem_;  // config_.tls.roots as PEM, for libcurl
};

/// `config` with the user agent set to remote::user_agent.
AgentConfig with_user_agent(AgentConfig config);

/// The TLS settings with the roots chosen from the environment: exactly the
/// certificates of the PEM file named by $SSL_CERT_FILE when it holds at
/// least one, otherwise the built-in set; a file that store::read_whole
/// refuses (something else in its place, or far too large) is told of in
/// `refused`. Never fails.
TlsConfig root_certs();

/// The proxy named by the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
/// https_proxy, HTTP_PROXY, http_proxy that is set and holds a proxy address
/// the client understands ([scheme://][user[:password]@]host[:port][/], the
/// scheme one of http, https, socks4, socks4a, socks5, socks5h), or none.
/// NO_PROXY is not consulted.
std::optional<std::string> proxy_from_env();

/// A new agent for outside web APIs: 10 s overall time-out, the proxy of
/// proxy_from_env(), our user agent and root_certs(). Reads the environment
/// afresh on every call.
Agent api_agent();

/// The DER bytes of the certificate sections of a PEM text, in order;
/// other sections and sections that do not decode to a certificate are
/// skipped.
std::vector<std::string> pem_certificates(std::string_view pem);

/// The narrow part of libcurl that the agent calls, resolved with dlsym.
struct CurlApi {
  int (*global_init)(long flags);
  void* (*easy_init)();
  int (*easy_setopt)(void* handle, int option, ...);
  int (*easy_perform)(void* handle);
  int (*easy_getinfo)(void* handle, int info, ...);
  void (*easy_cleanup)(void* handle);
  const char* (*easy_strerror)(int code);
  void* (*slist_append)(void* list, const char* text);
  void (*slist_free_all)(void* list);
};

/// Loads the libcurl shared library `soname` and initialises it, or gives
/// "can't load libcurl: " and the reason. Each call loads afresh; the agent
/// keeps the first load of "libcurl.so.4" for the whole process.
std::expected<CurlApi, std::string> load_curl(const char* soname);

}  // namespace remote
