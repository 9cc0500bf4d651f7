// The PNG of a picture: librsvg parses and draws the SVG with cairo, band by
// band, and each band goes straight into our PNG encoder (zlib), so that a
// picture of any height needs the memory of one band only and never meets
// cairo's limit of 32,767 pixels a side. librsvg, cairo and fontconfig are
// loaded on first use: most runs of the program never draw a picture, and the
// hook path must start as fast as a program without them.
//
// The headers give the functions' types; every call goes through a pointer
// that dlsym found.
#include <dlfcn.h>
#include <sys/mman.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "view/image.hpp"

namespace image {

namespace {

/// Opens the shared library `name`, or says why not.
std::expected<void*, std::string> open_library(const char* name) {
  if (void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return lib;
  const char* why = ::dlerror();
  return std::unexpected(fmt::format("can't load {}", why ? why : name));
}

/// Sets `fn` to the function `name` of `lib`; false when it has none.
template <typename Fn>
bool find_symbol(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

// ---- librsvg and cairo ---------------------------------------------------------

/// The functions of librsvg, cairo and GLib that drawing uses.
struct RsvgApi {
  decltype(&rsvg_handle_new_from_data) new_from_data;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) size_in_pixels;
  decltype(&rsvg_handle_render_document) render_document;
  decltype(&g_object_unref) unref;
  decltype(&g_error_free) error_free;
  decltype(&cairo_image_surface_create_for_data) surface_for_data;
  decltype(&cairo_surface_status) surface_status;
  decltype(&cairo_surface_flush) surface_flush;
  decltype(&cairo_surface_destroy) surface_destroy;
  decltype(&cairo_create) create;
  decltype(&cairo_status) status;
  decltype(&cairo_destroy) destroy;
  decltype(&cairo_translate) translate;
  decltype(&cairo_scale) scale;
  decltype(&cairo_status_to_string) status_text;
  decltype(&cairo_recording_surface_create) recording_create;
  decltype(&cairo_set_source_surface) set_source_surface;
  decltype(&cairo_paint) paint;
};

std::expected<RsvgApi, std::string> load_rsvg() {
  auto rsvg = open_library("librsvg-2.so.2");
  if (!rsvg) return std::unexpected(rsvg.error());
  // librsvg brings these in; opening them again only finds them.
  auto cairo = open_library("libcairo.so.2");
  if (!cairo) return std::unexpected(cairo.error());
  auto gobject = open_library("libgobject-2.0.so.0");
  if (!gobject) return std::unexpected(gobject.error());
  auto glib = open_library("libglib-2.0.so.0");
  if (!glib) return std::unexpected(glib.error());
  RsvgApi api{};
  bool all = find_symbol(*rsvg, "rsvg_handle_new_from_data", api.new_from_data) &&
             find_symbol(*rsvg, "rsvg_handle_get_intrinsic_size_in_pixels", api.size_in_pixels) &&
             find_symbol(*rsvg, "rsvg_handle_render_document", api.render_document) &&
             find_symbol(*gobject, "g_object_unref", api.unref) &&
             find_symbol(*glib, "g_error_free", api.error_free) &&
             find_symbol(*cairo, "cairo_image_surface_create_for_data", api.surface_for_data) &&
             find_symbol(*cairo, "cairo_surface_status", api.surface_status) &&
             find_symbol(*cairo, "cairo_surface_flush", api.surface_flush) &&
             find_symbol(*cairo, "cairo_surface_destroy", api.surface_destroy) &&
             find_symbol(*cairo, "cairo_create", api.create) &&
             find_symbol(*cairo, "cairo_status", api.status) &&
             find_symbol(*cairo, "cairo_destroy", api.destroy) &&
             find_symbol(*cairo, "cairo_translate", api.translate) &&
             find_symbol(*cairo, "cairo_scale", api.scale) &&
             find_symbol(*cairo, "cairo_status_to_string", api.status_text) &&
             find_symbol(*cairo, "cairo_recording_surface_create", api.recording_create) &&
             find_symbol(*cairo, "cairo_set_source_surface", api.set_source_surface) &&
             find_symbol(*cairo, "cairo_paint", api.paint);
  if (!all)
    return std::unexpected(
        std::string("can't load librsvg: a function is missing (librsvg 2.52 or later is needed)"));
  return api;
}

/// librsvg and cairo, loaded by the first caller for the life of the process.
const std::expected<RsvgApi, std::string>& rsvg_api() {
  static const std::expected<RsvgApi, std::string> api = load_rsvg();
  return api;
}

/// The message of a cairo failure.
std::string cairo_failure(const RsvgApi& api, cairo_status_t status) {
  if (status == CAIRO_STATUS_INVALID_SIZE) return "image is too large";
  return fmt::format("rendering image: {}", api.status_text(status));
}

/// An SVG document parsed by librsvg.
class RsvgDrawing final : public Drawing {
 public:
  RsvgDrawing(const RsvgApi& api, RsvgHandle* handle) : api_(api), handle_(handle) {
    if (!api_.size_in_pixels(handle_, &width_, &height_)) width_ = height_ = 0;
  }
  RsvgDrawing(const RsvgDrawing&) = delete;
  RsvgDrawing& operator=(const RsvgDrawing&) = delete;

  double width() const override { return width_; }
  double height() const override { return height_; }

  ~RsvgDrawing() override {
    if (recording_) api_.surface_destroy(recording_);
    api_.unref(handle_);
  }

  std::expected<void, std::string> draw(const Tile& tile) override {
    cairo_surface_t* surface = api_.surface_for_data(tile.data, CAIRO_FORMAT_ARGB32, tile.width,
                                                     tile.rows, tile.stride);
    if (cairo_status_t s = api_.surface_status(surface); s != CAIRO_STATUS_SUCCESS) {
      api_.surface_destroy(surface);
      return std::unexpected(cairo_failure(api_, s));
    }
    std::expected<void, std::string> result;
    if (tile.top == 0 && tile.rows >= std::ceil(height_ * 2)) {
      // The whole picture in one band: drawn straight into it.
      result = render(surface, 0);
    } else {
      // A band of a taller picture: the document is drawn once into a
      // recording, which each band replays; cairo skips the recorded shapes
      // that lie outside the band.
      if (!recording_) {
        cairo_rectangle_t extents{0, 0, std::ceil(width_ * 2), std::ceil(height_ * 2)};
        recording_ = api_.recording_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
        if (cairo_status_t s = api_.surface_status(recording_); s != CAIRO_STATUS_SUCCESS)
          result = std::unexpected(cairo_failure(api_, s));
        else
          result = render(recording_, 0);
        if (!result) {
          api_.surface_destroy(recording_);
          recording_ = nullptr;
        }
      }
      if (result) {
        cairo_t* cr = api_.create(surface);
        api_.set_source_surface(cr, recording_, 0, -static_cast<double>(tile.top));
        api_.paint(cr);
        if (cairo_status_t s = api_.status(cr); s != CAIRO_STATUS_SUCCESS)
          result = std::unexpected(cairo_failure(api_, s));
        api_.destroy(cr);
      }
    }
    api_.surface_flush(surface);
    api_.surface_destroy(surface);
    return result;
  }

 private:
  /// Renders the document at twice its size into `surface`, from row `top`.
  std::expected<void, std::string> render(cairo_surface_t* surface, int top) {
    cairo_t* cr = api_.create(surface);
    std::expected<void, std::string> result;
    if (cairo_status_t s = api_.status(cr); s != CAIRO_STATUS_SUCCESS) {
      result = std::unexpected(cairo_failure(api_, s));
    } else {
      api_.translate(cr, 0, -static_cast<double>(top));
      api_.scale(cr, 2, 2);
      RsvgRectangle viewport{0, 0, width_, height_};
      GError* error = nullptr;
      if (!api_.render_document(handle_, cr, &viewport, &error)) {
        result = std::unexpected(
            fmt::format("rendering image: {}", error ? error->message : "librsvg failed"));
      } else if (cairo_status_t s = api_.status(cr); s != CAIRO_STATUS_SUCCESS) {
        result = std::unexpected(cairo_failure(api_, s));
      }
      if (error) api_.error_free(error);
    }
    api_.destroy(cr);
    return result;
  }

 private:
  const RsvgApi& api_;
  RsvgHandle* handle_;
  double width_ = 0, height_ = 0;
  cairo_surface_t* recording_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<Drawing>, std::string> parse(std::string_view svg) {
  const auto& api = rsvg_api();
  if (!api) return std::unexpected(fmt::format("rendering image: {}", api.error()));
  GError* error = nullptr;
  RsvgHandle* handle =
      api->new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    std::string message =
        fmt::format("rendering image: {}", error ? error->message : "librsvg can't read it");
    if (error) api->error_free(error);
    return std::unexpected(std::move(message));
  }
  if (error) api->error_free(error);
  return std::make_unique<RsvgDrawing>(*api, handle);
}

namespace {

// ---- PNG encoding --------------------------------------------------------------

/// Writes an 8-bit RGBA PNG row by row: each row filtered by its difference
/// from the row above, the rows deflated as they come, the output cut into
/// IDAT chunks.
class PngWriter {
 public:
  PngWriter(std::uint32_t width, std::uint32_t height) : width_(width) {
    out_.append("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string_view("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
    chunk("IHDR", header);
    row_.assign(1 + 4 * std::size_t{width}, 0);
    previous_.assign(row_.size(), 0);
    filtered_.assign(row_.size(), 0);
    filtered_[0] = 2;  // the "up" filter
    buffer_.resize(64 * 1024);
  }
  ~PngWriter() {
    if (started_) deflateEnd(&z_);
  }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  std::expected<void, std::string> start() {
    // Level 3 with the "up" filter: most of a picture is flat colour and
    // repeats the row above, which compresses well at little cost.
    if (int rc = deflateInit(&z_, 3); rc != Z_OK) return failure(rc);
    started_ = true;
    return {};
  }

  /// Adds one row of cairo's premultiplied, native-endian ARGB pixels.
  std::expected<void, std::string> add(const std::uint32_t* pixels) {
    unsigned char* rgba = row_.data() + 1;
    for (std::uint32_t x = 0; x < width_; ++x, rgba += 4) {
      std::uint32_t p = pixels[x];
      std::uint32_t a = p >> 24;
      std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (a != 0xFF && a != 0) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      rgba[0] = static_cast<unsigned char>(r);
      rgba[1] = static_cast<unsigned char>(g);
      rgba[2] = static_cast<unsigned char>(b);
      rgba[3] = static_cast<unsigned char>(a);
    }
    for (std::size_t i = 1; i < row_.size(); ++i)
      filtered_[i] = static_cast<unsigned char>(row_[i] - previous_[i]);
    row_.swap(previous_);
    return deflate_some(filtered_.data(), filtered_.size(), Z_NO_FLUSH);
  }

  /// The whole file, once every row is in.
  std::expected<std::string, std::string> finish() {
    if (auto done = deflate_some(nullptr, 0, Z_FINISH); !done) return std::unexpected(done.error());
    chunk("IEND", {});
    return std::move(out_);
  }

 private:
  static void put32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(bytes, 4);
  }

  void chunk(std::string_view type, std::string_view data) {
    put32(out_, static_cast<std::uint32_t>(data.size()));
    std::size_t from = out_.size();
    out_ += type;
    out_ += data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out_.data() + from), 
                      static_cast<uInt>(out_.size() - from));
    put32(out_, static_cast<std::uint32_t>(crc));
  }

  std::unexpected<std::string> failure(int rc) const {
    return std::unexpected(
        fmt::format("encoding PNG: {}", z_.msg ? z_.msg : fmt::format("zlib error {}", rc)));
  }

  std::expected<void, std::string> deflate_some(unsigned char* data, std::size_t size, int flush) {
    z_.next_in = data;
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      z_.avail_out = static_cast<uInt>(buffer_.size());
      int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return failure(rc);
      std::size_t made = buffer_.size() - z_.avail_out;
      if (made > 0) chunk("IDAT", std::string_view(buffer_.data(), made));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
        return {};
    }
  }

