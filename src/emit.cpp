/*
 * Runs one agent hook. It reads the provider's payload from standard input and has the provider's
 * adapter translate it into drafts, optionally keeping the raw payload. It adds a session start
 * when the session's log doesn't exist yet, links each session start to its parent and writes
 * shell export lines for it. The drafts are then stamped with increasing ids and one time, and
 * appended to the session's log in one write, each line cut to a limit. run_and_exit installs the
 * crash guard first and always exits with status 0, answering "{}" for adapters that reply on
 * stdout, while failures go to emit.log.
 */
#include "emit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "adapter/providers.hpp"
#include "link.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "store.hpp"
#include "text.hpp"

namespace emit {

namespace fs = std::filesystem;

namespace {

// Bytes a line may take before to_line starts cutting; "tasks.updated" lines use tasks_line_limit
// instead.
constexpr std::size_t line_limit = 4096;
constexpr std::size_t tasks_line_limit = 16384;
// Characters a cut string keeps: every string in the general cut, and the first in-progress task's
// texts in every task pass.
constexpr std::size_t cut_chars = 200;
// emit.log is unlinked before an append once it exceeds this many bytes, so it starts over rather
// than growing without bound.
constexpr std::uintmax_t emit_log_limit = 1'000'000;

std::string os_error(int code) { return std::strerror(code); }

/// Appends `bytes` to `path` in one write, creating the file with mode 0600.
std::expected<void, std::string> append_file(const fs::path& path, std::string_view bytes) {
  if (auto ok = store::append(path, bytes); !ok) return std::unexpected(ok.error().message);
  return {};
}

// ---- Crash guard -----------------------------------------------------------
//
// A fatal signal on the hook path must not reach the agent: the handler logs
// "panic: ..." to emit.log, answers "{}" where the agent expects it, and exits
// with status 0. Everything it touches is prepared before the hook runs and
// every call it makes is async-signal-safe.

char crash_log_path[4096];
// Filled by install_crash_guard only when the log path fits; the handler touches the folder only
// after checking that crash_log_path is set.
char crash_data_dir[4096];
// volatile sig_atomic_t so the handler reads the value run_and_exit stores after the guard is
// installed.
volatile sig_atomic_t crash_reply = 0;
// The handler runs on this stack (SA_ONSTACK), so a signal from an exhausted stack can still be
// handled.
alignas(16) char crash_stack[64 * 1024];

// Writes the lowest `width` decimal digits of `value`, zero-padded, right to left, then advances
// `p`: 7 with width 2 gives "07".
void put_digits(char*& p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p += width;
}

/// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", signal-safe.
std::size_t signal_safe_time(char* out) {
  // Uses only clock_gettime and integer arithmetic, always 24 characters. For tv_sec 86399: days
  // 0, secs 86399, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, so y becomes 1970 and the
  // text is "1970-01-01T23:59:59.mmmZ".
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long days = ts.tv_sec / 86400;
  long long secs = ts.tv_sec % 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the next civil year.
  if (m <= 2) ++y;
  char* p = out;
  put_digits(p, static_cast<unsigned>(y), 4);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(m), 2);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(d), 2);
  *p++ = 'T';
  put_digits(p, static_cast<unsigned>(secs / 3600), 2);
  *p++ = ':';
  put_digits(p, static_cast<unsigned>(secs / 60 % 60), 2);
  *p++ = ':';
  put_digits(p, static_cast<unsigned>(secs % 60), 2);
  *p++ = '.';
  put_digits(p, static_cast<unsigned>(ts.tv_nsec / 1'000'000), 3);
  *p++ = 'Z';
  return static_cast<std::size_t>(p - out);
}

/// Creates the data folder and every missing folder above it, signal-safe.
void make_crash_dirs() {
  // Cuts the path at each '/' in turn and makes that prefix, ignoring failures such as an existing
  // folder, then restores the byte, so the buffer ends as it began. Starting one byte in keeps a
  // leading '/' from giving an empty prefix.
  for (char* p = crash_data_dir + 1;; ++p) {
    if (*p != '/' && *p != '\0') continue;
    char c = *p;
    *p = '\0';
    mkdir(crash_data_dir, 0700);
    *p = c;
    if (c == '\0') break;
  }
}

