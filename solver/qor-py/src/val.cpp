#include "val.hpp"

#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "mech_common.hpp"
#include "shared_ref.hpp"

namespace _core {

namespace {

Ref call_at(PyObject* fn, const Point& p) {
    return Ref::steal(PyObject_CallFunction(fn, "ddd", p[0], p[1], p[2]));
}

// Whether a sequence has more than three items (one whose size is unknown has not).
bool sized_above_three(PyObject* seq) {
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) PyErr_Clear();
    return n > 3;
}

}  // namespace

double call_scalar(PyObject* fn, const Point& p, ErrorSlot& slot) {
    try {
        Ref r = call_at(fn, p);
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
        // A fourth component was left out unsaid, where a constant vector's is refused.
        if (PyUnicode_Check(r.get()) || !PySequence_Check(r.get()) || sized_above_three(r.get())) {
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
    if (!fn_) return [c = value_](const Point&) { return c; };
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

VectorFn VecVal::into_fn(const std::shared_ptr<ErrorSlot>& slot, unsigned dim, const char* what) const {
    VectorFn fn = into_fn(slot);
    if (!fn_ || dim >= 3) return fn;
    return [fn = std::move(fn), slot, dim, what](const Point& p) {
        Point v = fn(p);
        if (v[2] != 0.0) {
            GilGuard gil;
            const std::string text = std::string(what) + " f(x, y, z) gives the z component " +
                                     mech::float_text(v[2]) + " at (" + mech::float_text(p[0]) + ", " +
                                     mech::float_text(p[1]) + "), which a " + std::to_string(dim) +
                                     "D mesh has no direction for: give " + std::to_string(dim) +
                                     " components, or 0 for z";
            PyErr_SetString(PyExc_ValueError, text.c_str());
            store_current(*slot);
            v = {0.0, 0.0, 0.0};
        }
        return v;
    };
}

}  // namespace _core
