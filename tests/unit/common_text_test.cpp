/*
 * Checks the text helpers on fixed inputs: strict parsing of signed 64-bit decimals, quoting, and
 * hex coding in both directions. A table of integer cases feeds one parameterised test, which
 * compares either the value or the error; the other tests stand alone. Error texts are compared in
 * full, so rewording a message in the helpers fails here.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.h"

namespace {

struct IntCase {
  const char* name;
  std::string text;
  bool ok;
  std::int64_t value;  // when ok
  const char* error;   // when not ok
};

class ParseInt64 : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseInt64, AcceptsOnlySignedDecimalInRange) {
  const IntCase& c = GetParam();
  const auto r = common::parse_int64(c.text);
  // A mismatch has to end the case here: below, *r is read only when a value is present and
  // r.error() only when none is.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  if (c.ok) {
    EXPECT_EQ(*r, c.value);
  } else {
    EXPECT_EQ(r.error(), c.error);
  }
}

// The limits are probed from both sides: 2^63 - 1 passes and 2^63 is out of range, while -2^63
// still passes. Bad syntax outranks overflow: a long run of nines is out of range, but the same
// run followed by x is invalid syntax, so parsing must look past the point of overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInt64,
    ::testing::Values(
        IntCase{"plain", "3", true, 3, ""}, IntCase{"plus", "+2", true, 2, ""},
        IntCase{"leading_zeros", "002", true, 2, ""}, IntCase{"zero", "0", true, 0, ""},
        IntCase{"negative", "-5", true, -5, ""},
        IntCase{"max", "9223372036854775807", true, std::numeric_limits<std::int64_t>::max(), ""},
        IntCase{"min", "-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), ""},
        IntCase{"two_pow_63", "9223372036854775808", false, 0,
                "parsing \"9223372036854775808\": value out of range"},
        IntCase{"below_min", "-9223372036854775809", false, 0,
                "parsing \"-9223372036854775809\": value out of range"},
        IntCase{"huge", "99999999999999999999999", false, 0,
                "parsing \"99999999999999999999999\": value out of range"},
        IntCase{"huge_then_junk", "99999999999999999999999x", false, 0,
                "parsing \"99999999999999999999999x\": invalid syntax"},
        IntCase{"empty", "", false, 0, "parsing \"\": invalid syntax"},
        IntCase{"sign_only", "-", false, 0, "parsing \"-\": invalid syntax"},
        IntCase{"blank_before", " 2", false, 0, "parsing \" 2\": invalid syntax"},
        IntCase{"blank_after", "2 ", false, 0, "parsing \"2 \": invalid syntax"},
        IntCase{"trailing_letter", "2x", false, 0, "parsing \"2x\": invalid syntax"},
        IntCase{"hex_prefix", "0x10", false, 0, "parsing \"0x10\": invalid syntax"},
        IntCase{"separator", "1_0", false, 0, "parsing \"1_0\": invalid syntax"},
        IntCase{"double_sign", "+-1", false, 0, "parsing \"+-1\": invalid syntax"}),
    test_support::CaseName{});

TEST(Quote, EscapesWhatWouldHideTheArgument) {
  EXPECT_EQ(common::quote("2x"), "\"2x\"");
  EXPECT_EQ(common::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length 3 keeps the final zero byte, which a plain C string would lose.
  EXPECT_EQ(common::quote(std::string("\t\n\0", 3)), "\"\\x09\\x0a\\x00\"");
}

TEST(HexEncode, RoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string hex = common::hex_encode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(common::hex_decode(hex).value(), all);
}

TEST(HexDecode, BothCasesAndTheFirstBadByteFromTheLeft) {
  EXPECT_EQ(common::hex_decode("414a").value(), "AJ");
  EXPECT_EQ(common::hex_decode("414A").value(), "AJ");
  EXPECT_EQ(common::hex_decode("").value(), "");
  EXPECT_EQ(common::hex_decode("00ff").value(), std::string("\0\xff", 2));

  // A bad byte wins over an odd length, and the leftmost bad byte is named.
  EXPECT_EQ(common::hex_decode("6g6").error(), "invalid byte 0x67 ('g') at offset 1");
  // Both z and q are bad. The offset counts characters of the hex text, not decoded bytes, hence 2
  // and not 1.
  EXPECT_EQ(common::hex_decode("61zq").error(), "invalid byte 0x7a ('z') at offset 2");
  // A carriage return is not printable, so the message gives its code without a quoted character.
  EXPECT_EQ(common::hex_decode("6162\r").error(), "invalid byte 0x0d at offset 4");
  EXPECT_EQ(common::hex_decode("616").error(), "odd length hex string");
}

}  // namespace