void on_fatal_signal(int sig) {
  if (crash_log_path[0] != '\0') {
    make_crash_dirs();
    struct stat st{};
    // The same size rule as log_error: past the limit the log is removed, and O_CREAT below starts
    // a new one.
    if (stat(crash_log_path, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > emit_log_limit)
      unlink(crash_log_path);
    char line[256];
    std::size_t n = signal_safe_time(line);
    const char* name = sigabbrev_np(sig);
    // sigabbrev_np gives the name without "SIG" ("SEGV"), or null for an unknown signal, written
    // as "?".
    const char* parts[] = {" panic: the hook process received the fatal signal SIG",
                           name ? name : "?", "\n"};
    for (const char* part : parts) {
      std::size_t len = std::strlen(part);
      // Parts that no longer fit in the 256 bytes end the line early; the 24-character time always
      // fits.
      if (n + len >= sizeof line) break;
      std::memcpy(line + n, part, len);
      n += len;
    }
    int fd = open(crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
      ssize_t ignored = write(fd, line, n);
      (void)ignored;
      close(fd);
    }
  }
  if (crash_reply) {
    ssize_t ignored = write(STDOUT_FILENO, "{}\n", 3);
    (void)ignored;
  }
  // _exit is async-signal-safe and runs no exit handlers or stdio flushes; status 0 keeps the
  // crash from reaching the agent.
  _exit(0);
}

}  // namespace

// Must run before any hook work, since the handler reads only what is set here.
void install_crash_guard(bool reply) {
  crash_reply = reply;
  if (auto data = paths::data_dir()) {
    std::string dir = data->native();
    std::string log = (*data / "emit.log").native();
    // The folder path is shorter than the log path inside it, so checking the log's length covers
    // both copies, NULs included.
    if (log.size() < sizeof crash_log_path) {
      std::memcpy(crash_data_dir, dir.c_str(), dir.size() + 1);
      std::memcpy(crash_log_path, log.c_str(), log.size() + 1);
    }
  }
  stack_t stack{};
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  // Without the alternate stack, an overflow of the normal stack would leave the handler nowhere
  // to run.
  sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP})
    sigaction(sig, &action, nullptr);
  // A closed pipe on stdout, or a file-size limit reached by an append, must
  // not kill the hook: the write fails instead and the failure is logged.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

