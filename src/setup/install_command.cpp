// Hook commands, the program's own path, and comparing and writing settings
// values.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "setup/install.hpp"

namespace install {

namespace fs = std::filesystem;

std::string refusal(std::string_view marker, std::string_view command) {
  return fmt::format(
      "the hook command must contain `{}`, which is how Kestrune finds its hooks again (to "
      "replace or remove them), so nothing was changed: {}",
      marker, command);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ra = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path rb = fs::canonical(b, ec);
  if (ec) return false;
  return ra == rb;
}

namespace {

std::expected<fs::path, std::string> running_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("can't find this executable: {}", ec.message()));
  return exe;
}

}  // namespace

std::expected<fs::path, std::string> lasting_exe() {
  auto exe = running_exe();
  if (!exe) return exe;
  if (auto found = paths::find_program("kestrune"); found && same_file(*found, *exe)) return *found;
  return exe;
}

OnPath this_is_on_path() {
  auto found = paths::find_program("kestrune");
  auto exe = running_exe();
  if (!found || !exe) return OnPath::Unknown;
  return same_file(*found, *exe) ? OnPath::Yes : OnPath::No;
}

std::expected<std::string, std::string> command_for(const fs::path& exe,
                                                    std::string_view provider) {
  const std::string text = json::to_utf8(exe.native());
  // Inside double quotes the shell still expands "$" and "`" and reads "\"
  // as an escape, and a '"' would end the word: such a path would run
  // something else, so it isn't written at all.
  if (text.find_first_of("\"$`\\") != std::string::npos)
    return std::unexpected(fmt::format(
        "the program's path {} holds a character (\", $, ` or \\) that a hook command can't "
        "quote safely; pass the hook command yourself with --command",
        text));
  // A PATH entry ending in "/" gives "dir//kestrune"; Cursor would read the
  // "//" as a comment, so repeated slashes go.
  std::string collapsed;
  for (char c : text)
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  return fmt::format("\"{}\" emit --provider {}", collapsed, provider);
}

std::expected<std::string, std::string> default_command(std::string_view provider) {
  auto exe = lasting_exe();
  if (!exe) return std::unexpected(exe.error());
  return command_for(*exe, provider);
}

bool same_value(const json::Value& a, const json::Value& b) {
  // Signed and unsigned integers are one kind: the reader makes every
  // non-negative integer unsigned, code often builds signed ones.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      const json::Value* other = json::member(b, k);
      if (!other || !same_value(v, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string settings_text(const json::Value& settings) {
  return json::dump_pretty(settings) + "\n";
}

}  // namespace install
