// Keeping credentials out of what people and peers read: the messages made of
// a site's replies, the logs a diagnostics report carries. One rule for all of
// them, so that a credential hidden in one place is hidden in every other.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace secret {

/// What stands in a text in place of a credential it held.
inline constexpr std::string_view placeholder = "(token hidden)";

/// `text` with each of `credentials` (empty ones skipped) replaced by the
/// placeholder wherever it can be read back: as written, or with any of its
/// characters JSON-escaped ("\u005f" or "\u005F", a surrogate pair, "\/"),
/// percent-encoded (either case of hex; "+" for a space) or written as an
/// HTML character reference ("&#95;", "&#x5f;"), these nested up to four
/// deep. A credential of fewer than 8 characters is hidden only where it
/// stands as a whole word (not touching a letter, digit, "-" or "_", nor
/// one across ".", "~" or an apostrophe). Every word shaped as an account
/// token (the site's prefix and 8 or more letters, digits, "-" or "_") keeps
/// only its prefix, followed by "(hidden)".
std::string hide(std::string_view text, std::span<const std::string_view> credentials);

}  // namespace secret
