/*
 * Speaks the sharing site's HTTP API, decides where a credential may be sent, checks a cloud
 * environment's readiness and writes private files. Each Client method builds a Call, whose
 * credentials and hidden words travel with it, and passes it through send, which refuses any
 * header holding a control character and refuses to send a credential to a site that isn't HTTPS
 * or this machine. It then goes through perform, which sorts the reply by status into a value or a
 * SiteError of kind Transient, Refused, LoginUnknown or Gone, with every secret hidden. JSON
 * replies are read as flat records of declared fields by RecordReader through read_record.
 */
#include "share/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/event.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "graph/render.hpp"

namespace remote {

namespace {

using Kind = SiteError::Kind;

// Given to every Client's agent as its request timeout.
constexpr auto site_timeout = std::chrono::seconds(30);

// Only ASCII letters are folded, whatever the locale, so header names and schemes compare the same
// everywhere.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The reply's body as text: empty when it was too long or isn't UTF-8.
std::string_view body_text(const Reply& reply) {
  if (reply.body_too_long || !json::valid_utf8(reply.body)) return {};
  return reply.body;
}

// The body with Unicode white space trimmed from both ends.
std::string trimmed_body(const Reply& reply) { return std::string(text::trim(body_text(reply))); }

// 429 and any 5xx are taken as a busy or failing site, which the methods report as Transient; any
// other status is the site's refusal.
bool busy_or_failing(int status) { return status == 429 || status >= 500; }

SiteError error(Kind kind, std::string message) { return SiteError{kind, std::move(message)}; }

// For example, returned(Kind::Refused, 403) gives the message "the site returned 403".
SiteError returned(Kind kind, int status) {
  return error(kind, fmt::format("the site returned {}", status));
}

// Every reply that can't be read as its record is a Refused failure, not a Transient one.
SiteError unreadable(const std::string& reason) {
  return error(Kind::Refused, fmt::format("unexpected reply from the site: {}", reason));
}

// A header (and so a credential in one) may not hold a control character:
// libcurl would send it as it stands, and a line break in it would start a
// header of its own.
bool has_control(std::string_view s) {
  // C0 controls and DEL count; bytes of 0x80 and above pass, so UTF-8 text is allowed.
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

// ---- Flat records ---------------------------------------------------------------

class RecordReader : public json::Handler {
 public:
  // values_ and seen_ hold one slot per field, in the order of fields, so take() gives each value
  // at its field's index.
  RecordReader(std::string_view name, std::span<const Field> fields)
      : name_(name), fields_(fields), values_(fields.size()), seen_(fields.size()) {}

  // null is taken only for an optional text field, whose text is left unset; for any other
  // declared field the read fails.
  bool null() override {
    return value("null",
                 [&](const Field& f, FieldValue&) { return f.type == Field::Type::OptionalText; });
  }
  // A boolean, a signed integer or a floating point value never matches a declared field: only the
  // unsigned integer callback fills Number fields.
  bool boolean(bool) override { return value("boolean", no_match); }
  bool integer(std::int64_t) override { return value("integer", no_match); }
  // The number is stored before the type test; when the field isn't a Number the read fails all
  // the same.
  bool unsigned_integer(std::uint64_t u) override {
    return value("integer", [&](const Field& f, FieldValue& v) {
      v.number = u;
      return f.type == Field::Type::Number;
    });
  }
  bool floating(double) override { return value("floating point", no_match); }
  // A string fills a Text or an OptionalText field and fails for a Number field.
  bool string(std::string_view s) override {
    return value("string", [&](const Field& f, FieldValue& v) {
      v.text = std::string(s);
      return f.type != Field::Type::Number;
    });
  }
  bool key(std::string_view k) override {
    // Only keys of the top-level object are checked and looked up; keys inside nested values are
    // passed over.
    if (depth_ != 1) return true;
    // A key given twice at the top level fails the read, even when it is a key no field declares.
    if (std::find(keys_.begin(), keys_.end(), k) != keys_.end())
      return fail(fmt::format("duplicate field `{}`", k));
    keys_.emplace_back(k);
    // An undeclared key leaves current_ at -1, so its value, scalar or nested, is skipped.
    current_ = -1;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name == k) current_ = static_cast<int>(i);
    return true;
  }
  bool start_object() override { return open("map"); }
  bool end_object() override {
    // Closing a nested map only steps out; closing the top-level map checks that every field but
    // an optional text one got a value, so a reply without "token" for cli_token fails with
    // missing field `token`.
    if (--depth_ > 0) return true;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!seen_[i] && fields_[i].type != Field::Type::OptionalText)
        return fail(fmt::format("missing field `{}`", fields_[i].name));
    return true;
  }
  // Arrays pass only as values of undeclared keys or inside them; end_array just steps out, since
  // open has already checked where the array began.
  bool start_array() override { return open("sequence"); }
  bool end_array() override {
    --depth_;
    return true;
  }

