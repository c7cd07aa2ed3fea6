// The text helpers that the readers of environment values and files rest on.
#include "shared-signin/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace signin {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xBC", true},          // U+00FC
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xEF\xBF\xBF", true},      // U+FFFF, a noncharacter but well-formed
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},  // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xC3\x28", false},  // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},          // U+00A0, U+0085
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},  // U+2003, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"x\xC3\xA0", "x\xC3\xA0"},          // a letter ending in a byte like 0xA0
      {"\xFF x \xFF", "\xFF x \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace signin
