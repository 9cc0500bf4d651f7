#include "core/watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace watch {

namespace fs = std::filesystem;

namespace {

// What happens to the folder's entries: created, written or cut short,
// touched, renamed out or in, removed. Events of a file that is no longer
// linked in the folder (a writer holding a log removed since) are left out.
constexpr std::uint32_t entry_events =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_EXCL_UNLINK;
// What ends the watch: the folder removed or moved, its file system gone
// (then the kernel drops the watch: IN_IGNORED), or events dropped.
constexpr std::uint32_t lost_events =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

// The device and inode of the folder at `dir`, or none when there is none.
std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

class Inotify final : public Watcher {
 public:
  Inotify(fs::path dir, int fd, std::pair<dev_t, ino_t> id)
      : dir_(std::move(dir)), fd_(fd), id_(id) {}
  ~Inotify() override { ::close(fd_); }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  Changes drain() override {
    Changes out;
    alignas(inotify_event) char buf[65536];
    while (!lost_) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) lost_ = true;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->mask & lost_events)
          lost_ = true;
        else if (event->len > 0)
          out.names.emplace_back(event->name);  // padded with NULs
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // A folder put in its place, or the path now leading elsewhere through
    // a moved parent or a changed link, is another folder.
    if (!lost_ && identity(dir_) != id_) lost_ = true;
    out.lost = lost_;
    if (lost_) {
      out.names.clear();
      return out;
    }
    std::ranges::sort(out.names);
    out.names.erase(std::ranges::unique(out.names).begin(), out.names.end());
    return out;
  }

 private:
  fs::path dir_;
  int fd_;
  std::pair<dev_t, ino_t> id_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<Watcher> folder(const fs::path& dir) {
  // The folder seen the same before and after the watch is added is the one
  // watched.
  auto before = identity(dir);
  if (!before) return nullptr;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, dir.c_str(), entry_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0 ||
      identity(dir) != before) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Inotify>(dir, fd, *before);
}

}  // namespace watch
