/*
 * Carries a Python exception from a callback to the thread that reports it. A failing callback
 * fetches the error into the slot, and the check point moves it out, restores it and throws
 * PyErrorSet.
 */
#include "error_slot.hpp"

#include "errors.hpp"
#include "gil.hpp"

namespace _core {

PyErrState PyErrState::fetch() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Fetching keeps the traceback apart from the exception object, so it is attached here.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    return {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
}

void PyErrState::restore() && {
    PyErr_Restore(type.release(), value.release(), traceback.release());
}

ErrorSlot::~ErrorSlot() {
    if (error_) {
        // The last owner may be a thread without the lock, which dropping Python references
        // requires.
        GilGuard gil;
        error_.reset();
    }
}

void store(ErrorSlot& slot, PyErrState error) {
    slot.locked([&] {
        if (!slot.poisoned_ && !slot.error_) slot.error_ = std::move(error);
    });
    // An error that was not kept is released here, outside the mutex.
}

void store_current(ErrorSlot& slot) { store(slot, PyErrState::fetch()); }

std::optional<PyErrState> check(ErrorSlot& slot) {
    std::optional<PyErrState> out;
    bool poisoned = false;
    {
        std::lock_guard<std::mutex> lock(slot.mutex_);
        poisoned = slot.poisoned_;
        if (!poisoned) out.swap(slot.error_);
    }
    if (poisoned) {
        // Made after the mutex is released, so no Python code runs under it.
        PyErr_SetString(PyExc_RuntimeError, "callback error state poisoned");
        out = PyErrState::fetch();
    }
    return out;
}

bool holds_error(ErrorSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mutex_);
    return slot.poisoned_ || slot.error_.has_value();
}

void raise_if_set(ErrorSlot& slot) {
    std::optional<PyErrState> error = check(slot);
    if (!error) return;
    std::move(*error).restore();
    throw PyErrorSet{};
}

}  // namespace _core
