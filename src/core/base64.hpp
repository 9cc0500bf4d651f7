// Base64 (RFC 4648): the standard alphabet with "=" padding, as keyframes and
// PEM certificates use it, and the URL-safe alphabet without padding, as the
// login's state and code challenge use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

/// Which of RFC 4648's two forms: the standard alphabet ("+/") padded with
/// "=", or the URL-safe one ("-_") without padding.
enum class Form { Standard, Url };

/// `bytes` in base64 of `form`.
std::string encode(std::string_view bytes, Form form = Form::Standard);

/// The bytes of `text` when it is exactly what `encode` gives for them in
/// `form` (canonical: padding as the form has it, no white space, zero bits
/// after the last byte); else none.
std::optional<std::string> decode(std::string_view text, Form form = Form::Standard);

/// The bytes of standard base64 read leniently, as PEM bodies are: white
/// space skipped, "=" padding optional (but only at the end, and at most
/// two), spare bits ignored; none at any other character.
std::optional<std::string> decode_lenient(std::string_view text);

}  // namespace base64
