/*
 * Sorts a Python argument into a kept callable or a converted constant, then wraps either as a C++
 * function of a point. A wrapped callable is evaluated through call_scalar or call_vector, which
 * catch PyErrorSet themselves, so a raising callback does not unwind through the numerical code:
 * the loop goes on with zeros and the slot has to be looked at afterwards.
 */
#include "val.hpp"

#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "shared_ref.hpp"

namespace _core {

namespace {

Ref call_at(PyObject* fn, const Point& p) {
    return Ref::steal(PyObject_CallFunction(fn, "ddd", p[0], p[1], p[2]));
}

}  // namespace

double call_scalar(PyObject* fn, const Point& p, ErrorSlot& slot) {
    try {
        Ref r = call_at(fn, p);
        // An empty Ref means that the call raised; throwing here sends it down the same path as a
        // result that fails its conversion.
        if (!r) throw PyErrorSet{};
        return given_number(r.get(), "a function f(x, y, z) gives a number");
    } catch (const PyErrorSet&) {
        store_current(slot);
        return 0.0;
    }
}

Point call_vector(PyObject* fn, const Point& p, ErrorSlot& slot) {
    try {
        Ref r = call_at(fn, p);
        if (!r) throw PyErrorSet{};
        // The conversion said "'float' object cannot be converted to 'Sequence'".
        if (PyUnicode_Check(r.get()) || !PySequence_Check(r.get())) {
            PyErr_Format(PyExc_TypeError,
                         "a function f(x, y, z) of a vector gives its components (x, y) or (x, y, z), not %R", r.get());
            throw PyErrorSet{};
        }
        return to_vec3(r.get());
    } catch (const PyErrorSet&) {
        store_current(slot);
        return {0.0, 0.0, 0.0};
    }
}

Val Val::from_py(PyObject* obj) {
    Val v;
    if (PyCallable_Check(obj))
        v.fn_ = Ref::borrow(obj);
    else
        v.value_ = to_f64(obj);
    return v;
}

ScalarFn Val::into_fn(const std::shared_ptr<ErrorSlot>& slot) const {
    // The constant is copied into the closure, which then needs neither this object nor the slot.
    if (!fn_) return [c = value_](const Point&) { return c; };
    // The closure shares ownership of the slot, so *slot stays valid for as long as a copy of the
    // function exists.
    return [fn = SharedRef(fn_.get()), slot](const Point& p) {
        GilGuard gil;
        return call_scalar(fn.get(), p, *slot);
    };
}

VecVal VecVal::from_py(PyObject* obj) {
    VecVal v;
    if (PyCallable_Check(obj))
        v.fn_ = Ref::borrow(obj);
    else
        v.value_ = to_vec3(obj);
    return v;
}

VectorFn VecVal::into_fn(const std::shared_ptr<ErrorSlot>& slot) const {
    if (!fn_) return [c = value_](const Point&) { return c; };
    return [fn = SharedRef(fn_.get()), slot](const Point& p) {
        GilGuard gil;
        return call_vector(fn.get(), p, *slot);
    };
}

}  // namespace _core
