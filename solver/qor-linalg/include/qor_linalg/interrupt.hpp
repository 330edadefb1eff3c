// Interrupting long computations.
//
// The library never looks at signals itself. A host (the Python binding)
// installs one hook for the process; a thread that runs a computation on the
// host's behalf arms polling for its lifetime with an InterruptScope. Long
// loops (time steps, load steps and Newton iterations, eigen and Krylov
// iterations, fronts of a factorisation, blocks of cells) call poll_interrupt:
// on the armed thread it returns at once unless 0.2 s have passed since the
// hook last ran, then calls the hook and throws Interrupted when the hook
// says stop.
//
// Worker threads never call the hook. The scope's stop request is handed to
// the workers that par::run_workers starts (and to theirs): once the armed
// thread has been told to stop, poll_interrupt on any of them throws
// Interrupted as well, and run_workers then throws Interrupted on its caller
// after every worker has ended. An armed thread that waits for its workers
// keeps polling the hook only inside an InterruptibleWait, so that parallel
// sections whose callers check for interrupts themselves (the flow solvers,
// between iterations) are never cut short. Interrupted is no UserError: the
// library's `catch (const qor::UserError&)` blocks let it through, and every
// resource is released by unwinding.
#pragma once

#include <atomic>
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

// Arms polling on the current thread for its lifetime (nests: the outermost
// scope owns the stop request).
class InterruptScope {
public:
    InterruptScope() noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    bool was_armed_;
    std::atomic<bool>* was_stop_;
    std::atomic<bool> stop_{false};
};

// Throws Interrupted when the hook, polled at most every 0.2 s on an armed
// thread, asks to stop, or when the stop request this thread inherited is
// set. Cheap enough for every step of a loop, on any thread.
void poll_interrupt();

// The stop request of the current thread's computation (its own scope's on an
// armed thread, the inherited one on a worker), or null.
std::atomic<bool>* stop_request() noexcept;

// Whether the current thread's computation has been told to stop.
inline bool interrupt_requested() noexcept {
    const std::atomic<bool>* s = stop_request();
    return s != nullptr && s->load(std::memory_order_relaxed);
}

// Installs an inherited stop request on a worker thread for its lifetime.
class InheritedStop {
public:
    explicit InheritedStop(std::atomic<bool>* stop) noexcept;
    ~InheritedStop();
    InheritedStop(const InheritedStop&) = delete;
    InheritedStop& operator=(const InheritedStop&) = delete;

private:
    std::atomic<bool>* was_;
};

// While it lives, the current thread polls as a worker does: its stop request
// only, never the hook (a caller running parts of its own loop beside the
// workers). Nests.
class PollAsWorker {
public:
    PollAsWorker() noexcept;
    ~PollAsWorker();
    PollAsWorker(const PollAsWorker&) = delete;
    PollAsWorker& operator=(const PollAsWorker&) = delete;

private:
    bool was_armed_;
};

// While it lives, an armed thread that waits for workers (par::run_workers)
// polls the hook meanwhile (nests).
class InterruptibleWait {
public:
    InterruptibleWait() noexcept;
    ~InterruptibleWait();
    InterruptibleWait(const InterruptibleWait&) = delete;
    InterruptibleWait& operator=(const InterruptibleWait&) = delete;

private:
    bool was_;
};

// Whether the current thread is armed and inside an InterruptibleWait.
bool polls_while_waiting() noexcept;

}  // namespace qor
