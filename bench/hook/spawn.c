/* The baseline for `kestrune run`: spawn a command and wait for it. */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid;
  if (posix_spawnp(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 127;
  int status;
  while (waitpid(pid, &status, 0) < 0) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
