/*
 * Checks the codecs with round trips, known texts and malformed inputs that must be refused.
 */
#include "internal/common/codec.h"

#include <gtest/gtest.h>

using namespace velmora::common;

TEST(Codec, Base64RoundTripAndStrictness) {
  // Lengths 0 to 6 cover each remainder modulo 3. The explicit size 3 keeps the leading NUL, where
  // a C string would end.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto r = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Z===", "Zm9v YmFy", "Zm9-", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Codec, Base32AndHex) {
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI======");
  auto r = Base32Decode("MZXW6YTBOI======");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "foobar");
  EXPECT_FALSE(Base32Decode("mzxw6ytboi======"));
  ASSERT_TRUE(Base32Decode("mzxw6ytboi======", true));
  EXPECT_FALSE(Base32Decode("MZXW6YTBOI"));
  // The length of 8 is valid here, so the refusal comes from '1', which is outside the base32
  // alphabet.
  EXPECT_FALSE(Base32Decode("MZXW6YT1"));
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("0g"));
}
