/*
 * Finds the program's folders from the environment, falling back to the user database, turns
 * provider and session ids into file-name keys, and looks for executables on $PATH and inside
 * ChatGPT app bundles. Each stat goes through stat_follow, which refuses a path holding a NUL byte
 * before asking the system. Nothing here creates folders or reports errors: a failure gives none
 * or an empty list.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/store.hpp"

namespace paths {

namespace {

// The value of an environment variable when it is set and not empty.
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The home folder of the real user from the user database.
std::optional<std::filesystem::path> passwd_home() {
  // sysconf gives -1 when the system names no size, so 4096 bytes is the first try then.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small; it doubles (4096, 8192, ...) until it reaches 1 MiB,
    // and an ERANGE after that gives none.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A null `found` with rc 0 means the user database has no entry for this uid; an empty home
    // folder counts as unknown.
    if (rc != 0 || !found || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
  }
}

// Length of the UTF-8 character starting at s[i]; 1 for a byte that does not
// start a well-formed one.
std::size_t char_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte characters; any other byte
  // of 0x80 or above counts alone.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the text counts only its lead byte, so each following byte
  // gets its own "_".
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

bool stat_follow(const std::filesystem::path& p, struct stat& st) {
  // c_str would end the path at a NUL byte and stat a different file.
  return !store::has_nul(p) && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (const char* v = env_nonempty("KESTRUNE_HOME")) return std::filesystem::path(v);
  if (auto home = home_dir()) return *home / ".kestrune";
  return std::nullopt;
}

std::filesystem::path events_dir(const std::filesystem::path& data) { return data / "events"; }

std::optional<std::filesystem::path> home_dir() {
  if (const char* v = env_nonempty("HOME")) return std::filesystem::path(v);
  return passwd_home();
}

std::string file_key_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out += c;
      ++i;
    } else {
      out += '_';
      // For "a.é" the "." and the two bytes of "é" give one "_" each, so the result is "a__".
      i += char_length(text, i);
    }
  }
  return out;
}

std::string file_key(std::string_view provider, std::string_view id) {
  std::string key = file_key_part(provider);
  key += '-';
  key += file_key_part(id);
  return key;
}

std::optional<std::filesystem::path> executable_in(const std::filesystem::path& folder,
                                                   std::string_view name) {
  std::filesystem::path candidate = folder / name;
  struct stat st{};
  // 0111 accepts an execute bit for owner, group or others, not only one this user may use.
  if (stat_follow(candidate, st) && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // Empty and relative entries are skipped, so the current folder is never searched.
    if (!entry.empty() && entry.front() == '/')
      if (auto found = executable_in(std::filesystem::path(entry), name)) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::filesystem::path> chatgpt_apps() {
  std::vector<std::filesystem::path> places{"/Applications/ChatGPT.app"};
  if (auto home = home_dir()) places.push_back(*home / "Applications/ChatGPT.app");
  return places;
}

std::optional<std::filesystem::path> codex_in_apps() {
  for (const auto& app : chatgpt_apps()) {
    std::filesystem::path codex = app / "Contents/Resources/codex-cli/bin/codex";
    struct stat st{};
    if (stat_follow(codex, st) && S_ISREG(st.st_mode)) return codex;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> list_dir(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  if (store::has_nul(folder)) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  // increment(ec) reports a failed step through ec instead of throwing, which lets the loop stop
  // and keep what it has.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace paths
