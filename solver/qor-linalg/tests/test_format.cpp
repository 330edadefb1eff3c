/*
 * Fixes the exact text that doubles are written as and which strings are accepted when numbers are
 * read back. The tables give a value with its four written forms, or a string with the value or
 * refusal expected. Smaller tests cover trimming, the UTF-8 check, conversions to integers that
 * clamp at the limits, and the helpers that raise and fill in error messages.
 */
#include "qor_linalg/error.hpp"
#include "qor_linalg/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two forms with a 3 in their name have three digits after the point; the other two use the
// fewest digits that identify the value.
struct FmtCase {
    double x;
    const char* shortest;
    const char* fixed3;
    const char* exp3;
    const char* exp_shortest;
};

class Format : public ::testing::TestWithParam<FmtCase> {};

TEST_P(Format, AllForms) {
    const FmtCase& c = GetParam();
    EXPECT_EQ(qor::fmt_shortest(c.x), c.shortest);
    EXPECT_EQ(qor::fmt_fixed(c.x, 3), c.fixed3);
    EXPECT_EQ(qor::fmt_exp(c.x, 3), c.exp3);
    EXPECT_EQ(qor::fmt_exp_shortest(c.x), c.exp_shortest);
}

// Exponents have no plus sign and no padding, unlike those of printf. Rounding to zero keeps the
// sign, so -2.5e-7 with three decimals is -0.000, and fmt_shortest writes 1e21 out in full digits.
INSTANTIATE_TEST_SUITE_P(Cases, Format, ::testing::Values(
    FmtCase{1.5e-4, "0.00015", "0.000", "1.500e-4", "1.5e-4"},
    FmtCase{2.0, "2", "2.000", "2.000e0", "2e0"},
    FmtCase{-0.0, "-0", "-0.000", "-0.000e0", "-0e0"},
    FmtCase{0.1, "0.1", "0.100", "1.000e-1", "1e-1"},
    FmtCase{1e21, "1000000000000000000000", "1000000000000000000000.000", "1.000e21", "1e21"},
    FmtCase{123.4567, "123.4567", "123.457", "1.235e2", "1.234567e2"},
    FmtCase{-2.5e-7, "-0.00000025", "-0.000", "-2.500e-7", "-2.5e-7"},
    FmtCase{kNaN, "NaN", "NaN", "NaN", "NaN"},
    FmtCase{kInf, "inf", "inf", "inf", "inf"},
    FmtCase{-kInf, "-inf", "-inf", "-inf", "-inf"}));

TEST(Format, ShortestRoundTrips) {
    // 0.1 + 0.2 needs 17 significant digits to survive, and the last two values are the smallest
    // positive and the largest finite double.
    for (double x : {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
        auto back = qor::parse_f64(qor::fmt_shortest(x));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, x);
    }
}

struct ParseF64Case {
    const char* text;
    bool ok;
    double value;
};

class ParseF64 : public ::testing::TestWithParam<ParseF64Case> {};

TEST_P(ParseF64, Strict) {
    const ParseF64Case& c = GetParam();
    auto v = qor::parse_f64(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
        // NaN compares unequal to itself, so it needs its own check.
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(*v));
        else EXPECT_EQ(*v, c.value) << c.text;
    }
}

// A number too large for a double, 1e400, is accepted as infinity. Spaces on either side are
// refused, as the parser does not trim.
INSTANTIATE_TEST_SUITE_P(Cases, ParseF64, ::testing::Values(
    ParseF64Case{"1.5", true, 1.5}, ParseF64Case{"+2", true, 2.0}, ParseF64Case{"-3e2", true, -300.0},
    ParseF64Case{".5", true, 0.5}, ParseF64Case{"5.", true, 5.0}, ParseF64Case{"1E-3", true, 1e-3},
    ParseF64Case{"inf", true, kInf}, ParseF64Case{"-Infinity", true, -kInf},
    ParseF64Case{"NaN", true, kNaN}, ParseF64Case{"1e400", true, kInf},
    ParseF64Case{"", false, 0}, ParseF64Case{" 1", false, 0}, ParseF64Case{"1 ", false, 0},
    ParseF64Case{"1,5", false, 0}, ParseF64Case{".", false, 0}, ParseF64Case{"e5", false, 0},
    ParseF64Case{"1e", false, 0}, ParseF64Case{"0x10", false, 0}, ParseF64Case{"++1", false, 0},
    ParseF64Case{"1_000", false, 0}));

TEST(ParseU64, Strict) {
    EXPECT_EQ(qor::parse_u64("8"), 8u);
    EXPECT_EQ(qor::parse_u64("+8"), 8u);
    // This is 2^64 - 1, the largest value that fits; one more is refused below, neither wrapped
    // nor clamped.
    EXPECT_EQ(qor::parse_u64("18446744073709551615"), 18446744073709551615ull);
    for (const char* bad : {"", "+", "-2", "eight", "8 threads", "1_000", "18446744073709551616", " 8"})
        EXPECT_FALSE(qor::parse_u64(bad).has_value()) << bad;
}

TEST(Text, TrimUnicodeAndUtf8) {
    EXPECT_EQ(qor::trim_unicode("  8\t\n"), "8");
    // The literal is split before the 8 because a hex escape takes in as many hex digits as follow
    // it.
    EXPECT_EQ(qor::trim_unicode("\xC2\xA0" "8\xE3\x80\x80"), "8");  // NBSP, ideographic space
    EXPECT_EQ(qor::trim_unicode("\xE2\x80\x8B" "8"), "\xE2\x80\x8B" "8");  // zero-width space stays
    EXPECT_EQ(qor::trim_unicode(""), "");
    EXPECT_TRUE(qor::is_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(qor::is_utf8("\xFF"));
    EXPECT_FALSE(qor::is_utf8("\xC0\xAF"));  // overlong
    EXPECT_FALSE(qor::is_utf8("\xED\xA0\x80"));  // surrogate
}

// Fractions are cut toward zero, so -3.9 gives -3. A plain cast of NaN or of a value out of range
// would be undefined behaviour.
TEST(Saturating, FloatToInteger) {
    EXPECT_EQ(qor::saturating_u64(kNaN), 0u);
    EXPECT_EQ(qor::saturating_u64(-5.0), 0u);
    EXPECT_EQ(qor::saturating_u64(3.9), 3u);
    EXPECT_EQ(qor::saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(qor::saturating_i64(-1e30), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(qor::saturating_i64(-3.9), -3);
    EXPECT_EQ(qor::saturating_i64(kNaN), 0);
}

TEST(Errors, CheckThrowsInternalError) {
    EXPECT_THROW(QOR_CHECK(1 == 2, "lengths must be equal"), qor::InternalError);
    EXPECT_EQ(qor::fill("non-positive Jacobian ({}) in a {} element", {"-1.000", "hex8"}),
              "non-positive Jacobian (-1.000) in a hex8 element");
}

}  // namespace
