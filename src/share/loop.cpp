/*
 * Runs one sharing session from start to end. Sharer::start settles, in order, a logout, whether
 * the site is reached privately, the scope (every session, or one root session's tree), a wait for
 * another sharer of the same scope, and a login. It then makes the first poll of the logs and
 * opens a share, either carrying on the saved one or creating a new one. After that, run repeats
 * Sharer::cycle: refresh app states, send a heartbeat, send the pending text, trim, sleep a second
 * and poll again. stream_, offset_, trim_ and share_ carry the state between cycles, and share_ is
 * saved after every accepted append so that a later run can carry on from there.
 */
#include "share/loop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/site.hpp"
#include "core/text.hpp"
#include "graph/choice.hpp"
#include "graph/reducer.hpp"
#include "graph/render.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_app.hpp"

namespace remote {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = SiteError::Kind;

namespace {

// The staleness window given to the reducer when the graph used to choose the session is folded.
constexpr auto scope_stale = std::chrono::seconds(1800);
constexpr auto other_sharer_pause = 30s;
// These counts are compared with whole_seconds_since using ">", so 4 fires once 5 whole seconds
// have passed: 4.9 s counts as 4 and waits, 5.0 s counts as 5 and fires. In the same way, 59 fires
// at 60 s.
constexpr std::uint64_t refresh_after = 4;    // whole seconds
constexpr std::uint64_t heartbeat_after = 59;  // whole seconds
constexpr std::uint64_t send_after = 4;       // whole seconds
// One day: the heartbeat counts, and summarises at most 100 sessions of, only the logs modified
// within it.
constexpr auto heartbeat_window = std::chrono::seconds(86'400);
constexpr std::size_t heartbeat_sessions = 100;

// What the run shares: the watched root (none: every session) and the
// words that name it in messages.
struct Scope {
  // The root session id, which always has a ":" after its provider; nullopt when every session is
  // shared.
  std::optional<std::string> target;
  std::string label;
};

// Chooses what to share from --session. No session means every session. "current" means the
// session the graph records as current. Any other value is matched among the top-level sessions,
// unless some event files couldn't be read and the value isn't an exact id, since a match could be
// hidden in those files. Whatever is chosen is then cut back to its root and must carry a
// provider.
std::expected<Scope, std::string> scope_of(const fs::path& data, const fs::path& events,
                                           const std::optional<std::string>& session) {
  if (!session) return Scope{std::nullopt, fmt::format("every session in {}", text::display(data))};
  const std::string& s = *session;
  auto loaded = store::load_events(events);
  if (!loaded) return std::unexpected(loaded.error().text());
  reducer::Graph graph =
      reducer::reduce_from(nullptr, std::span<const event::Envelope>(loaded->events),
                           clock::now(), std::chrono::nanoseconds(scope_stale));
  std::string chosen;
  if (s == "current") {
    auto current = cli::current_session(graph.nodes);
    if (!current)
      return std::unexpected(
          "can't tell which session this is, because it isn't recorded (Kestrune records Claude "
          "Code, Codex and Cursor sessions started after it's installed), so nothing was "
          "shared. Choose a session yourself with --session <id>; don't guess.");
    chosen = *current;
  } else if (!loaded->unreadable_files.empty() && !graph.nodes.contains(s)) {
    std::string files;
    for (const fs::path& path : loaded->unreadable_files) {
      if (!files.empty()) files += ", ";
      files += render::clean(text::display(path));
    }
    return std::unexpected(fmt::format(
        "couldn't read {}, so a session there may match {}; nothing was shared. Give the "
        "session's whole id (with its provider, like claude-code:<id>), or, if the session is "
        "in that file, make it readable and try again.",
        files, quote_text(render::clean(s))));
  } else {
    reducer::Graph sessions;
    // Ids with a "/" belong to the session named before it, so only ids without one are offered as
    // matches.
    for (const auto& [id, node] : graph.nodes)
      if (id.find('/') == std::string::npos) sessions.nodes.emplace(id, node);
    auto found = cli::match_session(sessions, s);
    if (!found) return std::unexpected(found.error());
    chosen = *found;
  }
  // The part before the first "/", so a chosen "p:abc/x" shares the tree of "p:abc".
  std::string root = chosen.substr(0, chosen.find('/'));
  if (root.find(':') == std::string::npos)
    return std::unexpected(fmt::format("{} isn't a session id Kestrune records", quote_text(root)));
  Scope scope{root, fmt::format("session {}", render::clean(root))};
  // The label names the working folder only when the graph records one for the root.
  if (auto node = graph.nodes.find(root); node != graph.nodes.end() && node->second.cwd)
    scope.label = fmt::format("session {} (in {})", render::clean(root),
                              render::clean(*node->second.cwd));
  return scope;
}

// Compared with the account saved in a share, to tell whether that share was made under this same
// login.
std::string identity_of(const account::Account& login) {
  return login.email ? *login.email : login.token;
}

}  // namespace

Timing Timing::real() {
  return {std::chrono::steady_clock::now,
          [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The code point at i, for the C1 controls (two bytes in UTF-8).
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

// The --url flag is shown only for a site other than the default one. Trailing periods are
// stripped from reason so that the sentence added after it carries exactly one: "Not logged in."
// becomes "Not logged in. Sharing…".
std::string login_paused(std::string_view site, std::string_view reason) {
  std::string url_part =
      site == site::without_trailing_slashes(site::default_url) ? "" : fmt::format(" --url={}", site);
  while (reason.ends_with('.')) reason.remove_suffix(1);
  return fmt::format(
      "{0}. Sharing at login is paused: log in by running `kestrune watch-remote{1}` yourself. It "
      "starts again by itself the next time you log in to this computer, or now with `kestrune "
      "watch-remote{1} --autostart`.",
      reason, url_part);
}

std::string read_error(const fs::path& path, const store::Error& error) {
  return fmt::format("reading {}: {}", text::display(path), error.text());
}

// The length of the next batch. It never reaches past the first mark after offset 0, because a
// mark at 0 belongs to this batch and any later mark must begin a batch of its own. Up to
// max_batch bytes, the cut falls after the last line feed. A single line longer than that is sent
// whole, up to its line feed. With no line feed at all, everything up to the limit goes.
std::size_t cut_batch(const Stream& stream) {
  const std::string& pending = stream.pending;
  std::size_t limit = pending.size();
  for (const Mark& mark : stream.marks)
    if (mark.offset != 0) {
      limit = mark.offset;
      break;
    }
  if (limit <= max_batch) return limit;
  std::string_view head = std::string_view(pending).substr(0, max_batch);
  if (auto nl = head.rfind('\n'); nl != std::string_view::npos) return nl + 1;
  if (auto nl = std::string_view(pending).substr(0, limit).find('\n');
      nl != std::string_view::npos)
    return nl + 1;
  return limit;
}

// Drops the n sent bytes and shifts the remaining marks down by n. Only a mark at offset 0 rode in
// this batch, and its site offset `at` becomes last_mark. A restart arms a trim of everything
// before `at`. Any other mark arms a trim before the previous mark, if that mark was nonzero.
// Example: previous 120, at 400, no restart: trim before 120. Returns whether a trim was armed.
bool accept_batch(Stream& stream, std::size_t n, std::uint64_t at, TrimState& trim,
                  bool arm_trim) {
  std::optional<bool> restart;
  if (!stream.marks.empty() && stream.marks.front().offset == 0) {
    restart = stream.marks.front().restart;
    stream.marks.pop_front();
  }
  stream.pending.erase(0, n);
  for (Mark& mark : stream.marks) mark.offset -= n;
  if (!restart) return false;
  std::optional<std::uint64_t> previous = stream.last_mark;
  stream.last_mark = at;
  if (!arm_trim) return false;
  std::optional<std::uint64_t> before;
  if (*restart)
    before = at;
  else if (previous && *previous != 0)
    before = *previous;
  if (!before) return false;
  trim.pending = true;
  trim.before = *before;
  return true;
}

// Nothing happens until a trim is pending, hasn't been given up, and its due time has passed.
// Transient failures wait 30 s first, then double up to a 300 s cap: 30, 60, 120, 240, 300. A
// refusal or an unknown login gives up trimming for the rest of the run. Gone returns its message,
// which the callers make the run's error.
std::optional<std::string> trim_when_due(TrimState& trim, const Client& client,
                                         const LiveLog& log, Instant now) {
  if (!trim.pending || trim.gave_up || (trim.due && now < *trim.due)) return std::nullopt;
  auto trimmed = client.trim(log, trim.before);
  if (trimmed) {
    trim.pending = false;
    trim.due.reset();
    trim.delay = 0s;
    return std::nullopt;
  }
  switch (trimmed.error().kind) {
    case Kind::Transient:
      trim.delay = trim.delay < 15s ? 30s : std::min<std::chrono::seconds>(trim.delay * 2, 300s);
      trim.due = now + trim.delay;
      return std::nullopt;
    case Kind::Refused:
    case Kind::LoginUnknown:
      fmt::print(stderr,
                 "The site can't trim the log ({}), so it'll keep everything sent from here on.\n",
                 trimmed.error().message);
      trim.gave_up = true;
      return std::nullopt;
    case Kind::Gone:
      return trimmed.error().message;
  }
  return std::nullopt;
}

// ---- Start-up ------------------------------------------------------------------

Sharer::Sharer(const Options& options, Timing timing)
    : timing_(std::move(timing)),
      site_(site::without_trailing_slashes(options.url)),
      data_(options.data),
      events_(paths::events_dir(options.data)),
      background_(options.background),
      client_(site_),
      lines_(events_, std::nullopt, timing_.now) {}

std::expected<std::optional<Sharer>, std::string> Sharer::start(const Options& options,
                                                                Timing timing) {
  Sharer run(options, std::move(timing));
  if (options.logout) {
    if (auto out = account::logout(run.data_, run.site_); !out) return std::unexpected(out.error());
    return std::nullopt;
  }
  if (!sends_privately(run.site_)) return std::unexpected(sent_in_the_clear(run.site_));
  auto scope = scope_of(run.data_, run.events_, options.session);
  if (!scope) return std::unexpected(scope.error());
  run.target_ = scope->target;
  run.label_ = scope->label;
  run.share_path_ = share_path(run.data_, run.site_, run.target_);
  std::optional<SavedShare> saved = saved_share(options.fresh, run.share_path_, run.site_, run.target_);

  // In the foreground the other sharer's link is shown and this run stops. In the background it
  // checks again every 30 s, rereading the share file rather than starting fresh.
  if (saved && shared_elsewhere(*saved)) {
    if (!run.background_) {
      fmt::print("{}\n", render::clean(saved->link));
      std::fflush(stdout);
      fmt::print(stderr,
                 "Already sharing {}, from another watch-remote. Stop that one first to start "
                 "this one.\n",
                 run.label_);
      return std::nullopt;
    }
    fmt::print(stderr, "Already sharing {}, from another watch-remote: waiting till it stops.\n",
               run.label_);
    while (saved && shared_elsewhere(*saved)) {
      run.timing_.sleep(other_sharer_pause);
      saved = saved_share(false, run.share_path_, run.site_, run.target_);
    }
  }

  // The login.
  auto from_env = account::from_env(run.data_, run.site_, run.client_);
  if (!from_env) {
    if (from_env.error().unknown_to_site && run.background_) {
      fmt::print(stderr, "{}\n", from_env.error().message);
      return std::nullopt;
    }
    return std::unexpected(from_env.error().message);
  }
  // The login comes from the environment first, then the saved login. Only a foreground run may
  // log in interactively.
  if (*from_env) {
    run.login_ = std::move(**from_env);
  } else if (auto loaded = account::load(run.data_, run.site_)) {
    run.login_ = std::move(*loaded);
  } else if (run.background_) {
    fmt::print(stderr, "{}\n", login_paused(run.site_, "Not logged in"));
    return std::nullopt;
  } else {
    auto logged_in = account::login(run.data_, run.site_, run.client_);
    if (!logged_in) return std::unexpected(logged_in.error());
    run.login_ = std::move(*logged_in);
  }

  // Remade with the target, because the sharer's constructor built a reader of every session.
  run.lines_ = Lines(run.events_, run.target_, run.timing_.now);
  auto first = run.lines_.poll();
  if (!first) return std::unexpected(read_error(run.events_, first.error()));

  auto opened = run.open(*first, saved);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  // The pending rest then waits more than send_after seconds before it goes, unless it reaches
  // max_batch.
  run.last_send_ = run.timing_.now();
  return std::optional<Sharer>(std::move(run));
}

// Retries at most once after a fresh login. A saved share of the same identity is claimed and gets
// the first batch at its saved offset. If that fails as refused or gone, a new share is started,
// and if it is transient, the run ends. A new share is created with the first batch, at offset 0
// and with no trim armed. When the site doesn't know the login, a background run pauses. A
// foreground run forgets the login, logs in again once and loops.
std::expected<bool, std::string> Sharer::open(const std::string& first,
                                              const std::optional<SavedShare>& saved) {
  bool logged_in_again = false;
  for (;;) {
    std::optional<SiteError> failure;
    bool resumed = false;
    bool armed = false;
    if (saved && saved->account && *saved->account == identity_of(login_)) {
      handle_ = LiveLog{saved->id, saved->link, saved->write_token};
      offset_ = saved->offset;
      auto claimed = client_.claim(handle_, login_.token);
      if (claimed) {
        handle_.url = claimed->url;
        stream_ = Stream::resume(first);
        if (!stream_.pending.empty()) {
          std::size_t n = cut_batch(stream_);
          auto appended =
              client_.append(handle_, saved->offset, std::string_view(stream_.pending).substr(0, n));
          if (appended) {
            armed = accept_batch(stream_, n, saved->offset, trim_);
            offset_ = saved->offset + n;
          } else {
            failure = appended.error();
          }
        }
      } else {
        failure = claimed.error();
      }
      if (!failure) {
        resumed = true;
      } else if (failure->kind == Kind::Refused || failure->kind == Kind::Gone) {
        fmt::print(stderr, "Couldn't carry on with the last share ({}); starting a new one.\n",
                   failure->message);
        failure.reset();
      } else if (failure->kind == Kind::Transient) {
        return std::unexpected(fmt::format("couldn't reach the site: {}", failure->message));
      }
    }
    // A login the site doesn't know, met while resuming, skips creating a share and goes straight
    // to logging in again.
    if (!resumed && !failure) {
      // A new share has nothing sent yet, so any trim left over from the old one is cleared.
      trim_ = TrimState{};
      stream_ = Stream::from_log(first);
      std::size_t n = cut_batch(stream_);
      auto created = client_.create(std::string_view(stream_.pending).substr(0, n), login_.token);
      if (created) {
        handle_ = std::move(*created);
        accept_batch(stream_, n, 0, trim_, false);
        offset_ = n;
      } else if (created.error().kind != Kind::LoginUnknown) {
        return std::unexpected(created.error().message);
      } else {
        failure = created.error();
      }
    }
    if (failure) {  // the site doesn't know the login
      if (background_) {
        fmt::print(stderr, "{}\n", login_paused(site_, failure->message));
        return false;
      }
      if (logged_in_again) return std::unexpected(failure->message);
      if (auto forgot = account::forget(data_); !forgot) return std::unexpected(forgot.error());
      fmt::print(stderr, "{}\n", failure->message);
      auto again = account::login(data_, site_, client_);
      if (!again) return std::unexpected(again.error());
      login_ = std::move(*again);
      logged_in_again = true;
      continue;
    }

    // Saved and announced.
    auto self = process::lineage(static_cast<std::uint32_t>(::getpid()));
    // The first entry of this process's lineage, when there is one, is saved with the share
    // together with the offset reached.
    share_ = SavedShare{site_,   target_, handle_.id, handle_.url, handle_.write_token, offset_,
                        identity_of(login_),
                        self.empty() ? std::nullopt : std::optional(self.front().identity())};
    save_share(share_, share_path_);
    // The site's link, kept as given in the share file, shown without its
    // control characters.
    fmt::print("{}\n", render::clean(handle_.url));
    std::fflush(stdout);
    fmt::print(stderr, "{} {}, live, to {}: only you can see it, logged in there. Press Ctrl+C to stop.\n",
               resumed ? "Carrying on with the last share of" : "Sharing", label_,
               account::shown_email(login_.email));
    // Only a resumed batch can arm a trim here, because the new share's accept_batch call passes
    // false.
    if (armed)
      if (auto gone = trim_when_due(trim_, client_, handle_, timing_.now()))
        return std::unexpected(*gone);
    return true;
  }
}

// ---- The cycles -------------------------------------------------------------------

std::uint64_t Sharer::whole_seconds_since(std::optional<Instant> then) const {
  // "Never" counts as forever, so every interval check fires on the first cycle; a clock that
  // seems to run backwards gives 0.
  if (!then) return UINT64_MAX;
  auto elapsed = timing_.now() - *then;
  if (elapsed < Instant::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Sending is due once there are pending bytes and one of these holds: a retry is waiting, more
// than 4 whole seconds have passed, or max_batch bytes have piled up. Then it sends everything
// pending, saving the offset after each accepted batch.
std::expected<void, std::string> Sharer::send() {
  const bool due = !stream_.pending.empty() &&
                   (retry_ || whole_seconds_since(last_send_) > send_after ||
                    stream_.pending.size() >= max_batch);
  if (!due) return {};
  last_send_ = timing_.now();
  while (!stream_.pending.empty()) {
    // A retry sends exactly the bytes that failed, again at the unchanged offset_.
    std::size_t n = retry_ ? retry_length_ : cut_batch(stream_);
    auto appended = client_.append(handle_, offset_, std::string_view(stream_.pending).substr(0, n));
    if (appended) {
      bool armed = accept_batch(stream_, n, offset_, trim_);
      offset_ += n;
      if (armed)
        if (auto gone = trim_when_due(trim_, client_, handle_, timing_.now()))
          return std::unexpected(*gone);
      share_.offset = offset_;
      save_share(share_, share_path_);
      if (failure_delay_ != 0) fmt::print(stderr, "Reconnected; caught up.\n");
      failure_delay_ = 0;
      retry_ = false;
      continue;
    }
    // Only transient failures are retried; any other ends the run.
    if (appended.error().kind != Kind::Transient) return std::unexpected(appended.error().message);
    if (failure_delay_ == 0) {
      fmt::print(stderr, "Couldn't reach {}: {}. Keeping new events and retrying…\n", site_,
                 appended.error().message);
      failure_delay_ = 2;
    } else {
      // Waits of 2, 4, 8, 16, 32, then 60 s from there on, since the delay is capped at 30 before
      // it is doubled.
      failure_delay_ = std::min<std::uint64_t>(failure_delay_, 30) * 2;
    }
    timing_.sleep(std::chrono::seconds(failure_delay_));
    retry_length_ = n;
    retry_ = true;
    break;
  }
  return {};
}

std::expected<void, std::string> Sharer::cycle() {
  if (whole_seconds_since(last_refresh_) > refresh_after) {
    last_refresh_ = timing_.now();
    view::desktop::record_app_states(desktop_, events_);
    adapter::cursor::name_cloud_chats(events_);
  }
  // The heartbeat is skipped while sends are failing, and its result is ignored.
  if (failure_delay_ == 0 && whole_seconds_since(last_heartbeat_) > heartbeat_after) {
    last_heartbeat_ = timing_.now();
    (void)client_.alive(handle_, lines_.watching(heartbeat_window), account::host_name(),
                        lines_.summaries(heartbeat_window, heartbeat_sessions));
  }
  if (auto sent = send(); !sent) return sent;
  if (auto gone = trim_when_due(trim_, client_, handle_, timing_.now()))
    return std::unexpected(*gone);
  timing_.sleep(1s);
  auto polled = lines_.poll();
  // A failed poll is reported once per run of failures; the cycle carries on, and the next one
  // polls again.
  if (!polled) {
    if (!poll_error_)
      fmt::print(stderr, "Can't read {} ({}); trying again.\n", text::display(events_),
                 polled.error().text());
    poll_error_ = true;
    return {};
  }
  poll_error_ = false;
  stream_.push(*polled);
  // A stream that asks for a restart is given every byte delivered so far, or nullopt when those
  // can't be read again.
  if (stream_.restart_needed) {
    auto all = lines_.read_all();
    stream_.restart(all ? std::optional<std::string_view>(*all) : std::nullopt);
  }
  return {};
}

std::expected<void, std::string> run(const Options& options, Timing timing) {
  auto started = Sharer::start(options, std::move(timing));
  if (!started) return std::unexpected(started.error());
  // No sharer means the run ended without an error: a logout, another sharer in the foreground, or
  // a paused login.
  if (!*started) return {};
  Sharer& sharer = **started;
  // Cycles until one returns an error; only an error ends this loop.
  for (;;)
    if (auto cycled = sharer.cycle(); !cycled) return cycled;
}

}  // namespace remote
