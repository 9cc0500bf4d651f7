// Packing fold states into keyframe text and reading them back.
#include "graph/keyframe_pack.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/reducer.hpp"

namespace {

// ---- Packed states ---------------------------------------------------------

/// Raw DEFLATE of `bytes` with the given zlib window bits (-15 raw, 15 zlib,
/// 31 gzip), in base64 as the packer writes it.
std::string deflated(std::string_view bytes, int window_bits = -15) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// Standard padded base64, written independently of the packer's encoder.
std::string base64(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned n = b(i) << 16;
    out += alphabet[n >> 18], out += alphabet[(n >> 12) & 63], out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned n = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[n >> 18], out += alphabet[(n >> 12) & 63], out += alphabet[(n >> 6) & 63],
        out += '=';
  }
  return out;
}

TEST(PackedState, PackingRoundTripsAndIsPlainBase64) {
  for (std::string bytes : {std::string("{}"), std::string("a"), std::string("ab"),
                            std::string(100'000, 'x') + "\x00\xff"}) {
    std::string packed = keyframe::pack_state(bytes);
    EXPECT_EQ(packed.size() % 4, 0u);
    EXPECT_TRUE(std::all_of(packed.begin(), packed.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    }));
    EXPECT_EQ(packed, base64(deflated(bytes)));  // raw DEFLATE at level 6
    EXPECT_EQ(keyframe::unpack_state_within(packed, bytes.size()), bytes);
    EXPECT_EQ(keyframe::unpack_state_within(packed, bytes.size() - 1), std::nullopt);
  }
}

TEST(PackedState, BigStatesPackInPiecesThatReadAsOneStream) {
  // Text that refers back across the pieces' seams: words drawn again and
  // again, and a long run repeated from far behind.
  auto text_of = [](std::size_t size) {
    std::string words, out;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
      x = x * 1103515245 + 12345;
      words += fmt::format("\"w{}\":{},", x % 9973, x % 7);
    }
    while (out.size() < size) {
      x = x * 1103515245 + 12345;
      out += words.substr(x % 1000, 40 + x % 500);
    }
    out.resize(size);
    return out;
  };
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{8 << 20} + 13}) {
    SCOPED_TRACE(size);
    const std::string bytes = text_of(size);
    const std::string packed = keyframe::pack_state(bytes);
    if (size == std::size_t{1} << 20) {
      EXPECT_EQ(packed, base64(deflated(bytes)));  // one piece
    }
    EXPECT_EQ(keyframe::unpack_state_within(packed, bytes.size()), bytes);
    EXPECT_EQ(keyframe::pack_state(bytes), packed);  // the same every time
  }
}

TEST(PackedState, OnlyCanonicalBase64OfOneRawDeflateStreamUnpacks) {
  const std::string bytes = "the state";
  const std::string raw = deflated(bytes);
  const std::string good = base64(raw);
  ASSERT_EQ(keyframe::unpack_state_within(good, 100), bytes);
  const struct {
    std::string name, text;
  } cases[] = {
      {"empty", ""},
      {"padding left out", good.substr(0, good.find('='))},
      {"padding doubled", good + "=="},
      {"white space", good.substr(0, 4) + "\n" + good.substr(4)},
      {"a character outside the alphabet", "-" + good.substr(1)},
      {"padding inside", good.substr(0, 2) + "==" + good.substr(4)},
      {"only padding", "===="},
      {"not DEFLATE", base64("\xff\xff\xff\xff this is not compressed")},
      {"cut short", base64(raw.substr(0, raw.size() - 3))},
      {"bytes after the stream", base64(raw + "x")},
      {"a zlib stream", base64(deflated(bytes, 15))},
      {"a gzip stream", base64(deflated(bytes, 31))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyframe::unpack_state_within(c.text, 100), std::nullopt) << c.name;
  }
}

TEST(PackedState, SpareBitsBeforeThePaddingMustBeZero) {
  // Streams whose base64 ends in "=" and in "==": the character before the
  // padding has 2 or 4 spare bits, and setting one spells the same bytes a
  // second way, which is refused.
  for (std::size_t pad : {1u, 2u}) {
    std::string bytes = "s";
    while (deflated(bytes).size() % 3 != 3 - pad) bytes += "s";
    std::string text = base64(deflated(bytes));
    ASSERT_TRUE(text.ends_with(std::string(pad, '=')));
    ASSERT_EQ(keyframe::unpack_state_within(text, 100), bytes);
    char& spare = text[text.size() - pad - 1];
    spare = alphabet[alphabet.find(spare) | 1];
    EXPECT_EQ(keyframe::unpack_state_within(text, 100), std::nullopt) << pad;
  }
}

TEST(PackedState, AHostileStreamStopsAtTheLimit) {
  // 65 MiB of zeros packs into about 64 KiB.
  const std::string bomb = base64(deflated(std::string(65 * 1024 * 1024, '\0')));
  EXPECT_LT(bomb.size(), 200'000u);
  EXPECT_EQ(keyframe::unpack_state_within(bomb, keyframe::state_limit), std::nullopt);
  EXPECT_EQ(reducer::decode_state(bomb), std::nullopt);
}

}  // namespace
