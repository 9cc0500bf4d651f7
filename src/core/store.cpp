#include "core/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/aside.hpp"
#include "core/utf8.hpp"

namespace store {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes now; returns close's errno, or 0.
  int reset() {
    int err = 0;
    if (fd >= 0 && ::close(fd) != 0) err = errno;
    fd = -1;
    return err;
  }
};

Error invalid(std::string message) { return Error{EINVAL, std::move(message)}; }

Error nul_in_path() { return invalid("the path holds a NUL byte"); }

// Hands all of `bytes` to the descriptor, as many calls as it takes.
Result write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) return std::unexpected(Error{0, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the byte of the file at `path` just before `at` (> 0) is a line
// break; true too when that can't be told.
bool line_break_before(const std::filesystem::path& path, off_t at) {
  Fd r(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char c = '\n';
  return r.fd < 0 || ::pread(r.fd, &c, 1, at - 1) != 1 || c == '\n';
}

// Logs are mapped rather than copied: that saves copying them and the memory
// of the copy. A log that another process truncates while it is mapped would
// make the read of its lost pages raise SIGBUS; the handler below puts a page
// of zeros in their place instead, so that the lines there read as NUL bytes
// (never valid JSON) and the reader goes on.

/// A mapped log's address range.
struct Range {
  std::uintptr_t start, end;
};

/// The ranges of the logs mapped now. The handler reads them when a read of a
/// mapping faults, which can only happen in the thread that reads the lines,
/// never in the middle of a change to this list.
std::vector<Range>& mapped_ranges() {
  static auto* ranges = new std::vector<Range>;
  return *ranges;
}

std::uintptr_t page_size = 0;

void zero_lost_page(int, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const Range& r : mapped_ranges()) {
    if (at < r.start || at >= r.end) continue;
    const std::uintptr_t page = at & ~(page_size - 1);
    if (::mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
      return;  // the read is tried again, and finds zeros
    break;
  }
  // Not a lost page of a log: the fault is real, and ends the process as it
  // would have without this handler once the read is tried again.
  ::signal(SIGBUS, SIG_DFL);
}

/// Maps `size` bytes of `fd` for reading, with the handler in place; nullptr
/// when the file can't be mapped.
const char* map_log(int fd, std::size_t size) {
  if (page_size == 0) {
    page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action{};
    action.sa_sigaction = zero_lost_page;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  }
  mapped_ranges().reserve(mapped_ranges().size() + 1);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  mapped_ranges().push_back(Range{start, start + size});
  return static_cast<const char*>(at);
}

void unmap_log(std::string_view text) {
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  std::erase_if(mapped_ranges(), [&](const Range& r) { return r.start == start; });
  ::munmap(const_cast<char*>(text.data()), text.size());
}

constexpr bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// A path's components as a comparison sees them: "/" for the root, then the
// names; empty and "." components are dropped (but a leading ".").
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string_view s(p.native());
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  bool first = true;
  while (!s.empty()) {
    std::size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.emplace_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Error Error::os(int code) { return Error{code, std::generic_category().message(code)}; }

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool folder_at(const std::filesystem::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<File, int> File::open(const std::filesystem::path& path, unsigned* found) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  if (f.fd < 0) {
    const int error = errno;
    // A socket can't be opened at all (ENXIO): its kind is asked of the path.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      if (found) *found = S_IFSOCK;
      return std::unexpected(EINVAL);
    }
    return std::unexpected(error);
  }
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) {
    if (found) *found = st.st_mode & S_IFMT;
    return std::unexpected(EINVAL);
  }
  File out(std::exchange(f.fd, -1), static_cast<std::uint64_t>(st.st_size));
  return out;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::read_chunks(const std::function<void(std::string_view)>& chunk) const {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    chunk(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

std::expected<std::string, int> File::read_rest(std::size_t expected, std::size_t limit) const {
  std::string content;
  // The buffer grows without being cleared first: every byte kept is one
  // that read() wrote, and clearing a whole log only to overwrite it costs
  // as much as reading it.
  auto grow = [&content](std::size_t size) {
    // The size asked for: the library may hand more (the grown capacity).
    content.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  };
  // One byte more than expected, so that the read that finds the end needn't
  // grow (and copy) the buffer.
  if (expected > 0) grow(expected + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) grow(content.size() + 65536);
    ssize_t n = ::read(fd_, content.data() + have, content.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > limit) return std::unexpected(EFBIG);
  }
  content.resize(have);
  return content;
}

std::string text_of(std::string bytes, bool cut) {
  std::string text = json::valid_utf8(bytes) ? std::move(bytes) : json::to_utf8(bytes);
  if (cut) {
    // The first line may have been cut: start after it.
    std::size_t newline = text.find('\n');
    if (newline != std::string::npos) text.erase(0, newline + 1);
  }
  return text;
}

namespace {

/// What a file of type `type` (st_mode & S_IFMT) is, for a message.
std::string_view kind_of(unsigned type) {
  switch (type) {
    case S_IFIFO: return "a named pipe";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFSOCK: return "a socket";
    default: return "not a file";
  }
}

}  // namespace

std::expected<std::string, Error> read_whole(const std::filesystem::path& path) {
  auto too_large = [] {
    return std::unexpected(Error{
        EFBIG, fmt::format("it's larger than {} MiB, more than a file of this kind ever holds",
                           max_whole_file >> 20)});
  };
  if (has_nul(path)) return std::unexpected(nul_in_path());
  unsigned found = 0;
  auto file = File::open(path, &found);
  if (!file) {
    // A folder is told in the system's words, as when it is read.
    if (file.error() != EINVAL || found == 0 || found == S_IFDIR)
      return std::unexpected(Error::os(found == S_IFDIR ? EISDIR : file.error()));
    return std::unexpected(
        Error{EINVAL, fmt::format("it's {}, not a regular file", kind_of(found))});
  }
  if (file->size() > max_whole_file) return too_large();
  auto bytes = file->read_rest(static_cast<std::size_t>(file->size()), max_whole_file);
  if (!bytes) {
    if (bytes.error() == EFBIG) return too_large();
    return std::unexpected(Error::os(bytes.error()));
  }
  return std::move(*bytes);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::nullopt;
  return text_of(std::move(*bytes), false);
}

std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t limit) {
  auto file = File::open(path);
  if (!file) return std::nullopt;
  const std::uint64_t size = file->size();
  const std::uint64_t start = size >= limit ? size - limit : 0;
  if (::lseek(file->fd(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  auto bytes = file->read_rest(static_cast<std::size_t>(size - start));
  if (!bytes) return std::nullopt;
  return text_of(std::move(*bytes), start != 0);
}

Result make_dirs(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::os(ENOTDIR));
  }
  if (path.has_relative_path() && path.has_parent_path() && path.parent_path() != path) {
    if (auto ok = make_dirs(path.parent_path()); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::os(errno));
  return {};
}

Result append(const std::filesystem::path& path, std::string_view bytes) {
  // Non-blocking, so that a FIFO in the file's place fails (ENXIO) instead of
  // holding the hook until someone reads it; writes to regular files are
  // unaffected.
  if (has_nul(path)) return std::unexpected(nul_in_path());
  Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  if (f.fd < 0) return std::unexpected(Error::os(errno));
  if (auto written = write_all(f.fd, bytes); !written) return written;
  // A log whose last append was cut short (by a full disk, say) ends in a
  // fragment, and this append's first line was glued onto it: that line is
  // written again after a line break, so that the fragment stays a line of
  // its own, which readers skip, and the event is whole. (Whether the log
  // ends in a fragment can't be told before the write: another append may
  // be under way, seen in part. An append is written where the log ends,
  // and the write sets the offset to its end.)
  const off_t end = ::lseek(f.fd, 0, SEEK_CUR);
  if (end <= static_cast<off_t>(bytes.size()) ||
      line_break_before(path, end - static_cast<off_t>(bytes.size())))
    return {};
  const std::size_t first = bytes.find('\n');
  std::string again = "\n";
  again += bytes.substr(0, first == std::string_view::npos ? bytes.size() : first + 1);
  return write_all(f.fd, again);
}

FileId file_id(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool is_log_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

std::expected<LogText, int> LogText::read(const std::filesystem::path& path) {
  // Only regular files are logs: a FIFO may never end, a device such as
  // /dev/zero never does.
  auto file = File::open(path);
  if (!file) return std::unexpected(file.error());
  return read(*file);
}

std::expected<LogText, int> LogText::read(const File& file) {
  LogText out;
  const auto size = static_cast<std::size_t>(file.size());
  if (size > 0) {
    if (const char* at = map_log(file.fd(), size)) {
      out.text_ = std::string_view(at, size);
      out.mapped_ = true;
      return out;
    }
  }
  // Empty when its size was taken, or not mappable: read as a stream.
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(errno);
  auto content = file.read_rest(size);
  if (!content) return std::unexpected(content.error());
  out.copy_ = std::move(*content);
  out.text_ = out.copy_;
  return out;
}

LogText::LogText(LogText&& other) noexcept
    : copy_(std::move(other.copy_)), mapped_(std::exchange(other.mapped_, false)) {
  text_ = mapped_ ? std::exchange(other.text_, {}) : std::string_view(copy_);
  other.text_ = {};
}

LogText::~LogText() {
  if (mapped_) unmap_log(text_);
}

namespace {

// Texts of this size or more are split on a few threads: a first reading of
// mapped pages costs far more than a copy, and threads share it out.
constexpr std::size_t split_apart = std::size_t{16} << 20;

// Opens the folder of logs `folder` to read: null when it is missing.
std::expected<DIR*, Error> open_logs(const std::filesystem::path& folder) {
  if (has_nul(folder)) return std::unexpected(nul_in_path());
  DIR* dir = ::opendir(folder.c_str());
  if (!dir && errno != ENOENT) return std::unexpected(Error::os(errno));
  return dir;
}

}  // namespace

Result list_logs(const std::filesystem::path& folder,
                 const std::function<void(int dir, const char* name)>& each) {
  auto opened = open_logs(folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  DIR* dir = *opened;
  if (!dir) return {};
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    if (is_log_name(entry->d_name)) each(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(Error::os(err));
  return {};
}

Result look_in_logs(const std::filesystem::path& folder, const std::vector<std::string>& names,
                    const std::function<void(int dir, const char* name)>& each) {
  auto opened = open_logs(folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  for (const std::string& name : names) each(::dirfd(*opened), name.c_str());
  ::closedir(*opened);
  return {};
}

std::expected<Lines, Error> load_lines(const std::filesystem::path& folder) {
  Lines out;
  std::vector<std::string> names;
  auto listed = list_logs(folder, [&](int, const char* name) { names.emplace_back(name); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // In the byte order of the names, not the folder's own order, which
  // differs from one copy of the folder to another: the fold keeps events of
  // one time and id in the order of their lines, as every reader does.
  std::ranges::sort(names);
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(folder / name);
  // Mapping is quick, and only this thread changes the handler's list of
  // mapped ranges; the first reading of the pages is what takes the time.
  for (auto& file : files) {
    auto content = LogText::read(file);
    if (!content) {
      if (content.error() != ENOENT) out.unreadable_files.push_back(std::move(file));
      continue;
    }
    out.texts.emplace_back(std::move(*content));
  }
  std::vector<std::vector<std::string_view>> per_log(out.texts.size());
  aside::share_out(out.texts.size(), out.text_bytes() >= split_apart ? 3 : 0, [&](std::size_t i) {
    std::string_view rest = out.texts[i].text();
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = trim_ascii(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty()) per_log[i].push_back(line);
    }
  });
  std::size_t count = 0;
  for (const auto& some : per_log) count += some.size();
  out.lines.reserve(count);
  for (const auto& some : per_log) out.lines.insert(out.lines.end(), some.begin(), some.end());
  return out;
}

std::size_t Lines::text_bytes() const {
  std::size_t bytes = 0;
  for (const LogText& t : texts) bytes += t.text().size();
  return bytes;
}

namespace {
// Pages are given back a megabyte at a time (of 4 KiB pages), or a whole log
// once its last line is done, to keep the calls few.
constexpr std::size_t give_back_at_once = 256;
// A log of fewer pages isn't given back on its own: a call costs more than
// they are worth (a call for each of many logs of a page or two makes the
// fold a quarter slower, or worse). Such logs mapped one beside the other
// are given back together, in one call, once all of them are done.
constexpr std::size_t least_given_back = 16;

/// The first and last pages of `base` that `line` lies on.
std::pair<std::size_t, std::size_t> pages_of(const char* base, std::string_view line,
                                             std::size_t page) {
  const auto from = static_cast<std::size_t>(line.data() - base);
  return {from / page, (from + std::max<std::size_t>(line.size(), 1) - 1) / page};
}
}  // namespace

Spent::Spent(const Lines& lines) : lines_(lines) {
  page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t line = 0;
  for (const LogText& text : lines.texts) {
    const std::string_view all = text.text();
    first_line_.push_back(line);
    Log& log = logs_.emplace_back();
    if (text.mapped() && (all.size() + page_ - 1) / page_ >= least_given_back) {
      log.base = all.data();
      log.first_page = readers_.size();
      log.pages = (all.size() + page_ - 1) / page_;
      readers_.resize(readers_.size() + log.pages, 0);
    }
    for (; line < lines.lines.size(); ++line) {
      const std::string_view l = lines.lines[line];
      if (l.data() < all.data() || l.data() + l.size() > all.data() + all.size()) break;
      ++log.pending;
      if (!log.base) continue;
      const auto [from, to] = pages_of(log.base, l, page_);
      for (std::size_t p = from; p <= to && p < log.pages; ++p) ++readers_[log.first_page + p];
    }
    if (text.mapped() && !log.base && log.pending > 0) join_block(log, all);
  }
  // Lines that aren't the texts' own, in their order: follow none.
  if (line != lines.lines.size()) {
    logs_.clear();
    blocks_.clear();
  }
}

void Spent::join_block(Log& log, std::string_view text) {
  const std::size_t pages = (text.size() + page_ - 1) / page_;
  const char* end = text.data() + pages * page_;
  if (!blocks_.empty() && blocks_.back().pages < give_back_at_once) {
    // Mappings are mostly placed just below the one before, or just above.
    Block& block = blocks_.back();
    const bool below = end == block.start, above = block.start + block.pages * page_ == text.data();
    if (below || above) {
      if (below) block.start = text.data();
      block.pages += pages;
      ++block.pending;
      log.block = blocks_.size() - 1;
      return;
    }
  }
  blocks_.push_back(Block{text.data(), pages, 1});
  log.block = blocks_.size() - 1;
}

void Spent::done(std::size_t i) {
  if (logs_.empty() || i >= lines_.lines.size()) return;
  // The last log that starts at or before line i, found without branches:
  // lines come in no order a branch could guess.
  const std::size_t* at = first_line_.data();
  for (std::size_t n = first_line_.size(); n > 1;) {
    const std::size_t half = n / 2;
    at = at[half] <= i ? at + half : at;
    n -= half;
  }
  Log& log = logs_[static_cast<std::size_t>(at - first_line_.data())];
  if (log.pending == 0) return;
  --log.pending;
  if (!log.base) {
    if (log.pending == 0 && log.block < blocks_.size())
      if (Block& block = blocks_[log.block]; --block.pending == 0)
        (void)::madvise(const_cast<char*>(block.start), block.pages * page_, MADV_DONTNEED);
    return;
  }
  const auto [from, to] = pages_of(log.base, lines_.lines[i], page_);
  for (std::size_t p = from; p <= to && p < log.pages; ++p)
    if (std::uint32_t& n = readers_[log.first_page + p]; n > 0) --n;
  if (log.pending == 0) return give_back(log, log.pages);
  // A page once free stays free: the scan goes on from where it stopped.
  while (log.free < log.pages && readers_[log.first_page + log.free] == 0) ++log.free;
  if (log.free - log.kept >= give_back_at_once) give_back(log, log.free);
}

void Spent::give_back(Log& log, std::size_t to) {
  if (to <= log.kept) return;
  (void)::madvise(const_cast<char*>(log.base) + log.kept * page_, (to - log.kept) * page_,
                  MADV_DONTNEED);
  log.kept = to;
  log.free = std::max(log.free, to);
}

std::expected<Loaded, Error> load_events(const std::filesystem::path& folder) {
  auto read = load_lines(folder);
  if (!read) return std::unexpected(read.error());
  Loaded loaded;
  loaded.unreadable_files = std::move(read->unreadable_files);
  loaded.events.reserve(read->lines.size());
  for (std::string_view line : read->lines) {
    if (auto e = event::Envelope::from_json(line))
      loaded.events.push_back(std::move(*e));
    else
      ++loaded.unreadable_lines;
  }
  return loaded;
}

Result write_atomic_stamped(const std::filesystem::path& target, std::string_view bytes,
                            std::optional<unsigned> mode, long pid, std::uint64_t nanos) {
  if (has_nul(target)) return std::unexpected(nul_in_path());
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(invalid("no file name"));
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  const std::string shown = json::to_utf8(name.native());
  std::filesystem::path temp;
  int fd = -1;
  for (unsigned attempt = 0;; ++attempt) {
    temp = folder / fmt::format(".{}.{}-{}-{}.tmp", shown, pid, nanos, attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    return std::unexpected(Error::os(errno));
  }

  Fd f(fd);
  auto fail = [&](Error err) -> Result {
    f.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto r = write_all(f.fd, bytes); !r) return fail(std::move(r.error()));
  if (mode) {
    while (::fchmod(f.fd, static_cast<mode_t>(*mode)) != 0)
      if (errno != EINTR) return fail(Error::os(errno));
  }
  while (::fsync(f.fd) != 0)
    if (errno != EINTR) return fail(Error::os(errno));
  if (int err = f.reset()) return fail(Error::os(err));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(Error::os(errno));
  return {};
}

Result write_atomic_with(const std::filesystem::path& target, std::string_view bytes,
                         std::optional<unsigned> mode) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return write_atomic_stamped(target, bytes, mode, static_cast<long>(::getpid()),
                              nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

Result write_new(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (f.fd < 0) return std::unexpected(Error::os(errno));
  if (auto r = write_all(f.fd, bytes); !r) {
    f.reset();
    ::unlink(path.c_str());
    return r;
  }
  return {};
}

Result refuse_links(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (has_nul(root) || has_nul(path)) return std::unexpected(nul_in_path());
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  auto not_in = [&] {
    return std::unexpected(invalid(fmt::format("{} isn't in {}", path.native(), root.native())));
  };
  if (path_parts.size() < root_parts.size()) return not_in();
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (root_parts[i] != path_parts[i]) return not_in();
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i)
    if (path_parts[i] == "..") return not_in();

  std::filesystem::path so_far = root;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    so_far /= path_parts[i];
    struct stat st{};
    if (::lstat(so_far.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(Error::os(errno));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected(Error{0, fmt::format("{} is a symbolic link", so_far.native())});
  }
  return {};
}

namespace {

/// The files on disk.
class Disk final : public Files {
 public:
  constexpr Disk() = default;
  std::optional<std::string> read_text(const std::filesystem::path& path) const override {
    return store::read_text(path);
  }
  std::optional<std::string> read_tail(const std::filesystem::path& path,
                                       std::size_t limit) const override {
    return store::read_tail(path, limit);
  }
  bool read_chunks(const std::filesystem::path& path,
                   const std::function<void(std::string_view)>& chunk) const override {
    auto file = File::open(path);
    return file && file->read_chunks(chunk);
  }
  bool exists(const std::filesystem::path& path) const override {
    struct stat st{};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
  }
  Result write_atomic(const std::filesystem::path& target, std::string_view bytes,
                      std::optional<unsigned> mode) const override {
    return write_atomic_with(target, bytes, mode);
  }
};

constinit const Disk the_disk;

}  // namespace

const Files& disk() { return the_disk; }

}  // namespace store
