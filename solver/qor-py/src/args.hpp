// Entry points declared as data, and the binding of their arguments.
//
// Every function, method and constructor of the module is described by one
// Signature row: its name, its owner class, its parameters with the default
// as the signature shows it, and its description. The row gives both the
// documentation string (text signature, "--", empty line, description; the
// interpreter's introspection reads the first line) and the binding of a
// call, so the two cannot disagree.
//
// Binding follows the interpreter's rules for a function of that signature:
// every parameter by position or by keyword, those with a default may be
// omitted; missing, surplus, unknown and repeated arguments raise TypeError
// in the interpreter's wording. A parameter whose default is None treats None
// as omitted.
//
// Conversions through Args name the parameter: a failure keeps the
// interpreter's exception and gets the note "while processing '{name}'".
#pragma once

#include "convert.hpp"
#include "errors.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace _core {

struct Param {
    const char* name;
    const char* default_text = nullptr;  // as written in the signature; nullptr: required
};

enum class Kind { Function, StaticMethod, Method, Constructor };

struct Signature {
    const char* name;   // "rectangle"
    const char* owner;  // "Mesh", or nullptr for a module function
    Kind kind;
    std::span<const Param> params;
    const char* description;
};

// "rectangle(lx, ly, nx, ny, element=\"quad4\", grading=0.0)"; methods get "$self, ".
std::string text_signature(const Signature& sig);
// The signature line, "--", an empty line and the description.
std::string docstring(const Signature& sig);
// "Mesh.rectangle" or "laminate_abd": the name in binding errors.
std::string qualified_name(const Signature& sig);

class Args {
public:
    static constexpr std::size_t kMaxParams = 24;

    // Binds a call (args a tuple, kwargs a dict or nullptr); throws PyErrorSet
    // with the TypeError of a call that does not fit the signature.
    Args(const Signature& sig, PyObject* args, PyObject* kwargs);

    // The argument given for parameter i (borrowed from the Args, which hold
    // a reference to each), or nullptr if omitted.
    PyObject* get(std::size_t i) const { return values_[i].get(); }
    bool has(std::size_t i) const { return static_cast<bool>(values_[i]); }
    const char* name(std::size_t i) const { return sig_.params[i].name; }

    // Runs convert(obj) on parameter i; a failure gets the parameter's note.
    template <class F>
    auto convert(std::size_t i, F convert) const {
        try {
            return convert(values_[i].get());
        } catch (const PyErrorSet&) {
            note(i);
            throw;
        }
    }

    double f64(std::size_t i) const { return convert(i, to_f64); }
    double f64(std::size_t i, double omitted) const { return has(i) ? f64(i) : omitted; }
    std::uint64_t u64(std::size_t i) const { return convert(i, to_u64); }
    std::uint64_t u64(std::size_t i, std::uint64_t omitted) const { return has(i) ? u64(i) : omitted; }
    std::string str(std::size_t i) const { return convert(i, to_str); }
    std::string path(std::size_t i) const { return convert(i, to_path); }
    std::string str(std::size_t i, const char* omitted) const { return has(i) ? str(i) : omitted; }
    bool flag(std::size_t i) const { return convert(i, to_bool); }
    std::string_view bytes(std::size_t i) const { return convert(i, to_bytes); }
    std::vector<std::uint64_t> u64_list(std::size_t i) const { return convert(i, to_u64_list); }
    std::vector<double> f64_list(std::size_t i) const { return convert(i, to_f64_list); }

    // Adds the note "while processing '{name}'" to the exception set now.
    void note(std::size_t i) const;

private:
    const Signature& sig_;
    std::array<Ref, kMaxParams> values_{};
};

// An entry point: binds the call to sig, runs body(args) and maps every
// failure to its Python exception (errors.hpp). body returns a new reference.
template <class F>
PyObject* bound_call(const Signature& sig, PyObject* args, PyObject* kwargs, F body) noexcept {
    return guarded([&]() -> PyObject* {
        Args a(sig, args, kwargs);
        return body(a);
    });
}

}  // namespace _core
