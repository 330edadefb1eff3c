// An interpreter embedded in the test process, for tests of the binding layer.
//
// The interpreter starts before the first test and the main thread holds its
// lock during the tests. py_eval evaluates an expression and py_exec runs
// statements, both in one shared namespace.
#pragma once

#include "errors.hpp"
#include "ref.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor_py_test {

class EmbeddedPython : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    // Finalising is left to process exit: worker threads of a failed test may
    // still hold references.
};

inline ::testing::Environment* const kEmbeddedPython =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

inline PyObject* py_namespace() {
    static PyObject* ns = [] {
        PyObject* d = PyDict_New();
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
        return d;
    }();
    return ns;
}

inline _core::Ref py_run(const std::string& code, int start) {
    _core::Ref compiled = _core::Ref::steal(Py_CompileString(code.c_str(), "<test>", start));
    if (!compiled) {
        PyErr_Print();
        ADD_FAILURE() << "does not compile: " << code;
        return {};
    }
    _core::Ref r = _core::Ref::steal(PyEval_EvalCode(compiled.get(), py_namespace(), py_namespace()));
    if (!r) {
        PyErr_Print();
        ADD_FAILURE() << "raised: " << code;
    }
    return r;
}

inline _core::Ref py_eval(const std::string& expr) { return py_run(expr, Py_eval_input); }
inline void py_exec(const std::string& code) { py_run(code, Py_file_input); }

// The exception currently set: its type name and str(); clears it.
struct Raised {
    std::string type, message;
    _core::Ref value;
};
inline Raised take_error() {
    Raised r;
    if (!PyErr_Occurred()) return r;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    _core::Ref type = _core::Ref::steal(t), value = _core::Ref::steal(v), trace = _core::Ref::steal(tb);
    _core::Ref name = _core::Ref::steal(PyObject_GetAttrString(type.get(), "__name__"));
    _core::Ref text = _core::Ref::steal(PyObject_Str(value.get()));
    Py_ssize_t size = 0;
    r.type = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    const char* message = PyUnicode_AsUTF8AndSize(text.get(), &size);
    r.message.assign(message, static_cast<std::size_t>(size));
    r.value = value;
    return r;
}

}  // namespace qor_py_test
