/*
 * Checks URL escaping and unescaping under numbered modes, and the trimming of UTF-8 text to a
 * byte limit. The mode decides which reserved characters stay as they are and whether a blank
 * becomes a plus, so a text has to be unescaped with the mode that escaped it. The round trip ties
 * the two directions together over every byte value.
 */
#include "foundation/url_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace foundation {
namespace {

TEST(UrlEscapeTest, EscapesByMode) {
  struct Case {
    const char* name;
    std::string text;
    int mode;
    std::string want;
  };
  const Case kCases[] = {
      {"query component", "a b+c/d?e", 3, "a+b%2Bc%2Fd%3Fe"},
      {"mode 1", "a b+c/d?e", 1, "a%20b+c/d%3Fe"},
      {"mode 2", "a b+c/d?e@x", 2, "a%20b+c%2Fd?e%40x"},
      {"mode 4", "a b+c/d?e", 4, "a%20b+c/d?e"},
      {"other mode", "a b+c/d?e", 9, "a%20b%2Bc%2Fd%3Fe"},
      {"unreserved stay", "Az09-._~", 3, "Az09-._~"},
      {"reserved in mode 1", "$&+,;=:@/", 1, "$&+,;=:@/"},
      {"reserved in mode 3", "$&,;=:@", 3, "%24%26%2C%3B%3D%3A%40"},
      {"two-byte character", "\xC3\xA9", 1, "%C3%A9"},
      {"two-byte character in mode 3", "\xC3\xA9", 3, "%C3%A9"},
      {"percent", "100%", 4, "100%25"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeExUrl(c.text, c.mode), c.want);
  }
}

TEST(UrlEscapeTest, UnescapesAndRejectsBadEscapes) {
  struct Case {
    const char* name;
    std::string text;
    int mode;
    std::string want;  // value, or the error text
    bool ok;
  };
  // Escapes are checked over the whole text before decoding, so the good %41 does not hide the cut
  // %4 after it. The error quotes up to three bytes from the percent sign.
  const Case kCases[] = {
      {"plus is a blank in mode 3", "a+b%2Bc", 3, "a b+c", true},
      {"plus stays in mode 1", "a+b%2Bc", 1, "a+b+c", true},
      {"lower-case hex", "%c3%a9", 1, "\xC3\xA9", true},
      {"nothing to do", "abc", 3, "abc", true},
      {"cut escape", "abc%2", 3, "invalid URL escape \"%2\"", false},
      {"bad digits", "%zz1", 3, "invalid URL escape \"%zz\"", false},
      {"checked before decoding", "%41%4", 1, "invalid URL escape \"%4\"", false},
      {"quote in the part", "%\"x", 1, "invalid URL escape \"%\\\"x\"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = UnescapeEx(c.text, c.mode);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().text, c.want);
  }
}

TEST(UrlEscapeTest, EscapeRoundTripsInEveryMode) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Mode 7 stands for numbers outside 1 to 4, which, like the 9 above, escape the plus and write a
  // blank as %20.
  for (int mode : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(mode);
    auto back = UnescapeEx(EscapeExUrl(all, mode), mode);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
  }
}

TEST(TrimUtf8BufTest, CutsAtWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes, so a limit of 2 would split the two-byte character and leaves only the
  // a before it. One literal is split before its b because the hex escape would otherwise take
  // that letter in as a digit.
  const Case kCases[] = {
      {"cut before a two-byte character", "a\xC3\xA9", 2, "a"},
      {"whole fits", "a\xC3\xA9", 3, "a\xC3\xA9"},
      {"invalid byte dropped", "a\xFF" "b", 5, "ab"},
      {"overlong form dropped", "\xC0\xAF" "x", 5, "x"},
      {"surrogate dropped", "\xED\xA0\x80" "x", 5, "x"},
      {"above U+10FFFF dropped", "\xF4\x90\x80\x80" "x", 5, "x"},
      {"cut-short sequence at the end", "ab\xE4\xB8", 9, "ab"},
      {"four-byte character", "\xF0\x9F\x98\x80" "z", 4, "\xF0\x9F\x98\x80"},
      {"limit zero", "abc", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimUtf8Buf(std::string_view(c.text), c.limit), c.want);
  }
}

}  // namespace
}  // namespace foundation
