#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"

namespace orvane::base {
namespace {

constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SHA256, OneShotAndPieceByPieceAgree) {
  EXPECT_EQ(SHA256Hex("abc"), kAbcDigest);
  EXPECT_EQ(SHA256Hex(""), kEmptyDigest);
  EXPECT_EQ(HexLower(SHA256Sum("abc")), kAbcDigest);
  EXPECT_EQ(SHA256Sum("abc").size(), kSHA256Size);

  SHA256Hasher pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(*pieces.hex(), kAbcDigest);
  EXPECT_EQ(*SHA256Hasher().hex(), kEmptyDigest);
}

TEST(SHA256, AFinishedHasherRefusesToFinishAgain) {
  SHA256Hasher h;
  h.update("abc");
  ASSERT_TRUE(h.hex().ok());
  h.update("more");
  EXPECT_EQ(h.hex().error().message(), "sha256: the digest could not be computed");
}

TEST(RandomBytes, GivesTheLengthAskedForAndDiffersBetweenCalls) {
  for (size_t n : {0, 1, 16, 32, 1000}) {
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), n);
  }
  EXPECT_NE(*RandomBytes(32), *RandomBytes(32));
}

// A source that fails must fail the call: a token built from zeros would
// be guessable.
TEST(RandomBytes, AFailingSourceFailsTheCall) {
  auto failing = +[](unsigned char* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = 0;
    return 0;
  };
  auto bytes = RandomBytes(16, failing);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "random source failed");
  EXPECT_TRUE(RandomBytes(0, failing).ok());  // nothing asked, nothing drawn
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{"", "", true},
                                         {"secret", "secret", true},
                                         {"secret", "secreT", false},
                                         {"secret", "secret2", false},
                                         {"", "x", false},
                                         {std::string("a\0b", 3), std::string("a\0c", 3), false}}) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace orvane::base
