// Keeping credentials out of what people and peers read: the messages made of
// a site's replies, the logs a diagnostics report carries. One rule for all of
// them, so that a credential hidden in one place is hidden in every other.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace secret {

/// What stands in a text in place of a credential it held.
inline constexpr std::string_view placeholder = "(token hidden)";

/// What follows the prefix of a word shaped as an account token, in its place.
inline constexpr std::string_view shape_placeholder = "(hidden)";

/// Credentials shorter than this (in characters) may be letters of an
/// ordinary word or number ("t", "1"): only those are looked at as words. A
/// longer one is never part of a text's own words, whatever stands beside it.
inline constexpr std::size_t word_sized = 8;

/// `text` with each of `credentials` (empty ones skipped) replaced by the
/// placeholder wherever it can be read back: as written, or with any of its
/// characters JSON-escaped ("\u005f" or "\u005F", a surrogate pair, "\/"),
/// percent-encoded (either case of hex; "+" for a space) or written as an
/// HTML character reference ("&#95;", "&#x5f;", "&#00095;", "&lowbar;"),
/// these nested up to four deep; not in base64, nor broken across lines. A
/// credential of fewer than word_sized characters is hidden only where it
/// stands as a whole word (not touching a letter, digit, "-" or "_", nor
/// one across ".", "~" or an apostrophe). Every word shaped as an account
/// token (the site's prefix and word_sized or more letters, digits, "-" or
/// "_") keeps only its prefix, followed by shape_placeholder. Takes a few
/// bytes of memory for each byte of `text`, however deep its escapes nest.
std::string hide(std::string_view text, std::span<const std::string_view> credentials);

}  // namespace secret
