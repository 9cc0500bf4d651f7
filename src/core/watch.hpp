// Changes to the entries of one folder, as the kernel reports them: the names
// created, written, cut short, touched, renamed in or out of it or removed
// since the last look, so that a reader can look at those alone in place of
// every entry. When the kernel may have lost track (its queue overflowed, or
// the folder was removed, moved or replaced) the watcher says so and the
// reader looks at everything. Changes the kernel never sees (writes from
// another machine to a shared file system, writes through a link from
// another folder, or through a mapping) are not reported: a reader that may
// meet them looks at everything now and then as well.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace watch {

/// What changed in the folder since the last drain.
struct Changes {
  /// Changes may have been missed (the kernel's queue overflowed, or the
  /// folder went or is another folder now): look at every entry, and make a
  /// new watcher, since this one reports nothing more.
  bool lost = false;
  /// The names of the entries changed, each once, in the order of their bytes.
  std::vector<std::string> names;
};

/// A watch on the entries of one folder.
class Watcher {
 public:
  virtual ~Watcher() = default;
  /// The changes since the last drain (since the watcher was made, at the
  /// first), without waiting.
  virtual Changes drain() = 0;
};

/// A watcher of the entries of the folder at `dir` (the folder it names
/// now), or none when it can't be made: no folder there, or the kernel's
/// limits on watches reached.
std::unique_ptr<Watcher> folder(const std::filesystem::path& dir);

/// How a reader makes its watcher: watch::folder, or a test's stand-in.
using Maker = std::function<std::unique_ptr<Watcher>(const std::filesystem::path&)>;

}  // namespace watch
