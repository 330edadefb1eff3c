// _core::ErrorSlot: the first Python exception raised by user callables
// during one computation.
//
// One slot is made, empty, per computation that evaluates user callables and
// is shared (std::shared_ptr) by the computation and by every function built
// for it from a Val or VecVal; it lives as long as the longest of them. It
// holds at most one exception, guarded by a mutex: store keeps the first
// exception offered and drops every later one, check moves the stored one
// out. A thread that fails while it holds the mutex poisons the slot: check
// then gives RuntimeError "callback error state poisoned" and store drops
// what it is offered.
//
// The stored exception is a Python object: store, check and the destruction
// of a non-empty slot need the interpreter lock (the destructor takes it).
#pragma once

#include "ref.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace _core {

// A fetched, normalised exception with its traceback.
struct PyErrState {
    Ref type, value, traceback;

    // Takes the exception currently set (there must be one) and clears it.
    static PyErrState fetch();
    // Sets it as the current exception again, unchanged.
    void restore() &&;
};

class ErrorSlot {
public:
    static std::shared_ptr<ErrorSlot> make() { return std::make_shared<ErrorSlot>(); }

    ErrorSlot() = default;
    ~ErrorSlot();
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

    // Runs f with the mutex held; an exception leaving f poisons the slot.
    template <class F>
    void locked(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            f();
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    friend void store(ErrorSlot& slot, PyErrState error);
    friend std::optional<PyErrState> check(ErrorSlot& slot);
    friend bool holds_error(ErrorSlot& slot);

    std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<PyErrState> error_;
};

// Offers the exception to the slot; the first one offered stays.
void store(ErrorSlot& slot, PyErrState error);
// Offers the exception currently set (and clears it).
void store_current(ErrorSlot& slot);
// Moves the stored exception out, or the poisoned-slot RuntimeError.
std::optional<PyErrState> check(ErrorSlot& slot);
// Check point of a computation: raises the stored exception (PyErrorSet) if any.
void raise_if_set(ErrorSlot& slot);
// Whether check would raise (an exception is stored, or the slot is
// poisoned); leaves the slot as it is. Needs no interpreter lock.
bool holds_error(ErrorSlot& slot);

}  // namespace _core
