#include "view/open.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "text.hpp"

extern char** environ;

namespace view {

void open_browser(const std::string& url) {
  if (text::env_set("KESTRUNE_NO_BROWSER")) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(url.c_str()), nullptr};
  // The opener runs as a grandchild, so that nobody waits for it: the child
  // only starts it and exits, and is reaped at once; init adopts the opener.
  // Everything the child needs is made before the fork.
  pid_t child = ::fork();
  if (child == 0) {
    pid_t opener;
    ::posix_spawnp(&opener, program, &actions, &attributes, argv, environ);
    ::_exit(0);
  }
  if (child > 0)
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace view
