// Conversions between Python objects and C++ values.
//
// Reading (each throws PyErrorSet with the interpreter's own exception set):
//   to_f64     the interpreter's float conversion (float, int, __float__, __index__)
//   to_u64     an int >= 0 or an object with __index__; TypeError for other
//              objects, OverflowError for a negative or too large value
//   to_str     a str, as UTF-8
//   to_path    a str naming a file, in the file-system encoding
//   to_bool    a bool (exactly True or False)
//   to_bytes   a bytes object (not a bytearray nor a memory view), borrowed view
//   to_u64_list, to_f64_list   any sequence of such values except a str
//   to_vec3    a sequence of floats (not bools) except a str; items 0..2, missing ones 0
//   check_dict a dict
//
// Byte arrays: little-endian IEEE binary64 (f64) or unsigned 64-bit (u64)
// values, 8 bytes each, no header. f64_bytes / u64_bytes write their source in
// one pass into one new bytes object; decode_f64 reads a buffer whose length
// the caller has checked to be a multiple of 8.
#pragma once

#include "errors.hpp"
#include "ref.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace _core {

double to_f64(PyObject* obj);
std::uint64_t to_u64(PyObject* obj);
std::string to_str(PyObject* obj);
// A str naming a file, in the file-system encoding: a name decoded with
// surrogate escapes (bytes that are not UTF-8) gives back its own bytes.
std::string to_path(PyObject* obj);
bool to_bool(PyObject* obj);
std::string_view to_bytes(PyObject* obj);  // valid while obj lives
std::vector<std::uint64_t> to_u64_list(PyObject* obj);
std::vector<double> to_f64_list(PyObject* obj);
// True and False, Python's or NumPy's, also in an array of them (which float() reads as 1
// and 0).
bool is_truth_value(PyObject* obj);
// A number a script's function gave. float() reads True, NumPy's truth values (also an array
// of no dimensions holding one) as 1, NumPy's complex numbers as their real part and a NumPy
// array of text as the number it spells: these, and what float() refuses, fail with the
// TypeError "{wanted}, not {type} {value}" ("{wanted}, not {type}" without named_value; a
// truth value is always named). Other errors of the conversion pass as they came.
double given_number(PyObject* obj, const char* wanted, bool named_value = true);
std::array<double, 3> to_vec3(PyObject* obj);
// TypeError "'{type}' object cannot be converted to '{wanted}'".
[[noreturn]] void raise_kind_error(PyObject* obj, const char* wanted);
void check_dict(PyObject* obj);

// Calls item(i, element) for each element of a sequence that is not a str
// (element borrowed for the call).
template <class F>
void for_each_item(PyObject* obj, F item) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) raise_kind_error(obj, "Sequence");
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PyErrorSet{};
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref element = Ref::steal(PySequence_GetItem(obj, i));
        if (!element) throw PyErrorSet{};
        item(static_cast<std::size_t>(i), element.get());
    }
}

// Python objects for results.
Ref py_float(double x);
Ref py_int(std::uint64_t x);
Ref py_str(std::string_view text);  // UTF-8
Ref py_list(std::span<const std::uint64_t> values);

// A new list of n items, item(i) giving item i as an owned Ref.
template <class F>
Ref list_of(std::size_t n, F item) {
    Ref list = Ref::steal(check_py(PyList_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t i = 0; i < n; ++i)
        check_py(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item(i).release()));
    return list;
}

namespace detail {
template <class T>
void put_le(char* out, T v) {
    static_assert(sizeof(T) == 8);
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    std::memcpy(out, &bits, 8);
}
Ref new_bytes(std::size_t n_values, char** data);
}  // namespace detail

// One value per item: pack(item) -> double.
template <class Range, class Pack>
Ref f64_bytes(const Range& source, Pack pack) {
    char* out = nullptr;
    Ref bytes = detail::new_bytes(std::size(source), &out);
    for (const auto& item : source) {
        detail::put_le(out, static_cast<double>(pack(item)));
        out += 8;
    }
    return bytes;
}

inline Ref f64_bytes(std::span<const double> values) {
    return f64_bytes(values, [](double v) { return v; });
}

// Flattened 3-vectors: x, y, z of each item.
inline Ref f64_bytes(std::span<const std::array<double, 3>> vectors) {
    char* out = nullptr;
    Ref bytes = detail::new_bytes(3 * vectors.size(), &out);
    for (const auto& v : vectors)
        for (double c : v) {
            detail::put_le(out, c);
            out += 8;
        }
    return bytes;
}

inline Ref u64_bytes(std::span<const std::uint64_t> values) {
    char* out = nullptr;
    Ref bytes = detail::new_bytes(values.size(), &out);
    for (std::uint64_t v : values) {
        detail::put_le(out, v);
        out += 8;
    }
    return bytes;
}

// Decodes little-endian float64 values; bytes.size() must be a multiple of 8.
std::vector<double> decode_f64(std::string_view bytes);

}  // namespace _core