  std::uint32_t width_;
  std::string out_;
  std::vector<unsigned char> row_, previous_, filtered_;
  std::string buffer_;
  z_stream z_{};
  bool started_ = false;
};

/// Zeroed memory for the pixels of a band, straight from the system: in huge
/// pages where the system allows, as a band of a picture is tens of
/// megabytes, and faulting it in a page of 4 KiB at a time costs more than
/// drawing it.
class PixelBuffer {
 public:
  explicit PixelBuffer(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    size_ = (bytes + 2 * huge - 1) / huge * huge;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<unsigned char*>(p);
    auto at = reinterpret_cast<std::uintptr_t>(map_);
    data_ = map_ + ((at + huge - 1) / huge * huge - at);
    ::madvise(data_, size_ - static_cast<std::size_t>(data_ - map_), MADV_HUGEPAGE);
  }
  ~PixelBuffer() { ::munmap(map_, size_); }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  unsigned char* data() const { return data_; }

 private:
  unsigned char* map_ = nullptr;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

/// The widest picture drawn, in pixels: cairo's widest surface.
constexpr double max_width = 32767;
/// The tallest picture drawn, in pixels: cairo keeps coordinates in 24.8
/// fixed point, so a taller one would place shapes far from the band being
/// drawn at wrong places.
constexpr double max_height = 1 << 23;
constexpr std::size_t default_tile_bytes = 32 * 1024 * 1024;

// ---- Fonts ---------------------------------------------------------------------

/// The family names of every face fontconfig knows, loading its configuration
/// and font cache for the process; none when fontconfig can't be loaded.
std::vector<std::vector<std::string>> load_faces() {
  std::vector<std::vector<std::string>> faces;
  auto lib = open_library("libfontconfig.so.1");
  if (!lib) return faces;
  decltype(&FcInit) init;
  decltype(&FcPatternCreate) pattern_create;
  decltype(&FcPatternDestroy) pattern_destroy;
  decltype(&FcObjectSetCreate) set_create;
  decltype(&FcObjectSetAdd) set_add;
  decltype(&FcObjectSetDestroy) set_destroy;
  decltype(&FcFontList) font_list;
  decltype(&FcFontSetDestroy) font_set_destroy;
  decltype(&FcPatternGetString) get_string;
  if (!find_symbol(*lib, "FcInit", init) || !find_symbol(*lib, "FcPatternCreate", pattern_create) ||
      !find_symbol(*lib, "FcPatternDestroy", pattern_destroy) ||
      !find_symbol(*lib, "FcObjectSetCreate", set_create) || !find_symbol(*lib, "FcObjectSetAdd", set_add) ||
      !find_symbol(*lib, "FcObjectSetDestroy", set_destroy) || !find_symbol(*lib, "FcFontList", font_list) ||
      !find_symbol(*lib, "FcFontSetDestroy", font_set_destroy) ||
      !find_symbol(*lib, "FcPatternGetString", get_string))
    return faces;
  if (!init()) return faces;
  FcPattern* pattern = pattern_create();
  FcObjectSet* objects = set_create();
  if (pattern && objects && set_add(objects, FC_FAMILY)) {
    if (FcFontSet* set = font_list(nullptr, pattern, objects)) {
      for (int i = 0; i < set->nfont; ++i) {
        std::vector<std::string> names;
        FcChar8* name = nullptr;
        for (int n = 0; get_string(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n)
          names.emplace_back(reinterpret_cast<const char*>(name));
        faces.push_back(std::move(names));
      }
      font_set_destroy(set);
    }
  }
  if (objects) set_destroy(objects);
  if (pattern) pattern_destroy(pattern);
  return faces;
}

}  // namespace

const Fonts& fonts() {
  // librsvg lays text out with Pango over the process's fontconfig
  // configuration, which this loads: a text whose own families are all
  // missing gets fontconfig's sans-serif, not `sans_serif` below.
  static const Fonts loaded = [] {
    Fonts f{load_faces(), {}};
    f.sans_serif = font_family(f.faces);
    return f;
  }();
  return loaded;
}

std::expected<std::string, std::string> png(std::string_view svg) {
  fonts();
  return png_with(svg, parse, default_tile_bytes);
}

std::expected<std::string, std::string> png_with(std::string_view svg, const Parser& parser,
                                                 std::size_t tile_bytes) {
  enum class Stage { Parsing, Tiles, Drawing, Encoding } stage = Stage::Parsing;
  try {
    auto drawing = parser(svg);
    if (!drawing) return std::unexpected(drawing.error());
    double width = std::ceil((*drawing)->width() * 2);
    double height = std::ceil((*drawing)->height() * 2);
    if (!(width >= 1) || !(height >= 1) || width > max_width || height >= max_height)
      return std::unexpected(std::string("image is too large"));
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    const std::size_t stride = 4 * std::size_t{w};
    const std::size_t band =
        std::min<std::size_t>(h, std::max<std::size_t>(1, tile_bytes / stride));

    stage = Stage::Tiles;
    PixelBuffer pixels(band * stride);
    stage = Stage::Encoding;
    PngWriter writer(w, h);
    if (auto started = writer.start(); !started) return std::unexpected(started.error());
    for (std::size_t top = 0; top < h; top += band) {
      const std::size_t rows = std::min<std::size_t>(band, h - top);
      if (top > 0) std::memset(pixels.data(), 0, band * stride);
      stage = Stage::Drawing;
      Tile tile{pixels.data(), static_cast<int>(w),
                static_cast<int>(rows), static_cast<int>(stride), static_cast<int>(top)};
      if (auto drawn = (*drawing)->draw(tile); !drawn) return std::unexpected(drawn.error());
      stage = Stage::Encoding;
      for (std::size_t y = 0; y < rows; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels.data() + y * stride);
        if (auto added = writer.add(row); !added) return std::unexpected(added.error());
      }
    }
    return writer.finish();
  } catch (const std::bad_alloc&) {
    switch (stage) {
      case Stage::Tiles: return std::unexpected(std::string("image is too large"));
      case Stage::Encoding: return std::unexpected(std::string("encoding PNG: out of memory"));
      default: return std::unexpected(std::string("rendering image: out of memory"));
    }
  }
}

}  // namespace image
