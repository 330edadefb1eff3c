/*
 * Lets long computations stop on request. A thread armed by InterruptScope asks the process-wide
 * hook at polls at least 200 ms apart, and a yes is stored in that scope's stop flag before
 * Interrupted is thrown. Other threads can carry a pointer to the flag and throw at their own next
 * poll. The guards save thread-local state and restore it when destroyed, so they must nest
 * strictly.
 */
#include "qor_linalg/interrupt.hpp"

#include <atomic>
#include <chrono>
#include <exception>

namespace qor {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(200);

std::atomic<InterruptHook> g_hook{nullptr};
thread_local bool t_armed = false;
thread_local bool t_wait_polls = false;
thread_local std::atomic<bool>* t_stop = nullptr;
thread_local Clock::time_point t_next{};

}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { g_hook.store(hook); }

InterruptScope::InterruptScope() noexcept : was_armed_(t_armed), was_stop_(t_stop) {
    // The C++ runtime's per-thread exception state exists from here on: a first
    // throw (std::bad_alloc) at peak memory would otherwise have to allocate it.
    (void)std::uncaught_exceptions();
    // A scope opened on an armed thread keeps the existing flag and deadline; resetting the
    // deadline in each nested scope could postpone the hook forever.
    if (!t_armed) {
        t_next = Clock::now() + kInterval;
        t_stop = &stop_;
    }
    t_armed = true;
}

InterruptScope::~InterruptScope() {
    t_armed = was_armed_;
    t_stop = was_stop_;
}

void poll_interrupt() {
    // Comes before the armed test so that unarmed threads with an inherited flag stop too.
    if (t_stop != nullptr && t_stop->load(std::memory_order_relaxed)) throw Interrupted{};
    if (!t_armed) return;
    const auto now = Clock::now();
    if (now < t_next) return;
    t_next = now + kInterval;
    const InterruptHook hook = g_hook.load();
    if (hook != nullptr && hook()) {
        t_stop->store(true, std::memory_order_relaxed);
        throw Interrupted{};
    }
}

std::atomic<bool>* stop_request() noexcept { return t_stop; }

InheritedStop::InheritedStop(std::atomic<bool>* stop) noexcept : was_(t_stop) { t_stop = stop; }

InheritedStop::~InheritedStop() { t_stop = was_; }

PollAsWorker::PollAsWorker() noexcept : was_armed_(t_armed) { t_armed = false; }

PollAsWorker::~PollAsWorker() { t_armed = was_armed_; }

InterruptibleWait::InterruptibleWait() noexcept : was_(t_wait_polls) { t_wait_polls = true; }

InterruptibleWait::~InterruptibleWait() { t_wait_polls = was_; }

bool polls_while_waiting() noexcept { return t_armed && t_wait_polls; }

}  // namespace qor
