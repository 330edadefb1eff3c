// _core::Ref: the owner of one strong Python reference.
//
// Every new reference the binding layer receives goes into a Ref at once, so
// that each way out of a function (return, exception) drops it. A Ref must
// only be created, copied and destroyed by a thread that holds the
// interpreter lock; a reference that may die on another thread belongs in a
// SharedRef instead (shared_ref.hpp).
#pragma once

#include <Python.h>

#include <utility>

namespace _core {

class Ref {
public:
    Ref() = default;
    // Takes over a new reference (nullptr stays empty).
    static Ref steal(PyObject* p) { return Ref(p); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Gives the reference to the caller (a return value of an entry point).
    PyObject* release() { return std::exchange(p_, nullptr); }
    void reset() { Py_CLEAR(p_); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace _core
