/*
 * Reads, writes and finds the share files that let a later run carry a live log on. share_path
 * places a file by site and scope. saved_share reads it back only when both match exactly.
 * save_share writes it and reports a failure without stopping. shared_elsewhere and sharing_now
 * compare the recorded sharer with this process and with live processes, so a second run can see
 * that a share is already held.
 */
#include "share/shares.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "share/client.hpp"

namespace remote {

namespace {

// A share read from the file at `path`, when there is one.
std::optional<SavedShare> read_share(const std::filesystem::path& path) {
  // A missing or unreadable file gives no share rather than an error, so start-up falls back to a
  // new share.
  auto file = store::read_whole(path);
  if (!file) return std::nullopt;
  return SavedShare::parse(*file);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::optional<SavedShare> SavedShare::parse(std::string_view text) {
  using Type = Field::Type;
  // The table order fixes the indexes read below: v[0] is site, v[5] offset, v[7] sharer, so
  // reordering it changes what each field gets.
  static constexpr Field fields[] = {
      {"site", Type::Text},          {"target", Type::OptionalText}, {"id", Type::Text},
      {"link", Type::Text},          {"write_token", Type::Text},    {"offset", Type::Number},
      {"account", Type::OptionalText}, {"sharer", Type::OptionalText}};
  // Invalid UTF-8 rejects the whole file instead of being repaired.
  if (!json::valid_utf8(text)) return std::nullopt;
  auto record = read_record(text, "struct SavedShare", fields);
  if (!record) return std::nullopt;
  auto& v = *record;
  return SavedShare{std::move(*v[0].text), std::move(v[1].text), std::move(*v[2].text),
                    std::move(*v[3].text), std::move(*v[4].text), v[5].number,
                    std::move(v[6].text),  std::move(v[7].text)};
}

std::string SavedShare::to_json() const {
  json::Value record = json::Value::object();
  record["site"] = site;
  record["target"] = optional_text(target);
  record["id"] = id;
  record["link"] = link;
  record["write_token"] = write_token;
  record["offset"] = offset;
  record["account"] = optional_text(account);
  record["sharer"] = optional_text(sharer);
  return json::dump_pretty(record);
}

std::filesystem::path shares_folder(const std::filesystem::path& data) {
  return data / "shares";
}

std::filesystem::path share_path(const std::filesystem::path& data, std::string_view site,
                                 const std::optional<std::string>& target) {
  // A share of every session uses "all" in place of a target.
  return shares_folder(data) /
         (paths::file_key(site, target ? std::string_view(*target) : "all") + ".json");
}

std::optional<SavedShare> saved_share(bool fresh, const std::filesystem::path& path,
                                      std::string_view site,
                                      const std::optional<std::string>& target) {
  if (fresh) return std::nullopt;
  auto share = read_share(path);
  // A file for another site or scope counts as absent, so its live log isn't carried on by
  // mistake.
  if (!share || share->site != site || share->target != target) return std::nullopt;
  return share;
}

void save_share(const SavedShare& share, const std::filesystem::path& path) {
  if (auto written = write_private(path, share.to_json()); !written)
    fmt::print(stderr,
               "Couldn't save this share for next time ({}: {}); the next run will start a new "
               "one.\n",
               text::display(path), written.error().text());
}

bool shared_elsewhere(const SavedShare& share) {
  if (!share.sharer) return false;
  // The head of this process's own lineage gives its identity; a match means this very process
  // holds the share.
  auto self = process::lineage(static_cast<std::uint32_t>(::getpid()));
  if (!self.empty() && *share.sharer == self.front().identity()) return false;
  // When liveness can't be told, the holder counts as gone, so a stale file doesn't block a new
  // run.
  return process::alive(*share.sharer).value_or(false);
}

bool share_is_live(const std::vector<std::filesystem::path>& listing, std::string_view site) {
  for (const auto& path : listing) {
    auto share = read_share(path);
    if (share && share->site == site && shared_elsewhere(*share)) return true;
  }
  return false;
}

bool sharing_now(const std::filesystem::path& data, std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return share_is_live(paths::list_dir(shares_folder(data)), site);
}

}  // namespace remote