namespace {

// ---- Line cutting ----------------------------------------------------------

/// Cuts the "text" and "active_text" of every task item for one pass.
void cut_task_texts(json::Value& data, std::size_t cut) {
  // Items that are not objects are skipped. Only the first item whose status is "in_progress"
  // keeps cut_chars; with cut 40, that item keeps 200 characters and every other item's texts keep
  // 40.
  if (!data.is_object()) return;
  auto it = data.find("items");
  if (it == data.end() || !it->is_array()) return;
  bool seen_in_progress = false;
  for (json::Value& item : *it) {
    if (!item.is_object()) continue;
    std::size_t limit = cut;
    const json::Value* status = json::member(item, "status");
    if (!seen_in_progress && status != nullptr && status->is_string() &&
        status->get_ref<const std::string&>() == "in_progress") {
      seen_in_progress = true;
      limit = cut_chars;
    }
    for (const char* key : {"text", "active_text"}) {
      auto text = item.find(key);
      if (text != item.end() && text->is_string())
        *text = event::truncate_chars(text->get_ref<const std::string&>(), limit);
    }
  }
}

/// Reads all of standard input.
std::expected<std::string, std::string> read_stdin() {
  // Reads to end of file, retrying reads interrupted by a signal; any other read error fails the
  // whole input.
  std::string input;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      input.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  // Invalid UTF-8 rejects the input before any parse or raw capture.
  if (!json::valid_utf8(input)) return std::unexpected(std::string("input is not valid UTF-8"));
  return input;
}

/// Keeps the payload as it came in the raw folder.
std::expected<void, std::string> capture_raw(const fs::path& data, std::string_view key,
                                             std::string_view input) {
  fs::path folder = data / "raw";
  if (auto ok = store::make_dirs(folder); !ok)
    return std::unexpected(fmt::format("emit: creating {}: {}", text::display(folder), ok.error().message));
  std::string line;
  // Parsed input is stored re-dumped on one line; anything else is wrapped as {"unparsed": input},
  // so each line of <key>.jsonl is one JSON value.
  if (auto parsed = json::parse(input)) {
    json::dump_to(line, *parsed);
  } else {
    json::Value unparsed = json::Value::object();
    unparsed["unparsed"] = std::string(input);
    json::dump_to(line, unparsed);
  }
  line += '\n';
  if (auto ok = append_file(folder / fmt::format("{}.jsonl", key), line); !ok)
    return std::unexpected(fmt::format("emit: writing raw payload: {}", ok.error()));
  return {};
}

/// Links one session start to what started it and appends its export lines.
void link_session_start(adapter::Draft& draft, const std::optional<fs::path>& env_file) {
  // Called only for drafts holding a SessionStarted, so `started` is not null. A parent the
  // adapter already set is kept; otherwise a found parent whose id starts with "run:" gets
  // link_method "run", and any other gets "env".
  auto* started = draft.payload.get<event::SessionStarted>();
  if (!draft.parent) {
    if (auto parent = link::parent_here(draft.node)) {
      started->link_method = parent->starts_with("run:") ? "run" : "env";
      draft.parent = std::move(*parent);
    }
  }
  // When the agent process is found, its identity and ancestors replace whatever the draft held.
  if (auto agent = process::agent_of_this_hook()) {
    started->process = agent->process.identity();
    started->ancestors.clear();
    for (const auto& ancestor : agent->ancestors) started->ancestors.push_back(ancestor.identity());
  }
  std::string trace = link::traceparent(draft.node, text::utf8_env("TRACEPARENT"));
  json::Value value = json::Value::object();
  value["traceparent"] = trace;
  draft.trace = std::move(value);

  // The trace is set on every start, but export lines are written only when the adapter names an
  // env file that is set and non-empty.
  if (!env_file) return;
  std::string lines = export_line("KESTRUNE_PARENT", draft.node);
  // An unset variable still gives a line, with an empty value: export KESTRUNE_PARENT_CODEX=''.
  lines += export_line("KESTRUNE_PARENT_CODEX", text::utf8_env("CODEX_THREAD_ID").value_or(""));
  lines += export_line("KESTRUNE_PARENT_CURSOR", text::utf8_env("CURSOR_CONVERSATION_ID").value_or(""));
  lines += export_line("TRACEPARENT", trace);
  if (auto ok = append_file(*env_file, lines); !ok)
    log_error(fmt::format("emit: writing {}: {}", text::display(*env_file), ok.error()));
}

}  // namespace

// The first "--provider X" or "--provider=X" wins, its bytes repaired to UTF-8. A "--provider"
// with nothing after it gives none, even if a later argument names one.
std::optional<std::string> provider_arg(std::span<char* const> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--provider") {
      if (i + 1 >= args.size()) return std::nullopt;
      return json::to_utf8(args[i + 1]);
    }
    if (arg.starts_with("--provider=")) return json::to_utf8(arg.substr(11));
  }
  return std::nullopt;
}

