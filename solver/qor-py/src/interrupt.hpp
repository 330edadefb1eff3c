// Ctrl+C during a library computation.
//
// Computations run with the interpreter lock released (run_released), so the
// interpreter cannot run its SIGINT handler until they end. The hook installed
// here is polled by the library's long loops on the computing thread (at most
// every 0.2 s, see qor_linalg/interrupt.hpp): it takes the lock for the
// moment of PyErr_CheckSignals and releases it again. When a handler raised
// (KeyboardInterrupt), the exception is kept for the thread and the library
// unwinds with qor::Interrupted; raise_current then sets the kept exception,
// so the script sees the handler's own exception and every object it holds
// stays usable.
//
// A script function that the computation calls on the main thread runs the
// handler itself, and its KeyboardInterrupt (like any error of a script
// function) lands in the computation's ErrorSlot. The slot watched by the
// current thread (WatchedSlot) therefore stops the computation as well: the
// hook says stop as soon as the slot holds an exception, and the caller's
// check point raises it.
#pragma once

#include "error_slot.hpp"

namespace _core {

// Makes the hook of the current thread stop the computation once `slot`
// holds an exception, for the scope's lifetime (nests).
class WatchedSlot {
public:
    explicit WatchedSlot(ErrorSlot& slot) noexcept;
    ~WatchedSlot();
    WatchedSlot(const WatchedSlot&) = delete;
    WatchedSlot& operator=(const WatchedSlot&) = delete;

private:
    ErrorSlot* previous_;
};

// Installs the hook for the process; called once by the module's execution.
void install_interrupt_hook() noexcept;

// Sets the exception kept by the hook on this thread, or KeyboardInterrupt
// when none is kept. Call with the lock held.
void restore_interrupt() noexcept;

}  // namespace _core
