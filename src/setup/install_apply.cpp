// The second half of an install or uninstall run: the plan shown, previewed
// or confirmed, and applied file by file with backups, atomic writes and the
// removal of the folders a removed file leaves empty. In cli:: with the rest
// of the install's front end (install_front.hpp says why).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "graph/choice.hpp"
#include "setup/install_front.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

using text::display;

/// Removes `dir` when it is empty; every failure is ignored.
void remove_if_empty(const fs::path& dir) { static_cast<void>(::rmdir(dir.c_str())); }

/// After a command or settings file went: the agent's folders it leaves
/// empty go too, from the skill's own folder up to the agent's.
void tidy_folders(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.filename() == "kestrune" && dir.parent_path().filename() == "skills") {
    remove_if_empty(dir);
    dir = dir.parent_path();
  }
  if (dir.filename() == "commands" || dir.filename() == "skills") {
    remove_if_empty(dir);
    dir = dir.parent_path();
  }
  const fs::path name = dir.filename();
  for (const agents::Agent& agent : agents::all)
    if (name == agent.folder || (!agent.skills.empty() && name == agent.skills)) {
      remove_if_empty(dir);
      return;
    }
}

std::expected<void, std::string> back_up(const fs::path& from, const fs::path& to) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("backing up to {}: {}", display(to), why));
  };
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return failed(store::Error::os(errno).text());
  auto bytes = store::read_whole(from);
  if (!bytes) return failed(bytes.error().text());
  if (auto w = store::write_atomic_with(to, *bytes, st.st_mode & 07777); !w)
    return failed(w.error().text());
  print(fmt::format("Backed up the old file to {}\n", display(to)));
  return {};
}

/// Refuses a plan that would leave a file larger than the careful reader
/// reads: install and uninstall would then refuse it themselves, and the
/// program's indentation can push a compact file over the cap.
std::expected<void, std::string> refuse_unreadable(const std::vector<Change>& changes) {
  for (const auto& change : changes)
    if (change.contents && change.contents->size() > store::max_whole_file)
      return std::unexpected(fmt::format(
          "{} would be larger than {} MiB once written, too large for Kestrune to read again, "
          "so nothing was changed",
          display(change.path), store::max_whole_file >> 20));
  return {};
}

}  // namespace

std::expected<bool, std::string> confirm(std::string_view question, bool default_yes) {
  if (::isatty(0) != 1)
    return std::unexpected(
        "not running in a terminal; re-run with --yes to confirm, or --dry-run to preview");
  print(fmt::format("{} {} ", question, default_yes ? "[Y/n]" : "[y/N]"));
  std::fflush(stdout);
  char* line = nullptr;
  std::size_t size = 0;
  errno = 0;
  const ssize_t n = ::getline(&line, &size, stdin);
  std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
  std::free(line);
  if (n < 0) {
    if (std::ferror(stdin)) {
      const int error = errno;
      std::clearerr(stdin);
      return std::unexpected(store::Error::os(error ? error : EIO).text());
    }
    std::clearerr(stdin);
    return false;
  }
  if (!json::valid_utf8(answer)) return std::unexpected("stream did not contain valid UTF-8");
  std::string_view trimmed = text::trim(answer);
  if (trimmed.empty()) return default_yes;
  return trimmed.front() == 'y' || trimmed.front() == 'Y';
}

std::expected<Applied, std::string> show_and_apply(const std::vector<std::string>& notes,
                                                   const std::vector<Change>& changes,
                                                   const InstallOptions& options) {
  if (auto r = refuse_unreadable(changes); !r) return std::unexpected(r.error());
  for (const auto& note : notes) print(note + "\n");
  if (changes.empty()) {
    bool left = false;
    for (const auto& note : notes) left = left || note.starts_with("Left ");
    if (left)
      print("Nothing else to do.\n");
    else
      print(fmt::format("Nothing to do: {}.\n", options.install
                                                    ? "Kestrune is already set up"
                                                    : "nothing of Kestrune's is installed"));
    std::fflush(stdout);
    return Applied::Nothing;
  }
  for (const auto& change : changes)
    for (const auto& line : change.lines) print(line + "\n");
  if (options.dry_run) {
    for (const auto& change : changes) {
      if (change.contents)
        print(fmt::format("\n--- {} (not written) ---\n{}\n", display(change.path),
                          *change.contents));
      else
        print(fmt::format("\n--- {} (not removed) ---\n", display(change.path)));
    }
    std::fflush(stdout);
    return Applied::Nothing;
  }
  std::fflush(stdout);
  if (!options.yes) {
    auto yes = confirm("Make these changes?", false);
    if (!yes) return std::unexpected(yes.error());
    if (!*yes) {
      print("Nothing changed.\n");
      std::fflush(stdout);
      return Applied::Nothing;
    }
  }
  auto applied = apply(changes);
  std::fflush(stdout);
  if (!applied) return std::unexpected(applied.error());
  return Applied::Changed;
}

std::expected<void, std::string> apply(const std::vector<Change>& changes) {
  for (const auto& change : changes) {
    if (!change.contents) {
      if (::unlink(change.path.c_str()) != 0)
        return std::unexpected(fmt::format("removing {}: {}", display(change.path),
                                           store::Error::os(errno).text()));
      tidy_folders(change.path);
      continue;
    }
    if (change.backup)
      if (auto r = back_up(change.path, *change.backup); !r) return r;
    const fs::path dir = change.path.parent_path();
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(fmt::format("creating {}: {}", display(dir), ec.message()));
    if (auto r = write_output(change.path, true, *change.contents); !r) return r;
  }
  return {};
}

}  // namespace cli
