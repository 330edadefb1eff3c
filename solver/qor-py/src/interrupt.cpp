#include "interrupt.hpp"

#include "gil.hpp"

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

bool check_signals() {
    if (t_watched != nullptr && holds_error(*t_watched)) return true;
    GilGuard gil;
    if (PyErr_CheckSignals() == 0) return false;
    Py_XDECREF(t_kept.type);
    Py_XDECREF(t_kept.value);
    Py_XDECREF(t_kept.traceback);
    PyErr_Fetch(&t_kept.type, &t_kept.value, &t_kept.traceback);
    return true;
}

}  // namespace

WatchedSlot::WatchedSlot(ErrorSlot& slot) noexcept : previous_(t_watched) { t_watched = &slot; }

WatchedSlot::~WatchedSlot() { t_watched = previous_; }

void install_interrupt_hook() noexcept { qor::set_interrupt_hook(check_signals); }

void restore_interrupt() noexcept {
    if (t_kept.type == nullptr) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    PyErr_Restore(t_kept.type, t_kept.value, t_kept.traceback);
    t_kept = Kept{};
}

}  // namespace _core
