// The program's version, as the command line and the HTTPS user agent give it.
#pragma once

#include <string_view>

namespace version {

/// The version that `kestrune --version` prints.
inline constexpr std::string_view number = "0.1.25";

/// The "User-Agent" of every HTTPS request: the program's name, "/", the version.
inline constexpr std::string_view user_agent = "kestrune/0.1.25";
static_assert(user_agent.substr(user_agent.find('/') + 1) == number);

}  // namespace version
