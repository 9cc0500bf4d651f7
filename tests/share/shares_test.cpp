/*
 * Tests how saved shares are named, written, read back and checked for a live holder, all in a
 * fresh temporary folder. save_share writes a share as JSON under a per-site, per-scope path from
 * share_path, and saved_share reads it back only when the file is small enough, well formed and
 * matches the asked site and scope. shared_elsewhere and sharing_now decide whether another
 * running process holds a share, by its sharer identity. Sleeper gives those checks a live process
 * that is not the test itself.
 */
#include "core/store.hpp"
#include "share/shares.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/process.hpp"
#include "support.hpp"

// Needed by posix_spawnp in Sleeper, so that the child gets the test's own environment.
extern char** environ;

namespace {

using remote::SavedShare;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const std::string site = "https://s.example";

// Fields in declaration order: site, target, id, link, write_token, offset, account, sharer; no
// target means the share covers all of the site.
SavedShare sample() {
  return {site, std::nullopt, "log1", "https://s.example/s/log1", "wt-1", 42, "ada@example.com",
          std::nullopt};
}

// The first entry of the lineage for the test's own pid is the test process itself, so this share
// is held here and not elsewhere.
std::string own_identity() {
  return process::lineage(static_cast<std::uint32_t>(::getpid())).at(0).identity();
}

// A child that sleeps until it is killed, for a process that is alive.
class Sleeper {
 public:
  Sleeper() {
    char program[] = "sleep", seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    // On a failed spawn pid_ stays -1, and the destructor then kills and reaps nothing.
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Polls up to 100 times at 10 ms, about a second, because the new child may not be visible to
  // process::info at once; gives an empty string if it never is, which WhoHoldsAShare asserts
  // against.
  std::string identity() const {
    for (int i = 0; i < 100; ++i) {
      if (auto p = process::info(static_cast<std::uint32_t>(pid_))) return p->identity();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
};

TEST(SavedShares, FilesPerSiteAndScope) {
  TempDir dir;
  // In these names ':', '/' and '.' become '_' while '-' is kept, and the scope is "all" when
  // there is no target.
  EXPECT_EQ(remote::share_path(dir.path(), site, std::nullopt),
            dir / "shares" / "https___s_example-all.json");
  EXPECT_EQ(remote::share_path(dir.path(), site, "claude-code:ab/c"),
            dir / "shares" / "https___s_example-claude-code_ab_c.json");

  SavedShare all = sample();
  SavedShare one = sample();
  one.target = "codex:t1";
  one.id = "log2";
  one.sharer = "1@2";
  const auto all_path = remote::share_path(dir.path(), site, all.target);
  const auto one_path = remote::share_path(dir.path(), site, one.target);
  remote::save_share(all, all_path);
  remote::save_share(one, one_path);
  // Both the share file and its shares folder must be readable and writable by their owner only.
  struct stat st {};
  ASSERT_EQ(::stat(all_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "shares").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Pretty-printed with two-space indents, keys in field order, null for an absent optional and no
  // newline at the end.
  EXPECT_EQ(read_file(all_path),
            "{\n  \"site\": \"https://s.example\",\n  \"target\": null,\n  \"id\": \"log1\",\n"
            "  \"link\": \"https://s.example/s/log1\",\n  \"write_token\": \"wt-1\",\n"
            "  \"offset\": 42,\n  \"account\": \"ada@example.com\",\n  \"sharer\": null\n}");

  EXPECT_EQ(remote::saved_share(false, all_path, site, std::nullopt), all);
  EXPECT_EQ(remote::saved_share(false, one_path, site, one.target), one);
  // With the first argument true, even a file that matches gives no share.
  EXPECT_EQ(remote::saved_share(true, all_path, site, std::nullopt), std::nullopt);
  // Each scope sees only its own file, and only for its exact site.
  EXPECT_EQ(remote::saved_share(false, all_path, site, one.target), std::nullopt);
  EXPECT_EQ(remote::saved_share(false, one_path, site, std::nullopt), std::nullopt);
  // The site must match exactly: one trailing slash is already a different site.
  EXPECT_EQ(remote::saved_share(false, all_path, site + "/", std::nullopt), std::nullopt);
  EXPECT_EQ(remote::saved_share(false, dir / "missing.json", site, std::nullopt), std::nullopt);
}

TEST(SavedShares, UnreadableFilesAreNoShare) {
  const std::string head = R"({"site":"https://s.example","id":"i","link":"l","write_token":"w",)";
  // Unknown keys, nested values and explicit nulls are allowed, and an offset up to
  // 18446744073709551615 reads; one more, a string, a negative, a fraction, a repeated key, a
  // non-string sharer, text after the object, a missing write_token or a bad UTF-8 byte each make
  // the file no share.
  const std::pair<std::string, bool> cases[] = {
      {head + R"("offset":0})", true},
      {head + R"("offset":18446744073709551615,"target":null,"account":null,"x":{"y":[]}})", true},
      {head + R"("offset":18446744073709551616})", false},
      {head + R"("offset":"5"})", false},
      {head + R"("offset":-1})", false},
      {head + R"("offset":1.5})", false},
      {head + R"("offset":1,"offset":2})", false},
      {head + R"("offset":1,"sharer":5})", false},
      {head + R"("offset":1} x)", false},
      {R"({"site":"https://s.example","id":"i","link":"l","offset":1})", false},
      {head + "\"offset\":1,\"account\":\"\xff\"}", false},
  };
  TempDir dir;
  for (const auto& [text, ok] : cases) {
    write_file(dir / "s.json", text);
    EXPECT_EQ(remote::saved_share(false, dir / "s.json", site, std::nullopt).has_value(), ok)
        << text;
    EXPECT_EQ(SavedShare::parse(text).has_value(), ok) << text;
  }
  // A file larger than any share isn't read, whatever it holds.
  write_file(dir / "s.json", head + R"("offset":0})" + std::string(store::max_whole_file, ' '));
  // The valid object is followed by max_whole_file spaces, so its size alone rules it out.
  EXPECT_EQ(remote::saved_share(false, dir / "s.json", site, std::nullopt), std::nullopt);
}

TEST(SavedShares, AShareThatCannotBeSavedIsReported) {
  TempDir dir;
  // A folder with a child at the file's path makes the save fail, which is reported on stderr with
  // the path and the reason, not thrown.
  std::filesystem::create_directories(dir / "s.json" / "x");
  testing::internal::CaptureStderr();
  remote::save_share(sample(), dir / "s.json");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Couldn't save this share for next time (" + (dir / "s.json").string() +
                              ": "))
      << err;
  EXPECT_TRUE(err.ends_with("); the next run will start a new one.\n")) << err;
}

TEST(SavedShares, WhoHoldsAShare) {
  Sleeper other;
  const std::string live = other.identity();
  ASSERT_FALSE(live.empty());
  // An identity is split at '@' into a pid and a start value, to build near misses below.
  const std::string pid = live.substr(0, live.find('@'));
  const std::string start = live.substr(live.find('@') + 1);
  // Only the live child's exact identity counts: no sharer, the test's own identity, the same pid
  // with a later start, a bare pid, a non-numeric pair and an unused pid all give false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {own_identity(), false},
      {live, true},
      {pid + "@" + std::to_string(std::stoull(start) + 1), false},
      {pid, false},
      {"x@y", false},
      {"4194303@1", false},
  };
  for (const auto& [sharer, held] : cases) {
    SavedShare share = sample();
    share.sharer = sharer;
    EXPECT_EQ(remote::shared_elsewhere(share), held) << sharer.value_or("(none)");
  }
}

TEST(SavedShares, SharingNowLooksAtEveryFile) {
  TempDir dir;
  EXPECT_FALSE(remote::sharing_now(dir.path(), site));  // no shares folder
  Sleeper other;
  SavedShare held = sample();
  held.sharer = other.identity();
  SavedShare mine = sample();
  mine.sharer = own_identity();
  // A subfolder and a file that is not JSON in the shares folder are skipped without error.
  std::filesystem::create_directories(dir / "shares" / "a-folder");
  write_file(dir / "shares" / "junk", "not a share");
  remote::save_share(mine, dir / "shares" / "mine.json");
  EXPECT_FALSE(remote::sharing_now(dir.path(), site));
  SavedShare elsewhere = held;
  elsewhere.site = "https://other.example";
  remote::save_share(elsewhere, dir / "shares" / "other.json");
  EXPECT_FALSE(remote::sharing_now(dir.path(), site));
  // Every file in the folder is read whatever its name, not only those share_path would make.
  remote::save_share(held, dir / "shares" / "any name.txt");
  EXPECT_TRUE(remote::sharing_now(dir.path(), site));
  // Unlike saved_share, sharing_now still matches the site with trailing slashes added.
  EXPECT_TRUE(remote::sharing_now(dir.path(), site + "//"));
  EXPECT_FALSE(remote::sharing_now(dir.path(), "https://third.example"));
}

}  // namespace
