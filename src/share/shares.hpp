// Saved shares: what a watch-remote run keeps of its live log so that the
// next run for the same site and sessions carries it on, one file per site
// and scope in the data folder's `shares` folder, and which process holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

/// One share kept for the next run.
struct SavedShare {
  std::string site;                   // the site's base URL, without trailing "/"
  std::optional<std::string> target;  // the shared root session; none: every session
  std::string id;                     // the live log's id on the site
  std::string link;                   // the share's address for people
  std::string write_token;            // the live log's credential
  std::uint64_t offset = 0;           // bytes of the live log the site has accepted
  std::optional<std::string> account;  // the login's e-mail, else its token
  std::optional<std::string> sharer;   // "{pid}@{start}" of the process sharing it

  /// Reads a share file's text; none when it isn't UTF-8 or a readable share.
  static std::optional<SavedShare> parse(std::string_view text);
  /// The share file's text: the eight keys in order, pretty, nulls written.
  std::string to_json() const;

  bool operator==(const SavedShare&) const = default;
};

/// The folder of the data folder `data` that holds the share files.
std::filesystem::path shares_folder(const std::filesystem::path& data);

/// The share file of `site` and `target` (none: every session) in the data
/// folder `data`.
std::filesystem::path share_path(const std::filesystem::path& data, std::string_view site,
                                 const std::optional<std::string>& target);

/// The share at `path` when it is for exactly `site` and `target`; none with
/// `fresh` set, or for a missing, unreadable or foreign file.
std::optional<SavedShare> saved_share(bool fresh, const std::filesystem::path& path,
                                      std::string_view site,
                                      const std::optional<std::string>& target);

/// Writes `share` to `path`; a failure is reported on stderr and otherwise
/// ignored.
void save_share(const SavedShare& share, const std::filesystem::path& path);

/// Whether another running process holds `share`.
bool shared_elsewhere(const SavedShare& share);

/// Whether any share file in `data`'s shares folder is for `site` (trailing
/// "/" ignored) and held by another running process.
bool sharing_now(const std::filesystem::path& data, std::string_view site);

/// One step of sharing_now: whether any of the files `listing` holds a share
/// of exactly `site` held by another running process.
bool share_is_live(const std::vector<std::filesystem::path>& listing, std::string_view site);

}  // namespace remote
