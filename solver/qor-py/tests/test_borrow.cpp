/*
 * Follows the counter of BorrowFlag through its states: 0 when free, a positive count while
 * shared, -1 while exclusive. The guards change it in their constructors and put it back in their
 * destructors, so the tests use nested blocks to end a borrow at a chosen point. The last two
 * tests check the order in which borrowed_call binds, borrows and runs its callback.
 */
#include "embedded_python.hpp"

#include "borrow.hpp"

#include <atomic>
#include <chrono>
#include <thread>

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
        // A second exclusive borrow gets the shorter message even though the holder is exclusive;
        // only a refused reader is told "mutably".
        EXPECT_THROW(ExclusiveBorrow y(flag), PyErrorSet);
        EXPECT_EQ(take_error().message, "Already borrowed");
        // Leaves the block by an exception while x is alive, so the zero checked below comes from
        // unwinding.
        throw std::runtime_error("way out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(flag.value(), 0);
    ExclusiveBorrow again(flag);
    EXPECT_EQ(flag.value(), -1);
}

TEST(Borrow, ReadersAdmittedLetsReadsInAndMakesTheBorrowExclusiveAgain) {
    BorrowFlag flag;
    ExclusiveBorrow held(flag);
    {
        ReadersAdmitted readers(flag);
        {
            SharedBorrow a(flag), b(flag);
            // Two readers give 3, not 2: the suspended exclusive borrow counts as one itself.
            EXPECT_EQ(flag.value(), 3);
        }
        // Both readers have gone by now, yet a writer is still refused, because the scope's own
        // count remains.
        EXPECT_THROW(ExclusiveBorrow x(flag), PyErrorSet);
        EXPECT_EQ(take_error().message, "Already borrowed");
    }
    EXPECT_EQ(flag.value(), -1);
    EXPECT_THROW(SharedBorrow s(flag), PyErrorSet);
    EXPECT_EQ(take_error().message, "Already mutably borrowed");
}

// A reader on another thread that holds its borrow past the scope's end: the scope waits for it
// with the interpreter lock released.
TEST(Borrow, ReadersAdmittedWaitsForAReaderOnAnotherThread) {
    BorrowFlag flag;
    ExclusiveBorrow held(flag);
    std::atomic<int> stage{0};
    std::thread reader;
    {
        ReadersAdmitted readers(flag);
        reader = std::thread([&] {
            GilGuard gil;
            SharedBorrow s(flag);
            stage = 1;
            // Declared after the borrow, so it is destroyed first: the thread has the interpreter
            // lock again before s is released.
            AllowThreads others;
            while (stage != 2) std::this_thread::yield();
            // Gives the main thread time to reach the end of its scope while the borrow is still
            // held.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stage = 3;
        });
        {
            // The reader needs the interpreter lock to reach stage 1; spinning here with the lock
            // held would hang both threads.
            AllowThreads others;
            while (stage != 1) std::this_thread::yield();
        }
        stage = 2;
    }
    // Stage 3 is set just before the reader drops its borrow, so seeing it here shows that the
    // scope's end waited.
    EXPECT_EQ(stage.load(), 3);
    EXPECT_EQ(flag.value(), -1);
    // Joined with the lock released, so that a reader still leaving its guards cannot be waiting
    // for a lock held here.
    AllowThreads others;
    reader.join();
}

constexpr Param kFixParams[] = {{"set"}, {"comp"}, {"value"}};
constexpr Signature kFix{"fix_set", "Elasticity", Kind::Method, kFixParams, ""};

TEST(BorrowedCall, BindsThenBorrowsThenConverts) {
    BorrowFlag flag;
    // Two arguments for three parameters: value is missing, so binding fails.
    Ref args = qor_py_test::py_eval("('left', 0)");
    ExclusiveBorrow held(flag);
    // A call that does not bind fails with its TypeError even while borrowed.
    EXPECT_EQ(borrowed_call<ExclusiveBorrow>(kFix, flag, args.get(), nullptr, [](const Args&) { Py_RETURN_NONE; }),
              nullptr);
    EXPECT_EQ(take_error().type, "TypeError");
    // One that binds meets the borrow before any conversion.
    Ref bad = qor_py_test::py_eval("(1, 'x', None)");
    bool converted = false;
    // The flag is still held by the test, so the callback must not run at all; converted would
    // reveal that it did.
    EXPECT_EQ(borrowed_call<ExclusiveBorrow>(kFix, flag, bad.get(), nullptr,
                                             [&](const Args& a) {
                                                 converted = true;
                                                 (void)a.str(0);
                                                 Py_RETURN_NONE;
                                             }),
              nullptr);
    EXPECT_FALSE(converted);
    EXPECT_EQ(take_error().message, "Already borrowed");
}

TEST(BorrowedCall, ReleasesTheBorrowAfterAFailedConversion) {
    BorrowFlag flag;
    Ref bad = qor_py_test::py_eval("(1, 'x', None)");
    EXPECT_EQ(borrowed_call<ExclusiveBorrow>(kFix, flag, bad.get(), nullptr,
                                             [&](const Args& a) {
                                                 (void)a.str(0);
                                                 Py_RETURN_NONE;
                                             }),
              nullptr);
    auto raised = take_error();
    EXPECT_EQ(raised.type, "TypeError");
    // The failed conversion left the callback by an exception, and the borrow taken around it
    // still had to be given back.
    EXPECT_EQ(flag.value(), 0);
}

}  // namespace
