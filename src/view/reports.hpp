// The web viewer's routes of the cloud reports that the sharing site keeps
// for this computer's login: listing them, and dismissing or muting one.
// The login is read anew for every request, so logging in or out while the
// viewer runs counts at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "share/client.hpp"
#include "view/http.hpp"

namespace view {

/// The list that stands for no reports, or for reports that couldn't be had.
inline constexpr std::string_view no_reports = R"({"reports":[]})";

/// A client of `site` with the token of the data folder's saved login for
/// it; none without a data folder or such a login.
std::optional<std::pair<remote::Client, std::string>> site_client(std::string_view site);

/// One whole answer of a report route.
struct ReportReply {
  int status = 200;
  std::string_view content_type;
  std::string body;
};

/// The GET: the site's list as it came, else (no login, any failure) an
/// empty list; always 200.
ReportReply cloud_reports(std::string_view site);

/// The POST, with the query's "key" (the report's) and "action" ("dismiss"
/// or "mute"): 204 when the site took it; 400 for missing or bad
/// arguments, 401 without a login, 502 with the site's failure.
ReportReply change_cloud_report(const http::Pairs& query, std::string_view site);

}  // namespace view
