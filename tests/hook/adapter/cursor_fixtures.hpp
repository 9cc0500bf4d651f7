// Fixtures for the Cursor adapter's tests: stores built with the SQLite C
// API in the shapes Cursor writes them, a small protobuf encoder, and a
// scoped environment.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hook/adapter/cursor.hpp"
#include "hook/adapter/cursor_store.hpp"
#include "support.hpp"

namespace cursor_fixtures {

namespace fs = std::filesystem;

using Env = testsupport::ScopedEnv;

/// An environment with no Cursor setting variables and HOME at `home`.
inline void app_setting(Env& env, const fs::path& home) {
  env.set("HOME", home.string())
      .set("CURSOR_INVOKED_AS", std::nullopt)
      .set("CLOUD_AGENT_ALL_SECRET_NAMES", std::nullopt)
      .set("KESTRUNE_AGENT_COMMANDS", std::nullopt);
}

/// A writable connection to a fixture database, created when missing.
class Db {
 public:
  explicit Db(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      ADD_FAILURE() << "opening " << path;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close_v2(db_); }

  /// Runs statements without parameters.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }

  /// A parameter: text, a blob (bytes), an integer or NULL.
  struct Param {
    enum Kind { Text, Blob, Int, Null } kind;
    std::string bytes;
    long long number = 0;
  };
  static Param text(std::string t) { return {Param::Text, std::move(t)}; }
  static Param blob(std::string b) { return {Param::Blob, std::move(b)}; }
  static Param integer(long long n) { return {Param::Int, {}, n}; }
  static Param null() { return {Param::Null, {}}; }

  /// Runs one statement with bound parameters.
  void run(const std::string& sql, const std::vector<Param>& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      int at = static_cast<int>(i + 1);
      const Param& p = params[i];
      switch (p.kind) {
        case Param::Text:
          sqlite3_bind_text(st, at, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT);
          break;
        case Param::Blob:
          sqlite3_bind_blob(st, at, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT);
          break;
        case Param::Int: sqlite3_bind_int64(st, at, p.number); break;
        case Param::Null: sqlite3_bind_null(st, at); break;
      }
    }
    if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

/// The app's state database with its two tables.
class AppDb : public Db {
 public:
  explicit AppDb(const fs::path& path, bool wal = false) : Db(path) {
    if (wal) exec("pragma journal_mode=wal");
    exec("create table if not exists composerHeaders (composerId text primary key, "
         "isArchived integer, value text);"
         "create table if not exists cursorDiskKV (key text unique on conflict replace, value blob)");
  }
  /// A chat header: its JSON value and archived flag.
  AppDb& header(const std::string& id, const std::string& value, bool archived = false) {
    run("insert or replace into composerHeaders values (?1, ?2, ?3)",
        {text(id), integer(archived ? 1 : 0), text(value)});
    return *this;
  }
  /// One key of cursorDiskKV.
  AppDb& kv(const std::string& key, const std::string& value) {
    run("insert into cursorDiskKV values (?1, ?2)", {text(key), text(value)});
    return *this;
  }
};

/// A protobuf message writer.
class Proto {
 public:
  static std::string varint(std::uint64_t v) {
    std::string out;
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      if (v != 0) b |= 0x80;
      out += static_cast<char>(b);
    } while (v != 0);
    return out;
  }
  Proto& number(std::uint64_t field, std::uint64_t value) {
    bytes_ += varint(field << 3 | 0) + varint(value);
    return *this;
  }
  Proto& bytes(std::uint64_t field, const std::string& value) {
    bytes_ += varint(field << 3 | 2) + varint(value.size()) + value;
    return *this;
  }
  Proto& raw(const std::string& value) {
    bytes_ += value;
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

inline std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

/// One todo of the command-line agent's store.
struct CliTodo {
  std::string id, text;
  std::uint64_t status;
};

/// A command-line chat folder "{chats}/{workspace}/{id}" with its store.db
/// and meta.json.
class CliStore {
 public:
  CliStore(const fs::path& chats, const std::string& id, const std::string& workspace = "ws1")
      : dir_(chats / workspace / id), db_(dir_ / "store.db") {
    db_.exec("create table meta (key text primary key, value text);"
             "create table blobs (id text primary key, data blob)");
  }
  const fs::path& dir() const { return dir_; }
  Db& db() { return db_; }

  /// The metadata row, written as Cursor writes it: the JSON text in hex.
  CliStore& meta(const std::string& json_text) {
    db_.run("insert or replace into meta values ('0', ?1)", {Db::text(hex(json_text))});
    return *this;
  }
  /// Stores a blob and answers its raw id.
  std::string put(const std::string& data) {
    std::string id = "\x0b\x01" + std::string(1, static_cast<char>(next_++)) + "\xfe";
    db_.run("insert into blobs values (?1, ?2)", {Db::text(hex(id)), Db::blob(data)});
    return id;
  }
  /// Stores the todos and a root blob naming them; answers the root's id in hex.
  std::string todos(const std::vector<CliTodo>& todos) {
    Proto root;
    for (const CliTodo& t : todos)
      root.bytes(3, put(Proto().bytes(1, t.id).bytes(2, t.text).number(3, t.status).str()));
    return hex(put(root.str()));
  }
  CliStore& title(const std::string& meta_json) {
    testsupport::write_file(dir_ / "meta.json", meta_json);
    return *this;
  }

 private:
  fs::path dir_;
  Db db_;
  int next_ = 1;
};

/// The file's bytes and modification time, and the names in its folder.
struct Snapshot {
  std::string bytes;
  struct timespec mtime{};
  std::vector<std::string> names;

  static Snapshot of(const fs::path& file) {
    Snapshot s;
    s.bytes = testsupport::read_file(file);
    struct stat st{};
    ::stat(file.c_str(), &st);
    s.mtime = st.st_mtim;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      s.names.push_back(e.path().filename().string());
    std::sort(s.names.begin(), s.names.end());
    return s;
  }
  /// Expects `file` unchanged since this snapshot.
  void expect_same(const fs::path& file) const {
    Snapshot now = of(file);
    EXPECT_EQ(now.bytes, bytes) << file;
    EXPECT_EQ(now.mtime.tv_sec, mtime.tv_sec) << file;
    EXPECT_EQ(now.mtime.tv_nsec, mtime.tv_nsec) << file;
    EXPECT_EQ(now.names, names) << file;
  }
};

}  // namespace cursor_fixtures
