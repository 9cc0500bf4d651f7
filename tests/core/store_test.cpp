#include "core/store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "support/events.hpp"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "store_test.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Sets the umask until destroyed.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string line(std::string_view id, std::string_view ts = "2024-05-01T12:00:00.000Z") {
  return testsupport::envelope(std::string(id), std::string(ts), "status", "codex:s",
                               testsupport::parsed(R"({"state":"working"})"))
      .to_json();
}

std::vector<std::string> ids(const std::vector<event::Envelope>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

TEST(StoreAppend, CreatesPrivateFileAndAppends) {
  TempDir tmp;
  Umask mask(022);
  const fs::path log = tmp.path / "a.jsonl";
  ASSERT_TRUE(store::append(log, "one\n"));
  ASSERT_TRUE(store::append(log, "two\nthree\n"));
  EXPECT_EQ(slurp(log), "one\ntwo\nthree\n");
  EXPECT_EQ(mode_of(log), 0600u);

  auto missing = store::append(tmp.path / "nope/a.jsonl", "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(StoreAppend, AFragmentLeftByAnAppendCutShortStaysALineOfItsOwn) {
  // An append onto a log that ends without a line break (an append cut
  // short) writes its first line again on a line of its own; appends onto a
  // whole log write nothing more.
  TempDir tmp;
  const fs::path log = tmp.path / "a.jsonl";
  spit(log, line("01A") + "\n" + line("01B").substr(0, 40));
  ASSERT_TRUE(store::append(log, line("01C") + "\n" + line("01D") + "\n"));
  ASSERT_TRUE(store::append(log, line("01E") + "\n"));
  EXPECT_EQ(slurp(log), line("01A") + "\n" + line("01B").substr(0, 40) + line("01C") + "\n" + line("01D") +
                            "\n\n" + line("01C") + "\n" + line("01E") + "\n");
  auto loaded = store::load_events(tmp.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ids(loaded->events), (std::vector<std::string>{"01A", "01D", "01C", "01E"}));
  EXPECT_EQ(loaded->unreadable_lines, 1u);
}

TEST(StoreAppend, AfterAFullDiskEveryLaterEventIsWhole) {
  // On a small file system of its own: appends until the disk is full, the
  // last of them cut short, then appends again once there is room.
  TempDir tmp;
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", tmp.path.c_str(), "tmpfs", 0, "size=32k") != 0)
          std::_Exit(3);
        const fs::path log = tmp.path / "a.jsonl";
        const fs::path filler = tmp.path / "filler";
        spit(filler, std::string(16384, 'x'));
        int whole = 0;
        for (; whole < 1000; ++whole) {
          auto ok = store::append(log, line(fmt::format("{:05}", whole)) + "\n");
          if (!ok) break;
        }
        fs::remove(filler);
        bool later = store::append(log, line("LATER") + "\n").has_value();
        auto loaded = store::load_events(tmp.path);
        ::umount(tmp.path.c_str());
        std::_Exit(later && loaded && loaded->events.size() == static_cast<std::size_t>(whole) + 1 &&
                           loaded->events.back().id == "LATER" && loaded->unreadable_lines == 1
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StoreAppend, ConcurrentWritersLeaveEveryLineWhole) {
  TempDir tmp;
  const fs::path log = tmp.path / "busy.jsonl";
  constexpr int writers = 64, batches = 24;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int b = 0; b < batches && ok; ++b) {
        // Batches of one or two lines, some small, some about 12 KB.
        std::string batch;
        for (int k = 0; k <= (b % 2); ++k) {
          std::size_t len = (w + b + k) % 3 == 0 ? 12 * 1024 : 40 + (w * 7 + b) % 90;
          batch += fmt::format("{}:{}:{}:{}\n", w, b * 2 + k, len, std::string(len, 'a' + w % 26));
        }
        ok = store::append(log, batch).has_value();
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<int, std::vector<int>> seen;
  std::istringstream in(slurp(log));
  std::string text;
  while (std::getline(in, text)) {
    int w = -1, seq = -1;
    std::size_t len = 0;
    char fill = 0;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:%zu:%n", &w, &seq, &len, &consumed), 3) << text.substr(0, 80);
    std::string body = text.substr(static_cast<std::size_t>(consumed));
    fill = static_cast<char>('a' + w % 26);
    ASSERT_EQ(body, std::string(len, fill)) << "line of writer " << w << " is torn";
    seen[w].push_back(seq);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(writers));
  std::vector<int> want;
  for (int b = 0; b < batches; ++b)
    for (int k = 0; k <= (b % 2); ++k) want.push_back(b * 2 + k);
  for (const auto& [w, seqs] : seen) EXPECT_EQ(seqs, want) << "writer " << w;
}

TEST(StoreFiles, AFifoInALogsPlaceNeverBlocks) {
  // Nothing in the events folder may stall a hook or a reader: a FIFO named
  // like a log, with nobody at its other end, is read as empty and refuses
  // an append.
  TempDir tmp;
  const fs::path events = tmp.path / "events";
  fs::create_directories(events);
  spit(events / "a.jsonl", line("01A") + "\n");
  ASSERT_EQ(::mkfifo((events / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        ::alarm(5);
        auto loaded = store::load_events(events);
        bool read = loaded && loaded->events.size() == 1 && loaded->unreadable_lines == 0 &&
                    loaded->unreadable_files == std::vector<fs::path>{events / "fifo.jsonl"};
        auto appended = store::append(events / "fifo.jsonl", "x\n");
        std::_Exit(read && !appended && appended.error().code == ENXIO ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StoreFiles, ADeviceInALogsPlaceIsAnUnreadableLog) {
  // A link to /dev/zero would be read until memory runs out.
  TempDir tmp;
  spit(tmp.path / "a.jsonl", line("01A") + "\n");
  fs::create_symlink("/dev/zero", tmp.path / "zero.jsonl");
  EXPECT_EXIT(
      {
        ::alarm(10);
        auto loaded = store::load_events(tmp.path);
        std::_Exit(loaded && loaded->events.size() == 1 &&
                           loaded->unreadable_files == std::vector<fs::path>{tmp.path / "zero.jsonl"}
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(StoreFiles, AnythingAtAPathCountsLinksThatLeadNowhere) {
  TempDir tmp;
  spit(tmp.path / "file", "x");
  fs::create_directory(tmp.path / "folder");
  fs::create_symlink(tmp.path / "gone", tmp.path / "dangling");
  fs::create_symlink(tmp.path / "file", tmp.path / "link");
  fs::create_symlink(tmp.path / "folder", tmp.path / "to-folder");
  ASSERT_EQ(::mkfifo((tmp.path / "fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "folder", "dangling", "link", "fifo"})
    EXPECT_TRUE(store::anything_at(tmp.path / name)) << name;
  for (const char* name : {"gone", "file/below", "dangling/below"})
    EXPECT_FALSE(store::anything_at(tmp.path / name)) << name;

  // A folder is asked for through links.
  for (const char* name : {"folder", "to-folder", "folder/.", "to-folder/"})
    EXPECT_TRUE(store::folder_at(tmp.path / name)) << name;
  for (const char* name : {"file", "link", "dangling", "fifo", "gone", "file/below"})
    EXPECT_FALSE(store::folder_at(tmp.path / name)) << name;
}

TEST(StoreFiles, APathHoldingANulByteNamesNoFile) {
  // A logged path such as "{folder}/log.jsonl\0junk" would reach the system
  // cut at the NUL byte, and name a file that exists.
  TempDir tmp;
  spit(tmp.path / "log.jsonl", line("01A") + "\n");
  const std::string nul("\0junk", 5);
  const fs::path file = (tmp.path / "log.jsonl").string() + nul;
  const fs::path folder = tmp.path.string() + nul;

  EXPECT_EQ(store::File::open(file).error(), EINVAL);
  EXPECT_EQ(store::LogText::read(file).error(), EINVAL);
  EXPECT_EQ(store::read_text(file), std::nullopt);
  EXPECT_EQ(store::read_tail(file, 10), std::nullopt);
  EXPECT_FALSE(store::disk().exists(file));
  EXPECT_FALSE(store::anything_at(file));
  EXPECT_FALSE(store::folder_at(folder));
  EXPECT_FALSE(store::disk().read_chunks(file, [](std::string_view) {}));

  // Writes refuse it too, and leave the file it would have named alone; so
  // do the readings of a folder's logs.
  std::vector<std::string> listed;
  struct Write {
    std::string name;
    store::Result result;
  };
  const Write writes[] = {
      {"append", store::append(file, "x\n")},
      {"write_atomic", store::write_atomic_with(file, "x\n", std::nullopt)},
      {"write_new", store::write_new((tmp.path / "new").string() + nul, "x\n")},
      {"make_dirs", store::make_dirs((tmp.path / "made").string() + nul + "/deeper")},
      {"load_lines", [&]() -> store::Result {
         auto lines = store::load_lines(folder);
         if (!lines) return std::unexpected(lines.error());
         return {};
       }()},
      {"list_logs", store::list_logs(folder, [&](int, const char* name) { listed.push_back(name); })},
      {"look_in_logs", store::look_in_logs(folder, {"log.jsonl"}, [&](int, const char* name) {
         listed.push_back(name);
       })},
  };
  for (const Write& w : writes) {
    ASSERT_FALSE(w.result) << w.name;
    EXPECT_EQ(w.result.error().code, EINVAL) << w.name;
    EXPECT_EQ(w.result.error().message, "the path holds a NUL byte") << w.name;
  }
  EXPECT_EQ(listed, std::vector<std::string>{});  // not the logs of the folder cut at the NUL
  EXPECT_EQ(slurp(tmp.path / "log.jsonl"), line("01A") + "\n");
  EXPECT_FALSE(fs::exists(tmp.path / "new"));
  EXPECT_FALSE(fs::exists(tmp.path / "made"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(StoreLoad, MissingFolderIsEmptyAndAFileIsAnError) {
  TempDir tmp;
  auto loaded = store::load_events(tmp.path / "missing");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->events.empty());
  EXPECT_TRUE(loaded->unreadable_files.empty());
  EXPECT_EQ(loaded->unreadable_lines, 0u);

  spit(tmp.path / "file", "x");
  auto notdir = store::load_events(tmp.path / "file");
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().code, ENOTDIR);
}

TEST(StoreLoad, ReadsOnlyJsonlFilesLineByLine) {
  TempDir tmp;
  const fs::path& d = tmp.path;
  // Blank and space-only lines are skipped, a CR before "\n" is trimmed, a bad
  // line counts, and a last line without "\n" is read.
  spit(d / "a.jsonl", line("A1") + "\n\n   \t\n" + line("A2") + "\r\n" + "{not json\n" + line("A3"));
  spit(d / "half.jsonl", line("H1") + "\n" + line("H2").substr(0, 30));  // torn last line
  for (const char* other : {"b.JSONL", ".jsonl", "c.jsonl.tmp", "d.txt", "jsonl"})
    spit(d / other, line("X") + "\n");
  fs::create_directory(d / "x.jsonl");  // cannot be read as a file

  auto loaded = store::load_events(d);
  ASSERT_TRUE(loaded);
  std::map<std::string, int> count;
  for (const auto& id : ids(loaded->events)) ++count[id];
  EXPECT_EQ(count, (std::map<std::string, int>{{"A1", 1}, {"A2", 1}, {"A3", 1}, {"H1", 1}}));
  // Lines of one file keep their order.
  auto got = ids(loaded->events);
  auto a1 = std::find(got.begin(), got.end(), "A1");
  ASSERT_LE(a1 + 3, got.end());
  EXPECT_EQ(std::vector<std::string>(a1, a1 + 3), (std::vector<std::string>{"A1", "A2", "A3"}));
  EXPECT_EQ(loaded->unreadable_lines, 2u);
  EXPECT_EQ(loaded->unreadable_files, std::vector<fs::path>{d / "x.jsonl"});
}

TEST(StoreLoad, ReadsLogsInTheByteOrderOfTheirNamesNotTheFoldersOrder) {
  // Created in another order, with names whose byte order isn't their
  // order in any locale ("B" before "a", "-" before ".").
  TempDir tmp;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back(fmt::format("{:c}{}.jsonl", "zBa-"[i % 4], 29 - i));
  names.push_back("a.jsonl");
  names.push_back("a-b.jsonl");
  for (const std::string& name : names) spit(tmp.path / name, line(name) + "\n");
  auto loaded = store::load_events(tmp.path);
  ASSERT_TRUE(loaded);
  std::ranges::sort(names);
  EXPECT_EQ(ids(loaded->events), names);
}

TEST(StoreLoad, ALogCutShortWhileReadReadsAsNulBytesPastItsEnd) {
  TempDir tmp;
  const fs::path log = tmp.path / "a.jsonl";
  std::string text;
  while (text.size() < 5 * 4096) text += line(fmt::format("L{}", text.size())) + "\n";
  spit(log, text);
  auto loaded = store::load_lines(tmp.path);
  ASSERT_TRUE(loaded);
  ASSERT_GT(loaded->lines.size(), 10u);

  // Another process cuts the log to its first page while its lines are held.
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_EQ(::truncate(log.c_str(), page), 0);
  const char* start = loaded->lines.front().data();
  std::size_t kept = 0, zeroed = 0;
  for (std::string_view l : loaded->lines) {
    const std::string copy(l);  // reads every byte
    if (l.data() + l.size() <= start + page) {
      EXPECT_EQ(copy, text.substr(static_cast<std::size_t>(l.data() - start), l.size()));
      ++kept;
    } else if (l.data() >= start + page) {
      EXPECT_EQ(copy, std::string(l.size(), '\0'));
      EXPECT_FALSE(event::Envelope::from_json(l));
      ++zeroed;
    }
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(zeroed, 0u);
}

TEST(StoreLoad, ManyMegabytesOfLogsSplitAsOneLogAtATimeWould) {
  // Enough logs to be split on several threads: the lines must come in the
  // logs' order, each log's lines in its own order, trimmed, blanks left out.
  TempDir tmp;
  std::size_t total = 0;
  for (int f = 0; total < (std::size_t{20} << 20); ++f) {
    std::string text;
    for (int i = 0; text.size() < (std::size_t{1} << 20) + static_cast<std::size_t>(f) * 4099; ++i) {
      text += line(fmt::format("F{}L{}", f, i));
      text += i % 7 == 0 ? "\r\n" : i % 11 == 0 ? "\n \n\n" : "\n";
    }
    if (f % 3 == 0) text.pop_back();  // no last line feed
    spit(tmp.path / fmt::format("log-{}.jsonl", f), text);
    total += text.size();
  }
  auto loaded = store::load_lines(tmp.path);
  ASSERT_TRUE(loaded);
  // The plain split, one log after another.
  std::vector<std::string_view> expected;
  for (const store::LogText& t : loaded->texts) {
    std::string_view rest = t.text();
    while (!rest.empty()) {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      std::string_view row = rest.substr(0, nl);
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      while (!row.empty() && (row.back() == '\r' || row.back() == ' ')) row.remove_suffix(1);
      while (!row.empty() && row.front() == ' ') row.remove_prefix(1);
      if (!row.empty()) expected.push_back(row);
    }
  }
  ASSERT_EQ(loaded->lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(loaded->lines[i].data(), expected[i].data()) << i;
    ASSERT_EQ(loaded->lines[i].size(), expected[i].size()) << i;
  }
}

// The resident size in KiB of the mapping of this process that starts at
// `start`, from /proc/self/smaps; -1 when there is none.
long resident_kib(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<std::uintptr_t>(start);
  bool in = false;
  for (std::string row; std::getline(smaps, row);) {
    std::uintptr_t from = 0;
    if (std::sscanf(row.c_str(), "%lx-", &from) == 1 && row.find(' ') != std::string::npos &&
        row.find('-') < row.find(' ')) {
      in = from == want;
    } else if (in && row.rfind("Rss:", 0) == 0) {
      return std::stol(row.substr(4));
    }
  }
  return -1;
}

TEST(StoreSpent, GivesBackALogsPagesOnceItsLinesAreDoneInAnyOrder) {
  TempDir tmp;
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    std::string text;
    while (text.size() < (std::size_t{3} << 20)) text += line(fmt::format("L{}", text.size())) + "\n";
    spit(tmp.path / name, text);
  }
  spit(tmp.path / "empty.jsonl", "");  // a log of no lines, anywhere in the listing
  auto loaded = store::load_lines(tmp.path);
  ASSERT_TRUE(loaded);
  std::vector<std::string_view> big;
  for (const store::LogText& t : loaded->texts)
    if (t.mapped()) big.push_back(t.text());
  ASSERT_EQ(big.size(), 2u);
  const std::string_view a = big[0], b = big[1];
  std::vector<std::size_t> of_a;
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < loaded->lines.size(); ++i) {
    copies.emplace_back(loaded->lines[i]);  // reads every page in
    if (loaded->lines[i].data() < a.data() + a.size() && loaded->lines[i].data() >= a.data())
      of_a.push_back(i);
  }
  const long whole = resident_kib(a.data());
  ASSERT_GE(whole, 3 * 1024);
  ASSERT_EQ(resident_kib(b.data()), whole);

  store::Spent spent(*loaded);
  // The first half of a's lines, in order: about half its pages go back.
  const std::size_t half = of_a.size() / 2;
  for (std::size_t k = 0; k < half; ++k) spent.done(of_a[k]);
  EXPECT_LT(resident_kib(a.data()), whole / 2 + 1024 + 8);
  EXPECT_GT(resident_kib(a.data()), whole / 2 - 1024 - 8);
  // Lines done twice, or past the end, change nothing.
  spent.done(of_a[0]);
  spent.done(loaded->lines.size());
  EXPECT_EQ(resident_kib(b.data()), whole);
  // The rest from the end backwards: none of a stays; b is untouched.
  for (std::size_t k = of_a.size(); k-- > half;) spent.done(of_a[k]);
  EXPECT_EQ(resident_kib(a.data()), 0);
  EXPECT_EQ(resident_kib(b.data()), whole);
  // A page given back reads again from the file.
  for (std::size_t i = 0; i < loaded->lines.size(); ++i)
    ASSERT_EQ(loaded->lines[i], copies[i]) << i;
}

TEST(StoreSpent, GivesBackLogsOfAFewPagesMappedSideBySideInOneGoOnceAllAreDone) {
  // A call for every log of a page or two costs more than their pages are
  // worth: such logs go back together.
  TempDir tmp;
  for (int k = 0; k < 6; ++k)
    spit(tmp.path / fmt::format("s{}.jsonl", k),
         line(fmt::format("S{}a", k)) + "\n" + line(fmt::format("S{}b", k)) + "\n");
  auto loaded = store::load_lines(tmp.path);
  ASSERT_TRUE(loaded);
  std::vector<std::string_view> texts;
  for (const store::LogText& t : loaded->texts) {
    ASSERT_TRUE(t.mapped());
    texts.push_back(t.text());
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t k = 1; k < texts.size(); ++k)
    ASSERT_TRUE(texts[k].data() + page == texts[k - 1].data() ||
                texts[k - 1].data() + page == texts[k].data())
        << "the logs were not mapped side by side";
  std::size_t read = 0;
  for (std::string_view line : loaded->lines) read += static_cast<unsigned char>(line.front());
  ASSERT_GT(read, 0u);  // every page read in
  for (std::string_view text : texts) ASSERT_EQ(resident_kib(text.data()), long(page / 1024));

  store::Spent spent(*loaded);
  // Every line but the last: all pages stay.
  for (std::size_t i = 0; i + 1 < loaded->lines.size(); ++i) spent.done(i);
  for (std::string_view text : texts) EXPECT_EQ(resident_kib(text.data()), long(page / 1024));
  spent.done(loaded->lines.size() - 1);
  for (std::string_view text : texts) EXPECT_EQ(resident_kib(text.data()), 0);
}

TEST(StoreLoad, AFaultOutsideTheLogsStillEndsTheProcess) {
  TempDir tmp;
  spit(tmp.path / "a.jsonl", line("A") + "\n");
  auto loaded = store::load_lines(tmp.path);  // puts the handler in place
  ASSERT_TRUE(loaded);
  const fs::path other = tmp.path / "other";
  spit(other, std::string(8192, 'x'));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(other.c_str(), O_RDONLY);
    auto* at = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
    if (::truncate(other.c_str(), 0) != 0) ::_exit(3);
    char c = at[4096];  // a page the file no longer has
    ::_exit(c == 0 ? 4 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

TEST(StoreRead, TextAndTail) {
  TempDir tmp;
  const std::filesystem::path file = tmp.path / "t.jsonl";
  struct TailCase {
    std::string text;
    bool tail;
    std::size_t limit;
    std::string out;
  };
  const TailCase cases[] = {
      {"ab\ncd\nef", true, 6, "cd\nef"},  // the cut falls on a newline: only it goes
      {"ab\ncd\nef", true, 5, "ef"},       // a line cut at the start is never seen
      {"ab\ncd\nef", true, 8, "ab\ncd\nef"},
      {"ab\ncd\nef", true, 100, "ab\ncd\nef"},
      {"abcdef", true, 3, "def"},  // no newline: the text stays whole
      {"ab\ncd", false, 1, "ab\ncd"},
      {"a\xff\nb", false, 0, "a\uFFFD\nb"},
      {"x\n\xC3\xA9", true, 1, "\uFFFD"},  // a character cut in two
  };
  for (const auto& c : cases) {
    spit(file, c.text);
    EXPECT_EQ(c.tail ? store::read_tail(file, c.limit) : store::read_text(file), c.out)
        << c.text << " " << c.limit;
  }
  EXPECT_EQ(store::read_text(tmp.path / "missing"), std::nullopt);
  EXPECT_EQ(store::read_tail(tmp.path, 10), std::nullopt);  // a folder can't be read
  EXPECT_EQ(store::read_text(tmp.path), std::nullopt);
}

TEST(StoreRead, WholeFilesAreRegularAndOfASettingsFilesSize) {
  // A file read whole is never waited on and never fills memory: a FIFO, a
  // device, a socket or anything else in its place is refused, and so is a
  // file larger than any settings file.
  TempDir tmp;
  const fs::path& d = tmp.path;
  spit(d / "settings.json", "{\"a\": 1}\n");
  spit(d / "empty.json", "");
  ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((d / "socket.json").c_str(), S_IFSOCK | 0600, 0), 0);
  fs::create_symlink("/dev/zero", d / "zero.json");
  fs::create_directory(d / "folder.json");
  {
    std::ofstream(d / "large.json", std::ios::binary);
    fs::resize_file(d / "large.json", store::max_whole_file + 1);  // sparse
    spit(d / "largest.json", "");
    fs::resize_file(d / "largest.json", store::max_whole_file);
  }
  struct Case {
    const char* name;
    std::optional<std::size_t> size;  // of the bytes read
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"settings.json", 9, 0, ""},
      {"empty.json", 0, 0, ""},
      {"largest.json", store::max_whole_file, 0, ""},
      {"missing.json", std::nullopt, ENOENT, "No such file or directory"},
      {"fifo.json", std::nullopt, EINVAL, "it's a named pipe, not a regular file"},
      {"zero.json", std::nullopt, EINVAL, "it's a device, not a regular file"},
      {"socket.json", std::nullopt, EINVAL, "it's a socket, not a regular file"},
      {"folder.json", std::nullopt, EISDIR, "Is a directory"},
      {"large.json", std::nullopt, EFBIG,
       "it's larger than 16 MiB, more than a file of this kind ever holds"},
  };
  EXPECT_EXIT(
      {
        ::alarm(10);
        bool all = true;
        for (const Case& c : cases) {
          auto read = store::read_whole(d / c.name);
          const bool ok = (c.size ? read && read->size() == *c.size
                                  : !read && read.error().code == c.code &&
                                        read.error().text() == c.message) &&
                          // Text read whole is read alike.
                          store::read_text(d / c.name).has_value() == c.size.has_value();
          if (!ok) {
            std::fprintf(stderr, "%s: %s\n", c.name,
                         read ? "read" : read.error().text().c_str());
            all = false;
          }
        }
        std::_Exit(all ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(store::read_whole(d / "settings.json").value(), "{\"a\": 1}\n");
}

TEST(StoreWriteAtomic, ReplacesTargetWithGivenOrPrivateMode) {
  TempDir tmp;
  Umask mask(022);
  const fs::path target = tmp.path / "settings.json";
  ASSERT_TRUE(store::write_atomic_with(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(store::write_atomic_with(target, "second", 0644));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(StoreWriteAtomic, ReplacesALinkItselfNotItsTarget) {
  TempDir tmp;
  spit(tmp.path / "real", "old");
  fs::create_symlink(tmp.path / "real", tmp.path / "link");
  ASSERT_TRUE(store::write_atomic_with(tmp.path / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(tmp.path / "link"));
  EXPECT_EQ(slurp(tmp.path / "link"), "new");
  EXPECT_EQ(slurp(tmp.path / "real"), "old");
}

TEST(StoreWriteAtomic, NeedsAFileName) {
  TempDir tmp;
  for (fs::path bad : {tmp.path / "..", tmp.path / "a" / "..", fs::path("..")}) {
    auto r = store::write_atomic_with(bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "no file name");
    EXPECT_EQ(r.error().code, EINVAL);
  }
}

TEST(StoreWriteAtomic, WithoutParentWritesInTheWorkingFolder) {
  TempDir tmp;
  fs::path old = fs::current_path();
  fs::current_path(tmp.path);
  auto r = store::write_atomic_with("plain.txt", "hello");
  fs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(tmp.path / "plain.txt"), "hello");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(StoreWriteAtomic, TriesTheNextTemporaryNameUpToAttempt100) {
  TempDir tmp;
  const fs::path target = tmp.path / "t.json";
  auto temp = [&](int attempt) { return tmp.path / fmt::format(".t.json.42-7-{}.tmp", attempt); };
  spit(temp(0), "taken");
  ASSERT_TRUE(store::write_atomic_stamped(target, "one", std::nullopt, 42, 7));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(slurp(temp(0)), "taken");
  EXPECT_FALSE(fs::exists(temp(1)));  // renamed into place

  for (int i = 0; i <= 100; ++i) spit(temp(i), "taken");
  auto r = store::write_atomic_stamped(target, "two", std::nullopt, 42, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(slurp(target), "one");
  EXPECT_FALSE(fs::exists(temp(101)));
}

TEST(StoreWriteAtomic, FailureLeavesTargetAndRemovesTemporary) {
  TempDir tmp;
  // The rename fails: the target is a non-empty folder.
  fs::create_directories(tmp.path / "target/inside");
  auto r = store::write_atomic_with(tmp.path / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, 0);
  EXPECT_TRUE(fs::is_directory(tmp.path / "target/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(StoreWriteNew, CreatesButNeverReplaces) {
  TempDir tmp;
  Umask mask(022);
  const fs::path p = tmp.path / "pic.svg";
  ASSERT_TRUE(store::write_new(p, "<svg/>"));
  EXPECT_EQ(slurp(p), "<svg/>");
  EXPECT_EQ(mode_of(p), 0644u);
  auto again = store::write_new(p, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(slurp(p), "<svg/>");
}

TEST(StoreRefuseLinks, Table) {
  TempDir tmp;
  const fs::path r = tmp.path / "r";
  fs::create_directories(r / "a");
  fs::create_directories(tmp.path / "elsewhere");
  fs::create_symlink(tmp.path / "elsewhere", r / "link");
  fs::create_symlink(r, tmp.path / "rootlink");
  spit(r / "file", "x");

  struct Case {
    fs::path root, path;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {r, r / "a/b/c", ""},                                    // b missing: nothing deeper exists
      {r, r, ""},
      {r, r / "a" / "." / "new", ""},
      {r.string() + "/", r / "a/x", ""},
      {tmp.path / "rootlink", tmp.path / "rootlink/a/x", ""},  // the root itself is not examined
      {r, r / "link/x", (r / "link").string() + " is a symbolic link"},
      {r, r / "link", (r / "link").string() + " is a symbolic link"},
      {r, "/s/x", "/s/x isn't in " + r.string()},
      {r, tmp.path / "rx", (tmp.path / "rx").string() + " isn't in " + r.string()},
      {r, r / "a/../../elsewhere/x", (r / "a/../../elsewhere/x").string() + " isn't in " + r.string()},
      {r, r / "file/x", "Not a directory"},
      {r, (r / "a").string() + std::string("\0/x", 3), "the path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = store::refuse_links(c.root, c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  EXPECT_EQ(store::refuse_links(r, "/s/x").error().code, EINVAL);
}

}  // namespace
