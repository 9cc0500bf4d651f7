/* The baseline for the hook's speed: read stdin, append one line to a file. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buf[1 << 20];
  size_t n = 0;
  ssize_t r;
  while ((r = read(0, buf + n, sizeof buf - n - 1)) > 0) n += (size_t)r;
  buf[n++] = '\n';
  int fd = open(argc > 1 ? argv[1] : "/tmp/kestrune-bench-append.jsonl",
                O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return 1;
  if (write(fd, buf, n) != (ssize_t)n) return 1;
  return close(fd);
}
