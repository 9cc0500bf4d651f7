// Files held in memory in place of the disk's, for code that takes a
// store::Files: text by path, read as the disk would read it, reads handed
// out in pieces of a chosen size, and the atomic writes recorded.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/store.hpp"

namespace testsupport {

/// A folder of files in memory. A path that holds no text reads as missing.
class FakeFiles final : public store::Files {
 public:
  std::map<std::filesystem::path, std::string> files;  // the bytes of each file
  std::size_t piece = 65536;                            // the bytes handed out per read

  std::optional<std::string> read_text(const std::filesystem::path& path) const override {
    const std::string* bytes = find(path);
    if (bytes == nullptr || bytes->size() > store::max_whole_file) return std::nullopt;
    return store::text_of(*bytes, false);
  }
  std::optional<std::string> read_tail(const std::filesystem::path& path,
                                       std::size_t limit) const override {
    const std::string* bytes = find(path);
    if (bytes == nullptr) return std::nullopt;
    const std::size_t start = bytes->size() >= limit ? bytes->size() - limit : 0;
    return store::text_of(bytes->substr(start), start != 0);
  }
  bool read_chunks(const std::filesystem::path& path,
                   const std::function<void(std::string_view)>& chunk) const override {
    const std::string* bytes = find(path);
    if (bytes == nullptr) return false;
    for (std::size_t at = 0; at < bytes->size(); at += piece)
      chunk(std::string_view(*bytes).substr(at, std::min(piece, bytes->size() - at)));
    return true;
  }
  bool exists(const std::filesystem::path& path) const override { return find(path) != nullptr; }
  store::Result write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             std::optional<unsigned>) const override {
    written[target] = std::string(bytes);
    return {};
  }

  mutable std::map<std::filesystem::path, std::string> written;  // the atomic writes, by target

 private:
  const std::string* find(const std::filesystem::path& path) const {
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
  }
};

}  // namespace testsupport
