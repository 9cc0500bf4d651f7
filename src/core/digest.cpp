/*
 * Computes SHA-256 digests through libcrypto's one-shot SHA256, looked up with dlopen and dlsym on
 * first use, and renders digests as lower-case hex. The lookup's result, function or error, is
 * kept for the life of the process, so a failed load is never retried.
 */
#include "core/digest.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace digest {

namespace {

using Sha256Fn = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);

/// libcrypto's one-shot SHA256, loaded once for the life of the process.
std::expected<Sha256Fn, std::string> load() {
  // Static initialisation runs the lambda once, even when several threads call at the same time.
  static const std::expected<Sha256Fn, std::string> loaded = []() -> std::expected<Sha256Fn, std::string> {
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return std::unexpected(fmt::format("can't load libcrypto: {}", why ? why : "libcrypto.so.3"));
    }
    void* fn = ::dlsym(lib, "SHA256");
    if (!fn) {
      ::dlclose(lib);
      return std::unexpected(std::string("can't load libcrypto: libcrypto.so.3 has no SHA256"));
    }
    return reinterpret_cast<Sha256Fn>(fn);
  }();
  return loaded;
}

}  // namespace

std::expected<Sha256, std::string> sha256(std::string_view bytes) {
  auto fn = load();
  if (!fn) return std::unexpected(fn.error());
  Sha256 out{};
  (*fn)(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string hex(const Sha256& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    // High nibble first: the byte 0xa5 gives "a5".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace digest
