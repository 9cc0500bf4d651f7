/*
 * Tests base64 encoding and decoding in the standard and URL alphabets. Strict decode takes only
 * canonical text, returning nullopt otherwise. decode_lenient skips white space and optional
 * padding but still refuses unknown characters.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using base64::Form;

TEST(Base64, KnownVectorsRoundTripInBothForms) {
  // RFC 4648 section 10, and bytes that differ between the two alphabets.
  const struct {
    // Each case gives the raw bytes, the padded standard text and the unpadded URL text. "+/" in
    // the standard form becomes "-_" in the URL form.
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\xff\x10", 3), "AP8Q", "AP8Q"},
      {std::string(32, '\xff'), "//////////////////////////////////////////8=",
       "__________________________________________8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(base64::encode(c.bytes, Form::Url), c.url) << c.url;
    EXPECT_EQ(base64::decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64::decode(c.url, Form::Url), c.bytes) << c.url;
    EXPECT_EQ(base64::decode_lenient(c.standard), c.bytes) << c.standard;
  }
}

// Strict decoding refuses anything but one exact text per byte string. Standard needs padding and
// URL forbids it, and the bits left over after the last byte must be zero.
TEST(Base64, OnlyCanonicalTextDecodes) {
  const struct {
    const char* name;
    std::string text;
    Form form;
  } cases[] = {
      {"padding left out", "Zg", Form::Standard},
      {"padding doubled", "Zm8===", Form::Standard},
      {"padding given in the url form", "Zg==", Form::Url},
      {"padding inside", "Zg==Zm9v", Form::Standard},
      {"only padding", "====", Form::Standard},
      {"white space", "Zm9v\nYmFy", Form::Standard},
      {"a url character in the standard form", "-_-_", Form::Standard},
      {"a standard character in the url form", "+/+/", Form::Url},
      {"one character alone", "Zm9vY", Form::Url},
      {"spare bits set before one pad", "Zm9=", Form::Standard},
      {"spare bits set before two pads", "Zh==", Form::Standard},
      {"spare bits set at the url form's end", "Zh", Form::Url},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::decode(c.text, c.form), std::nullopt) << c.name;
}

// Lenient reading allows white space, missing padding and nonzero spare bits. It still rejects
// characters from the other alphabet, junk after padding, too much padding and a lone trailing
// character.
TEST(Base64, LenientReadingSkipsSpaceAndPaddingButNotStrangers) {
  EXPECT_EQ(base64::decode_lenient(" Zm9v\r\nYmE=\n"), "fooba");
  EXPECT_EQ(base64::decode_lenient("Zm9vYmE"), "fooba");
  EXPECT_EQ(base64::decode_lenient("Zh=="), "f");  // spare bits ignored
  for (const char* bad : {"Zm9v-_", "Zg=x", "Zg===", "Zm9=v", "Z", "Zm9vY==="}) {
    EXPECT_EQ(base64::decode_lenient(bad), std::nullopt) << bad;
  }
}

}  // namespace
