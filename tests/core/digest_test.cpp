/*
 * Checks digest::sha256 against three fixed inputs, the empty string, "abc" and a million 'a'
 * bytes, expecting each to succeed and digest::hex to give the listed text.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

TEST(Digest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto d = digest::sha256(c.input);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(digest::hex(*d), c.hex) << c.input.size();
  }
}
