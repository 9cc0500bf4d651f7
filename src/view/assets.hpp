// The files of the viewer's page, compiled into the program by the build
// (cmake/embed.cmake makes their byte arrays from src/view/assets).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace view::assets {

/// One file, byte for byte as stored.
struct Asset {
  std::string_view name;  // its file name, as "app.js"
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

/// Every compiled-in file, in the order the build names them.
std::span<const Asset> all();

/// The file named `name`, or none.
inline std::optional<std::string_view> find(std::string_view name) {
  for (const Asset& asset : all())
    if (asset.name == name) return asset.bytes();
  return std::nullopt;
}

}  // namespace view::assets
