// The sharing site's client: one method per call of the site's API, each one
// request whose reply (or the failure to get one) is sorted into its result
// or a SiteError whose kind tells the caller what to do next. Nothing here
// retries, waits or prints. Also the rule of where a login may be sent, the
// cloud readiness checks, and the small helpers the login and the saved
// shares write their files with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/https.hpp"
#include "core/store.hpp"

namespace remote {

/// Why a site call failed; the kind decides what the caller does next.
struct SiteError {
  enum class Kind {
    Transient,     // not reached, busy or failing: the same call may work later
    Refused,       // answered, but not with what the call accepts
    Gone,          // the live log no longer exists on the site
    LoginUnknown,  // the site doesn't know the login the request carried
  };
  Kind kind = Kind::Transient;
  std::string message;  // for people, without a trailing newline
};

template <typename T>
using SiteResult = std::expected<T, SiteError>;

/// The site's answer to creating a live log, and the handle of one.
struct LiveLog {
  std::string id;           // used in the paths
  std::string url;          // the share's link, for people
  std::string write_token;  // the live log's own credential
};

/// The site's answer to claiming a live log again.
struct Claimed {
  std::string url;
};

/// The site's answer to a browser login's code exchange.
struct Token {
  std::string token;
  std::optional<std::string> email;
};

/// What a ping found at the site.
struct PingAnswer {
  enum class Kind { Answered, WrongAnswer, Unreachable };
  Kind kind = Kind::Unreachable;
  std::string message;  // empty when answered
};

/// The client of one sharing site: its base URL and one HTTPS agent (30 s for
/// a whole call, no redirects, the environment's proxy unless the site is
/// plain http on loopback). Holds nothing between calls. A call that carries
/// a credential (a login, a live log's write token, a login's code; a
/// ping's `secrets` are only hidden, not sent) is only sent where
/// sends_privately accepts the site; elsewhere it fails, Refused, with
/// sent_in_the_clear's message, and nothing is sent. The site's texts in
/// failures are cleaned of control characters.
class Client {
 public:
  /// A client for `base`, every trailing "/" dropped; never fails.
  explicit Client(std::string_view base);

  const std::string& base() const { return base_; }
  const Agent& agent() const { return agent_; }

  /// GET /api/ping?n=N: answered when the reply is 200 with N alone. The
  /// credentials `secrets` are kept out of the message (the reply is cut
  /// short after they are hidden).
  PingAnswer ping(std::uint64_t n, std::span<const std::string_view> secrets = {}) const;
  /// The version the site's installer names, or none (no error is reported).
  std::optional<std::string> latest_version() const;
  /// The e-mail address of the login of `token`, or none when the site has none.
  SiteResult<std::optional<std::string>> account_email(std::string_view token) const;
  /// Exchanges a browser login's code (with its verifier) for an account token.
  SiteResult<Token> cli_token(std::string_view code, std::string_view verifier,
                              std::string_view host) const;
  /// Ends the login of `token` on the site.
  SiteResult<void> cli_logout(std::string_view token) const;
  /// Creates a live log holding `batch` (NDJSON lines).
  SiteResult<LiveLog> create(std::string_view batch, std::string_view token) const;
  /// Claims the live log `log` again under the login of `token`.
  SiteResult<Claimed> claim(const LiveLog& log, std::string_view token) const;
  /// Appends `batch` after the first `offset` bytes the site holds of `log`.
  SiteResult<void> append(const LiveLog& log, std::uint64_t offset, std::string_view batch) const;
  /// The heartbeat: how many sessions, this computer's label and the summaries' JSON.
  SiteResult<void> alive(const LiveLog& log, std::uint64_t sessions, std::string_view host,
                         std::string_view summary) const;
  /// Lets the site forget what `log` holds before offset `before`.
  SiteResult<void> trim(const LiveLog& log, std::uint64_t before) const;
  /// The account's cloud diagnostics reports, the reply's body as it came.
  SiteResult<std::string> cloud_reports(std::string_view token) const;
  /// Uploads a diagnostics report (JSON) to the account.
  SiteResult<void> report_diagnostics(std::string_view token, std::string_view report) const;
  /// Dismisses or mutes a cloud report: `change` is {"key", "action"} JSON.
  SiteResult<void> change_cloud_report(std::string_view token, std::string_view change) const;

 private:
  std::string base_;
  Agent agent_;
};

/// Whether a login may be sent to `url`: https, or http to localhost or a
/// loopback address; false for anything that doesn't parse as a URL.
bool sends_privately(std::string_view url);

/// Why no login goes to `site`, which sends_privately refuses: "{site} isn't
/// HTTPS or this machine, so your login would be sent in the clear. Use an
/// https:// URL." for a plain-http URL (scheme "http" in any case), without
/// " or this machine" for anything else.
std::string sent_in_the_clear(std::string_view site);

/// Whether `credential` can go in a request's header: it holds no control
/// character (C0 or DEL), which would end the header or start another.
bool usable_credential(std::string_view credential);

/// One line of the cloud readiness checks and whether that check passed.
struct Check {
  std::string line;
  bool ok = false;
};

/// Whether the site `url` answers as the sharing site and whether
/// $KESTRUNE_TOKEN is a login it knows: exactly two entries, in that order.
/// Never fails; prints nothing.
std::vector<Check> cloud_checks(std::string_view url);

/// Writes a small private file: missing folders made 0700, the bytes put in
/// a new 0600 file beside the target (its extension replaced by "tmp" and
/// this process's id), then renamed over it; nothing synced.
store::Result write_private(const std::filesystem::path& path, std::string_view bytes);

// ---- Flat JSON records --------------------------------------------------------
//
// The site's replies, account.json and the share files are each one JSON
// object of a few known keys: texts, optional texts (missing or null) and
// unsigned 64-bit numbers. Other keys are passed over; a key given twice, a
// required key missing, a value of another type or anything but white space
// after the object makes the whole text unreadable.

/// One key of a flat record and what its value must be.
struct Field {
  enum class Type { Text, OptionalText, Number };
  std::string_view name;
  Type type;
};

/// The value read for one Field: `text` for texts (none for an absent
/// optional one), `number` for numbers.
struct FieldValue {
  std::optional<std::string> text;
  std::uint64_t number = 0;
};

/// Reads `text` as the record `name` (named in messages, e.g. "struct Reply")
/// with `fields`, giving their values in the same order, or the reason it
/// can't be read.
std::expected<std::vector<FieldValue>, std::string> read_record(std::string_view text,
                                                                std::string_view name,
                                                                std::span<const Field> fields);

}  // namespace remote