  // Moves the values out, so it is called once, after a successful read.
  std::vector<FieldValue> take() { return std::move(values_); }

 private:
  static bool no_match(const Field&, FieldValue&) { return false; }

  // Names the type a field wants, for failure messages.
  static std::string_view expected(const Field& f) {
    return f.type == Field::Type::Number ? "u64" : "a string";
  }

  // A scalar value: the top level must be an object; the value of a known
  // key must be of its type; anything else is passed over.
  template <typename Accept>
  bool value(std::string_view what, Accept accept) {
    // A bare scalar as the whole document fails; for example, the body "42" read as "struct Token"
    // gives invalid type: integer, expected struct Token.
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", what, name_));
    // Values below the top-level object, or belonging to an undeclared key, are skipped.
    if (depth_ > 1 || current_ < 0) return true;
    const Field& f = fields_[static_cast<std::size_t>(current_)];
    FieldValue& v = values_[static_cast<std::size_t>(current_)];
    if (!accept(f, v))
      return fail(
          fmt::format("invalid type: {} for field `{}`, expected {}", what, f.name, expected(f)));
    // Marked only after the type matched, for the missing-field check when the top-level map
    // closes.
    seen_[static_cast<std::size_t>(current_)] = true;
    return true;
  }

  // The document may begin only with a map, and no map or sequence may be the value of a declared
  // field, since every field is scalar.
  bool open(std::string_view what) {
    if (depth_ == 0 && what != "map")
      return fail(fmt::format("invalid type: {}, expected {}", what, name_));
    if (depth_ == 1 && current_ >= 0) {
      const Field& f = fields_[static_cast<std::size_t>(current_)];
      return fail(
          fmt::format("invalid type: {} for field `{}`, expected {}", what, f.name, expected(f)));
    }
    ++depth_;
    return true;
  }

  // Storing the message in the handler's error and returning false stops the parse.
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  std::string_view name_;
  std::span<const Field> fields_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  // Every top-level key seen so far, for the duplicate check.
  std::vector<std::string> keys_;
  // 0 before the top-level object, 1 inside it, more inside nested values.
  int depth_ = 0;
  // Index in fields_ of the declared field whose value comes next, or -1.
  int current_ = -1;
};

// ---- Requests ----------------------------------------------------------------------

// One request of the site's API. `credentials` are what it carries that
// only its sender may read (in its headers, or a login's code and verifier
// in its body); `also_hidden` are words it doesn't carry that its messages
// keep out all the same. Both are hidden in every message made of its
// outcome.
struct Call {
  std::string method;
  std::string path;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::vector<std::string_view> credentials;
  std::vector<std::string_view> also_hidden;

