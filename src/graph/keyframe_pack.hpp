// Fold states packed into keyframe text: the state's JSON compressed with raw
// DEFLATE and written in standard base64, and read back within a limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keyframe {

/// The most bytes of state JSON that reading a packed state produces.
inline constexpr std::size_t state_limit = 64 * 1024 * 1024;

/// `json` compressed with raw DEFLATE at level 6, in padded standard base64.
std::string pack_state(std::string_view json);

/// The bytes packed in `text`, at most `limit` of them; none when the text is
/// not canonical base64, the bytes are not one raw DEFLATE stream, or the
/// output would exceed the limit.
std::optional<std::string> unpack_state_within(std::string_view text, std::size_t limit);

}  // namespace keyframe
