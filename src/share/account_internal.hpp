// The account module's pieces that only it and its tests use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace account {

/// The label of a computer whose system host name is `system_name`: that
/// name (invalid UTF-8 replaced) trimmed of white space, unless nothing is
/// left; else $COMPUTERNAME, else $HOSTNAME (each when set and valid UTF-8,
/// even empty); else "".
std::string host_label(std::string_view system_name);

/// How many connections the login's callback may wait on at once: the
/// descriptor numbers free below this process's soft RLIMIT_NOFILE now, less
/// `reserve` kept for the rest of the login, at most `most` and at least 1.
std::size_t connections_to_wait_on(std::size_t most, std::size_t reserve);

}  // namespace account
