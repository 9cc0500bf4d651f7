/*
 * Sends HTTP requests through a libcurl that is opened with dlopen on first use and then kept for
 * the life of the process. Agent::send checks the method, header names and values and the URL,
 * sets options on one easy handle, collects the final reply's headers and body through on_header
 * and on_body into a Transfer, and returns a Reply or an error text. Helper functions build an
 * agent's configuration from the environment. The proxy comes from the usual proxy variables,
 * filtered by usable_proxy. The roots come from the PEM file named by SSL_CERT_FILE: it is parsed
 * into DER and turned back into one PEM blob per agent.
 */
#include "core/https.hpp"

#include <dlfcn.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "core/base64.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace remote {

namespace {

// The few libcurl constants we use, from its public and stable ABI. Options
// are numbered by type: longs from 0, pointers from 10000, callbacks from
// 20000, 64-bit offsets from 30000, blobs from 40000.
namespace curl {
constexpr long global_default = 3;  // CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32
constexpr int ok = 0;
constexpr int write_error = 23;  // CURLE_WRITE_ERROR: a callback stopped the transfer
// Whether `code` is a failure of the TLS handshake or of the server's
// certificate: CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION,
// CURLE_SSL_CACERT_BADFILE, CURLE_SSL_ISSUER_ERROR.
constexpr bool tls_failed(int code) { return code == 35 || code == 60 || code == 77 || code == 83; }
// libcurl writes its detailed message into a buffer of at least this many bytes, the one send
// hands over with opt_errorbuffer.
constexpr std::size_t error_size = 256;

constexpr int opt_nobody = 44;
constexpr int opt_failonerror = 45;
constexpr int opt_followlocation = 52;
constexpr int opt_httpget = 80;
constexpr int opt_http_version = 84;
constexpr int opt_nosignal = 99;
constexpr int opt_timeout_ms = 155;
constexpr int opt_protocols = 181;
constexpr int opt_suppress_connect_headers = 265;
constexpr int opt_writedata = 10001;
constexpr int opt_url = 10002;
constexpr int opt_proxy = 10004;
constexpr int opt_errorbuffer = 10010;
constexpr int opt_postfields = 10015;
constexpr int opt_useragent = 10018;
constexpr int opt_httpheader = 10023;
constexpr int opt_headerdata = 10029;
constexpr int opt_customrequest = 10036;
constexpr int opt_capath = 10097;
constexpr int opt_noproxy = 10177;
constexpr int opt_writefunction = 20011;
constexpr int opt_headerfunction = 20079;
constexpr int opt_postfieldsize_large = 30120;
constexpr int opt_cainfo_blob = 40309;

// The 0x200000 base marks a long result, so send must pass the address of a long (status) for it.
constexpr int info_response_code = 0x200000 + 2;  // CURLINFO_LONG + 2

constexpr long http_version_1_1 = 2;
constexpr long proto_http = 1;
constexpr long proto_https = 2;

// The fields must match libcurl's struct curl_blob in order and type, since only its address
// crosses easy_setopt.
struct Blob {  // struct curl_blob
  void* data;
  std::size_t len;
  unsigned int flags;
};
// With this flag libcurl copies the bytes, so send's local Blob and roots_pem_ need only last
// through the setopt call.
constexpr unsigned int blob_copy = 1;
}  // namespace curl

// libcurl as this process loaded it, the first time it is needed.
const std::expected<CurlApi, std::string>& loaded_curl() {
  // A function-local static is built once, even across threads. A failed load is cached too, so
  // every later send returns the same error without trying again.
  static const std::expected<CurlApi, std::string> api = load_curl("libcurl.so.4");
  return api;
}

// Only A to Z are folded to lower case and every other byte must match exactly, so no locale is
// consulted. Used for header names and proxy schemes.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// --- PEM and DER -------------------------------------------------------------

// One DER element: its tag and where its content lies.
struct Tlv {
  // start is the offset of the content, past the tag and length bytes; end() is one past the
  // content.
  unsigned char tag;
  std::size_t start, length;
  std::size_t end() const { return start + length; }
};

// The DER element at `pos` of `der`, when it fits inside `limit`.
std::optional<Tlv> read_tlv(std::string_view der, std::size_t pos, std::size_t limit) {
  // At least a tag byte and a first length byte must fit before the limit.
  if (pos + 2 > limit) return std::nullopt;
  unsigned char tag = static_cast<unsigned char>(der[pos]);
  std::size_t length = static_cast<unsigned char>(der[pos + 1]);
  pos += 2;
  // Long form: a first length byte of 0x82 followed by 0x01 0x2C means two length bytes, giving
  // 0x012C = 300.
  if (length & 0x80) {
    std::size_t count = length & 0x7F;
    // A count of 0 (indefinite length) is not DER. More than 4 bytes is refused so the length
    // cannot overflow, and the count bytes themselves must lie inside the limit.
    if (count == 0 || count > 4 || pos + count > limit) return std::nullopt;
    length = 0;
    for (std::size_t k = 0; k < count; ++k)
      length = length << 8 | static_cast<unsigned char>(der[pos++]);
  }
  // pos is at most limit here, so limit - pos cannot wrap. Comparing against it, rather than pos +
  // length, keeps a huge length from wrapping past the check.
  if (length > limit - pos) return std::nullopt;
  return Tlv{tag, pos, length};
}

// Whether `der` has the outline of an X.509 certificate: a SEQUENCE of the
// signed part (SEQUENCE), the algorithm (SEQUENCE) and the signature (BIT
// STRING), filling the bytes exactly. A blob that fails this would make the
// TLS library reject the whole set of roots.
bool looks_like_certificate(std::string_view der) {
  auto outer = read_tlv(der, 0, der.size());
  // The outer element must be a SEQUENCE (0x30) that ends exactly at the blob's last byte, so
  // trailing bytes fail.
  if (!outer || outer->tag != 0x30 || outer->end() != der.size()) return false;
  constexpr unsigned char parts[] = {0x30, 0x30, 0x03};
  std::size_t pos = outer->start;
  for (unsigned char want : parts) {
    // Each part is read against the outer element's end, so none can reach past it.
    auto part = read_tlv(der, pos, outer->end());
    if (!part || part->tag != want) return false;
    pos = part->end();
  }
  // A fourth element or leftover bytes inside the outer SEQUENCE fail the test.
  return pos == outer->end();
}

// The label of a PEM boundary line such as "-----BEGIN X-----", or none.
std::optional<std::string_view> boundary(std::string_view line, std::string_view kind) {
  // For example, boundary("-----BEGIN CERTIFICATE-----", "BEGIN ") gives "CERTIFICATE", and
  // "-----BEGIN -----" gives an empty label. A line without the closing five dashes gives none.
  constexpr std::string_view dashes = "-----";
  if (!line.starts_with(dashes) || !line.substr(dashes.size()).starts_with(kind))
    return std::nullopt;
  line.remove_prefix(dashes.size() + kind.size());
  if (!line.ends_with(dashes)) return std::nullopt;
  line.remove_suffix(dashes.size());
  return line;
}

std::string roots_as_pem(const std::vector<std::string>& roots) {
  std::string pem;
  for (const std::string& der : roots) {
    pem += "-----BEGIN CERTIFICATE-----\n";
    std::string b64 = base64::encode(der);
    for (std::size_t i = 0; i < b64.size(); i += 64) {
      // append takes fewer than 64 characters at the tail, so the last base64 line may be short.
      pem.append(b64, i, 64);
      pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
  }
  return pem;
}

// --- proxies -----------------------------------------------------------------

bool usable_proxy(std::string_view proxy) {
  if (auto sep = proxy.find("://"); sep != std::string_view::npos) {
    constexpr std::string_view schemes[] = {"http",    "https",  "socks4",
                                            "socks4a", "socks5", "socks5h"};
    std::string_view scheme = proxy.substr(0, sep);
    if (std::none_of(std::begin(schemes), std::end(schemes),
                     [&](std::string_view s) { return ascii_iequal(s, scheme); }))
      return false;
    proxy.remove_prefix(sep + 3);
  }
  if (proxy.ends_with('/')) proxy.remove_suffix(1);
  // Everything up to the last '@' is dropped, so a password holding '@' does not end the host
  // early.
  if (auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  std::string_view host = proxy, port;
  // Bracketed IPv6: "[::1]:8080" gives host "[::1]" and port "8080", while "[]" is refused by
  // close == 1.
  if (proxy.starts_with('[')) {
    auto close = proxy.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = proxy.substr(0, close + 1);
    std::string_view rest = proxy.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = proxy.rfind(':'); colon != std::string_view::npos) {
    host = proxy.substr(0, colon);
    port = proxy.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  // The host may not hold spaces, control bytes, DEL or URL delimiters, nor a colon outside
  // brackets.
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '@') return false;
    if (c == ':' && !host.starts_with('[')) return false;
  }
  if (!port.empty()) {
    // Five digits at most, so strtol cannot overflow. The value must then be 1 to 65535, so "0"
    // and "99999" fail.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    long n = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

// --- requests ----------------------------------------------------------------

bool token_char(char c) {
  // The tchar set of HTTP tokens: letters, digits and these fifteen marks.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Method and header names must be non-empty tokens, since they go into the request line and header
// lines as they are.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), token_char);
}

// A header value may hold any byte but the control characters (tab aside):
// a line break in it would start a header, or a request, of its own.
bool clean_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// Spaces and tabs are stripped at both ends, and CR and LF only at the end, where each header line
// from libcurl ends in CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the libcurl callbacks fill in during one transfer.
struct Transfer {
  // Only the final reply's headers are kept. too_long is set once the body would pass
  // max_body_bytes.
  std::vector<Header> headers;
  std::string body;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Each append passes this check, so body.size() never exceeds max_body_bytes and the subtraction
  // cannot wrap. Returning 0 makes libcurl end with its write error, which send accepts when a
  // status arrived.
  if (n > max_body_bytes - t->body.size()) {
    t->too_long = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // an interim or proxy reply came before: keep the final one only
  } else if ((line.starts_with(' ') || line.starts_with('\t')) && !t->headers.empty()) {
    std::string_view more = trim(line);
    if (!more.empty()) (t->headers.back().value += ' ') += more;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

// Frees the libcurl handle and header list of one request.
struct Handles {
  const CurlApi& api;
  void* easy = nullptr;
  void* headers = nullptr;
  // Runs on every return path of send, so an early error frees whatever was made. The header list
  // goes before the handle.
  ~Handles() {
    if (headers) api.slist_free_all(headers);
    if (easy) api.easy_cleanup(easy);
  }
};

}  // namespace

// The first header whose name matches, case ignored, is returned, so a repeated header yields only
// its first value.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const Header& h : headers)
    if (ascii_iequal(h.name, name)) return h.value;
  return std::nullopt;
}

// This reads config_ after it is moved in, so config_ must stay declared before roots_pem_ in the
// class.
Agent::Agent(AgentConfig config)
    : config_(std::move(config)), roots_pem_(roots_as_pem(config_.tls.roots)) {}

std::expected<Reply, std::string> Agent::send(const Request& request) const {
  // Every check runs before libcurl is loaded, so a malformed request fails without touching the
  // network.
  if (!is_token(request.method))
    return std::unexpected(fmt::format("invalid request method \"{}\"", request.method));
  for (const Header& h : request.headers) {
    if (!is_token(h.name))
      return std::unexpected(fmt::format("invalid header name \"{}\"", h.name));
    if (!clean_value(h.value))
      return std::unexpected(fmt::format("invalid value for header {}", h.name));
  }
  if (!clean_value(request.url))
    return std::unexpected("invalid URL: it holds a control character");

  const auto& loaded = loaded_curl();
  // A load failure is returned on each call with the same text.
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& api = *loaded;

  Handles handles{api};
  handles.easy = api.easy_init();
  if (!handles.easy) return std::unexpected("libcurl could not start a request");
  void* easy = handles.easy;

  std::array<char, curl::error_size> error{};
  // set stops at the first failing option and keeps its code. Later calls do nothing, and the code
  // is checked once before the transfer.
  int failed = curl::ok;
  auto set = [&](int option, auto value) {
    if (failed == curl::ok) failed = api.easy_setopt(easy, option, value);
  };

  set(curl::opt_errorbuffer, error.data());
  set(curl::opt_nosignal, 1L);
  set(curl::opt_url, request.url.c_str());
  set(curl::opt_protocols, curl::proto_http | curl::proto_https);
  set(curl::opt_http_version, curl::http_version_1_1);
  set(curl::opt_followlocation, 0L);
  set(curl::opt_failonerror, 0L);
  // Zero or a negative timeout gives 0, which libcurl takes as no time limit. Values past LONG_MAX
  // are clamped.
  auto ms = config_.timeout.count();
  set(curl::opt_timeout_ms, ms <= 0 ? 0L : ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms));
  // An explicit proxy ("" for none) and an empty exception list keep libcurl
  // from consulting the environment's proxy variables on its own.
  set(curl::opt_proxy, config_.proxy ? config_.proxy->c_str() : "");
  set(curl::opt_noproxy, "");
  if (!config_.user_agent.empty()) set(curl::opt_useragent, config_.user_agent.c_str());
  // With no roots read, nothing is set and libcurl keeps its own default roots.
  if (!config_.tls.roots.empty()) {
    curl::Blob blob{const_cast<char*>(roots_pem_.data()), roots_pem_.size(), curl::blob_copy};
    set(curl::opt_cainfo_blob, &blob);
    // Without this the system's certificate folder would be trusted as well.
    set(curl::opt_capath, static_cast<const char*>(nullptr));
  }

  // These record whether the caller gave the headers, so the removal lines below never cancel a
  // header the caller chose.
  bool has_content_type = false, has_expect = false;
  for (const Header& h : request.headers) {
    has_content_type = has_content_type || ascii_iequal(h.name, "Content-Type");
    has_expect = has_expect || ascii_iequal(h.name, "Expect");
    // libcurl drops a header given as "Name:"; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // slist_append returns the new list or null. On null the old list stays in handles.headers,
    // and Handles frees it.
    void* grown = api.slist_append(handles.headers, line.c_str());
    if (!grown) return std::unexpected("out of memory building the request headers");
    handles.headers = grown;
  }
  // libcurl would otherwise add a form Content-Type to every body and wait
  // for "100 Continue" before large ones.
  std::vector<const char*> removals;
  // A line "Name:" with nothing after it tells libcurl to leave out its own header of that name.
  if (request.body || request.method == "POST") {
    if (!has_content_type) removals.push_back("Content-Type:");
    if (!has_expect) removals.push_back("Expect:");
  }
  for (const char* line : removals) {
    void* grown = api.slist_append(handles.headers, line);
    if (!grown) return std::unexpected("out of memory building the request headers");
    handles.headers = grown;
  }
  if (handles.headers) set(curl::opt_httpheader, handles.headers);

  // libcurl keeps the postfields pointer rather than the bytes, so the empty body must outlive
  // easy_perform; a static does.
  static constexpr char no_body[] = "";
  if (request.body || request.method == "POST") {
    // A POST without a body is still sent through the postfields setup, with size 0 and the empty
    // no_body text.
    const std::string* body = request.body ? &*request.body : nullptr;
    set(curl::opt_postfieldsize_large, static_cast<std::int64_t>(body ? body->size() : 0));
    set(curl::opt_postfields, body ? body->data() : no_body);
    // Other methods with a body, such as PUT, keep the post setup but replace the method word.
    if (request.method != "POST") set(curl::opt_customrequest, request.method.c_str());
  } else if (request.method == "GET") {
    set(curl::opt_httpget, 1L);
  } else if (request.method == "HEAD") {
    set(curl::opt_nobody, 1L);
  } else {
    set(curl::opt_customrequest, request.method.c_str());
  }

  // The callbacks get this stack object's address and fill it while easy_perform runs.
  Transfer transfer;
  using Callback = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  set(curl::opt_writefunction, static_cast<Callback>(on_body));
  set(curl::opt_writedata, static_cast<void*>(&transfer));
  set(curl::opt_headerfunction, static_cast<Callback>(on_header));
  set(curl::opt_headerdata, static_cast<void*>(&transfer));
  set(curl::opt_suppress_connect_headers, 1L);
  if (failed != curl::ok)
    return std::unexpected(fmt::format("can't set up the request: {}", api.easy_strerror(failed)));

  int rc = api.easy_perform(easy);
  long status = 0;
  // status stays 0 when no reply line arrived.
  api.easy_getinfo(easy, curl::info_response_code, &status);
  // A write error caused by on_body's limit, once a status came, is not a failure: the reply is
  // returned with body_too_long set.
  if (rc != curl::ok && !(rc == curl::write_error && transfer.too_long && status > 0)) {
    std::string_view text(error.data());
    // The error buffer holds libcurl's detailed message; when it is empty, the general text for
    // the code is used.
    if (text.empty()) text = api.easy_strerror(rc);
    std::string why(trim(text));
    // When SSL_CERT_FILE was refused, a TLS failure gets that note appended, since the built-in
    // roots were in use.
    if (config_.tls.refused && curl::tls_failed(rc)) why += "; " + *config_.tls.refused;
    return std::unexpected(std::move(why));
  }
  Reply reply;
  reply.status = static_cast<int>(status);
  reply.headers = std::move(transfer.headers);
  reply.body_too_long = transfer.too_long;
  // A body over the limit is left out entirely rather than given in part.
  if (!transfer.too_long) reply.body = std::move(transfer.body);
  return reply;
}

AgentConfig with_user_agent(AgentConfig config) {
  config.user_agent = std::string(user_agent);
  return config;
}

std::vector<std::string> pem_certificates(std::string_view pem) {
  std::vector<std::string> certs;
  // The open section's label; empty when none is open (a section with an
  // empty label holds no certificate).
  std::string_view label;
  std::string body;
  while (!pem.empty()) {
    std::size_t eol = pem.find('\n');
    // trim drops a trailing CR, so files with CRLF line ends read the same.
    std::string_view line = trim(pem.substr(0, eol));
    pem.remove_prefix(eol == std::string_view::npos ? pem.size() : eol + 1);
    if (auto begin = boundary(line, "BEGIN ")) {
      // A new BEGIN discards the body of any section still open.
      label = *begin;  // a section left open is dropped
      body.clear();
    } else if (auto end = boundary(line, "END ")) {
      // Only sections labelled CERTIFICATE at both ends are decoded; keys and other sections are
      // skipped.
      if (label == *end && *end == "CERTIFICATE") {
        auto der = base64::decode_lenient(body);
        // An entry that fails base64 or the DER outline is dropped alone, so one bad entry does
        // not spoil the rest of the set.
        if (der && looks_like_certificate(*der)) certs.push_back(std::move(*der));
      }
      label = {};
    } else if (!label.empty()) {
      // Body lines are joined without their line ends before decoding.
      body += line;
    }
  }
  return certs;
}

TlsConfig root_certs() {
  TlsConfig tls;
  const char* path = std::getenv("SSL_CERT_FILE");
  // An unset or empty variable gives no roots and no note, so libcurl's built-in roots apply.
  if (!path || !*path) return tls;
  auto bytes = store::read_whole(path);
  if (bytes) {
    tls.roots = pem_certificates(*bytes);
  } else if (bytes.error().code != ENOENT && bytes.error().code != ENOTDIR) {
    tls.refused = fmt::format(
        "SSL_CERT_FILE names {}, which was refused ({}), so the built-in certificates were used",
        text::display(path), bytes.error().text());
  }
  return tls;
}

std::optional<std::string> proxy_from_env() {
  // The first usable value in this order wins, and values usable_proxy rejects are skipped rather
  // than reported.
  constexpr const char* names[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                   "https_proxy", "HTTP_PROXY", "http_proxy"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && usable_proxy(value)) return std::string(value);
  }
  return std::nullopt;
}

Agent api_agent() {
  AgentConfig config;
  config.timeout = std::chrono::seconds(10);
  config.proxy = proxy_from_env();
  config = with_user_agent(std::move(config));
  config.tls = root_certs();
  return Agent(std::move(config));
}

std::expected<CurlApi, std::string> load_curl(const char* soname) {
  // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps libcurl's symbols out of the
  // process's global namespace.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("can't load libcurl: {}", why ? why : soname));
  }
  CurlApi api{};
  std::string missing;
  auto resolve = [&](auto& fn, const char* symbol) {
    void* p = ::dlsym(lib, symbol);
    // Every symbol is looked up, but only the first missing name is reported.
    if (!p && missing.empty()) missing = symbol;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    ::dlclose(lib);
    return std::unexpected(fmt::format("can't load libcurl: {} has no {}", soname, missing));
  }
  // Through loaded_curl this runs once per process.
  if (int rc = api.global_init(curl::global_default); rc != curl::ok) {
    // The message text lives in the library, so it is copied out before dlclose.
    std::string why = api.easy_strerror(rc);
    ::dlclose(lib);
    return std::unexpected(fmt::format("can't load libcurl: initialisation failed: {}", why));
  }
  // The library stays loaded for the life of the process.
  return api;
}

}  // namespace remote
