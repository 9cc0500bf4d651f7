// The two readers behind clock::parse, which only it and its tests use, and
// the fast reader's memory.
#pragma once

#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace clock_parts {

/// Reads the form clock::format writes, "YYYY-MM-DDTHH:MM:SS.mmmZ", as
/// clock::parse does; none for every other text, and for that form holding
/// no valid time.
std::optional<clock::Time> parse_written(std::string_view text);

/// Makes this thread's fast reader forget the minute it read last, as a
/// thread that has read no time yet.
void forget_minute();

/// Reads any form clock::parse accepts, as it does.
std::optional<clock::Time> parse_any(std::string_view text);

}  // namespace clock_parts
