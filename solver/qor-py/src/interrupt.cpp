/*
 * Answers the library's polls on whether to stop, and carries the Python exception behind a yes
 * across the C++ unwinding. check_signals looks at the watched slot first, then takes the lock for
 * the signal handlers and the stop check. An exception raised there waits in a thread-local until
 * restore_interrupt hands it back, so both must run on the same thread. The stop check itself is
 * one global, shared by all threads under the lock.
 */
#include "interrupt.hpp"

#include "args.hpp"
#include "gil.hpp"
#include "method_table.hpp"

#include <Python.h>
#include <qor_linalg/interrupt.hpp>

namespace _core {

namespace {

// The exception a signal handler raised, owned references (or all null).
struct Kept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

thread_local Kept t_kept;
thread_local ErrorSlot* t_watched = nullptr;

// The stop check (owned), or null; read and replaced with the lock held.
PyObject* g_stop_check = nullptr;

// Whether the stop check raised (its exception is then set). Call with the lock held.
bool stop_check_raised() {
    if (g_stop_check == nullptr) return false;
    PyObject* check = g_stop_check;
    Py_INCREF(check);  // the check may replace itself
    PyObject* out = PyObject_CallObject(check, nullptr);
    Py_DECREF(check);
    if (out == nullptr) return true;
    Py_DECREF(out);
    return false;
}

bool check_signals() {
    // This exception stays in its slot and nothing is copied to t_kept, so this path needs no
    // lock.
    if (t_watched != nullptr && holds_error(*t_watched)) return true;
    GilGuard gil;
    // When a signal handler has raised, the short circuit skips the stop check, which must not be
    // called with an exception already set.
    if (PyErr_CheckSignals() == 0 && !stop_check_raised()) return false;
    // An exception kept from an earlier stop and never restored is released here, since the fetch
    // overwrites the pointers.
    Py_XDECREF(t_kept.type);
    Py_XDECREF(t_kept.value);
    Py_XDECREF(t_kept.traceback);
    PyErr_Fetch(&t_kept.type, &t_kept.value, &t_kept.traceback);
    return true;
}

constexpr Param kSetStopCheckParams[] = {{"check"}};
constexpr Signature kSetStopCheck{
    "set_stop_check", nullptr, Kind::Function, kSetStopCheckParams,
    "Set the function that long computations call on their own thread about every 0.2 s,\n"
    "after the signal handlers: an exception it raises stops the computation, and the call\n"
    "that started it raises that exception. None removes it. One for the process."};

PyObject* set_stop_check(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kSetStopCheck, args, kwargs, [&](const Args& a) {
        PyObject* check = a.get(0);
        if (check != Py_None && !PyCallable_Check(check)) raise_kind_error(check, "callable");
        // The old check is released last: dropping it can run Python code, which must already find
        // the new one in place.
        PyObject* old = g_stop_check;
        g_stop_check = check == Py_None ? nullptr : (Py_INCREF(check), check);
        Py_XDECREF(old);
        Py_RETURN_NONE;
    });
}

MethodTable& stop_check_table() {
    static MethodTable table{{kSetStopCheck, set_stop_check}};
    return table;
}

}  // namespace

int add_stop_check_function(PyObject* module) { return PyModule_AddFunctions(module, stop_check_table().defs()); }

WatchedSlot::WatchedSlot(ErrorSlot& slot) noexcept : previous_(t_watched) { t_watched = &slot; }

WatchedSlot::~WatchedSlot() { t_watched = previous_; }

void install_interrupt_hook() noexcept { qor::set_interrupt_hook(check_signals); }

void restore_interrupt() noexcept {
    if (t_kept.type == nullptr) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    PyErr_Restore(t_kept.type, t_kept.value, t_kept.traceback);
    // PyErr_Restore took over the three references, so they are forgotten without a decrement.
    t_kept = Kept{};
}

}  // namespace _core
