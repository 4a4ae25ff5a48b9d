/*
 * Pins the base64, hex and string helpers to fixed inputs and exact outputs. Encoders are compared
 * with literal text, then decoders are fed the same bytes back, line breaks and malformed input.
 * For refused base64 the error text is compared too, so the byte offset it names is part of the
 * contract.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace orvane::base {
namespace {

TEST(Base64, Variants) {
  const std::string fbff = "\xfb\xff";
  EXPECT_EQ(Base64Std(fbff), "+/8=");
  EXPECT_EQ(Base64RawStd(fbff), "+/8");
  EXPECT_EQ(Base64RawURL(fbff), "-_8");
  // 32 bytes are 256 bits, which take 43 six-bit characters; padding would make it 44.
  EXPECT_EQ(Base64RawURL(std::string(32, '\0')).size(), 43u);
  EXPECT_EQ(HexLower("\x01\xab"), "01ab");
  EXPECT_EQ(*DecodeBase64RawURL("-_8"), fbff);
  EXPECT_FALSE(DecodeBase64RawURL("-_8=").ok());
}

TEST(Base64, StdDecodingMatchesGoOffsets) {
  EXPECT_EQ(*DecodeBase64Std("YR=="), "a");  // unused bits need not be zero
  EXPECT_EQ(*DecodeBase64Std("YW\r\nJj"), "abc");
  EXPECT_EQ(*DecodeBase64Std(""), "");
  struct Case {
    const char* in;
    int offset;
  };
  // An unfinished group is reported at its start, so AAAAabc gives 4, while a bad character is
  // reported at its own index, so ab!d gives 2. With one of two pads present, ab= points at the
  // end of input but ab=c back at the pad.
  for (const Case& c : std::vector<Case>{{"a", 0},
                                         {"ab", 0},
                                         {"abc", 0},
                                         {"YQ", 0},
                                         {"AAAAabc", 4},
                                         {"ab!d", 2},
                                         {"=AAA", 0},
                                         {"a===", 1},
                                         {"ab=", 3},
                                         {"ab=c", 2},
                                         {"ab==AAAA", 4},
                                         {"abc=x", 4},
                                         {"AAAA====", 4}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeBase64Std(c.in).error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64, RawStdRefusesPadding) {
  EXPECT_EQ(*DecodeBase64RawStd("+/8"), "\xfb\xff");
  EXPECT_EQ(*DecodeBase64RawStd("YW\r\nJj"), "abc");
  EXPECT_EQ(DecodeBase64RawStd("+/8=").error().message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(DecodeBase64RawStd("-_8").error().message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(DecodeBase64RawStd("a").error().message(), "illegal base64 data at input byte 0");
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(*DecodeHex(""), "");
  EXPECT_EQ(*DecodeHex("01aB"), "\x01\xab");
  // The explicit length keeps the leading NUL from ending the string.
  const std::string bytes("\x00\xff\x10", 3);
  EXPECT_EQ(*DecodeHex(HexLower(bytes)), bytes);
  // Odd lengths fail, and so do signs and spaces that a lenient number parser would accept.
  for (const char* bad : {"0", "abc", "0g", "g0", " 01", "01 ", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeHex(bad).has_value());
  }
}

TEST(Strings, GoWhiteSpace) {
  // Trimming has to recognise whole UTF-8 sequences, and the inner space stays.
  EXPECT_EQ(TrimSpace("\u3000 \t a b\u00a0\n\u2029"), "a b");
  EXPECT_EQ(TrimSpace("\u200bx\ufeff"), "\u200bx\ufeff");  // not white space in Go
  EXPECT_EQ(RemoveSpace("a b\r\n\u2028c\u0085"), "abc");
  EXPECT_EQ(Str("attempt ", 3, " of ", int64_t{-5}), "attempt 3 of -5");
}

}  // namespace
}  // namespace orvane::base
