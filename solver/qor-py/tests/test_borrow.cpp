#include "embedded_python.hpp"

#include "borrow.hpp"

using namespace _core;
using qor_py_test::take_error;

namespace {

TEST(Borrow, SharedBorrowsStackAndBlockExclusive) {
    BorrowFlag flag;
    {
        SharedBorrow a(flag), b(flag);
        EXPECT_EQ(flag.value(), 2);
        EXPECT_THROW(ExclusiveBorrow x(flag), PyErrorSet);
        auto raised = take_error();
        EXPECT_EQ(raised.type, "RuntimeError");
        EXPECT_EQ(raised.message, "Already borrowed");
    }
    EXPECT_EQ(flag.value(), 0);
}

TEST(Borrow, ExclusiveBlocksBothAndIsReleasedOnException) {
    BorrowFlag flag;
    try {
        ExclusiveBorrow x(flag);
        EXPECT_EQ(flag.value(), -1);
        EXPECT_THROW(SharedBorrow s(flag), PyErrorSet);
        EXPECT_EQ(take_error().message, "Already mutably borrowed");
        EXPECT_THROW(ExclusiveBorrow y(flag), PyErrorSet);
        EXPECT_EQ(take_error().message, "Already borrowed");
        throw std::runtime_error("way out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(flag.value(), 0);
    ExclusiveBorrow again(flag);
    EXPECT_EQ(flag.value(), -1);
}

}  // namespace
