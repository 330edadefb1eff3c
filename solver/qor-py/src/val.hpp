// _core::Val and _core::VecVal: arguments that are a value or a function of
// position.
//
// from_py: anything the interpreter reports as callable is kept (strong
// reference) as a function, whatever else it is; otherwise a Val takes the
// float conversion and a VecVal a sequence of floats (a str is refused), of
// which items 0..2 are x, y, z and missing ones are 0. A failed conversion
// throws PyErrorSet with the interpreter's exception.
//
// call_scalar / call_vector call f(x, y, z) with the lock held; if the call
// raises or its result does not convert, the exception goes to the slot and
// the placeholder 0.0 (or (0, 0, 0)) is returned.
//
// into_fn gives a function of a point, callable many times and from any
// thread: a constant returns the constant without touching the interpreter;
// a callable takes the interpreter lock for each evaluation (GilGuard) unless
// the thread holds it already. The caller of a parallel computation that
// evaluates such functions on worker threads must release the lock while it
// waits for them (AllowThreads), else the workers wait for it forever.
//
// A Val or VecVal is created, copied and destroyed with the lock held. Types
// that keep one expose it to the garbage collector through traverse/clear.
#pragma once

#include "error_slot.hpp"
#include "ref.hpp"

#include <array>
#include <functional>
#include <memory>

namespace _core {

using Point = std::array<double, 3>;
using ScalarFn = std::function<double(const Point&)>;
using VectorFn = std::function<Point(const Point&)>;

double call_scalar(PyObject* fn, const Point& p, ErrorSlot& slot);
Point call_vector(PyObject* fn, const Point& p, ErrorSlot& slot);

class Val {
public:
    Val() = default;
    explicit Val(double c) : value_(c) {}
    static Val from_py(PyObject* obj);

    bool is_fn() const { return static_cast<bool>(fn_); }
    double constant() const { return value_; }
    PyObject* fn() const { return fn_.get(); }  // borrowed; nullptr for a constant
    ScalarFn into_fn(const std::shared_ptr<ErrorSlot>& slot) const;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(fn_.get());
        return 0;
    }
    void clear() { fn_.reset(); }

private:
    double value_ = 0.0;
    Ref fn_;
};

class VecVal {
public:
    VecVal() = default;
    explicit VecVal(const Point& c) : value_(c) {}
    static VecVal from_py(PyObject* obj);

    bool is_fn() const { return static_cast<bool>(fn_); }
    const Point& constant() const { return value_; }
    PyObject* fn() const { return fn_.get(); }
    VectorFn into_fn(const std::shared_ptr<ErrorSlot>& slot) const;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(fn_.get());
        return 0;
    }
    void clear() { fn_.reset(); }

private:
    Point value_{0.0, 0.0, 0.0};
    Ref fn_;
};

}  // namespace _core
