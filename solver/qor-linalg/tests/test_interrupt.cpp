// The interrupt hook: polled only on an armed thread, at most every 0.2 s,
// and Interrupted thrown when it says stop.
#include "qor_linalg/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_calls{0};
std::atomic<bool> g_stop{false};

// Returning true asks the polling thread to stop; the count shows how often the hook was really
// reached.
bool counting_hook() {
    ++g_calls;
    return g_stop.load();
}

struct HookFixture : ::testing::Test {
    void SetUp() override {
        g_calls = 0;
        g_stop = false;
        qor::set_interrupt_hook(counting_hook);
    }
    // The hook is global, so it is removed to keep later tests from calling it.
    void TearDown() override { qor::set_interrupt_hook(nullptr); }
};

void spin_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) qor::poll_interrupt();
}

}  // namespace

TEST_F(HookFixture, AnUnarmedThreadNeverCallsTheHook) {
    g_stop = true;
    spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(HookFixture, AnArmedThreadCallsItAtMostEveryFifthOfASecond) {
    qor::InterruptScope armed;
    spin_for(std::chrono::milliseconds(650));
    // 650 ms hold three intervals of 0.2 s, ending at 200, 400 and 600 ms; the lower bound of 2
    // allows for a slow machine.
    EXPECT_GE(g_calls.load(), 2);
    EXPECT_LE(g_calls.load(), 3);
}

TEST_F(HookFixture, StopThrowsInterruptedAndWorkersStayUnarmed) {
    qor::InterruptScope armed;
    g_stop = true;
    // Arming belongs to a thread. If the worker were armed too, Interrupted would leave its
    // function and end the program.
    std::thread worker([] { spin_for(std::chrono::milliseconds(250)); });
    worker.join();
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_THROW(spin_for(std::chrono::milliseconds(1000)), qor::Interrupted);
    // The first call already says stop, so the loop ends long before its 1000 ms.
    EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(HookFixture, ScopesNestAndDisarmAtTheEnd) {
    {
        qor::InterruptScope outer;
        { qor::InterruptScope inner; }
        // The inner scope has ended by now, and the thread must still be armed by the outer one.
        spin_for(std::chrono::milliseconds(250));
    }
    const int calls = g_calls.load();
    EXPECT_GE(calls, 1);
    spin_for(std::chrono::milliseconds(250));
    EXPECT_EQ(g_calls.load(), calls);
}
