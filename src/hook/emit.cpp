/*
 * Runs the hook that an agent calls for each event. It reads the agent's JSON payload from
 * standard input, has the provider's adapter translate it into event drafts, links each session
 * start to what started it and to a trace, then stamps the drafts and appends them as lines to
 * that session's log below the data folder. Failures travel up as messages to run_and_exit, which
 * writes them to emit.log, answers "{}" on standard output for adapters that expect a reply, and
 * always exits with status 0. A crash guard, installed before anything else, gives the same
 * outcome for fatal signals using buffers filled in advance.
 */
#include "hook/emit_internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "core/link.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/providers.hpp"

namespace emit {

namespace fs = std::filesystem;

namespace {

// Once emit.log is larger than this, it is deleted before the next line is added, so it starts
// over instead of growing without bound.
constexpr std::uintmax_t emit_log_limit = 1'000'000;

std::string os_error(int code) { return std::strerror(code); }

/// Appends `bytes` to `path` in one write, creating the file with mode 0600.
std::expected<void, std::string> append_file(const fs::path& path, std::string_view bytes) {
  // The store's error is reduced to its message text, which is what every caller here passes on.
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
// install_crash_guard fills this buffer and crash_log_path together; an empty crash_log_path tells
// the handler there is nowhere to log.
char crash_data_dir[4096];
// The signal handler reads this value, which is why it is a volatile sig_atomic_t.
volatile sig_atomic_t crash_reply = 0;
// This is the alternate signal stack, so the handler can still run after the normal stack has
// overflowed.
alignas(16) char crash_stack[64 * 1024];

// Writes exactly `width` digits from right to left, padded with zeros, and drops any higher
// digits: 7 with width 2 gives "07". Then it moves `p` past them.
void put_digits(char*& p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p += width;
}

/// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", signal-safe.
std::size_t signal_safe_time(char* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The seconds are split into whole days since the epoch and the seconds within the current day.
  long long days = ts.tv_sec / 86400;
  long long secs = ts.tv_sec % 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  long long z = days + 719468;
  // Worked through for day 0: z = 719468, era = 4, doe = 135080, yoe = 369, y = 1969, doy = 306,
  // mp = 10, d = 1, m = 1. The month is 2 or less, so y becomes 1970, which gives 1970-01-01.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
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
  // Starts one character in, to skip the leading "/". It cuts the string at each "/" in turn,
  // creates that prefix, and then puts the "/" back.
  for (char* p = crash_data_dir + 1;; ++p) {
    if (*p != '/' && *p != '\0') continue;
    char c = *p;
    *p = '\0';
    // Errors are ignored: a folder that already exists simply fails here.
    mkdir(crash_data_dir, 0700);
    *p = c;
    if (c == '\0') break;
  }
}

void on_fatal_signal(int sig) {
  if (crash_log_path[0] != '\0') {
    make_crash_dirs();
    struct stat st{};
    // This is the same size limit as log_error, so a crash line also starts the log over once it
    // grows too large.
    if (stat(crash_log_path, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > emit_log_limit)
      unlink(crash_log_path);
    char line[256];
    std::size_t n = signal_safe_time(line);
    // This returns the name without its "SIG" prefix (SIGSEGV gives "SEGV"), or null for a signal
    // with no name.
    const char* name = sigabbrev_np(sig);
    const char* parts[] = {" panic: the hook process received the fatal signal SIG",
                           name ? name : "?", "\n"};
    for (const char* part : parts) {
      std::size_t len = std::strlen(part);
      // Parts that would overflow the 256-byte line are dropped, along with every part after them.
      if (n + len >= sizeof line) break;
      std::memcpy(line + n, part, len);
      n += len;
    }
    // O_NONBLOCK keeps open from waiting when the path is a FIFO with no reader.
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
  // _exit skips atexit handlers and the flushing of stdio buffers. The agent always sees status 0.
  _exit(0);
}

}  // namespace

void install_crash_guard(bool reply) {
  crash_reply = reply;
  if (auto data = paths::data_dir()) {
    std::string dir = data->native();
    std::string log = (*data / "emit.log").native();
    // The data folder path is shorter than the log path inside it, so checking the log's length
    // covers both copies. When the log path is too long or there is no data folder, the handler
    // only replies.
    if (log.size() < sizeof crash_log_path) {
      std::memcpy(crash_data_dir, dir.c_str(), dir.size() + 1);
      std::memcpy(crash_log_path, log.c_str(), log.size() + 1);
    }
  }
  stack_t stack{};
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  // The alternate stack, together with SA_ONSTACK below, lets a stack overflow still reach the
  // handler.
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

/// Reads all of standard input.
std::expected<std::string, std::string> read_stdin() {
  // Reads until end of file in 64 KiB chunks. A read that a signal interrupts (EINTR) is retried,
  // and any other error ends the read with its message.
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
  // Input that is not valid UTF-8 is rejected here, before it is parsed.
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
  // A payload that parses is written out again as a single line. One that doesn't is wrapped as
  // the string under "unparsed", so even bad input is kept.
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
  // Precondition: the draft holds a SessionStarted payload; run calls this only for such drafts.
  auto* started = draft.payload.get<event::SessionStarted>();
  // A parent that the adapter already set is kept. Otherwise the link found here decides
  // link_method: "run" for a "run:" parent, "env" for any other.
  if (!draft.parent) {
    if (auto parent = link::parent_here(draft.node)) {
      started->link_method = parent->starts_with("run:") ? "run" : "env";
      draft.parent = std::move(*parent);
    }
  }
  if (auto agent = process::agent_of_this_hook()) {
    started->process = agent->process.identity();
    // The ancestors are replaced, never added to, whenever this hook's agent process is found.
    started->ancestors.clear();
    for (const auto& ancestor : agent->ancestors) started->ancestors.push_back(ancestor.identity());
  }
  // The node's traceparent is derived from any TRACEPARENT that was inherited, and children are
  // given the same one.
  std::string trace = link::traceparent(draft.node, text::utf8_env("TRACEPARENT"));
  json::Value value = json::Value::object();
  value["traceparent"] = trace;
  draft.trace = std::move(value);

  if (!env_file) return;
  std::string lines;
  for (const auto& [name, value] : link::for_children(draft.node, trace))
    lines += export_line(name, value);
  // A failed write to the env file is only logged, so the events are still written.
  if (auto ok = append_file(*env_file, lines); !ok)
    log_error(fmt::format("emit: writing {}: {}", text::display(*env_file), ok.error()));
}

}  // namespace

// The first "--provider" wins, in either form: "--provider=codex" gives "codex" (11 is the length
// of "--provider="). A bare "--provider" at the end gives none.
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

// The value is compared after ASCII lowercasing: "TRUE" or "Yes" count, while "on" or " 1" do not.
bool env_flag(const char* name) {
  auto value = text::utf8_env(name);
  if (!value) return false;
  std::string lower(*value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "1" || lower == "yes" || lower == "true";
}

// Single quotes keep the value literal for a POSIX shell. An embedded quote closes the quoting,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string export_line(std::string_view name, std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return fmt::format("export {}='{}'\n", name, quoted);
}

// This stays silent when there is no data folder or it can't be created, and the result of the
// append is ignored: logging must never fail the hook.
void log_error(std::string_view message) {
  auto data = paths::data_dir();
  if (!data) return;
  if (!store::make_dirs(*data)) return;
  fs::path log = *data / "emit.log";
  struct stat st{};
  if (stat(log.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > emit_log_limit)
    unlink(log.c_str());
  std::string line = fmt::format("{} {}\n", clock::format(std::chrono::system_clock::now()), message);
  (void)store::append(log, line);
}

void log_panic(std::string_view description) { log_error(fmt::format("panic: {}", description)); }

// The steps run in order: parse the arguments, read the input, translate, optionally capture the
// raw input, add a start when one is missing, link the starts, stamp, and append everything at
// once.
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

  // The raw payload is kept before a failed translation returns, so input that can't be translated
  // is captured too, under "<provider>-unparsed".
  if (raw) {
    std::string key = translated ? translated->log_key
                                 : fmt::format("{}-unparsed", agent->provider());
    if (auto ok = capture_raw(*data, key, *input); !ok) return ok;
  }
  if (!translated) return std::unexpected(translated.error());
  std::vector<adapter::Draft>& drafts = translated->drafts;
  // Nothing to record means no log, and no folder, is touched.
  if (drafts.empty()) return {};

  fs::path events = paths::events_dir(*data);
  fs::path log = events / fmt::format("{}.jsonl", translated->log_key);

  auto is_start = [](const adapter::Draft& d) { return d.payload.get<event::SessionStarted>() != nullptr; };
  bool has_start = std::any_of(drafts.begin(), drafts.end(), is_start);
  struct stat st{};
  // When the log doesn't exist yet and this payload has no start, the adapter may make one up.
  // `payload` is valid here because the translation succeeded.
  if (!has_start && agent->start_if_missing() && stat(log.c_str(), &st) != 0) {
    auto start = agent->start(*payload);
    // When the adapter can't make a start, the whole call writes nothing.
    if (!start) return {};
    drafts.insert(drafts.begin(), std::move(*start));
  }

  std::optional<fs::path> env_file;
  // The adapter names an environment variable that holds the file path; a variable that is unset
  // or empty gives no env file.
  if (auto name = agent->env_file()) {
    const char* value = std::getenv(std::string(*name).c_str());
    if (value != nullptr && *value != '\0') env_file = fs::path(value);
  }
  for (adapter::Draft& draft : drafts)
    if (is_start(draft)) link_session_start(draft, env_file);

  event::Source source{std::string(agent->provider()), std::nullopt, std::string(agent->adapter())};
  std::string text;
  // All lines are joined into a single buffer so that the whole batch goes into one append.
  for (const event::Envelope& e : event::stamp(std::move(drafts), source, std::chrono::system_clock::now())) {
    text += event::to_line(e);
    text += '\n';
  }
  if (auto ok = store::make_dirs(events); !ok)
    return std::unexpected(fmt::format("emit: creating {}: {}", text::display(events), ok.error().message));
  if (auto ok = append_file(log, text); !ok)
    return std::unexpected(fmt::format("emit: writing {}: {}", text::display(log), ok.error()));
  return {};
}

void run_and_exit(std::span<char* const> args) {
  // The guard goes in before anything else, with no reply, because the provider isn't known yet.
  // Once it is, crash_reply is set below.
  install_crash_guard(false);
  auto provider = provider_arg(args);
  const adapter::Adapter* agent = provider ? adapter::for_provider(*provider) : nullptr;
  // Only adapters that expect a reply get "{}", both here and from the crash handler.
  bool reply = agent != nullptr && agent->replies_on_stdout();
  crash_reply = reply;
  try {
    // Errors and exceptions only reach emit.log; none of them changes the exit status.
    if (auto ok = run(args); !ok) log_error(ok.error());
  } catch (const std::exception& e) {
    log_panic(e.what());
  } catch (...) {
    log_panic("an unknown exception escaped the hook");
  }
  if (reply) {
    ssize_t ignored = write(STDOUT_FILENO, "{}\n", 3);
    (void)ignored;
  }
  // The call always exits with status 0 and never returns.
  _exit(0);
}

}  // namespace emit