  // Every word to hide in a message: the credentials first, then also_hidden.
  std::vector<std::string_view> secrets() const {
    std::vector<std::string_view> all = credentials;
    all.insert(all.end(), also_hidden.begin(), also_hidden.end());
    return all;
  }
};

// A header that carries no credential, and so may go to any site.
bool plain_header(const Header& header) {
  return ascii_iequal(header.name, "Content-Type") ||
         ascii_iequal(header.name, "X-Kestrune-Source");
}

// Whether `call` carries a credential, and so goes nowhere but where
// sends_privately allows: read from what it sends, so that no call can be
// made without it. Each credential it names counts, and so does any header
// but the plain ones (an Authorization header, a live log's write token),
// whatever the call names.
bool carries_credential(const Call& call) {
  // For example, a call with only Content-Type and X-Kestrune-Source headers and no credential may
  // go anywhere, while one with an Authorization header counts even when credentials is empty.
  return !call.credentials.empty() ||
         !std::all_of(call.headers.begin(), call.headers.end(), plain_header);
}

}  // namespace

Client::Client(std::string_view base)
    : base_(site::without_trailing_slashes(base)), agent_([&] {
        AgentConfig config;
        config.timeout = site_timeout;
        // Plain http to this machine, which sends_privately allows, skips the proxy from the
        // environment; every other base, https included, uses it.
        bool plain = base.size() >= 7 && ascii_iequal(base.substr(0, 7), "http://");
        if (!(plain && sends_privately(base))) config.proxy = proxy_from_env();
        config = with_user_agent(std::move(config));
        config.tls = root_certs();
        return config;
      }()) {}

namespace {

// Sends `call` to the site of `client`: the reply, or a Transient failure
// with the HTTPS client's description of why none came. A credential bound
// for a site that would read it in the clear isn't sent at all: this is the
// one place every call passes, so no caller can forget to ask. (An empty
// base names no site; the HTTPS client fails it as a request it can't build.)
SiteResult<Reply> send(const Client& client, const Call& call) {
  // The privacy check runs before the header check; an empty base skips it and is left to fail in
  // the agent.
  if (carries_credential(call) && !client.base().empty() && !sends_privately(client.base()))
    return std::unexpected(error(Kind::Refused, sent_in_the_clear(client.base())));
  // Only header values are checked for control characters, not the body.
  for (const Header& header : call.headers)
    if (has_control(header.value))
      return std::unexpected(error(
          Kind::Transient, "the request cannot be built: a credential holds a control character"));
  // The path is appended to the base as it stands; the constructor has cut the base's trailing
  // slashes, and every path here begins with "/".
  Request request{call.method, client.base() + call.path, call.headers, call.body};
  auto reply = client.agent().send(request);
  // The agent's description may quote the URL or a header, so the call's secrets are hidden in it.
  if (!reply)
    return std::unexpected(error(Kind::Transient, secret::hide(reply.error(), call.secrets())));
  return std::move(*reply);
}

// Sends `call` and sorts its reply with `sort`; no credential of the call is
// left in a failure's message, nor a control character of the site's (an
// escape sequence in its body would reach the terminal).
template <typename T, typename Sort>
SiteResult<T> perform(const Client& client, const Call& call, Sort sort) {
  auto reply = send(client, call);
  if (!reply) return std::unexpected(reply.error());
  SiteResult<T> result = sort(*reply);
  // Only the sorter's failures are cleaned of control characters here; send's failures come back
  // with secrets hidden but otherwise as the agent worded them.
  if (!result)
    result.error().message = render::clean(secret::hide(result.error().message, call.secrets()));
  return result;
}

// The reply's body read as the record `name` of `fields`, or the failure
// saying why it can't be read.
SiteResult<std::vector<FieldValue>> read_reply(const Reply& reply, std::string_view name,
                                               std::span<const Field> fields) {
  // A body that was too long or isn't UTF-8 becomes empty text before it is parsed.
  auto record = read_record(body_text(reply), name, fields);
  if (!record) return std::unexpected(unreadable(record.error()));
  return std::move(*record);
}

// The token goes both in the Authorization header and among the credentials, so it is hidden from
// every message of the call's outcome.
Call with_token(std::string method, std::string path, std::string_view token) {
  return Call{.method = std::move(method),
              .path = std::move(path),
              .headers = {{"Authorization", bearer(token)}},
              .credentials = {token}};
}

}  // namespace

