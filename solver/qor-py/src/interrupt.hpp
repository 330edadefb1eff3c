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
//
// A thread's stop request that is not a signal (the window's Stop of a meshing
// on a worker thread, where no signal handler ever runs) reaches the hook
// through the stop check: a script function set once for the process
// (`set_stop_check(check)`) that the hook calls after the signal handlers, on
// the computing thread. An exception it raises stops the computation as a
// handler's would, and the call raises that exception.
#pragma once

#include "error_slot.hpp"

#include <Python.h>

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

// Adds set_stop_check to the module (a step of the module's execution).
int add_stop_check_function(PyObject* module);

// Sets the exception kept by the hook on this thread, or KeyboardInterrupt
// when none is kept. Call with the lock held.
void restore_interrupt() noexcept;

}  // namespace _core
