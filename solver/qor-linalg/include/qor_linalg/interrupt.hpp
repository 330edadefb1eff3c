// Interrupting long computations.
//
// The library never looks at signals itself. A host (the Python binding)
// installs one hook for the process; a thread that runs a computation on the
// host's behalf arms polling for its lifetime with an InterruptScope. Long
// loops (time steps, load steps and Newton iterations, eigen and Krylov
// iterations) call poll_interrupt on that thread: it returns at once unless
// 0.2 s have passed since the hook last ran, then calls the hook and throws
// Interrupted when the hook says stop. Worker threads are never armed, so a
// parallel section never throws it. Interrupted is no UserError: the
// library's `catch (const qor::UserError&)` blocks let it through, and every
// resource is released by unwinding.
#pragma once

#include <exception>

namespace qor {

class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "the computation was interrupted"; }
};

// Returns true to stop the computation. Runs on the armed thread.
using InterruptHook = bool (*)();

// Installs the process-wide hook (nullptr removes it).
void set_interrupt_hook(InterruptHook hook) noexcept;

// Arms polling on the current thread for its lifetime (nests).
class InterruptScope {
public:
    InterruptScope() noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    bool was_armed_;
};

// Throws Interrupted when the hook, polled at most every 0.2 s on an armed
// thread, asks to stop. Cheap enough for every step of a loop.
void poll_interrupt();

}  // namespace qor
