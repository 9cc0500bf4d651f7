#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "forked.hpp"

namespace {

std::string hide(std::string_view text, std::vector<std::string_view> credentials) {
  return secret::hide(text, credentials);
}

struct Case {
  std::string credential;  // "" : none given
  std::string text, shown;
};

// A credential is hidden in each form a reader could turn back into it, and
// only the bytes of that form are replaced: what stands around it is kept.
TEST(SecretHide, EveryFormACredentialCanBeReadBackFrom) {
  const Case cases[] = {
      {"kst_good", "token kst_good is blocked", "token (token hidden) is blocked"},
      {"kst_good", "kst_good,kst_good", "(token hidden),(token hidden)"},
      {"kst_good", "xkst_goodx", "x(token hidden)x"},
      // JSON escapes: a character as \u in either case of hex, or every one.
      {"kst_good", R"({"error":"token kst\u005fgood is blocked"})",
       R"({"error":"token (token hidden) is blocked"})"},
      {"kst_good", R"(kst\u005Fgood)", "(token hidden)"},
      {"kst_good", R"(\u006B\u0073\u0074\u005f\u0067\u006f\u006f\u0064.)", "(token hidden)."},
      {"https://x/kst", R"(at https:\/\/x\/kst!)", "at (token hidden)!"},
      {"a\"b\\c-long", R"(bad "a\"b\\c-long")", "bad \"(token hidden)\""},
      {"p\u00e4ssw\u00f6rd1", R"(p\u00e4ssw\u00F6rd1 and p%C3%A4ssw%c3%b6rd1)",
       "(token hidden) and (token hidden)"},
      {"key\U0001F600long", R"(key\ud83d\ude00long)", "(token hidden)"},
      // Percent-encoding in either case; "+" for a space.
      {"kst_good", "?token=kst%5Fgood&x=1", "?token=(token hidden)&x=1"},
      {"kst_good", "?token=kst%5fgood", "?token=(token hidden)"},
      {"open sesame", "q=open+sesame&r=open%20sesame", "q=(token hidden)&r=(token hidden)"},
      {"a+b+c+d+e", "a+b+c+d+e a%2Bb%2bc+d+e", "(token hidden) (token hidden)"},
      // HTML character references: numbers, with leading zeros or not, and
      // the names of the characters credentials are made of.
      {"kst_good", "<p>kst&#95;good kst&#x5F;good</p>", "<p>(token hidden) (token hidden)</p>"},
      {"kst_good", "kst&#000000095;good kst&#X00005f;good", "(token hidden) (token hidden)"},
      {"kst_good", "kst&#" + std::string(40, '0') + "95;good", "(token hidden)"},
      {"kst_good", "kst&lowbar;good, kst&UnderBar;good", "(token hidden), (token hidden)"},
      {"https://x.y/a_b", "https:&sol;&sol;x&period;y/a&lowbar;b", "(token hidden)"},
      {"", "kst&lowbar;abcdefgh kst&#x5f;abcdefgh", "kst_(hidden) kst_(hidden)"},
      // Forms nested: percent twice, percent inside JSON, JSON inside percent.
      {"kst_good", "kst%255Fgood", "(token hidden)"},
      {"kst_good", R"(kst\u00255Fgood)", "(token hidden)"},
      {"kst_good", "kst%5Cu005fgood", "(token hidden)"},
      {"kst_good", "kst%26lowbar%3Bgood", "(token hidden)"},
      // Found at different depths in one text, each where it stands.
      {"kst_good", "a kst%255Fgood b kst_good c kst%5Fgood d kst&#x25;5Fgood",
       "a (token hidden) b (token hidden) c (token hidden) d (token hidden)"},
      {"kst_secret_one", R"(kst\u005fsecret_one_and_more, kst_secret_one)",
       "(token hidden), (token hidden)"},
      // What only looks like an escape is kept as it is.
      {"kst_good", R"(100% kst\u005 \uD800 &#; %zz \q)", R"(100% kst\u005 \uD800 &#; %zz \q)"},
      {"kst_good", "kst&LowBar;good kst&lowbargood kst&#x;good kst&#x110000;good &#12345678;",
       "kst&LowBar;good kst&lowbargood kst&#x;good kst&#x110000;good &#12345678;"},
      // A short credential: as a whole word, in any form, but not inside a longer one.
      {"t", "t: (t) 't' \u2018t\u2019 t.",
       "(token hidden): ((token hidden)) '(token hidden)' \u2018(token hidden)\u2019 (token hidden)."},
      {"t", R"(\u0074 is blocked, %74 too)", "(token hidden) is blocked, (token hidden) too"},
      {"t", R"(connect x\u0074y t.t t~x it's)", R"(connect x\u0074y t.t t~x it's)"},
      {"1", "127.0.0.1 1.5 v1 1-2 1_", "127.0.0.1 1.5 v1 1-2 1_"},
      // Seven characters of two bytes each are a short credential.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "is \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.", "is (token hidden)."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z"},
      // Words shaped as account tokens, given or not: the prefix is kept.
      {"", "token kst_abcdefghijkl here", "token kst_(hidden) here"},
      {"", "kst_abcdefg kst_abcdefgh. KST_abcdefghij", "kst_abcdefg kst_(hidden). KST_abcdefghij"},
      {"", "mykst_ab-cd_ef12/kst_", "mykst_(hidden)/kst_"},
      {"", R"(kst\u005fabcdefgh and kst%5Fabcdefgh)", "kst_(hidden) and kst_(hidden)"},
      {"kst_secret_one", "Bearer kst_secret_one kst_secret_onex",
       "Bearer (token hidden) (token hidden)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> given;
    if (!c.credential.empty()) given.push_back(c.credential);
    EXPECT_EQ(hide(c.text, given), c.shown) << c.text;
  }
}

TEST(SecretHide, SeveralCredentialsAndEmptyOnes) {
  EXPECT_EQ(hide("wt-7: kst\\u005fgood, kst_good", {"", "kst_good", "wt-7"}),
            "(token hidden): (token hidden), (token hidden)");
  EXPECT_EQ(hide("nothing here", {""}), "nothing here");
}

// A text that peels one more layer of escapes at every step is read in a
// few passes all the same: each pass costs one reading of the whole text.
TEST(SecretHide, EscapesNestedWithoutEndStayQuick) {
  // "%252525…5F": 100,000 layers down to "_", each a pass over 200 kB.
  std::string text = "kst%" + std::string(200'000, '2') + "5Fgood then kst%5Fgood";
  for (std::size_t i = 5; i < 200'004; i += 2) text[i] = '5';
  auto start = std::chrono::steady_clock::now();
  std::string shown = hide(text, {"kst_good"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(shown.ends_with(" then (token hidden)")) << shown.substr(shown.size() - 40);
}

// A "Vm…:" figure of this process's status, in bytes.
long long status_bytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::atoll(line.c_str() + name.size()) * 1024;
  return -1;
}

// Each layer of escapes is taken off in one copy of the text: however deep
// they nest, hiding takes a few bytes of memory for each byte of the text.
TEST(SecretHide, AFewBytesOfMemoryForEachByte) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps what is freed";
#endif
  // In a child, whose high-water mark of memory is its own from its start.
  auto child = testsupport::forked([] {
    std::string text;
    while (text.size() < (std::size_t{8} << 20)) text += "kst%2525255Fgood ";
    const std::string_view credentials[] = {"kst_good"};
    std::ofstream("/proc/self/clear_refs") << "5";  // the mark starts again from here
    const long long before = status_bytes("VmRSS:");
    const std::string shown = secret::hide(text, credentials);
    const long long peak = status_bytes("VmHWM:");
    if (shown.find("%25") != std::string::npos || !shown.starts_with("(token hidden) ")) return 1;
    std::printf("%.2f\n", static_cast<double>(peak - before) / static_cast<double>(text.size()));
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_LT(std::strtod(child.out.c_str(), nullptr), 8.0) << "bytes for each byte";
}

}  // namespace
