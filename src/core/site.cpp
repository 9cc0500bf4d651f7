/*
 * Names the running platform as "system machine" from uname: the system name lowercased, Darwin
 * shown as macos and arm64 as aarch64, and "unknown" for both parts when uname fails.
 */
#include "core/site.hpp"

#include <sys/utsname.h>

#include <cctype>

namespace site {

std::string platform() {
  struct utsname u {};
  std::string system = "unknown";
  std::string machine = "unknown";
  if (uname(&u) == 0) {
    system = u.sysname;
    machine = u.machine;
  }
  // Lowercased before the comparison below, so that uname's "Darwin" matches "darwin".
  for (char& c : system) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (system == "darwin") system = "macos";
  if (machine == "arm64") machine = "aarch64";
  return system + " " + machine;
}

}  // namespace site
