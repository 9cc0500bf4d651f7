#include "graph/keyframe_pack.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fmt/format.h>
#include <zlib.h>

#include "core/aside.hpp"
#include "core/base64.hpp"

namespace keyframe {

namespace {

[[noreturn]] void zlib_fault(std::string_view what, int code) {
  std::fputs(fmt::format("kestrune: internal error: {} failed ({})\n", what, code).c_str(), stderr);
  std::abort();
}

/// The largest piece handed to zlib at once (its lengths are 32-bit).
constexpr std::size_t zlib_chunk = 1u << 30;

}  // namespace

namespace {

// A big state is packed in pieces at once, each on a thread of its own; the
// pieces join into one stream. The pieces depend only on the length, so the
// same state always packs to the same text.
constexpr std::size_t least_piece = std::size_t{1} << 20;
constexpr std::size_t most_pieces = 8;
// What DEFLATE can refer back to: each piece is primed with as much of the
// text before it.
constexpr std::size_t window = 32 * 1024;

// `piece` compressed at level 6 as a part of one raw DEFLATE stream that has
// had `before` just ahead of it: ended on a byte boundary (a sync flush) for
// the next piece to follow, or, when `last`, ending the stream.
std::string deflate_piece(std::string_view before, std::string_view piece, bool last) {
  z_stream z{};
  if (int rc = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    zlib_fault("deflateInit2", rc);
  if (!before.empty())
    if (int rc = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(before.data()),
                                      static_cast<uInt>(before.size()));
        rc != Z_OK)
      zlib_fault("deflateSetDictionary", rc);
  // Room for what a state usually packs to, grown when it packs to more:
  // the bound (a little over the input) would all be written at once.
  std::string packed(std::min<std::size_t>(deflateBound(&z, piece.size()), piece.size() / 4 + 65536),
                     '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  std::size_t in_left = piece.size(), out_at = 0;
  for (;;) {
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min(in_left, zlib_chunk));
      in_left -= z.avail_in;
    }
    if (packed.size() - out_at < 64) packed.resize(packed.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(packed.data() + out_at);
    z.avail_out = static_cast<uInt>(std::min(packed.size() - out_at, zlib_chunk));
    const uInt room = z.avail_out;
    const int flush = in_left > 0 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = deflate(&z, flush);
    out_at += room - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) zlib_fault("deflate", rc);
    if (rc == Z_STREAM_END) break;
    // A sync flush is done when it leaves room over with all input taken.
    if (flush == Z_SYNC_FLUSH && z.avail_in == 0 && z.avail_out != 0) break;
  }
  deflateEnd(&z);
  packed.resize(out_at);
  return packed;
}

}  // namespace

std::string pack_state(std::string_view json) {
  const std::size_t piece = std::max(least_piece, (json.size() + most_pieces - 1) / most_pieces);
  if (json.size() <= piece) return base64::encode(deflate_piece({}, json, true));
  std::deque<aside::Work<std::string>> pieces;  // a deque: the pieces' work stays in place
  for (std::size_t at = 0; at < json.size(); at += piece) {
    const std::size_t primed = std::min(at, window);
    pieces.emplace_back([before = json.substr(at - primed, primed), part = json.substr(at, piece),
                         last = at + piece >= json.size()] { return deflate_piece(before, part, last); });
  }
  std::string packed;
  for (aside::Work<std::string>& p : pieces) packed += p.take();
  return base64::encode(packed);
}

namespace {

/// Inflates the raw DEFLATE stream `bytes`, handing each piece of output to
/// `sink` (which returns false to stop). Whether the bytes are exactly one
/// whole stream and the sink took all of it.
template <typename Sink>
bool inflate_stream(std::string_view bytes, Sink&& sink) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  char piece[64 * 1024];
  bool ended = false, taken = true;
  while (taken) {
    if (z.avail_in == 0 && in_left > 0) {
      z.avail_in = static_cast<uInt>(std::min(in_left, zlib_chunk));
      in_left -= z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t made = sizeof piece - z.avail_out;
    if (made > 0) taken = sink(piece, made);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    // Anything else is not DEFLATE, or a stream cut short (no progress
    // possible with room to write).
    if (rc != Z_OK) break;
  }
  // Bytes after the end of the stream are not part of any packed state.
  bool trailing = z.avail_in != 0 || in_left != 0;
  inflateEnd(&z);
  return ended && taken && !trailing;
}

}  // namespace

std::optional<std::string> unpack_state_within(std::string_view text, std::size_t limit) {
  std::optional<std::string> bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  // Measure first, keeping nothing: a stream that would go past the limit
  // costs no memory however far it would go.
  std::size_t size = 0;
  bool fits = inflate_stream(*bytes, [&](const char*, std::size_t n) {
    size += n;
    return size <= limit;
  });
  if (!fits) return std::nullopt;
  std::string out(size, '\0');
  std::size_t at = 0;
  inflate_stream(*bytes, [&](const char* piece, std::size_t n) {
    if (n > size - at) return false;  // the same bytes inflate the same
    std::memcpy(out.data() + at, piece, n);
    at += n;
    return true;
  });
  if (at != size) return std::nullopt;
  return out;
}

}  // namespace keyframe
