// SHA-256 digests, from OpenSSL's libcrypto loaded on first use, so that the
// hook path, which never needs a digest, doesn't pay for loading it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace digest {

using Sha256 = std::array<std::uint8_t, 32>;

/// The SHA-256 digest of `bytes`, or "can't load libcrypto: …" when the
/// library can't be loaded. Safe to call from several threads at once.
std::expected<Sha256, std::string> sha256(std::string_view bytes);

/// `d` as 64 lower-case hexadecimal digits.
std::string hex(const Sha256& d);

}  // namespace digest
