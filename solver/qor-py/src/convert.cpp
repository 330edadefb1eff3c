/*
 * Converts between Python objects and C++ values for the binding code. A failed conversion leaves
 * a Python exception set and throws PyErrorSet, so callers need no result checks. Strings, bytes,
 * booleans and dicts must have the exact kind asked for, while numbers go through Python's own
 * float and index protocols; given_number is the stricter form that refuses booleans, complex
 * numbers and text. New Python objects are returned as owning Ref values. Arrays of doubles cross
 * as raw bytes, eight per value.
 */
#include "convert.hpp"

#include "errors.hpp"

#include <limits>

namespace _core {

[[noreturn]] void raise_kind_error(PyObject* obj, const char* wanted) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref name = Ref::steal(check_py(PyObject_GetAttrString(type, "__name__")));
    if (!PyUnicode_Check(name.get())) {
        // A metaclass may make __name__ anything (%U needs a str): ask type's own descriptor.
        Ref dict = Ref::steal(check_py(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__")));
        Ref descr = Ref::steal(check_py(PyMapping_GetItemString(dict.get(), "__name__")));
        // Calling the descriptor by hand reads the name stored in the type itself, past any
        // attribute the metaclass defines.
        name = Ref::steal(check_py(PyObject_CallMethod(descr.get(), "__get__", "O", type)));
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), wanted);
    throw PyErrorSet{};
}

double to_f64(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    // -1.0 is both a valid number and the error mark, so only a pending exception tells them
    // apart.
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

// The index protocol takes Python and NumPy integers but refuses floats, so 3.0 is a TypeError
// instead of being cut to 3. Negative numbers and those from 2**64 up raise OverflowError.
std::uint64_t to_u64(PyObject* obj) {
    Ref index = Ref::steal(check_py(PyNumber_Index(obj)));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

std::string to_str(PyObject* obj) {
    if (!PyUnicode_Check(obj)) {
        raise_kind_error(obj, "str");
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) throw PyErrorSet{};
    // The buffer belongs to the str object, so it is copied. Using the size keeps text after an
    // embedded null character.
    return std::string(data, static_cast<std::size_t>(size));
}

// Encodes with the file system encoding and its error handler instead of strict UTF-8, so a file
// name that Python could only decode with escapes turns back into its original bytes.
std::string to_path(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_kind_error(obj, "str");
    Ref bytes = Ref::steal(check_py(PyUnicode_EncodeFSDefault(obj)));
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_py(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
    return std::string(data, static_cast<std::size_t>(size));
}

// Accepts just True and False: 1, 0 and numpy.bool_ are refused.
bool to_bool(PyObject* obj) {
    if (!PyBool_Check(obj)) {
        raise_kind_error(obj, "bool");
    }
    return obj == Py_True;
}

// The view points into the bytes object without a copy, so the caller must keep that object alive
// while using it.
std::string_view to_bytes(PyObject* obj) {
    if (!PyBytes_Check(obj)) {
        raise_kind_error(obj, "bytes");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_py(PyBytes_AsStringAndSize(obj, &data, &size));
    return {data, static_cast<std::size_t>(size)};
}


std::vector<std::uint64_t> to_u64_list(PyObject* obj) {
    std::vector<std::uint64_t> out;
    for_each_item(obj, [&](std::size_t, PyObject* e) { out.push_back(to_u64(e)); });
    return out;
}

std::vector<double> to_f64_list(PyObject* obj) {
    std::vector<double> out;
    for_each_item(obj, [&](std::size_t, PyObject* e) { out.push_back(to_f64(e)); });
    return out;
}

namespace {

// The kind letter of a NumPy number's or array's dtype ('b', 'i', 'u', 'f', 'c', 'U', ...); 0
// for anything without one.
char numpy_kind(PyObject* obj) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(obj, "dtype"));
    Ref kind = dtype ? Ref::steal(PyObject_GetAttrString(dtype.get(), "kind")) : Ref();
    if (!kind || !PyUnicode_Check(kind.get()) || PyUnicode_GetLength(kind.get()) != 1) {
        // Most objects have no dtype, so a failed lookup is an ordinary answer here and its
        // exception must not stay pending.
        PyErr_Clear();
        return 0;
    }
    const Py_UCS4 c = PyUnicode_ReadChar(kind.get(), 0);
    return c < 128 ? static_cast<char>(c) : 0;
}

// Used while building an error message, so an odd or failing __name__ gives way to "object" and
// does not replace the error being reported.
Ref type_name(PyObject* obj) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) return name;
    PyErr_Clear();
    return Ref::steal(check_py(PyUnicode_FromString("object")));
}

}  // namespace

bool is_truth_value(PyObject* obj) {
    if (PyBool_Check(obj)) return true;
    // Plain numbers, and numpy.float64 as a subclass of float, are settled here without the slower
    // dtype lookup.
    if (PyFloat_Check(obj) || PyLong_Check(obj)) return false;
    // NumPy's bool converts itself to a float as well, and so does an array of them
    return numpy_kind(obj) == 'b';
}

// Reads a number and words the TypeError itself: wanted opens the message, and named_value adds
// the offending value after its type.
double given_number(PyObject* obj, const char* wanted, bool named_value) {
    if (PyFloat_Check(obj)) return to_f64(obj);
    if (is_truth_value(obj)) {
        PyErr_Format(PyExc_TypeError, "%s, not bool %R", wanted, obj);
        throw PyErrorSet{};
    }
    const char kind = PyLong_Check(obj) ? 'i' : numpy_kind(obj);
    // Complex and text kinds skip the conversion, because NumPy can turn such values into a float
    // itself, for a complex one by dropping the imaginary part.
    if (kind != 'c' && kind != 'U' && kind != 'S' && !PyComplex_Check(obj)) {
        const double v = PyFloat_AsDouble(obj);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        // Only a TypeError is replaced by the worded message below. Others pass through, such as
        // the OverflowError for 10**400.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
        PyErr_Clear();
    }
    Ref name = type_name(obj);
    if (named_value)
        PyErr_Format(PyExc_TypeError, "%s, not %U %R", wanted, name.get(), obj);
    else
        PyErr_Format(PyExc_TypeError, "%s, not %U", wanted, name.get());
    throw PyErrorSet{};
}

// Missing components stay zero, so (1.5, 2) gives {1.5, 2, 0}. Items after the third are still
// checked to be numbers but not stored.
std::array<double, 3> to_vec3(PyObject* obj) {
    std::array<double, 3> v{0.0, 0.0, 0.0};
    for_each_item(obj, [&](std::size_t i, PyObject* e) {
        // float() reads True as 1 (a profile function's True was taken as 1 m/s)
        const double x = given_number(e, "a component of a vector is a number");
        if (i < 3) v[i] = x;
    });
    return v;
}

void check_dict(PyObject* obj) {
    if (!PyDict_Check(obj)) {
        raise_kind_error(obj, "dict");
    }
}

Ref py_float(double x) { return Ref::steal(check_py(PyFloat_FromDouble(x))); }

Ref py_int(std::uint64_t x) { return Ref::steal(check_py(PyLong_FromUnsignedLongLong(x))); }

Ref py_str(std::string_view text) {
    return Ref::steal(check_py(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

Ref py_list(std::span<const std::uint64_t> values) {
    return list_of(values.size(), [&](std::size_t i) { return py_int(values[i]); });
}

namespace detail {

// Makes a bytes object for n_values doubles and points data at its storage. The contents are
// uninitialised, so the caller must fill all 8 * n_values bytes before Python code sees the
// object.
Ref new_bytes(std::size_t n_values, char** data) {
    // Keeps 8 * n_values within Py_ssize_t; a larger count would wrap to a wrong size.
    if (n_values > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max()) / 8) throw std::bad_alloc();
    Ref bytes = Ref::steal(check_py(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(8 * n_values))));
    *data = PyBytes_AsString(bytes.get());
    if (*data == nullptr) throw PyErrorSet{};
    return bytes;
}

}  // namespace detail

// Reads little-endian doubles. The count is rounded down, so 20 bytes give two values and the last
// four bytes are not read.
std::vector<double> decode_f64(std::string_view bytes) {
    std::vector<double> out(bytes.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t bits = 0;
        // Copied instead of read through a double pointer, since the view may start at an address
        // not aligned for double.
        std::memcpy(&bits, bytes.data() + 8 * i, 8);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
        out[i] = std::bit_cast<double>(bits);
    }
    return out;
}

}  // namespace _core
