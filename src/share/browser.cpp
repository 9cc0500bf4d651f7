/*
 * Opens a URL with a detached xdg-open unless $KESTRUNE_NO_BROWSER is set.
 */
#include "share/browser.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace view {

void open_browser(const std::string& url) {
  if (text::env_set("KESTRUNE_NO_BROWSER")) return;
  (void)process::start_detached({"xdg-open", url});
}

}  // namespace view
