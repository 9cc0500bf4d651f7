// Opening a page in the user's default browser.
//
// The name is the views' (view::), whose `view --open` opens its page, but
// the login of the sharing client opens the browser too and sits below the
// views: so it lives here.
#pragma once

#include <string>

namespace view {

/// Starts `xdg-open URL` (found on $PATH) with its output discarded and
/// doesn't wait for it; failures are ignored. Does nothing when
/// $KESTRUNE_NO_BROWSER is set, whatever its value.
void open_browser(const std::string& url);

}  // namespace view