// Sends n and expects it back: only a 200 whose trimmed body is n in decimal counts as the site's
// answer, so a proxy answering in the site's place is told apart. The caller's secrets are hidden
// although the call carries none.
PingAnswer Client::ping(std::uint64_t n, std::span<const std::string_view> secrets) const {
  const Call call{.method = "GET",
                  .path = fmt::format("/api/ping?n={}", n),
                  .also_hidden = {secrets.begin(), secrets.end()}};
  auto reply = send(*this, call);
  if (!reply) return {PingAnswer::Kind::Unreachable, reply.error().message};
  std::string body = trimmed_body(*reply);
  if (reply->status == 200 && body == fmt::format("{}", n)) return {PingAnswer::Kind::Answered, {}};
  // Hidden before the body is cut: a credential cut short is no longer found.
  const std::string shown = render::clean(secret::hide(body, call.secrets()));
  // For example, a 403 with a long HTML page gives "403: " followed by the first 80 characters of
  // the page, cleaned.
  return {PingAnswer::Kind::WrongAnswer,
          fmt::format("{}: {}", reply->status, event::truncate_chars(shown, 80))};
}

// Fetches the install script and takes the first word after the first line that begins "# Installs
// kestrune "; none when the fetch fails, the status isn't 200, or no line has the prefix.
std::optional<std::string> Client::latest_version() const {
  auto reply = send(*this, Call{.method = "GET", .path = "/install.sh"});
  if (!reply || reply->status != 200) return std::nullopt;
  constexpr std::string_view prefix = "# Installs kestrune ";
  std::string_view body = body_text(*reply);
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A last line without a newline empties body, which ends the loop.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    // Only lines ended by a newline lose a trailing CR here; the trim below removes one left on a
    // last line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    // The site's text: a control character in it ends the word, as a space
    // does, so none reaches the terminal.
    const std::string rest = render::clean(text::trim(line.substr(prefix.size())));
    // The word ends at the first space; when there is none, find_space's result is capped at the
    // text's length, so the whole rest is taken.
    std::string word = rest.substr(0, std::min(rest.size(), text::find_space(rest)));
    // The first matching line decides: an empty word gives none rather than a search of later
    // lines.
    if (word.empty()) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

// A 200 gives the record's email, which may be null or absent; 401 is LoginUnknown, 429 and 5xx
// Transient, and anything else Refused with the body.
SiteResult<std::optional<std::string>> Client::account_email(std::string_view token) const {
  Call call = with_token("GET", "/api/cli/account", token);
  return perform<std::optional<std::string>>(
      *this, call, [&](const Reply& reply) -> SiteResult<std::optional<std::string>> {
        int status = reply.status;
        if (status == 200) {
          // The record name passed along appears only in failure messages.
          static constexpr Field fields[] = {{"email", Field::Type::OptionalText}};
          auto record = read_reply(reply, "struct Account", fields);
          if (!record) return std::unexpected(record.error());
          return std::move((*record)[0].text);
        }
        if (status == 401)
          return std::unexpected(error(Kind::LoginUnknown, "the site doesn't know that login"));
        if (busy_or_failing(status)) return std::unexpected(returned(Kind::Transient, status));
        return std::unexpected(error(Kind::Refused, fmt::format("the site refused it ({}): {}",
                                                                status, trimmed_body(reply))));
      });
}

SiteResult<Token> Client::cli_token(std::string_view code, std::string_view verifier,
                                    std::string_view host) const {
  // The body is a JSON object of the three strings; only code and verifier are credentials, so the
  // host may appear in messages.
  std::string body = "{\"code\":";
  json::put_string(body, code);
  body += ",\"verifier\":";
  json::put_string(body, verifier);
  body += ",\"host\":";
  json::put_string(body, host);
  body += '}';
  Call call{.method = "POST",
            .path = "/api/cli/token",
            .headers = {{"Content-Type", "application/json"}},
            .body = std::move(body),
            .credentials = {code, verifier}};
  return perform<Token>(*this, call, [&](const Reply& reply) -> SiteResult<Token> {
    // Any status but 200 is a refusal, busy or failing ones included.
    if (reply.status != 200)
      return std::unexpected(error(Kind::Refused, fmt::format("the site refused the login ({}): {}",
                                                              reply.status, trimmed_body(reply))));
    static constexpr Field fields[] = {{"token", Field::Type::Text},
                                       {"email", Field::Type::OptionalText}};
    auto record = read_reply(reply, "struct Token", fields);
    if (!record) return std::unexpected(record.error());
    // token is a required Text field, so the read has ensured it is set; email may be unset.
    return Token{std::move(*(*record)[0].text), std::move((*record)[1].text)};
  });
}

SiteResult<void> Client::cli_logout(std::string_view token) const {
  Call call = with_token("POST", "/api/cli/logout", token);
  return perform<void>(*this, call, [&](const Reply& reply) -> SiteResult<void> {
    // Any other status is Refused; no status here is Transient.
    if (reply.status == 200 || reply.status == 204) return {};
    return std::unexpected(returned(Kind::Refused, reply.status));
  });
}

SiteResult<LiveLog> Client::create(std::string_view batch, std::string_view token) const {
  Call call = with_token("POST", "/api/logs", token);
  // Both inserted headers are plain, so the call's only credential is the login token in
  // Authorization, which ends up last.
  call.headers.insert(call.headers.begin(),
                      {{"Content-Type", "application/x-ndjson"}, {"X-Kestrune-Source", "watch"}});
  call.body = std::string(batch);
  return perform<LiveLog>(*this, call, [&](const Reply& reply) -> SiteResult<LiveLog> {
    int status = reply.status;
    // A 200 or 201 must carry the new log's id, url and writeToken, all required.
    if (status == 200 || status == 201) {
      static constexpr Field fields[] = {
          {"id", Field::Type::Text}, {"url", Field::Type::Text}, {"writeToken", Field::Type::Text}};
      auto record = read_reply(reply, "struct Reply", fields);
      if (!record) return std::unexpected(record.error());
      auto& v = *record;
      return LiveLog{std::move(*v[0].text), std::move(*v[1].text), std::move(*v[2].text)};
    }
    if (status == 401)
      return std::unexpected(
          error(Kind::LoginUnknown,
                "The site doesn't know this computer's login any more: log in again."));
    if (busy_or_failing(status)) return std::unexpected(returned(Kind::Transient, status));
    return std::unexpected(error(
        Kind::Refused,
        fmt::format("the site refused to create the log ({}): {}", status, trimmed_body(reply))));
  });
}

SiteResult<Claimed> Client::claim(const LiveLog& log, std::string_view token) const {
  Call call = with_token("POST", fmt::format("/api/logs/{}/watch", log.id), token);
  // The write token goes in a header of its own and among the credentials, so it is hidden too.
  call.headers.push_back({"X-Kestrune-Write-Token", log.write_token});
  call.credentials.push_back(log.write_token);
  return perform<Claimed>(*this, call, [&](const Reply& reply) -> SiteResult<Claimed> {
    int status = reply.status;
    if (status == 200) {
      static constexpr Field fields[] = {{"url", Field::Type::Text}};
      auto record = read_reply(reply, "struct Claimed", fields);
      if (!record) return std::unexpected(record.error());
      return Claimed{std::move(*(*record)[0].text)};
    }
    // A 401 whose raw body mentions "write token" is the log's write token refused rather than the
    // login, and falls through to Refused below; any other 401 is LoginUnknown.
    if (status == 401 && reply.body.find("write token") == std::string::npos)
      return std::unexpected(
          error(Kind::LoginUnknown,
                "The site doesn't know this computer's login any more: log in again."));
    // 404 and 410 both mean the log is gone.
    if (status == 404 || status == 410)
      return std::unexpected(
          error(Kind::Gone, fmt::format("the site hasn't it any more: {}", trimmed_body(reply))));
    if (busy_or_failing(status)) return std::unexpected(returned(Kind::Transient, status));
    return std::unexpected(error(
        Kind::Refused, fmt::format("the site refused it ({}): {}", status, trimmed_body(reply))));
  });
}

SiteResult<void> Client::append(const LiveLog& log, std::uint64_t offset,
                                std::string_view batch) const {
  // Authorized by the log's write token alone, not the login token; the offset goes in the query
  // string.
  Call call = with_token("POST", fmt::format("/api/logs/{}/append?offset={}", log.id, offset),
                         log.write_token);
  call.headers.insert(call.headers.begin(), {"Content-Type", "application/x-ndjson"});
  call.body = std::string(batch);
  return perform<void>(*this, call, [&](const Reply& reply) -> SiteResult<void> {
    int status = reply.status;
    if (status == 200 || status == 201 || status == 204) return {};
    if (busy_or_failing(status)) return std::unexpected(returned(Kind::Transient, status));
    return std::unexpected(error(Kind::Refused, fmt::format("the site refused new events ({}): {}",
                                                            status, trimmed_body(reply))));
  });
}

SiteResult<void> Client::alive(const LiveLog& log, std::uint64_t sessions, std::string_view host,
                               std::string_view summary) const {
  // host is quoted by put_string, but summary is put in as it stands, so it must already be a JSON
  // value.
  std::string body = fmt::format("{{\"sessions\":{},\"host\":", sessions);
  json::put_string(body, host);
  body += ",\"summary\":";
  body += summary;
  body += '}';
  Call call = with_token("POST", fmt::format("/api/logs/{}/alive", log.id), log.write_token);
  call.headers.insert(call.headers.begin(), {"Content-Type", "application/json"});
  call.body = std::move(body);
  return perform<void>(*this, call, [&](const Reply& reply) -> SiteResult<void> {
    int status = reply.status;
    if (status == 200 || status == 204) return {};
    // Only busy or failing statuses are Transient; every other status is Refused.
    return std::unexpected(
        returned(busy_or_failing(status) ? Kind::Transient : Kind::Refused, status));
  });
}

SiteResult<void> Client::trim(const LiveLog& log, std::uint64_t before) const {
  Call call = with_token("POST", fmt::format("/api/logs/{}/trim?before={}", log.id, before),
                         log.write_token);
  return perform<void>(*this, call, [&](const Reply& reply) -> SiteResult<void> {
    int status = reply.status;
    if (status == 200 || status == 204) return {};
    // 410 here means the site deleted the log, and the message tells the user to start a new
    // share.
    if (status == 410)
      return std::unexpected(error(Kind::Gone,
                                   "the site has deleted this log: it had no new events for a "
                                   "week. Start a new share to share again."));
    if (busy_or_failing(status)) return std::unexpected(returned(Kind::Transient, status));
    return std::unexpected(
        error(Kind::Refused, fmt::format("{}: {}", status, trimmed_body(reply))));
  });
}

SiteResult<std::string> Client::cloud_reports(std::string_view token) const {
  Call call = with_token("GET", "/api/cloud-diagnostics", token);
  return perform<std::string>(*this, call, [&](const Reply& reply) -> SiteResult<std::string> {
    // The body as text, empty when too long or not UTF-8; statuses other than 200 and 401 are all
    // Refused.
    if (reply.status == 200) return std::string(body_text(reply));
    if (reply.status == 401)
      return std::unexpected(error(Kind::LoginUnknown, "the site doesn't know that login"));
    return std::unexpected(returned(Kind::Refused, reply.status));
  });
}

namespace {

// The cloud reports' two writes: `method` with a JSON body, 200 or 204 for
// success, 401 for a login the site doesn't know.
template <typename Other>
SiteResult<void> cloud_report_call(const Client& client, std::string method, std::string_view token,
                                   std::string_view body, Other other) {
  Call call = with_token(std::move(method), "/api/cloud-diagnostics", token);
  call.headers.push_back({"Content-Type", "application/json"});
  call.body = std::string(body);
  return perform<void>(client, call, [&](const Reply& reply) -> SiteResult<void> {
    if (reply.status == 200 || reply.status == 204) return {};
    if (reply.status == 401)
      return std::unexpected(error(Kind::LoginUnknown, "the site doesn't know that login"));
    // other words the Refused message from the reply, so each of the two writes words its own.
    return std::unexpected(error(Kind::Refused, other(reply)));
  });
}

}  // namespace

// Failures quote at most 200 characters of the site's body, with the token hidden first.
SiteResult<void> Client::report_diagnostics(std::string_view token, std::string_view report) const {
  return cloud_report_call(*this, "POST", token, report, [&](const Reply& reply) {
    // Hidden before the body is cut: a credential cut short is no longer found.
    const std::string_view secrets[] = {token};
    return fmt::format("the site returned {}: {}", reply.status,
                       event::truncate_chars(secret::hide(trimmed_body(reply), secrets), 200));
  });
}

SiteResult<void> Client::change_cloud_report(std::string_view token,
                                             std::string_view change) const {
  return cloud_report_call(*this, "PATCH", token, change, [](const Reply& reply) {
    // Failures give only the status.
    return fmt::format("the site returned {}", reply.status);
  });
}

// ---- Where a login may go -------------------------------------------------------

namespace {

// The scheme `url` begins with: a letter, then letters, digits, "+", "-" and
// ".", before its first ":"; none when it begins with no scheme.
std::optional<std::string_view> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  // A colon at position 0 means the text begins with ":", which names no scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // For example, "https:" gives "https", while "1http:" gives none, since a scheme must begin with
  // a letter.
  if (!alpha(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  return scheme;
}

}  // namespace

bool sends_privately(std::string_view url) {
  const auto scheme = scheme_of(url);
  if (!scheme) return false;
  // Only printable ASCII without spaces makes a URI.
  if (!std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7F; }))
    return false;
  // https may go anywhere; any scheme but http and https is refused.
  if (ascii_iequal(*scheme, "https")) return true;
  if (!ascii_iequal(*scheme, "http")) return false;

  std::string_view rest = url.substr(scheme->size() + 1);
  // The text after "http:" must begin with "//" to name a host.
  if (!rest.starts_with("//")) return false;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info ends at the last "@"; what follows is host and port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 host keeps its brackets until the port is split off, so its own colons aren't
  // taken for the port's.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port is allowed; one with anything but digits is refused.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // localhost in any case counts as this machine; it is compared before brackets are dropped.
  if (ascii_iequal(host, "localhost")) return true;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  std::string address(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Of IPv6 addresses only ::1 counts; any other host name is refused.
  return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::string sent_in_the_clear(std::string_view site) {
  // Plain http is refused only off this machine (or at a spelling of it the
  // rule doesn't know), so that is said too.
  const auto scheme = scheme_of(site);
  const bool plain_http = scheme && ascii_iequal(*scheme, "http");
  return fmt::format(
      "{} isn't HTTPS{}, so your login would be sent in the clear. Use an https:// URL.", site,
      plain_http ? " or this machine" : "");
}

// The same rule send applies to header values: no C0 control character or DEL.
bool usable_credential(std::string_view credential) { return !has_control(credential); }

// ---- Cloud readiness ----------------------------------------------------------------

std::vector<Check> cloud_checks(std::string_view url) {
  // The label is the site without its scheme, cut at any second "://"; a site without "://" is its
  // own label.
  const std::string site(site::without_trailing_slashes(url));
  std::string_view label = site;
  if (auto sep = label.find("://"); sep != std::string_view::npos) {
    label.remove_prefix(sep + 3);
    label = label.substr(0, label.find("://"));
  }
  constexpr std::string_view variable = site::token_variable;
  const Client client(site);
  // The token comes trimmed from the environment variable; when it is set, it is hidden from every
  // message below.
  const auto token = text::trimmed_env(variable.data());
  std::vector<std::string_view> secrets;
  if (token) secrets.push_back(*token);

  // n mixes the process id with the nanoseconds within the current second, so each run asks the
  // site to echo a different number; a clock before the epoch uses a fixed number instead.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos =
      since.count() < 0
          ? 42
          : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  std::uint64_t n = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(nanos);
  PingAnswer ping = client.ping(n, secrets);

  std::vector<Check> checks;
  constexpr std::string_view allow =
      "Allow it in the environment's internet access (an allowed domain), with all HTTP methods.";
  // Reachability is always reported first; only passing checks are given true.
  switch (ping.kind) {
    case PingAnswer::Kind::Answered:
      checks.push_back({fmt::format("✓ {} can be reached", label), true});
      break;
    case PingAnswer::Kind::Unreachable:
      checks.push_back({fmt::format("✗ {} can't be reached ({}). {}", label, ping.message, allow)});
      break;
    case PingAnswer::Kind::WrongAnswer:
      checks.push_back(
          {fmt::format("✗ {} answered, but not as Kestrune's site does ({}): a proxy "
                       "may be in the way. {}",
                       label, ping.message, allow)});
      break;
  }

  // Without a token, the list ends after the reachability check and this one.
  if (!token) {
    checks.push_back(
        {fmt::format("✗ {} isn't set. Add it to the environment's environment "
                     "variables (not its secrets, which only the setup script "
                     "gets): an API token from {}/account.",
                     variable, site)});
    return checks;
  }
  // A token is checked only when the ping got the site's own answer.
  if (ping.kind != PingAnswer::Kind::Answered) {
    checks.push_back(
        {fmt::format("✗ {} is set, but can't be checked without reaching {}.", variable, label)});
    return checks;
  }
  auto email = client.account_email(*token);
  if (email) {
    // The e-mail is the site's text: the token is hidden in it and control characters are cleaned
    // before it is shown.
    const std::string as =
        *email ? fmt::format(", for {}", render::clean(secret::hide(**email, secrets))) : "";
    checks.push_back({fmt::format("✓ {} is a valid login{}", variable, as), true});
  } else if (email.error().kind == Kind::LoginUnknown) {
    // LoginUnknown means account_email got a 401, so the token itself was refused; every other
    // failure is reported with its message.
    checks.push_back(
        {fmt::format("✗ {} isn't a login {} knows: it may be mistyped, or revoked. "
                     "Make one on your account page, {}/account.",
                     variable, label, site)});
  } else {
    checks.push_back(
        {fmt::format("✗ {} couldn't be checked: {}", variable, email.error().message)});
  }
  return checks;
}

// ---- Files ----------------------------------------------------------------------------

store::Result write_private(const std::filesystem::path& path, std::string_view bytes) {
  // The parent folder is made first; a path without one is written in the current folder.
  if (path.has_parent_path())
    if (auto made = store::make_dirs(path.parent_path()); !made) return made;
  std::filesystem::path temp = path;
  // The temp file sits next to the target with its extension replaced by "tmp" and the pid, so
  // account.json becomes account.tmp1234 for pid 1234 and rename stays within one folder; any
  // leftover file of that name is removed first.
  temp.replace_extension(fmt::format("tmp{}", ::getpid()));
  ::unlink(temp.c_str());
  // Every failure after this point removes the temp file.
  auto fail = [&](store::Error e) -> store::Result {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto written = store::write_new(temp, bytes, 0600); !written) return fail(written.error());
  // rename replaces the target in one step, so a reader sees either the old file or the whole new
  // one with mode 0600.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(store::Error::os(errno));
  return {};
}

std::expected<std::vector<FieldValue>, std::string> read_record(std::string_view text,
                                                                std::string_view name,
                                                                std::span<const Field> fields) {
  // Each reader is used once, since take moves its values out.
  RecordReader reader(name, fields);
  if (auto read = json::read(text, reader); !read) return std::unexpected(read.error());
  return reader.take();
}

}  // namespace remote
