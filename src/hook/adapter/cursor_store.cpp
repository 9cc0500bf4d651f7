// Readers of Cursor's own stores: the app's state database and the
// command-line agent's chat folders (meta.json, and store.db with its
// protobuf blobs).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "hook/adapter/cursor_store.hpp"
#include "core/agents.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_cloud.hpp"

namespace adapter::cursor {

namespace fs = std::filesystem;

namespace {

/// One prepared statement, finalized when the value goes.
class Statement {
 public:
  // Preparing with length -1 reads `sql` up to its terminating NUL. On failure the handle is
  // finalized and cleared, so the statement tests false and each caller checks it before binding
  // or stepping.
  Statement(const Store& store, const char* sql) {
    if (sqlite3_prepare_v2(store.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // Copies are deleted because two copies would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  /// Whether the statement was prepared.
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  /// Binds text to the parameter ?`index`; false on failure.
  bool bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as a formatted key
    // may end before the statement steps.
    return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind_null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

  /// The next row: SQLITE_ROW, SQLITE_DONE, or an error code.
  int step() { return sqlite3_step(stmt_); }

  int type(int column) const { return sqlite3_column_type(stmt_, column); }

  /// The column's bytes, whatever its type; empty for NULL.
  std::string bytes(int column) const {
    // The size is read after the pointer so that it counts the bytes of the form just fetched; a
    // NULL column or a zero-length value gives the empty string.
    const void* data = type(column) == SQLITE_BLOB ? sqlite3_column_blob(stmt_, column)
                                                   : sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }

  /// The column's text (invalid UTF-8 replaced) when it is of type TEXT.
  std::optional<std::string> text(int column) const {
    if (type(column) != SQLITE_TEXT) return std::nullopt;
    return json::to_utf8(bytes(column));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

/// A column read as optional text: NULL gives none; a column of another type
/// makes the row unreadable (the outer none).
std::optional<std::optional<std::string>> text_or_null(const Statement& st, int column) {
  // Example: a NULL name gives an engaged outer optional holding none, a TEXT name fills both
  // levels, and an INTEGER name gives the outer none, so callers skip that row.
  if (st.type(column) == SQLITE_NULL) return std::optional<std::string>();
  if (auto t = st.text(column)) return std::optional<std::string>(std::move(*t));
  return std::nullopt;
}

/// `path` as the path part of an SQLite URI: every byte but unreserved
/// characters and "/" percent-encoded.
std::string uri_of(const fs::path& path) {
  const std::string& raw = path.native();
  // An absolute path gets an empty authority, so that a path beginning with
  // "//" is never read as a host.
  std::string uri = raw.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : raw) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

/// Whether the database at `path` is in WAL mode with its write-ahead log or
/// the log's index missing. SQLite would create the missing file even for a
/// read-only connection, and leave it behind. A writer that shares the store
/// keeps both, so without either the file itself holds every page up to its
/// last checkpoint and is read as is, without locks (a checkpoint running
/// meanwhile can at worst make the read answer nothing or an older state).
bool wal_not_in_use(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Any failure to open or read the first 20 bytes answers false, which leaves the caller on the
  // ordinary read-only open.
  if (fd < 0) return false;
  std::array<unsigned char, 20> header{};
  ssize_t n;
  do n = ::pread(fd, header.data(), header.size(), 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != static_cast<ssize_t>(header.size())) return false;
  if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) return false;
  // Bytes 18 and 19 of an SQLite header are the write and read format versions, and 2 marks WAL,
  // so a header with neither at 2 is not in WAL mode.
  if (header[18] != 2 && header[19] != 2) return false;
  auto missing = [&](const char* suffix) {
    struct stat st{};
    std::string beside = path.native() + suffix;
    // Only a definite ENOENT counts as missing; any other lstat failure treats the file as
    // present. lstat checks the name itself, so a dangling link counts as present.
    return ::lstat(beside.c_str(), &st) != 0 && errno == ENOENT;
  };
  return missing("-wal") || missing("-shm");
}

// Sets `value` only on success; for a non-digit the caller's variable is left untouched.
bool hex_digit(char c, unsigned& value) {
  if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') value = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') value = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Example: the byte 0xAB becomes "ab", the form in which blob ids are looked up.
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

/// The trimmed title cut to 200 characters; none when nothing is left.
std::optional<std::string> title_text(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  return event::truncate_chars(t, 200);
}

/// Reads one varint at `at`, moving it past; none at the end of the bytes
/// or after ten bytes with the high bit set. Bits beyond 64 are dropped.
std::optional<std::uint64_t> varint(std::string_view bytes, std::size_t& at) {
  // Each byte adds its low seven bits at the next seven-bit position. Example: 0x96 0x01 gives
  // 0x16 + (1 << 7) = 150, and `at` moves two bytes.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

// ---- Opening ------------------------------------------------------------------------

Store::~Store() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::optional<Store> open_store(const fs::path& path) {
  struct stat st{};
  // A path that doesn't exist answers none before any URI is built or SQLite is asked.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Immutable is asked only when wal_not_in_use holds, so SQLite reads the file without locks and
  // creates no -wal or -shm file; otherwise the plain read-only open takes part in the writer's
  // locking.
  std::string uri = uri_of(path) + (wal_not_in_use(path) ? "?mode=ro&immutable=1" : "?mode=ro");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
  Store store(db);  // closes the handle also when the open failed
  if (rc != SQLITE_OK || db == nullptr) return std::nullopt;
  // The 200 ms busy time-out lets a read wait briefly for a writer's lock before failing.
  if (sqlite3_busy_timeout(db, 200) != SQLITE_OK) return std::nullopt;
  return store;
}

// ---- Ids and small texts ------------------------------------------------------------

bool valid_chat_id(std::string_view id) {
  // Only "-" and hex digits pass, so ids such as "../x", or ones holding "%" or "_", never reach
  // folder paths or key ranges.
  if (id.empty() || id.size() > 64) return false;
  unsigned ignored;
  for (char c : id)
    if (c != '-' && !hex_digit(c, ignored)) return false;
  return true;
}

std::string first_line(std::string_view text) {
  std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    text = text.substr(0, newline);
    // Example: "ab\r\ncd" gives "ab"; text without a line feed is trimmed whole.
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  return std::string(text::trim(text));
}

std::optional<std::string> hex_bytes(std::string_view input) {
  std::string_view digits = text::trim(input);
  // Example: " 0a1B " gives the two bytes 0x0a and 0x1b. An empty or all-space input has zero
  // digits and gives the empty string, not none.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned high, low;
    if (!hex_digit(digits[i], high) || !hex_digit(digits[i + 1], low)) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

// ---- Task items ---------------------------------------------------------------------

std::optional<event::TaskStatus> task_status(std::string_view status) {
  if (status == "canceled" || status == "cancelled") return event::TaskStatus::Completed;
  return event::task_status_from(status);
}

std::optional<event::TaskItem> task_item(const json::Value& todo, std::size_t position) {
  auto content = json_at(todo, {"content"});
  if (!content) return std::nullopt;
  auto status_word = json_at(todo, {"status"});
  auto status = status_word ? task_status(*status_word) : std::nullopt;
  if (!status) return std::nullopt;
  event::TaskItem item;
  auto id = json_at(todo, {"id"});
  item.id = id ? std::string(*id) : fmt::format("{}", position);
  item.text = event::truncate_chars(*content, 200);
  item.status = *status;
  return item;
}

std::vector<event::TaskItem> todos_in(const json::Value& todos) {
  std::vector<event::TaskItem> items;
  if (!todos.is_array()) return items;
  std::size_t position = 0;
  for (const json::Value& todo : todos)
    if (auto item = task_item(todo, ++position)) items.push_back(std::move(*item));
  return items;
}

// ---- The app's state database -------------------------------------------------------

fs::path app_store(const fs::path& home) {
  return home / "Library/Application Support/Cursor/User" / "globalStorage" / "state.vscdb";
}

std::optional<std::map<std::string, std::string>> app_titles(const fs::path& db,
                                                             std::optional<std::string_view> chat) {
  // An invalid id answers none before the store is opened, while no id at all reads every chat.
  if (chat && !valid_chat_id(*chat)) return std::nullopt;
  auto store = open_store(db);
  if (!store) return std::nullopt;
  Statement st(*store,
               "select composerId, json_extract(value, '$.name') from composerHeaders "
               "where ?1 is null or composerId = ?1");
  if (!st) return std::nullopt;
  // Binding NULL to ?1 makes the where clause true for every row, so one statement serves both the
  // one-chat and the every-chat read.
  if (!(chat ? st.bind(1, *chat) : st.bind_null(1))) return std::nullopt;
  int rc = st.step();
  // The first step is checked apart from the loop, so an error there answers none while
  // SQLITE_DONE gives an empty map.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  std::map<std::string, std::string> titles;
  // The loop ends on SQLITE_DONE or on any later error, keeping the titles read so far.
  for (; rc == SQLITE_ROW; rc = st.step()) {
    auto id = st.text(0);
    auto name = text_or_null(st, 1);
    // Rows whose id isn't text, or whose name is NULL or not text, are skipped; a name that trims
    // to nothing adds no entry.
    if (!id || !name || !*name) continue;
    if (auto title = title_text(**name)) titles[*id] = std::move(*title);
  }
  return titles;
}

std::optional<std::set<std::string>> archived_chats(const fs::path& db) {
  auto store = open_store(db);
  if (!store) return std::nullopt;
  Statement st(*store, "select composerId from composerHeaders where isArchived = 1");
  if (!st) return std::nullopt;
  int rc = st.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  std::set<std::string> ids;
  for (; rc == SQLITE_ROW; rc = st.step())
    if (auto id = st.text(0)) ids.insert(std::move(*id));
  return ids;
}

std::optional<ChatState> app_chat(const fs::path& db, std::string_view chat) {
  if (!valid_chat_id(chat)) return std::nullopt;
  auto store = open_store(db);
  if (!store) return std::nullopt;

  ChatState state;
  state.from_app = true;
  {
    Statement st(*store,
                 "select json_extract(h.value, '$.hasPendingPlan'), json_extract(d.value, '$.todos') "
                 "from composerHeaders h left join cursorDiskKV d on d.key = 'composerData:' || "
                 "h.composerId where h.composerId = ?1");
    // No row means the app doesn't know the chat, which answers none.
    if (!st || !st.bind(1, chat) || st.step() != SQLITE_ROW) return std::nullopt;
    switch (st.type(0)) {
      case SQLITE_NULL: break;
      // json_extract gives a JSON true as the integer 1, so only 1 sets plan_pending; a value of
      // any type but INTEGER or NULL makes the whole answer none.
      case SQLITE_INTEGER: state.plan_pending = sqlite3_column_int64(st.get(), 0) == 1; break;
      default: return std::nullopt;
    }
    if (st.type(1) == SQLITE_TEXT) {
      if (auto todos = json::parse(st.bytes(1))) state.tasks = todos_in(*todos);
    } else if (st.type(1) != SQLITE_NULL) {
      return std::nullopt;
    }
  }

  Statement tools(*store,
                  "select json_extract(value, '$.toolFormerData.name'), "
                  "json_extract(value, '$.toolFormerData.status'), "
                  "json_extract(value, '$.toolFormerData.userDecision'), "
                  "json_extract(value, '$.toolFormerData.additionalData.reviewData.status') "
                  "from cursorDiskKV where key >= ?1 and key < ?2 and value like "
                  "'%\"toolFormerData\"%'");
  // ";" is the byte right after ":", so the range from "bubbleId:<chat>:" up to but not including
  // "bubbleId:<chat>;" covers exactly the keys that start with the first prefix.
  if (!tools || !tools.bind(1, fmt::format("bubbleId:{}:", chat)) ||
      !tools.bind(2, fmt::format("bubbleId:{};", chat)))
    return std::nullopt;
  int rc = tools.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  for (; rc == SQLITE_ROW; rc = tools.step()) {
    auto name = text_or_null(tools, 0);
    auto status = text_or_null(tools, 1);
    auto decision = text_or_null(tools, 2);
    auto review = text_or_null(tools, 3);
    // A row with any of the four values of a type other than text or NULL is skipped.
    if (!name || !status || !decision || !review) continue;
    if (*review == "Requested" && *status == "loading") {
      // A plan waiting for review shows as a plan, not as an approval.
      if (*name == "create_plan") continue;
      state.pending = Pending::Approval;
      // An approval ends the scan and replaces any question found before it, so it takes
      // precedence.
      break;
    }
    // A loading question with no decision yet sets Question, but the scan goes on, so a later
    // approval can still replace it.
    if (*name == "ask_question" && *status == "loading" && !*decision)
      state.pending = Pending::Question;
  }
  return state;
}

// ---- The command-line agent's chat stores -------------------------------------------

fs::path cli_chats(const fs::path& home) { return home / agents::cursor.folder / "chats"; }

std::optional<fs::path> cli_chat_dir(const fs::path& chats, std::string_view chat) {
  if (!valid_chat_id(chat)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(chats, ec);
  if (ec) return std::nullopt;
  // Each entry of the chats folder is tried as the parent of a folder named `chat`, and the first
  // for which store::folder_at holds wins. Directory order is unspecified, so among several
  // matches any may be chosen; an iteration error ends the search with none.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / chat;
    if (store::folder_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> cli_title(const fs::path& chats, std::string_view chat) {
  auto dir = cli_chat_dir(chats, chat);
  if (!dir) return std::nullopt;
  auto contents = store::read_text(*dir / "meta.json");
  if (!contents) return std::nullopt;
  auto meta = json::parse(*contents);
  if (!meta) return std::nullopt;
  auto title = json_at(*meta, {"title"});
  if (!title) return std::nullopt;
  return title_text(*title);
}

std::optional<std::string> blob(const Store& store, std::string_view id) {
  Statement st(store, "select data from blobs where id = ?1");
  // The raw id is written as lowercase hex to match the blobs table's ids; data of any type but
  // BLOB answers none.
  if (!st || !st.bind(1, lower_hex(id)) || st.step() != SQLITE_ROW) return std::nullopt;
  if (st.type(0) != SQLITE_BLOB) return std::nullopt;
  return st.bytes(0);
}

std::vector<std::pair<std::uint64_t, ProtoValue>> proto_fields(std::string_view bytes) {
  std::vector<std::pair<std::uint64_t, ProtoValue>> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto key = varint(bytes, at);
    if (!key) break;
    // The key packs the field number above a three-bit wire type. Example: 0x1A is field 3 with
    // wire type 2, a length-delimited field.
    std::uint64_t field = *key >> 3;
    switch (*key & 7) {
      case 0: {
        auto value = varint(bytes, at);
        if (!value) return fields;
        fields.emplace_back(field, *value);
        break;
      }
      case 1:
      case 5: {
        // Wire types 1 and 5 are fixed 8- and 4-byte values, skipped without being listed; the
        // check against the remaining bytes keeps `at` within `bytes`.
        std::size_t skip = (*key & 7) == 1 ? 8 : 4;
        if (skip > bytes.size() - at) return fields;
        at += skip;
        break;
      }
      case 2: {
        auto length = varint(bytes, at);
        // Compared against what remains, so that no length can overflow.
        if (!length || *length > bytes.size() - at) return fields;
        // The value is a view into `bytes`, valid only while the caller's buffer lives.
        fields.emplace_back(field, bytes.substr(at, static_cast<std::size_t>(*length)));
        at += static_cast<std::size_t>(*length);
        break;
      }
      // Any other wire type ends the list with the fields read so far.
      default:
        return fields;
    }
  }
  return fields;
}

std::vector<event::TaskItem> cli_todos(
    std::string_view root,
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::vector<event::TaskItem> items;
  for (const auto& [field, value] : proto_fields(root)) {
    const auto* id_bytes = std::get_if<std::string_view>(&value);
    // In the root message only length-delimited field 3 entries name items, each holding the raw
    // id of the item's blob.
    if (field != 3 || id_bytes == nullptr) continue;
    auto item_blob = lookup(*id_bytes);
    if (!item_blob) continue;
    std::optional<std::string> id, text;
    std::optional<event::TaskStatus> status;
    // Within an item, length-delimited field 1 is the id, field 2 the text and varint field 3 the
    // status; a repeated field overwrites the earlier value.
    for (const auto& [number, item_value] : proto_fields(*item_blob)) {
      if (const auto* slice = std::get_if<std::string_view>(&item_value)) {
        bool utf8 = json::valid_utf8(*slice);
        // Bytes that aren't valid UTF-8 clear the value, which drops the item.
        if (number == 1) id = utf8 ? std::optional<std::string>(*slice) : std::nullopt;
        if (number == 2)
          text = utf8 ? std::optional<std::string>(event::truncate_chars(*slice, 200)) : std::nullopt;
      } else if (number == 3) {
        // The variant holds a number here because the view check above failed.
        std::uint64_t code = std::get<std::uint64_t>(item_value);
        // Codes 1 and 2 map to pending and in progress, 3 and 4 both to completed; any other code
        // leaves no status and drops the item.
        status = code == 1   ? std::optional(event::TaskStatus::Pending)
                 : code == 2 ? std::optional(event::TaskStatus::InProgress)
                 : code == 3 || code == 4 ? std::optional(event::TaskStatus::Completed)
                                          : std::nullopt;
      }
    }
    // Items whose blob can't be fetched, or that lack an id, text or known status, are left out;
    // the kept ones follow the root's field order.
    if (id && text && status) items.push_back(event::TaskItem{*id, *text, std::nullopt, *status});
  }
  return items;
}

std::optional<CliChat> cli_chat(const fs::path& chats, std::string_view chat) {
  auto dir = cli_chat_dir(chats, chat);
  if (!dir) return std::nullopt;
  auto store = open_store(*dir / "store.db");
  if (!store) return std::nullopt;
  std::optional<std::string> hex;
  {
    Statement st(*store, "select value from meta where key = '0'");
    // The meta row with key '0' must hold text; a missing row or a value of another type answers
    // none.
    if (!st || st.step() != SQLITE_ROW || st.type(0) != SQLITE_TEXT) return std::nullopt;
    hex = st.bytes(0);
  }
  // The hexadecimal text decodes to the bytes of a JSON document.
  auto bytes = hex_bytes(*hex);
  if (!bytes) return std::nullopt;
  auto meta = json::parse(*bytes);
  if (!meta) return std::nullopt;

  CliChat out;
  // A missing or unreadable root blob leaves tasks empty while the rest of the chat is still
  // answered.
  if (auto root_id = json_at(*meta, {"latestRootBlobId"})) {
    if (auto root_bytes = hex_bytes(*root_id)) {
      if (auto root = blob(*store, *root_bytes)) {
        // The lambda borrows `store`, which outlives the cli_todos call.
        out.tasks = cli_todos(*root, [&](std::string_view id) { return blob(*store, id); });
      }
    }
  }
  auto parent = json_at(*meta, {"subagentInfo", "parentAgentId"});
  auto tool_call = json_at(*meta, {"subagentInfo", "toolCallId"});
  // A subagent is recorded only when both the parent and the tool call id are present; the root
  // parent falls back to the parent.
  if (parent && tool_call) {
    SubagentInfo info;
    info.parent = std::string(*parent);
    info.root_parent = std::string(json_at(*meta, {"subagentInfo", "rootParentAgentId"}).value_or(*parent));
    info.tool_call_id = std::string(*tool_call);
    if (auto type = json_at(*meta, {"subagentInfo", "typeName"})) info.type_name = std::string(*type);
    out.subagent = std::move(info);
  }
  if (auto mode = json_at(*meta, {"mode"})) out.mode = std::string(*mode);
  if (auto mode = json_at(*meta, {"approvalMode"})) out.approval_mode = std::string(*mode);
  // Anything but a JSON true, including a missing key, leaves run_everything false.
  out.run_everything = json_bool_at(*meta, {"isRunEverything"}) == true;
  return out;
}

std::optional<CliChat> cli_chat_of(std::string_view conversation) {
  // Outside the command-line agent the answer is none, and the home folder is not looked up.
  if (!text::env_set("CURSOR_INVOKED_AS")) return std::nullopt;
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return cli_chat(cli_chats(*home), conversation);
}

// ---- Titles -------------------------------------------------------------------------

std::optional<std::string> title_of(std::string_view chat) {
  // In the cloud the metadata name is tried first, then the cached cloud name; no local store is
  // read.
  if (in_cloud()) {
    if (auto name = metadata_name(chat)) return name;
    return cached_cloud_name(chat);
  }
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  // Under the command-line agent only the chat's meta.json is read; a missing title there doesn't
  // fall back to the app's store.
  if (text::env_set("CURSOR_INVOKED_AS")) return cli_title(cli_chats(*home), chat);
  // Passing the chat narrows the query to that one chat's row.
  auto titles = app_titles(app_store(*home), chat);
  if (!titles) return std::nullopt;
  auto found = titles->find(std::string(chat));
  if (found == titles->end()) return std::nullopt;
  return found->second;
}

}  // namespace adapter::cursor
