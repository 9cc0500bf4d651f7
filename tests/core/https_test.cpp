/*
 * Checks the remote HTTP agent against local servers: its configuration from proxy variables and
 * SSL_CERT_FILE, PEM parsing, plain HTTP, proxy routing, TLS trust and libcurl loading. CleanEnv
 * clears the relevant variables and restores them afterwards, so each case sees only what it sets.
 * der, fake_certificate and pem build certificate-shaped bytes without needing a real authority.
 * TlsServer runs an openssl s_server, and ConnectProxy tunnels CONNECT requests. The RemoteTlsTest
 * fixture creates a TlsServer for each test and skips the test when openssl can't be found.
 */
#include "core/https.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "core/paths.hpp"
#include "fake_server.hpp"
#include "support.hpp"

// posix_spawn is given environ, so the children inherit the current environment, including any
// variables a test has set.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::write_file;

// Every variable that changes how the agent is built, cleared for a test and
// restored afterwards.
class CleanEnv {
 public:
  // Each value is saved before it is unset, and saved_[i] always matches names_[i].
  CleanEnv() {
    for (const char* name : names_) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  // A saved value is put back, and a variable that was absent before is unset again.
  ~CleanEnv() {
    for (std::size_t i = 0; i < std::size(names_); ++i) {
      if (saved_[i])
        setenv(names_[i], saved_[i]->c_str(), 1);
      else
        unsetenv(names_[i]);
    }
  }

 private:
  static constexpr const char* names_[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                           "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy",   "SSL_CERT_FILE"};
  std::vector<std::optional<std::string>> saved_;
};

// The member clears the variables for the whole test. CleanEnv objects created inside a case wipe
// only that case's settings.
class RemoteTest : public testing::Test {
 protected:
  CleanEnv env_;
};

// Returns the text up to the first CRLF, or the whole request when there is none.
std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// Returns the text after the blank line that ends the head, or an empty string if the head never
// ends.
std::string body_of(const std::string& request) {
  auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

using Server = testsupport::FakeServer;
using testsupport::header_of;

// Connection: close makes each reply end its connection. Each entry in extra_headers must end in
// CRLF itself.
std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// api_agent reads the environment at the time of the call, so the proxy and roots reflect each
// case's variables. Only the timeout is changed.
remote::Agent test_agent(std::chrono::milliseconds timeout = 5s) {
  remote::AgentConfig config = remote::api_agent().config();
  config.timeout = timeout;
  return remote::Agent(config);
}

// --- configuration -----------------------------------------------------------

TEST_F(RemoteTest, ApiAgentSettings) {
  remote::Agent agent = remote::api_agent();
  EXPECT_EQ(agent.config().timeout, 10s);
  EXPECT_EQ(agent.config().user_agent, "kestrune/0.1.25");
  EXPECT_EQ(agent.config().proxy, std::nullopt);
  EXPECT_TRUE(agent.config().tls.roots.empty());
  EXPECT_EQ(remote::with_user_agent({}).user_agent, "kestrune/0.1.25");
}

// The expected order is ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
// with upper case before lower case. A value without a scheme, an upper-case scheme, credentials
// and a bracketed IPv6 host are all accepted. A value that is empty, uses another scheme, has no
// host, has a port above 65535 or a non-numeric port, or has a space in the host is skipped.
TEST_F(RemoteTest, ProxyOrderAndUsableValues) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"HTTPS_PROXY", "http://b:3128"}}, "http://b:3128"},
      {{{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1"},
      {{{"all_proxy", "socks5h://a:1080"}, {"HTTPS_PROXY", "http://b:2"}}, "socks5h://a:1080"},
      {{{"https_proxy", "b:8080"}, {"HTTP_PROXY", "http://c:2"}}, "b:8080"},
      {{{"HTTP_PROXY", "http://c:2"}, {"http_proxy", "http://d:3"}}, "http://c:2"},
      {{{"http_proxy", "HTTP://user:pw@d:3/"}}, "HTTP://user:pw@d:3/"},
      {{{"http_proxy", "http://[::1]:3128"}}, "http://[::1]:3128"},
      // Unusable values are passed over for the next variable.
      {{{"ALL_PROXY", ""}, {"http_proxy", "http://d:3"}}, "http://d:3"},
      {{{"ALL_PROXY", "ftp://a:21"}, {"http_proxy", "http://d:3"}}, "http://d:3"},
      {{{"ALL_PROXY", "http://"}, {"http_proxy", "http://d:3"}}, "http://d:3"},
      {{{"ALL_PROXY", "http://a:99999"}, {"http_proxy", "http://d:3"}}, "http://d:3"},
      {{{"ALL_PROXY", "http://a:port"}, {"http_proxy", "http://d:3"}}, "http://d:3"},
      {{{"ALL_PROXY", "http://a b:1"}, {"http_proxy", "http://d:3"}}, "http://d:3"},
      {{{"ALL_PROXY", "a:"}}, std::nullopt},
      // NO_PROXY plays no part.
      {{{"NO_PROXY", "*"}, {"HTTPS_PROXY", "http://b:2"}}, "http://b:2"},
  };
  for (const Case& c : cases) {
    // A fresh CleanEnv for each case removes whatever the previous case set.
    CleanEnv clean;
    std::string label;
    for (auto [name, value] : c.set) {
      setenv(name, value, 1);
      label += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(remote::proxy_from_env(), c.want) << label;
    // The agent must choose the same proxy that proxy_from_env reports.
    EXPECT_EQ(remote::api_agent().config().proxy, c.want) << label;
  }
}

// --- trusted roots -----------------------------------------------------------

std::string der(unsigned char tag, const std::string& content) {
  // Builds a DER tag, length and content. Lengths under 0x80 take one byte; longer ones are
  // written as 0x82 and two bytes, so content must stay under 65536 bytes. For example, 300 bytes
  // of content gives the length bytes 0x82 0x01 0x2C.
  std::string out(1, static_cast<char>(tag));
  std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// Bytes with the outline of a certificate, distinguished by `name`.
std::string fake_certificate(const std::string& name, std::size_t padding = 0) {
  // The layout is a SEQUENCE holding a SEQUENCE with a UTF8String name, an empty SEQUENCE, and a
  // BIT STRING of one zero byte. padding lengthens the name to force long-form lengths.
  return der(0x30, der(0x30, der(0x0C, name + std::string(padding, 'x'))) + der(0x30, "") +
                       der(0x03, std::string(1, '\0')));
}

std::string pem(const std::string& label, const std::string& bytes) {
  // Standard base64. Each three input bytes become four characters, and a short last group is
  // padded with '='; one leftover byte gives two characters and "==". The output is wrapped at 64
  // characters per line.
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    b64 += chars[(n >> 18) & 63];
    b64 += chars[(n >> 12) & 63];
    b64 += i + 1 < bytes.size() ? chars[(n >> 6) & 63] : '=';
    b64 += i + 2 < bytes.size() ? chars[n & 63] : '=';
  }
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

TEST(RemotePem, KeepsOnlyCertificatesThatDecode) {
  const std::string a = fake_certificate("a", 300);  // long-form DER lengths
  const std::string b = fake_certificate("b");
  std::string b_crlf = pem("CERTIFICATE", b);
  // A '\r' is inserted before every '\n'. Adding 2 steps over the inserted '\r' and the '\n' it
  // precedes.
  for (std::size_t at = 0; (at = b_crlf.find('\n', at)) != std::string::npos; at += 2)
    b_crlf.insert(at, "\r");
  const std::string text =
      "Bundle comment\n" + pem("CERTIFICATE", a) +     //
      pem("PRIVATE KEY", fake_certificate("key")) +    // another kind
      pem("EC PRIVATE KEY", "\x30\x03\x02\x01\x01") +  //
      "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n" +
      "-----BEGIN CERTIFICATE-----\nQUJD=A==\n-----END CERTIFICATE-----\n" +  // padding inside
      pem("CERTIFICATE", "plain text, not DER") +                             //
      pem("CERTIFICATE", fake_certificate("c") + "tail") +                    // bytes after the DER
      "-----BEGIN CERTIFICATE-----\n" + pem("CERTIFICATE", b).substr(28, 20) +
      "\n" +                                                                // left open...
      b_crlf +                                                              // ...by a new section
      pem("CERTIFICATE", a).substr(0, 40) + "\n-----END X509 CRL-----\n" +  // label mismatch
      pem("CERTIFICATE", b).substr(0, 60);                                  // cut off at the end
  // Only a and the CRLF copy of b survive. The other blocks are rejected: other labels, bad
  // characters, padding mid-text, non-DER bytes, trailing bytes, a block left open by the next
  // BEGIN, a mismatched END, and a block cut off at the end.
  EXPECT_EQ(remote::pem_certificates(text), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(remote::pem_certificates("").empty());
}

TEST_F(RemoteTest, RootCertsFromSslCertFile) {
  TempDir dir;
  const std::string cert = fake_certificate("root");
  write_file(dir / "empty.pem", "");
  write_file(dir / "key.pem", pem("PRIVATE KEY", fake_certificate("k")));
  write_file(dir / "mixed.pem",
             pem("PRIVATE KEY", fake_certificate("k")) + pem("CERTIFICATE", cert));
  std::filesystem::create_directory(dir / "folder.pem");
  // Reading a FIFO that has no writer would block, so it has to be refused by its file type.
  ASSERT_EQ(::mkfifo((dir / "pipe.pem").c_str(), 0600), 0);
  write_file(dir / "large.pem", pem("CERTIFICATE", cert));
  // The file becomes 17 MiB, over the 16 MiB limit named in the refusal; everything after the PEM
  // text is zero bytes.
  std::filesystem::resize_file(dir / "large.pem", std::size_t{17} << 20);
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
    std::optional<std::string> refused;  // why the file was refused
  };
  // An unset, empty, missing, empty-file or key-only value gives no roots and no refusal. Only a
  // file of the wrong type or size is reported as refused.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {(dir / "missing.pem").string(), {}},
      {(dir / "empty.pem").string(), {}},
      {(dir / "key.pem").string(), {}},
      {(dir / "mixed.pem").string(), {cert}},
      // Refused, and said so: nothing in its place may stall or fill the
      // program, nor pass unnoticed.
      {(dir / "folder.pem").string(), {}, "Is a directory"},
      {(dir / "pipe.pem").string(), {}, "it's a named pipe, not a regular file"},
      {"/dev/null", {}, "it's a device, not a regular file"},
      {(dir / "large.pem").string(), {},
       "it's larger than 16 MiB, more than a file of this kind ever holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value)
      setenv("SSL_CERT_FILE", c.value->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
    const remote::TlsConfig tls = remote::root_certs();
    EXPECT_EQ(tls.roots, c.want);
    EXPECT_EQ(remote::api_agent().config().tls.roots, c.want);
    if (!c.refused) {
      EXPECT_EQ(tls.refused, std::nullopt);
      continue;
    }
    // The refusal text names the variable's value and the reason, and says the built-in
    // certificates were used instead.
    EXPECT_EQ(tls.refused, "SSL_CERT_FILE names " + *c.value + ", which was refused (" +
                               *c.refused + "), so the built-in certificates were used");
    EXPECT_EQ(remote::api_agent().config().tls.refused, tls.refused);
  }
}

// --- plain HTTP ----------------------------------------------------------------

TEST_F(RemoteTest, EveryStatusComesBackAsAReply) {
  // The handler picks a reply by request line. /moved returns 302 with a Location header so the
  // test can check the redirect is not followed.
  Server server([](const std::string& request) {
    std::string line = request_line(request);
    if (line.starts_with("GET /moved "))
      return http_reply("302 Found", "moved", "Location: /elsewhere\r\n");
    if (line.starts_with("GET /401 ")) return http_reply("401 Unauthorized", "who?");
    if (line.starts_with("GET /403 ")) return http_reply("403 Forbidden", "no");
    if (line.starts_with("GET /500 ")) return http_reply("500 Internal Server Error", "oops");
    return http_reply("200 OK", "fine", "X-Thing: one\r\n");
  });
  remote::Agent agent = test_agent();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/ok", 200, "fine"}, {"/moved", 302, "moved"}, {"/401", 401, "who?"},
      {"/403", 403, "no"},  {"/500", 500, "oops"},
  };
  for (const Case& c : cases) {
    // Error statuses such as 401 and 500 still come back as replies with their bodies, not as
    // failures.
    auto reply = agent.send({.url = server.url(c.path)});
    ASSERT_TRUE(reply) << c.path << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
  }
  auto moved = agent.send({.url = server.url("/moved")});
  ASSERT_TRUE(moved);
  // Header lookup ignores case in both checks.
  EXPECT_EQ(moved->header("location"), "/elsewhere");
  EXPECT_EQ(agent.send({.url = server.url("/ok")})->header("X-THING"), "one");

  // Seven requests sent, seven received: the redirect was not followed.
  auto requests = server.requests();
  // Five requests come from the cases and two from the header checks.
  ASSERT_EQ(requests.size(), 7u);
  for (const std::string& r : requests) {
    EXPECT_EQ(header_of(r, "User-Agent"), "kestrune/0.1.25") << request_line(r);
    EXPECT_FALSE(request_line(r).starts_with("GET /elsewhere"));
  }
}

TEST_F(RemoteTest, SendsMethodHeadersAndBody) {
  Server server([](const std::string&) { return http_reply("204 No Content", ""); });
  remote::Agent agent = test_agent();
  struct Case {
    remote::Request request;
    std::string line;
    std::optional<std::string> content_type, content_length, body;
  };
  // 2 << 20 is 2 MiB.
  const std::string big(2 << 20, 'z');  // large enough for libcurl to want "100 Continue"
  const Case cases[] = {
      {{.method = "POST",
        .url = server.url("/p"),
        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
        .body = "{\"a\":1}"},
       "POST /p HTTP/1.1",
       "application/json",
       "7",
       "{\"a\":1}"},
      {{.method = "POST", .url = server.url("/empty")},
       "POST /empty HTTP/1.1",
       std::nullopt,
       "0",
       ""},
      {{.method = "PATCH", .url = server.url("/x"), .body = big},
       "PATCH /x HTTP/1.1",
       std::nullopt,
       std::to_string(big.size()),
       big},
      {{.method = "GET", .url = server.url("/g?n=5")},
       "GET /g?n=5 HTTP/1.1",
       std::nullopt,
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    auto reply = agent.send(c.request);
    ASSERT_TRUE(reply) << c.line << ": " << reply.error();
    EXPECT_EQ(reply->status, 204);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string& r = requests[i];
    EXPECT_EQ(request_line(r), cases[i].line);
    EXPECT_EQ(header_of(r, "Content-Type"), cases[i].content_type) << cases[i].line;
    EXPECT_EQ(header_of(r, "Content-Length"), cases[i].content_length) << cases[i].line;
    // No request, not even the 2 MiB one, may carry an Expect header.
    EXPECT_EQ(header_of(r, "Expect"), std::nullopt) << cases[i].line;
    // The comparison is made with == inside EXPECT_TRUE, so gtest prints no operands, and so no 2
    // MiB body, when it fails.
    EXPECT_TRUE(body_of(r) == cases[i].body.value_or("")) << cases[i].line;
  }
  // Of all the requests, only the first set Authorization.
  EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer t");
}

TEST_F(RemoteTest, RefusesRequestsThatCannotBeBuilt) {
  Server server([](const std::string&) { return http_reply("200 OK", ""); });
  remote::Agent agent = test_agent();
  // The bad requests are a CRLF in a header value, a NUL inside a value (the string is 10 bytes
  // long), a space in a header name, CRLF in the method, CRLF in the URL, and a file: URL. Each
  // must fail with a message and without any connection.
  const remote::Request bad[] = {
      {.url = server.url("/"), .headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}}},
      {.url = server.url("/"), .headers = {{"Authorization", std::string("Bearer t\0x", 10)}}},
      {.url = server.url("/"), .headers = {{"Bad Name", "v"}}},
      {.method = "GET /x HTTP/1.1\r\n", .url = server.url("/")},
      {.url = server.url("/a\r\nX-Injected: 1")},
      {.url = "file:///etc/passwd"},
  };
  for (const remote::Request& r : bad) {
    auto reply = agent.send(r);
    EXPECT_FALSE(reply) << r.url;
    if (!reply) {
      EXPECT_FALSE(reply.error().empty());
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoteTest, TimeOutEndsASilentRequest) {
  // The handler answers with nothing, so only the 300 ms timeout can end the request. It must take
  // at least about 250 ms and well under 3 s.
  Server server([](const std::string&) { return std::string(); });
  remote::Agent agent = test_agent(300ms);
  auto start = std::chrono::steady_clock::now();
  auto reply = agent.send({.url = server.url("/slow")});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(RemoteTest, OverlongBodyIsDroppedButTheStatusKept) {
  // The body is one byte over max_body_bytes. /fits gets exactly max_body_bytes, which must still
  // be kept.
  const std::string body(remote::max_body_bytes + 1, 'b');
  Server server([&](const std::string& request) {
    return http_reply("200 OK",
                      request_line(request).starts_with("GET /big ") ? body : body.substr(1));
  });
  remote::Agent agent = test_agent();
  auto big = agent.send({.url = server.url("/big")});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->status, 200);
  EXPECT_TRUE(big->body_too_long);
  EXPECT_TRUE(big->body.empty());
  auto fits = agent.send({.url = server.url("/fits")});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_FALSE(fits->body_too_long);
  EXPECT_EQ(fits->body.size(), remote::max_body_bytes);
}

// --- proxies -----------------------------------------------------------------

TEST_F(RemoteTest, RequestsGoThroughTheChosenProxy) {
  // Each server replies with its own name and refuses CONNECT with 403, so the reply body shows
  // which server answered.
  auto named = [](std::string name) {
    return [name](const std::string& request) {
      if (request.starts_with("CONNECT ")) return http_reply("403 Forbidden", "");
      return http_reply("200 OK", name);
    };
  };
  Server a(named("proxy a")), b(named("proxy b")), target(named("target"));
  const std::string a_url = "http://127.0.0.1:" + std::to_string(a.port());
  // b's address has no scheme, to show that such a value still works as a proxy.
  const std::string b_url = "127.0.0.1:" + std::to_string(b.port());
  struct Case {
    std::vector<std::pair<const char*, std::string>> set;
    std::string answered_by;
  };
  const Case cases[] = {
      {{}, "target"},
      {{{"NO_PROXY", ""}, {"no_proxy", ""}}, "target"},
      // A variable we can't use leaves no proxy, even where libcurl would try it.
      {{{"ALL_PROXY", "gopher://127.0.0.1:" + std::to_string(a.port())}}, "target"},
      // HTTPS_PROXY serves plain-http targets too.
      {{{"HTTPS_PROXY", a_url}}, "proxy a"},
      {{{"ALL_PROXY", b_url}, {"HTTPS_PROXY", a_url}}, "proxy b"},
      {{{"ALL_PROXY", "gopher://x:1"}, {"http_proxy", a_url}, {"HTTP_PROXY", b_url}}, "proxy b"},
      // The loopback target is not exempted by NO_PROXY.
      {{{"http_proxy", a_url}, {"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "*"}}, "proxy a"},
  };
  const std::string url = target.url("/via");
  for (const Case& c : cases) {
    CleanEnv clean;
    std::string label;
    for (const auto& [name, value] : c.set) {
      setenv(name, value.c_str(), 1);
      label += std::string(name) + "=" + value + " ";
    }
    // A new agent is built for each case, so the proxy is read after the case's variables are set.
    auto reply = test_agent().send({.url = url});
    ASSERT_TRUE(reply) << label << reply.error();
    EXPECT_EQ(reply->body, c.answered_by) << label;
  }
  // A proxy is asked for the target by its absolute URL.
  ASSERT_FALSE(a.requests().empty());
  // Through a proxy, the request line carries the absolute URL of the target.
  EXPECT_EQ(request_line(a.requests()[0]), "GET " + url + " HTTP/1.1");
  EXPECT_EQ(header_of(a.requests()[0], "User-Agent"), "kestrune/0.1.25");

  // An https target is tunnelled with CONNECT; the name is left to the proxy.
  {
    CleanEnv clean;
    setenv("HTTPS_PROXY", b_url.c_str(), 1);
    auto reply = test_agent().send({.url = "https://kestrune.invalid/x"});
    EXPECT_FALSE(reply);
    // b answered two cases above, and this CONNECT is its third request. The host name is passed
    // unresolved with the default port 443, and b's 403 makes the send fail.
    ASSERT_EQ(b.requests().size(), 3u);
    EXPECT_EQ(request_line(b.requests()[2]), "CONNECT kestrune.invalid:443 HTTP/1.1");
  }
}

// --- TLS ---------------------------------------------------------------------

// Runs a program with output discarded; its exit status, or -1.
int run_quietly(const std::vector<std::string>& args) {
  // Output and errors go to /dev/null. args[0] must be a path, because posix_spawn does not search
  // PATH. A failed spawn or a child killed by a signal gives -1.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `openssl s_server -www` on 127.0.0.1 with a self-signed certificate made for
// the test; answers every GET with 200.
class TlsServer {
 public:
  // Makes the certificates and starts the server; false when it can't.
  bool start(const std::string& openssl, const TempDir& dir) {
    for (const char* name : {"server", "other"}) {
      if (run_quietly({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                       (dir / (std::string(name) + "-key.pem")).string(), "-out",
                       (dir / (std::string(name) + ".pem")).string()}) != 0)
        return false;
    }
    int out[2];
    // Both pipe ends are close-on-exec. The dup2 onto fd 1 gives the child a copy without that
    // flag, so only its stdout stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {openssl,
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-www",
                                     "-cert",
                                     (dir / "server.pem").string(),
                                     "-key",
                                     (dir / "server-key.pem").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, openssl.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return false;
    }
    out_ = out[0];
    // The server names its port in a line "ACCEPT 127.0.0.1:PORT".
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto at = text.find("ACCEPT 127.0.0.1:");
          at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 17);
        return port_ > 0;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // End-of-file or an error means the server stopped. pid_ stays set, so the destructor still
      // signals and reaps it.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  // The server is sent SIGTERM and then waited for, so no child is left behind.
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// Tests against a TLS server on loopback, made for each test.
class RemoteTlsTest : public RemoteTest {
 protected:
  // GTEST_SKIP in SetUp skips the test body. Members are destroyed in reverse order, so the server
  // stops before dir is removed.
  void SetUp() override {
    auto openssl = paths::find_program("openssl");
    if (!openssl) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(server.start(openssl->string(), dir));
  }
  TempDir dir;
  TlsServer server;
};

// The key comes before the certificate in the bundle, and the certificate must still be trusted.
TEST_F(RemoteTlsTest, TrustsExactlyTheCertificatesOfSslCertFile) {
  // The server's certificate with its key beside it, as a bundle may hold.
  write_file(dir / "bundle.pem", testsupport::read_file(dir / "server-key.pem") +
                                     testsupport::read_file(dir / "server.pem"));

  std::filesystem::create_directory(dir / "folder.pem");
  ASSERT_EQ(::mkfifo((dir / "pipe.pem").c_str(), 0600), 0);
  struct Case {
    std::optional<std::string> cert_file;
    bool trusted;
    std::string refused;  // why the failure says the file was refused; empty: it doesn't
  };
  // Unset, a key-only file and a refused file all fall back to the built-in roots, which lack the
  // self-signed certificate, so the error mentions "certificate".
  const Case cases[] = {
      {(dir / "bundle.pem").string(), true},
      {std::nullopt, false},                       // the built-in roots
      {(dir / "other.pem").string(), false},       // another certificate only
      {(dir / "server-key.pem").string(), false},  // no certificate: built-in roots
      // A refused file: the built-in roots, and the failure says why.
      {(dir / "pipe.pem").string(), false, "it's a named pipe, not a regular file"},
      {(dir / "folder.pem").string(), false, "Is a directory"},
      {"/dev/null", false, "it's a device, not a regular file"},
  };
  for (const Case& c : cases) {
    if (c.cert_file)
      setenv("SSL_CERT_FILE", c.cert_file->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
    auto reply = test_agent().send({.url = server.url()});
    std::string label = c.cert_file.value_or("(unset)");
    if (c.trusted) {
      ASSERT_TRUE(reply) << label << ": " << reply.error();
      EXPECT_EQ(reply->status, 200) << label;
    } else {
      ASSERT_FALSE(reply) << label;
      EXPECT_NE(reply.error().find("certificate"), std::string::npos)
          << label << ": " << reply.error();
      // The refusal note is appended to the error only when a file was actually refused.
      const std::string told = "; SSL_CERT_FILE names " + label + ", which was refused (" +
                               c.refused + "), so the built-in certificates were used";
      EXPECT_EQ(reply.error().ends_with(told), !c.refused.empty()) << label << ": " << reply.error();
    }
  }
}

// A tunnelling proxy on 127.0.0.1: records each request head and, for
// "CONNECT host:port", joins the client to 127.0.0.1 at that port (never
// elsewhere) until either side closes. One connection at a time.
class ConnectProxy {
 public:
  // The Takeover handler receives the raw client socket and the request head, and tunnel uses
  // both.
  ConnectProxy() : server_(Server::Takeover{[](int client, const std::string& head) { tunnel(client, head); }}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requests() { return server_.requests(); }

 private:
  // A head that can't be tunnelled gets 502. Otherwise the client is told the connection is
  // established and bytes are relayed until either side closes.
  static void tunnel(int client, const std::string& head) {
    int target = connect_target(head);
    if (target < 0) {
      testsupport::send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    testsupport::send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(client, target);
    ::close(target);
  }
  // Only the port, read after the last colon, is used; the host is ignored and the connection
  // always goes to loopback. Anything other than CONNECT, or a line with no colon, returns -1.
  static int connect_target(const std::string& head) {
    if (!head.starts_with("CONNECT ")) return -1;
    std::string line = head.substr(0, head.find("\r\n"));
    auto colon = line.rfind(':');
    if (colon == std::string::npos) return -1;
    // atoi stops at the space before "HTTP/1.1", so only the port number is read.
    int port = std::atoi(line.c_str() + colon + 1);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  // Copies bytes both ways until a side closes, for at most 10 seconds.
  static void relay(int a, int b) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        testsupport::send_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
      }
    }
  }

  Server server_;
};

// The expected routing is ALL_PROXY over HTTPS_PROXY, and HTTPS_PROXY over https_proxy. An
// unusable ftp value is skipped, and HTTP_PROXY wins over http_proxy.
TEST_F(RemoteTlsTest, HttpsGoesThroughTheFirstProxyOfTheEnvironment) {
  ConnectProxy a, b;
  struct Case {
    std::vector<std::pair<const char*, std::string>> set;
    ConnectProxy* via;  // nullptr: straight to the server
  };
  const Case cases[] = {
      {{{"ALL_PROXY", a.url()}, {"HTTPS_PROXY", b.url()}}, &a},
      {{{"https_proxy", a.url()}, {"HTTPS_PROXY", b.url()}}, &b},
      {{{"all_proxy", "ftp://127.0.0.1:1"}, {"HTTP_PROXY", b.url()}, {"http_proxy", a.url()}}, &b},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    CleanEnv clean;
    // SSL_CERT_FILE names the server certificate, so the handshake succeeds whether or not it
    // passes through a tunnel.
    setenv("SSL_CERT_FILE", (dir / "server.pem").c_str(), 1);
    std::string label;
    for (const auto& [name, value] : c.set) {
      setenv(name, value.c_str(), 1);
      label += std::string(name) + "=" + value + " ";
    }
    // The proxies live across all the cases, so each case compares request counts before and after
    // its own send.
    std::size_t before_a = a.requests().size(), before_b = b.requests().size();
    // api_agent is used directly here, with its default 10 s timeout.
    auto reply = remote::api_agent().send({.url = server.url()});
    ASSERT_TRUE(reply) << label << reply.error();
    EXPECT_EQ(reply->status, 200) << label;
    EXPECT_EQ(a.requests().size() - before_a, c.via == &a ? 1u : 0u) << label;
    EXPECT_EQ(b.requests().size() - before_b, c.via == &b ? 1u : 0u) << label;
    if (c.via) {
      const std::string connect = c.via->requests().back();
      EXPECT_EQ(request_line(connect),
                "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1")
          << label;
      EXPECT_EQ(header_of(connect, "User-Agent"), "kestrune/0.1.25") << label;
    }
  }
}

TEST(RemoteCurl, MissingLibraryIsAnError) {
  // A library name that can't exist; the error must begin with the fixed prefix and name that
  // library.
  auto api = remote::load_curl("libkestrune-no-such-curl.so.4");
  ASSERT_FALSE(api);
  EXPECT_TRUE(api.error().starts_with("can't load libcurl: ")) << api.error();
  EXPECT_NE(api.error().find("libkestrune-no-such-curl.so.4"), std::string::npos) << api.error();
}

}  // namespace
