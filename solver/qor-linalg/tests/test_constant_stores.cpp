// Small constant arrays copied into fresh storage keep every entry. GCC 12
// with AVX-512 turned {7, 7, 0, 0} into a broadcast of 7 (the build avoids
// that code path); this catches it in any tree built for this processor.
#include <gtest/gtest.h>

#include <vector>

namespace {

__attribute__((noinline)) std::vector<double> four_doubles() { return {1.0, 1.0, 1.0, 0.0}; }
__attribute__((noinline)) std::vector<double> eight_doubles() { return {2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.0, 0.0}; }
__attribute__((noinline)) std::vector<long> four_longs() { return {7, 7, 0, 0}; }
__attribute__((noinline)) std::vector<int> eight_ints() { return {7, 7, 7, 7, 7, 7, 0, 0}; }

TEST(ConstantStores, TrailingZerosSurviveACopy) {
    EXPECT_EQ(four_doubles(), (std::vector<double>{1.0, 1.0, 1.0, 0.0}));
    EXPECT_EQ(eight_doubles(), (std::vector<double>{2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 0.0, 0.0}));
    EXPECT_EQ(four_longs()[2], 0);
    EXPECT_EQ(four_longs()[3], 0);
    EXPECT_EQ(eight_ints()[6], 0);
    EXPECT_EQ(eight_ints()[7], 0);
}

}  // namespace
