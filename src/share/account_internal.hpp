// The account module's pieces that only it and its tests use.
#pragma once

#include <string>
#include <string_view>

namespace account {

/// The label of a computer whose system host name is `system_name`: that
/// name (invalid UTF-8 replaced) trimmed of white space, unless nothing is
/// left; else $COMPUTERNAME, else $HOSTNAME (each when set and valid UTF-8,
/// even empty); else "".
std::string host_label(std::string_view system_name);

}  // namespace account
