/*
 * Tests the snapshot commands: naming pictures from a timestamp and a try number, saving them
 * under an images folder in a data directory with the first free name, and rendering a loaded
 * graph to PNG or SVG. Graphs come from GraphBuilder, and each result is checked by reading the
 * file back, either decoding it with read_png or comparing its text with image::svg. ScopedEnv
 * fixes the clock value and clears outside session and link settings for each test.
 */
#include "cli/snapshot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "image_support.hpp"
#include "support.hpp"
#include "view/image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace imagetest;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The half second is dropped from names: 12:00:09.500 is stamped as 120009.
const auto noon = *clock::parse("2026-07-04T12:00:09.500Z");

TEST(SnapshotPicture, NamesAreStampedWithTheTimeAndTry) {
  // Try 1 has no suffix. Later tries append "-N", so try 1000 ends in "-1000".
  EXPECT_EQ(cli::picture_name(noon, 1), "kestrune-20260704-120009.png");
  EXPECT_EQ(cli::picture_name(noon, 2), "kestrune-20260704-120009-2.png");
  EXPECT_EQ(cli::picture_name(noon, 1000), "kestrune-20260704-120009-1000.png");
}

TEST(SnapshotPicture, SavesUnderTheFirstFreeName) {
  TempDir tmp;
  fs::path data = tmp.path() / "data";  // not made yet: images is made with its parents
  auto first = cli::save_picture(data, "one", noon);
  auto second = cli::save_picture(data, "two", noon);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_EQ(*first, data / "images" / "kestrune-20260704-120009.png");
  EXPECT_EQ(*second, data / "images" / "kestrune-20260704-120009-2.png");
  EXPECT_EQ(read_file(*first), "one");
  EXPECT_EQ(read_file(*second), "two");
  struct stat st {};
  ASSERT_EQ(::stat((data / "images").c_str(), &st), 0);
  // The folder's mode is 0700 less the process umask. The lambda reads the umask by setting it to
  // 0 and then restoring it, so a umask of 022 still leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // Every name taken up to the thousandth try: that one's name is the error.
  for (int attempt = 3; attempt <= 1000; ++attempt)
    testsupport::write_file(data / "images" / cli::picture_name(noon, attempt), "");
  // With tries 1 to 1000 all taken, saving fails. The error names the 1000th path, so the search
  // stops there.
  auto full = cli::save_picture(data, "three", noon);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), fmt::format("writing {}: File exists",
                                      (data / "images" / cli::picture_name(noon, 1000)).string()));

  // A file where the folder should be.
  testsupport::write_file(tmp.path() / "file", "");
  // A regular file where the data folder should be makes creating images fail, with an error
  // prefixed "creating <path>: ".
  auto blocked = cli::save_picture(tmp.path() / "file", "x", noon);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with(
      fmt::format("creating {}: ", (tmp.path() / "file" / "images").string())))
      << blocked.error();
}

/// A loaded graph of two sessions in a data folder.
cli::LoadedGraph loaded(const fs::path& data) {
  // The two sessions differ in agent, state and title. The title "First" is used later to show
  // that --all drew both.
  GraphBuilder g;
  g.session("claude-code:aaaa1111", State::Working).title = "First";
  g.session("codex:bbbb2222", State::Idle).title = "Second";
  return {std::move(g.graph), data};
}

TEST(SnapshotPicture, PngInTheImagesFolderOrSvgAtOut) {
  TempDir tmp;
  // KESTRUNE_NOW sets the time drawn into the picture but not the file name's stamp, as the checks
  // below show.
  ScopedEnv env("KESTRUNE_NOW", "2026-03-01T10:30:05Z");
  ScopedEnv no_session("CLAUDE_CODE_SESSION_ID", std::nullopt);
  ScopedEnv links(testsupport::no_links());
  cli::LoadedGraph graph = loaded(tmp.path());

  cli::Snapshot options;
  // "codex:bbbb" is a prefix. It selects codex:bbbb2222, as the SVG comparison with that full id
  // confirms.
  options.session = "codex:bbbb";
  options.theme = cli::ThemeArg::Dark;
  auto saved = cli::snapshot_picture(options, false, graph);
  ASSERT_TRUE(saved) << saved.error();
  // Stamped with the system clock, not KESTRUNE_NOW.
  EXPECT_TRUE(std::regex_match(
      *saved, std::regex(tmp.path().string() + "/images/kestrune-20[0-9]{6}-[0-9]{6}\\.png")))
      << *saved;
  EXPECT_EQ(saved->find("20260301"), std::string::npos);
  Png png = read_png(read_file(*saved));
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(png.width, 1080u);
  // The corner pixel checks that the dark theme reached the rendered PNG.
  EXPECT_EQ(png.at(0, 0), (std::array<unsigned char, 4>{0x13, 0x13, 0x15, 255}));

  options.out = tmp.path() / "pic.svg";
  auto svg = cli::snapshot_picture(options, true, graph);
  ASSERT_TRUE(svg) << svg.error();
  // When out is set, the result is that path as a string.
  EXPECT_EQ(*svg, options.out->string());
  std::string text = read_file(*options.out);
  EXPECT_EQ(text, image::svg(graph.graph, {"codex:bbbb2222"},
                             {*clock::parse("2026-03-01T10:30:05Z"), cli::ThemeArg::Dark}));

  // No --force: the file is left alone; with it, replaced.
  auto again = cli::snapshot_picture(options, true, graph);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), options.out->string() + " already exists; add --force to replace it");
  // With force the existing file is replaced. Switching to all draws both sessions, so "First"
  // appears.
  options.force = true;
  options.session.reset();
  options.all = true;
  ASSERT_TRUE(cli::snapshot_picture(options, true, graph));
  EXPECT_NE(read_file(*options.out).find(">First<"), std::string::npos);

  // --out with a PNG name: a PNG there.
  options.out = tmp.path() / "pic.PNG";
  ASSERT_TRUE(cli::snapshot_picture(options, false, graph));
  EXPECT_EQ(read_png(read_file(*options.out)).error, "");
}

TEST(SnapshotPicture, NothingToDraw) {
  TempDir tmp;
  cli::Snapshot options;
  // An empty graph fails with no_sessions, whose message names the data folder and how to start
  // recording.
  auto none = cli::snapshot_picture(options, false, {{}, tmp.path()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), cli::no_sessions(tmp.path()));
  EXPECT_EQ(none.error(),
            fmt::format("no sessions recorded yet in {}. Run `kestrune install claude-code` (or "
                        "`install codex`), then start a new session.",
                        tmp.path().string()));
  options.session = "nothing-like-it";
  auto unmatched = cli::snapshot_picture(options, false, loaded(tmp.path()));
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error(), "no session matches nothing-like-it");
  // A session that matches nothing fails before the images folder is created.
  EXPECT_FALSE(fs::exists(tmp.path() / "images"));
}

}  // namespace
