/*
 * Answers the viewer's cloud report routes with a client built from the saved login on each
 * request. cloud_reports always answers 200, with the site's body or no_reports.
 * change_cloud_report checks its query before looking for a login, then sends the key and action
 * as a JSON object.
 */
#include "view/reports.hpp"

#include "core/json.hpp"
#include "core/paths.hpp"
#include "share/account.hpp"

namespace view {

namespace {

constexpr std::string_view json_type = "application/json";

}  // namespace

std::optional<std::pair<remote::Client, std::string>> site_client(std::string_view site) {
  auto data = paths::data_dir();
  // Without a data folder there is no saved login, so no client.
  if (!data) return std::nullopt;
  auto login = account::load(*data, site);
  if (!login) return std::nullopt;
  return std::pair{remote::Client(site), std::move(login->token)};
}

ReportReply cloud_reports(std::string_view site) {
  // The page is never told why there are none.
  if (auto client = site_client(site))
    if (auto reports = client->first.cloud_reports(client->second))
      return {200, json_type, std::move(*reports)};
  return {200, json_type, std::string(no_reports)};
}

ReportReply change_cloud_report(const http::Pairs& query, std::string_view site) {
  auto key = http::find(query, "key");
  auto action = http::find(query, "action");
  if (!key || !action) return {400, http::plain, "key and action, please"};
  // Arguments are checked before the login, so a bad request is 400 even when logged out.
  if (*action != "dismiss" && *action != "mute") return {400, http::plain, "dismiss or mute"};
  auto client = site_client(site);
  if (!client)
    return {401, http::plain,
            "This computer isn't logged in to the site: run kestrune watch-remote."};
  json::Value change = json::Value::object();
  change["key"] = *key;
  change["action"] = *action;
  auto changed = client->first.change_cloud_report(client->second, json::dump(change));
  // The site's own failure message is passed on with 502.
  if (!changed) return {502, http::plain, std::move(changed.error().message)};
  // 204 carries an empty body.
  return {204, http::plain, ""};
}

}  // namespace view
