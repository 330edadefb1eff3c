// _core::SharedRef: a strong Python reference that may be copied and dropped
// on any thread.
//
// The reference itself is held once, behind a shared pointer; copies only
// touch the pointer's atomic count. The last copy to go takes the interpreter
// lock (GilGuard) to drop the Python reference. Functions handed to the solver
// library capture a SharedRef, so that copying them on a worker thread never
// touches the interpreter.
#pragma once

#include "gil.hpp"
#include "ref.hpp"

#include <memory>

namespace _core {

class SharedRef {
public:
    SharedRef() = default;
    // Takes a new reference to the borrowed object; needs the lock.
    explicit SharedRef(PyObject* borrowed) : p_(new Holder(borrowed)) {}

    PyObject* get() const { return p_ ? p_->obj : nullptr; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    struct Holder {
        explicit Holder(PyObject* o) : obj(o) { Py_INCREF(o); }
        ~Holder() {
            GilGuard gil;
            Py_DECREF(obj);
        }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        PyObject* obj;
    };
    std::shared_ptr<Holder> p_;
};

}  // namespace _core
