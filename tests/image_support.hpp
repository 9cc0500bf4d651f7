// Helpers for the picture tests: small graphs built by hand, and a reader of
// the PNG files the program writes (signature, chunks, pixels).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "graph/reducer.hpp"

namespace imagetest {

using event::State;
using reducer::Node;
using reducer::NodeKind;

/// A graph put together node by node.
struct GraphBuilder {
  reducer::Graph graph;

  /// Adds a root session `id` ("provider:session").
  Node& session(const std::string& id, State state = State::Idle) {
    Node& n = graph.nodes[id];
    n.id = id;
    n.provider = id.substr(0, id.find(':'));
    n.state = state;
    n.last_event_at = "2026-03-01T10:00:00.000Z";
    graph.roots.push_back(id);
    return n;
  }

  /// Adds an agent `id` under `parent`.
  Node& agent(const std::string& parent, const std::string& id, State state = State::Working) {
    Node& n = graph.nodes[id];
    n.id = id;
    n.kind = NodeKind::Agent;
    n.provider = id.substr(0, id.find(':'));
    n.parent = parent;
    n.state = state;
    n.last_event_at = "2026-03-01T10:00:00.000Z";
    graph.nodes.at(parent).children.push_back(id);
    return n;
  }

  /// Gives `id` the tasks of `statuses` ('p' pending, 'i' in progress, 'c'
  /// completed), named "Task 1", "Task 2", ...
  Node& tasks(const std::string& id, std::string_view statuses) {
    Node& n = graph.nodes.at(id);
    n.open_tasks = 0;
    for (char s : statuses) {
      reducer::Task t;
      t.id = std::to_string(n.tasks.size() + 1);
      t.text = fmt::format("Task {}", n.tasks.size() + 1);
      t.status = s == 'c' ? event::TaskStatus::Completed
                 : s == 'i' ? event::TaskStatus::InProgress
                            : event::TaskStatus::Pending;
      if (s != 'c') ++n.open_tasks;
      n.tasks.push_back(std::move(t));
    }
    return n;
  }
};

/// The time stamped on the pictures of the tests.
inline clock::Time stamp() { return *clock::parse("2026-03-01T10:30:05Z"); }

/// The elements of an SVG text, each tag and each text between tags apart.
inline std::vector<std::string> elements(std::string_view svg) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < svg.size()) {
    std::size_t end = svg[i] == '<' ? svg.find('>', i) + 1 : svg.find('<', i);
    if (end == 0 || end == std::string_view::npos) end = svg.size();
    out.emplace_back(svg.substr(i, end - i));
    i = end;
  }
  return out;
}

/// A PNG file read back: its header and its pixels as RGBA bytes.
struct Png {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  std::vector<unsigned char> rgba;  // only for 8-bit RGBA
  std::string error;                // what is wrong with the file, if anything

  /// The RGBA bytes of the pixel (x, y).
  std::array<unsigned char, 4> at(std::uint32_t x, std::uint32_t y) const {
    const unsigned char* p = rgba.data() + (std::size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

inline std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

/// Reads a PNG: checks the signature, every chunk's CRC and the order of
/// IHDR, IDAT and IEND, and decodes 8-bit RGBA pixels of any filter.
inline Png read_png(const std::string& file) {
  Png png;
  auto bytes = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    png.error = "no PNG signature";
    return png;
  }
  std::string idat;
  bool ended = false;
  for (std::size_t at = 8; at < file.size();) {
    if (at + 12 > file.size()) {
      png.error = "cut-off chunk";
      return png;
    }
    std::uint32_t length = be32(bytes + at);
    std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) {
      png.error = "cut-off chunk";
      return png;
    }
    uLong crc = crc32(0, bytes + at + 4, length + 4);
    if (crc != be32(bytes + at + 8 + length)) {
      png.error = "bad CRC in " + type;
      return png;
    }
    const unsigned char* data = bytes + at + 8;
    if (type == "IHDR") {
      png.width = be32(data);
      png.height = be32(data + 4);
      png.bit_depth = data[8];
      png.colour_type = data[9];
      png.interlace = data[12];
    } else if (type == "IDAT") {
      idat.append(reinterpret_cast<const char*>(data), length);
    } else if (type == "IEND") {
      ended = at + 12 + length == file.size();
    }
    at += 12 + length;
  }
  if (!ended) {
    png.error = "no IEND at the end";
    return png;
  }
  if (png.bit_depth != 8 || png.colour_type != 6) return png;
  const std::size_t row = 1 + std::size_t{png.width} * 4;
  std::vector<unsigned char> raw(row * png.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      size != raw.size()) {
    png.error = "IDAT doesn't inflate to the image's size";
    return png;
  }
  png.rgba.resize(std::size_t{png.width} * png.height * 4);
  const std::size_t stride = std::size_t{png.width} * 4;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    const unsigned char filter = raw[y * row];
    const unsigned char* in = raw.data() + y * row + 1;
    unsigned char* out = png.rgba.data() + y * stride;
    const unsigned char* up = y > 0 ? out - stride : nullptr;
    auto unfilter = [&](auto predict) {
      for (std::size_t i = 0; i < stride; ++i) {
        int a = i >= 4 ? out[i - 4] : 0, b = up ? up[i] : 0, c = up && i >= 4 ? up[i - 4] : 0;
        out[i] = static_cast<unsigned char>(in[i] + predict(a, b, c));
      }
    };
    switch (filter) {
      case 0: std::copy(in, in + stride, out); break;
      case 1: unfilter([](int a, int, int) { return a; }); break;
      case 2:
        for (std::size_t i = 0; i < stride; ++i)
          out[i] = static_cast<unsigned char>(in[i] + (up ? up[i] : 0));
        break;
      case 3: unfilter([](int a, int b, int) { return (a + b) / 2; }); break;
      case 4:
        unfilter([](int a, int b, int c) {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        });
        break;
      default:
        png.error = "unknown filter";
        return png;
    }
  }
  return png;
}

}  // namespace imagetest
