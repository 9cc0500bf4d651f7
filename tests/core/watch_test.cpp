/*
 * Tests watch::folder, whose watcher reports on drain the names of changed entries, each once and
 * in byte order. The watcher sets lost when the path no longer names the watched folder or when
 * the kernel drops events. No watcher is returned for a path that is not a folder.
 */
#include "core/watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;
using Names = std::vector<std::string>;

// Each test gets its own temporary directory with an events folder created before it runs.
class Watch : public testing::Test {
 protected:
  TempDir tmp_;
  fs::path dir_ = tmp_ / "events";
  void SetUp() override { fs::create_directories(dir_); }
  void append(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::app | std::ios::binary) << text;
  }
};

TEST_F(Watch, NamesEachChangedEntryOnceInTheOrderOfTheirBytes) {
  append("a", "1\n");
  append("c", "1\n");
  append("e", "1\n");
  append("f", "1\n");
  append("quiet", "1\n");
  auto watcher = watch::folder(dir_);
  ASSERT_TRUE(watcher);
  // Files that existed before watching began are not reported.
  EXPECT_EQ(watcher->drain().names, Names{});

  // Appended (twice), created, cut short, renamed over, removed, touched,
  // renamed away; a file outside the folder and reading leave no trace.
  append("a", "2\n");
  append("b", "1\n");
  append("a", "3\n");
  ASSERT_EQ(::truncate((dir_ / "c").c_str(), 0), 0);
  write_file(tmp_ / "new", "x\n");
  fs::rename(tmp_ / "new", dir_ / "d");
  fs::remove(dir_ / "e");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), nullptr, 0), 0);
  fs::rename(dir_ / "f", tmp_ / "f");
  write_file(tmp_ / "outside", "x\n");
  (void)testsupport::read_file(dir_ / "quiet");
  // a appears once although it was appended twice. Reading quiet and writing outside the folder
  // are not reported.
  const Names changed = {"a", "b", "c", "d", "e", "f"};
  watch::Changes got = watcher->drain();
  EXPECT_FALSE(got.lost);
  EXPECT_EQ(got.names, changed);
  // A drain empties what was gathered, so a second drain finds nothing.
  EXPECT_EQ(watcher->drain().names, Names{});
}

TEST_F(Watch, SaysLostWhenTheFolderGoesOrIsAnotherOne) {
  // Each way the path stops naming the folder watched; the watcher then says
  // so at every drain, and a new one watches what is there now.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&, const fs::path&)>>>
      cases = {
          {"removed", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); }},
          {"renamed away", [](const fs::path& dir, const fs::path& tmp) { fs::rename(dir, tmp / "gone"); }},
          {"another renamed over it",
           [](const fs::path& dir, const fs::path& tmp) {
             fs::create_directory(tmp / "other");
             fs::remove(dir / "a");
             fs::rename(tmp / "other", dir);  // over the folder, now empty
           }},
          {"its parent moved, another made in its place",
           [](const fs::path& dir, const fs::path& tmp) {
             fs::rename(dir.parent_path(), tmp / "moved");
             fs::create_directories(dir);
           }},
          {"a link to it turned elsewhere",
           [](const fs::path& dir, const fs::path& tmp) {
             fs::create_directory(tmp / "elsewhere");
             fs::remove(dir);
             fs::create_directory_symlink(tmp / "elsewhere", dir);
           }},
      };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    TempDir tmp;
    fs::path dir = tmp / "data" / "events";
    fs::create_directories(dir);
    // For this case the path must already be a link to another folder before watching starts.
    if (what == "a link to it turned elsewhere") {
      fs::create_directory(tmp / "first");
      fs::remove(dir);
      fs::create_directory_symlink(tmp / "first", dir);
    }
    auto watcher = watch::folder(dir);
    ASSERT_TRUE(watcher);
    write_file(dir / "a", "1\n");
    change(dir, tmp.path());
    // lost is reported again at each drain, not just once.
    EXPECT_TRUE(watcher->drain().lost);
    EXPECT_TRUE(watcher->drain().lost);
    // Where the path names nothing, there is no folder to watch again.
    if (!fs::exists(dir)) continue;
    auto again = watch::folder(dir);
    ASSERT_TRUE(again);
    write_file(dir / "b", "1\n");
    watch::Changes got = again->drain();
    EXPECT_FALSE(got.lost);
    EXPECT_EQ(got.names, Names{"b"});
  }
}

TEST_F(Watch, SaysLostWhenTheKernelDropsEvents) {
  // Reads the kernel's inotify queue limit. The test skips above 100000, since it needs that many
  // writes.
  int most = std::stoi(testsupport::read_file("/proc/sys/fs/inotify/max_queued_events"));
  if (most > 100'000) GTEST_SKIP() << "the kernel keeps " << most << " events";
  auto watcher = watch::folder(dir_);
  ASSERT_TRUE(watcher);
  // Writes to two files in turn: the kernel merges only an event like the
  // one just before it.
  int a = ::open((dir_ / "a").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int b = ::open((dir_ / "b").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // That is most + 1 writes, alternating files, so no event merges into the one before it and the
  // queue overflows. names is then empty.
  for (int i = 0; i <= most; ++i) ASSERT_EQ(::write(i % 2 ? b : a, "x\n", 2), 2);
  ::close(a);
  ::close(b);
  watch::Changes got = watcher->drain();
  EXPECT_TRUE(got.lost);
  EXPECT_EQ(got.names, Names{});
}

// Neither a missing path nor a regular file gives a watcher.
TEST_F(Watch, NoneWhereThereIsNoFolder) {
  EXPECT_FALSE(watch::folder(dir_ / "missing"));
  write_file(dir_ / "file", "x\n");
  EXPECT_FALSE(watch::folder(dir_ / "file"));
}

}  // namespace
