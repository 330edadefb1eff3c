#include "qor_linalg/interrupt.hpp"

#include <atomic>
#include <chrono>

namespace qor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(200);

std::atomic<InterruptHook> g_hook{nullptr};
thread_local bool t_armed = false;
thread_local Clock::time_point t_next{};

}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { g_hook.store(hook); }

InterruptScope::InterruptScope() noexcept : was_armed_(t_armed) {
    if (!t_armed) t_next = Clock::now() + kInterval;
    t_armed = true;
}

InterruptScope::~InterruptScope() { t_armed = was_armed_; }

void poll_interrupt() {
    if (!t_armed) return;
    const auto now = Clock::now();
    if (now < t_next) return;
    t_next = now + kInterval;
    const InterruptHook hook = g_hook.load();
    if (hook != nullptr && hook()) throw Interrupted{};
}

}  // namespace qor
