/*
 * Checks the rune helpers against fixed tables: which code points count as printable or as space,
 * how UTF-8 is decoded and written, and how case is mapped. The decoding cases pin the pair of
 * width and rune, since kRuneError alone does not tell bad input from a real U+FFFD.
 */
#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

TEST(IsPrintRune, ListOfGoConventions) {
  // ASCII: only 0x20..0x7E.
  for (char32_t r = 0; r < 0x80; ++r) EXPECT_EQ(IsPrintRune(r), r >= 0x20 && r <= 0x7E) << static_cast<uint32_t>(r);
  // Latin-1.
  for (char32_t r = 0x80; r <= 0x9F; ++r) EXPECT_FALSE(IsPrintRune(r)) << static_cast<uint32_t>(r);
  EXPECT_FALSE(IsPrintRune(0xA0));
  EXPECT_FALSE(IsPrintRune(0xAD));
  EXPECT_TRUE(IsPrintRune(0xA1));
  EXPECT_TRUE(IsPrintRune(0xE9));
  EXPECT_TRUE(IsPrintRune(0xFF));
  // Non-ASCII spaces, format characters, private use, noncharacters, unassigned code points and
  // surrogates; 0x110000 lies one past the last code point.
  const char32_t not_print[] = {
      0x1680, 0x2000, 0x2005, 0x200A, 0x202F, 0x205F, 0x3000, 0x2028, 0x2029,
      0x0600, 0x0605, 0x061C, 0x06DD, 0x070F, 0x0890, 0x0891, 0x08E2, 0x180E,
      0x200B, 0x200F, 0x202A, 0x202E, 0x2060, 0x2064, 0x2066, 0x206F, 0xFEFF,
      0xFFF9, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3,
      0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F, 0xE000, 0xF8FF, 0xF0000,
      0xFFFFD, 0x100000, 0x10FFFD, 0xFFFE, 0xFFFF, 0xFDD0, 0x0378, 0x10FFFF,
      0xD800, 0xDFFF, 0x110000,
  };
  for (char32_t r : not_print) EXPECT_FALSE(IsPrintRune(r)) << std::hex << static_cast<uint32_t>(r);
  const char32_t print[] = {
      0x0100, 0x0300, 0x05D0, 0x0627, 0x0E01, 0x1F600, 0x65E5, 0xFFFD, 0x2010,
      0x20AC, 0x212A, 0x017F, 0x0130, 0x0131, 0x1D400, 0x20000, 0x31350,  // CJK ext H (15.0)
  };
  for (char32_t r : print) EXPECT_TRUE(IsPrintRune(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(IsSpaceRune, GoSet) {
  const char32_t space[] = {9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : space) EXPECT_TRUE(IsSpaceRune(r)) << std::hex << static_cast<uint32_t>(r);
  // The last four are zero-width format characters, which the printable test rejects as well, so a
  // rune can be neither space nor printable.
  const char32_t not_space[] = {0, 8, 14, 'a', 0x200B, 0xFEFF, 0x180E, 0x2060};
  for (char32_t r : not_space) EXPECT_FALSE(IsSpaceRune(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(DecodeRune, GoRules) {
  char32_t r;
  EXPECT_EQ(DecodeRune("", &r), 0);
  EXPECT_EQ(r, kRuneError);
  EXPECT_EQ(DecodeRune("a", &r), 1);
  EXPECT_EQ(r, U'a');
  // Three bytes go in and 2 comes back: the width covers only the first rune, leaving the x for
  // the next call.
  EXPECT_EQ(DecodeRune("\u00e9x", &r), 2);
  EXPECT_EQ(r, 0xE9u);
  EXPECT_EQ(DecodeRune("\U0001F600", &r), 4);
  EXPECT_EQ(r, 0x1F600u);
  EXPECT_EQ(DecodeRune("\ufffd", &r), 3);
  EXPECT_EQ(r, kRuneError);
  // Malformed input consumes one byte however long the bad sequence is, so a caller's loop still
  // advances. After 0xFF come an overlong form, a truncated one, an encoded surrogate (0xD800), a
  // value above 0x10FFFF and a lone continuation byte.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_EQ(DecodeRune(bad, &r), 1) << bad;
    EXPECT_EQ(r, kRuneError);
  }
  std::string out;
  // A surrogate has no UTF-8 form, so the replacement character is written instead.
  AppendRune(&out, 0xD800);
  EXPECT_EQ(out, "\ufffd");
}

TEST(CaseMapping, GoSimpleMapping) {
  EXPECT_EQ(ToLower("Bsky.Social"), "bsky.social");
  EXPECT_EQ(ToUpper("did:plc:ab"), "DID:PLC:AB");
  EXPECT_EQ(ToLower("\u0130"), "i");        // İ by the simple mapping
  EXPECT_EQ(ToUpper("\u017f"), "S");        // long s
  EXPECT_EQ(ToLower("\u00c9COLE"), "\u00e9cole");
  EXPECT_EQ(ToLower("A\xff"), "a\ufffd");   // invalid UTF-8 in a non-ASCII text
  EXPECT_EQ(ToLower("\xff"), "\ufffd");
}

}  // namespace
}  // namespace orvane::base