// ASCII case is folded, so "1", "yes", "TRUE" and "True" are true; unset or any other value is
// false.
bool env_flag(const char* name) {
  auto value = text::utf8_env(name);
  if (!value) return false;
  std::string lower(*value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "1" || lower == "yes" || lower == "true";
}

// Single-quotes the value for a POSIX shell: a quote inside closes the string, adds an escaped
// quote and reopens it.
std::string export_line(std::string_view name, std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  for (char c : value) {
    // "it's" becomes 'it'\''s', which the shell reads back as it's.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return fmt::format("export {}='{}'\n", name, quoted);
}

// Has nowhere else to report, so a missing home, a folder that can't be made or a failed append
// end it silently.
void log_error(std::string_view message) {
  auto data = paths::data_dir();
  if (!data) return;
  if (!store::make_dirs(*data)) return;
  fs::path log = *data / "emit.log";
  struct stat st{};
  if (stat(log.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > emit_log_limit)
    unlink(log.c_str());
  // Each line is "<time> <message>".
  std::string line = fmt::format("{} {}\n", clock::format(std::chrono::system_clock::now()), message);
  (void)store::append(log, line);
}

void log_panic(std::string_view description) { log_error(fmt::format("panic: {}", description)); }

std::string UlidGenerator::next(clock::Time time) {
  // Value layout: the top 48 bits hold milliseconds, the low 80 random bits.
  constexpr unsigned __int128 random_mask = (static_cast<unsigned __int128>(1) << 80) - 1;
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
  // Masked to 48 bits so the milliseconds never spill past their field.
  ms &= (std::uint64_t{1} << 48) - 1;
  unsigned __int128 value;
  // In the same millisecond as the last id, the previous value plus one keeps ids from one
  // generator rising (…5 then …6). When the random part is all ones, adding one would carry into
  // the milliseconds, so fresh bits are drawn instead.
  if (have_last_ && last_ms_ == ms && (last_ & random_mask) != random_mask) {
    value = last_ + 1;
  } else {
    unsigned char bytes[10] = {};
    // A short or failed read leaves the bytes to the seed below.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      // No random source: fall back to the clock and pid, still unique enough
      // within one process.
      std::uint64_t seed = static_cast<std::uint64_t>(time.time_since_epoch().count()) ^
                           (static_cast<std::uint64_t>(getpid()) << 32);
      std::memcpy(bytes, &seed, sizeof seed);
    }
    unsigned __int128 random = 0;
    for (unsigned char b : bytes) random = (random << 8) | b;
    // The top 10 of the 80 random bits carry the microseconds within the
    // millisecond, so that the batches of consecutive hook processes in one
    // millisecond (one session's hooks, a few hundred microseconds apart)
    // still sort in the order they were stamped; 70 random bits remain.
    auto micros = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000);
    random = (static_cast<unsigned __int128>(micros) << 70) |
             (random & ((static_cast<unsigned __int128>(1) << 70) - 1));
    value = (static_cast<unsigned __int128>(ms) << 80) | random;
  }
  have_last_ = true;
  last_ms_ = ms;
  last_ = value;
  // Thirty-two digits of five bits each.
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  // 26 characters take 130 bits, so the first character shifts by 125 and holds only the top 3
  // bits (0 to 7); the last takes the lowest 5.
  for (int i = 0; i < 26; ++i) id[i] = alphabet[static_cast<unsigned>(value >> (125 - 5 * i)) & 31];
  return id;
}

// One generator and one time for the whole batch: every envelope shares its ts, and after the
// first random id each next one is the last plus one.
std::vector<event::Envelope> stamp(std::vector<adapter::Draft> drafts, const event::Source& source,
                                   clock::Time time) {
  std::string ts = clock::format(time);
  UlidGenerator ids;
  std::vector<event::Envelope> out;
  out.reserve(drafts.size());
  for (adapter::Draft& draft : drafts) {
    event::Envelope e;
    // Rising ids with an equal ts mean a reader ordering by time and then id keeps the drafts'
    // order.
    e.id = ids.next(time);
    e.ts = ts;
    e.type = std::string(draft.payload.type_name());
    e.node = std::move(draft.node);
    e.parent = std::move(draft.parent);
    e.source = source;
    e.trace = std::move(draft.trace);
    e.data = draft.payload.to_data();
    out.push_back(std::move(e));
  }
  return out;
}

// Returns the line unchanged within its limit; otherwise cuts a copy, and the envelope itself is
// never changed.
std::string to_line(const event::Envelope& envelope) {
  std::string line = envelope.to_json();
  bool tasks = envelope.type == "tasks.updated";
  std::size_t limit = tasks ? tasks_line_limit : line_limit;
  if (line.size() <= limit) return line;

  event::Envelope copy = envelope;
  if (tasks) {
    // Each pass cuts the texts the previous pass left, harder each time. The first in-progress
    // item keeps cut_chars in every pass, so only the other items shrink toward one character.
    for (std::size_t cut : {200, 80, 40, 20, 1}) {
      cut_task_texts(copy.data, cut);
      line = copy.to_json();
      if (line.size() <= limit) return line;
    }
  } else {
    event::truncate_strings(copy.data, cut_chars);
    line = copy.to_json();
    if (line.size() <= limit) return line;
  }
  // When cutting is not enough, the data becomes {"truncated":true,"type":<original type>} under
  // type "unknown"; this last line is returned without a length check.
  json::Value replacement = json::Value::object();
  replacement["truncated"] = true;
  replacement["type"] = envelope.type;
  copy.data = std::move(replacement);
  copy.type = "unknown";
  return copy.to_json();
}

// Returns an error message for run_and_exit to log; nothing is written to stdout here.
std::expected<void, std::string> run(std::span<char* const> args) {
  auto provider = provider_arg(args);
  if (!provider) return std::unexpected(std::string("emit: missing --provider"));
  const adapter::Adapter* agent = adapter::for_provider(*provider);
  if (agent == nullptr) return std::unexpected(fmt::format("emit: unknown provider {}", *provider));
  auto data = paths::data_dir();
  if (!data) return std::unexpected(std::string("emit: can't find a home directory"));

  auto input = read_stdin();
  if (!input) return std::unexpected(fmt::format("emit: reading stdin: {}", input.error()));
  bool raw = env_flag("KESTRUNE_RAW");
  bool capture_bodies = env_flag("KESTRUNE_CAPTURE_BODIES");

  auto payload = json::parse(*input);
  std::expected<adapter::Translation, std::string> translated =
      payload ? agent->translate(*payload, capture_bodies)
              : std::unexpected(fmt::format("emit: stdin is not JSON: {}", payload.error()));

  // Raw capture comes before the translation error is returned, so payloads that fail to translate
  // are still kept, under "<provider>-unparsed".
  if (raw) {
    std::string key = translated ? translated->log_key
                                 : fmt::format("{}-unparsed", agent->provider());
    if (auto ok = capture_raw(*data, key, *input); !ok) return ok;
  }
  if (!translated) return std::unexpected(translated.error());
  std::vector<adapter::Draft>& drafts = translated->drafts;
  // No drafts means no log is written or created.
  if (drafts.empty()) return {};

  fs::path events = paths::events_dir(*data);
  fs::path log = events / fmt::format("{}.jsonl", translated->log_key);

  auto is_start = [](const adapter::Draft& d) { return d.payload.get<event::SessionStarted>() != nullptr; };
  bool has_start = std::any_of(drafts.begin(), drafts.end(), is_start);
  struct stat st{};
  // The start is added only when the drafts hold none, the adapter asks for it and the session's
  // log doesn't exist yet. A translation reached this point, so the payload parsed.
  if (!has_start && agent->start_if_missing() && stat(log.c_str(), &st) != 0) {
    auto start = agent->start(*payload);
    // When the adapter can't make a start, the hook writes nothing and succeeds.
    if (!start) return {};
    drafts.insert(drafts.begin(), std::move(*start));
  }

  std::optional<fs::path> env_file;
  // The adapter names an environment variable; its value, when set and non-empty, is the file the
  // export lines go to.
  if (auto name = agent->env_file()) {
    const char* value = std::getenv(std::string(*name).c_str());
    if (value != nullptr && *value != '\0') env_file = fs::path(value);
  }
  for (adapter::Draft& draft : drafts)
    if (is_start(draft)) link_session_start(draft, env_file);

  event::Source source{std::string(agent->provider()), std::nullopt, std::string(agent->adapter())};
  std::string text;
  // All lines are built first, so the log gets them in a single append.
  for (const event::Envelope& e : stamp(std::move(drafts), source, std::chrono::system_clock::now())) {
    text += to_line(e);
    text += '\n';
  }
  // The events folder is made only after every draft is ready, so an early return leaves no empty
  // folder.
  if (auto ok = store::make_dirs(events); !ok)
    return std::unexpected(fmt::format("emit: creating {}: {}", text::display(events), ok.error().message));
  if (auto ok = append_file(log, text); !ok)
    return std::unexpected(fmt::format("emit: writing {}: {}", text::display(log), ok.error()));
  return {};
}

// The guard is installed before anything else, with no reply, so a crash while finding the adapter
// sends nothing. The reply is turned on only once an adapter that replies on stdout is known.
void run_and_exit(std::span<char* const> args) {
  install_crash_guard(false);
  auto provider = provider_arg(args);
  const adapter::Adapter* agent = provider ? adapter::for_provider(*provider) : nullptr;
  bool reply = agent != nullptr && agent->replies_on_stdout();
  // Updated directly, because install_crash_guard has already run and only this flag changes.
  crash_reply = reply;
  try {
    if (auto ok = run(args); !ok) log_error(ok.error());
  } catch (const std::exception& e) {
    log_panic(e.what());
  } catch (...) {
    log_panic("an unknown exception escaped the hook");
  }
  // The answer goes out after failures and exceptions too, since every outcome is logged rather
  // than passed to the agent.
  if (reply) {
    ssize_t ignored = write(STDOUT_FILENO, "{}\n", 3);
    (void)ignored;
  }
  // Always status 0; _exit skips destructors and exit handlers.
  _exit(0);
}

}  // namespace emit
