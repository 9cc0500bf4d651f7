/*
 * Tests for the paths module. It picks the data folder from KESTRUNE_HOME or HOME, with a fallback
 * to the password entry. It turns agent and session ids into file names, keeps those names inside
 * the events folder, searches PATH for executables, lists folders and finds a program inside app
 * bundles. Several tests change process-wide state, namely environment variables through
 * testsupport::ScopedEnv and the current directory, and put it back at the end of their scope.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// Sets (or unsets, with nullopt) an environment variable until destroyed.
void touch(const fs::path& p, fs::perms perms) {
  // Creates missing parent folders, writes a one-line shell script and then sets exactly the given
  // permissions, so each caller decides which execute bits the file has.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

// This is the home folder from the password entry of the real user id, which the data folder falls
// back to when HOME is empty or unset.
std::string passwd_home() { return getpwuid(getuid())->pw_dir; }

TEST(Paths, DataDirRules) {
  struct Case {
    std::optional<std::string> kestrune_home, home;
    std::optional<std::string> want;
  };
  // A non-empty KESTRUNE_HOME is used verbatim; otherwise the result is HOME joined to ".kestrune"
  // with a single '/' between them.
  const Case cases[] = {
      {"/x/k", "/h", "/x/k"},                   // taken as given
      {"~/rel dir ", "/h", "~/rel dir "},       // no expansion, no trimming
      {"rel/dir", "/h", "rel/dir"},             // relative stays relative
      {"", "/h", "/h/.kestrune"},               // empty is ignored
      {std::nullopt, "/h/", "/h/.kestrune"},    // one "/" between
      {std::nullopt, "", passwd_home() + "/.kestrune"},
      {std::nullopt, std::nullopt, passwd_home() + "/.kestrune"},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for this iteration only; the ASSERT ends the loop if
    // data_dir gives nothing.
    testsupport::ScopedEnv k("KESTRUNE_HOME", c.kestrune_home);
    testsupport::ScopedEnv h("HOME", c.home);
    auto got = paths::data_dir();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), *c.want) << c.kestrune_home.value_or("(unset)");
  }
}

// file_key joins the sanitized agent name, '-' and the sanitized id. Each UTF-8 character that is
// not an ASCII letter, digit or '-' becomes one '_', and each stray byte or NUL also becomes one
// '_'.
TEST(Paths, FileKeyKeepsOnlyLettersDigitsAndDash) {
  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"0b9f-AZaz09", "claude-code-0b9f-AZaz09"},
      {"a/b.c\xC3\xA9", "claude-code-a_b_c_"},   // "é" is one character, one "_"
      {"\xF0\x9F\x98\x80x", "claude-code-_x"},   // four bytes, one character
      {"\xFF\xFE", "claude-code-__"},            // stray bytes: one "_" each
      {"", "claude-code-"},
      {"../../x", "claude-code-______x"},
      {std::string("a\0b", 3), "claude-code-a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::file_key("claude-code", c.id), c.want);
  EXPECT_EQ(paths::file_key("a.b", "x"), "a_b-x");
  // Sanitizing is lossy: different ids can map to the same key.
  EXPECT_EQ(paths::file_key("codex", "a/b"), paths::file_key("codex", "a.b"));
}

// Because '/', '.' and '\\' all become '_', a hostile id such as "../../x" becomes
// "cursor-______x.jsonl". Its parent stays the events folder, both as joined and after lexical
// normalizing.
TEST(Paths, HostileIdsStayInsideTheEventsFolder) {
  const fs::path events = paths::events_dir("/data");
  EXPECT_EQ(events, fs::path("/data/events"));
  for (std::string id : {"../../x", "/etc/passwd", "..", ".", "a/../../b", "\\..\\x"}) {
    fs::path log = events / (paths::file_key("cursor", id) + ".jsonl");
    EXPECT_EQ(log.parent_path(), events) << id;
    EXPECT_EQ(log.lexically_normal().parent_path(), events) << id;
  }
}

// find_program goes through PATH entries in order and skips empty and relative entries, folders
// and files with no execute bit. It accepts a symlink whose target is executable only by others,
// and returns the link's path, not the target's.
TEST(Paths, FindProgramSearchesAbsoluteFoldersForExecutables) {
  testsupport::TempDir tmp;
  const fs::path& d = tmp.path();
  touch(d / "noexec/tool", fs::perms::owner_read | fs::perms::owner_write);
  touch(d / "real/tool-target", fs::perms::owner_read | fs::perms::others_exec);
  fs::create_directories(d / "linked");
  fs::create_symlink(d / "real/tool-target", d / "linked/tool");
  touch(d / "rel/tool", fs::perms::owner_all);
  fs::create_directories(d / "dirs/tool");  // a folder is not a program

  fs::path old = fs::current_path();
  // Changing into d means the relative entry "rel" would resolve to d/rel if relative entries
  // counted, so a match there would show up.
  fs::current_path(d);
  {
    testsupport::ScopedEnv path("PATH", "::rel:" + (d / "dirs").string() + ":" + (d / "noexec").string() + ":" +
                            (d / "linked").string() + ":" + (d / "rel").string());
    EXPECT_EQ(paths::find_program("tool"), d / "linked/tool");
    EXPECT_EQ(paths::find_program("missing"), std::nullopt);
  }
  {
    testsupport::ScopedEnv path("PATH", "rel:" + (d / "noexec").string());
    EXPECT_EQ(paths::find_program("tool"), std::nullopt);  // relative folders never count
  }
  {
    testsupport::ScopedEnv path("PATH", std::nullopt);
    // With PATH unset, no default folder list is searched, so even "sh" is not found.
    EXPECT_EQ(paths::find_program("sh"), std::nullopt);
  }
  fs::current_path(old);
  // executable_in checks a single folder directly, with no PATH involved.
  EXPECT_EQ(paths::executable_in(d / "rel", "tool"), d / "rel/tool");
  EXPECT_EQ(paths::executable_in(d / "noexec", "tool"), std::nullopt);
  // A name holding a NUL byte names no program, whatever is before the byte.
  EXPECT_EQ(paths::executable_in(d / "rel", std::string_view("tool\0x", 6)), std::nullopt);
}

TEST(Paths, AFolderHoldingANulByteListsNothing) {
  testsupport::TempDir tmp;
  touch(tmp.path() / "entry", fs::perms::owner_all);
  EXPECT_EQ(paths::list_dir(tmp.path()).size(), 1u);
  // The embedded NUL must make the listing empty rather than listing the folder before the byte.
  EXPECT_TRUE(paths::list_dir(tmp.path().string() + std::string("\0/x", 3)).empty());
}

TEST(Paths, ChatGptAppsAndCodexInside) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv home("HOME", tmp.path().string());
  // The system-wide location comes first, then the one under HOME.
  EXPECT_EQ(paths::chatgpt_apps(),
            (std::vector<fs::path>{"/Applications/ChatGPT.app", tmp.path() / "Applications/ChatGPT.app"}));
  EXPECT_EQ(paths::codex_in_apps(), std::nullopt);
  const fs::path codex = tmp.path() / "Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";
  touch(codex, fs::perms::owner_read);  // no execute bit needed
  EXPECT_EQ(paths::codex_in_apps(), codex);
}

}  // namespace
