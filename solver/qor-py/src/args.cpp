/*
 * Turns the data rows of a Signature into documentation text and into the binding of one call. The
 * Args constructor fills one slot per parameter, first from the positional tuple, then from the
 * keyword dict, and then reports empty required slots. Every mismatch leaves a TypeError set and
 * throws PyErrorSet, so a constructed Args fits its signature.
 */
#include "args.hpp"

#include <qor_linalg/error.hpp>

#include <cstring>
#include <vector>

namespace _core {

// A constructor row shows its owner, since callers write the class name; such a row therefore
// needs a non-null owner.
std::string text_signature(const Signature& sig) {
    std::string s = sig.kind == Kind::Constructor ? sig.owner : sig.name;
    s += '(';
    bool first = true;
    if (sig.kind == Kind::Method) {
        // Counts as the first entry, so the parameters after it get their comma: outlet($self,
        // patch, p).
        s += "$self";
        first = false;
    }
    for (const Param& p : sig.params) {
        if (!first) s += ", ";
        first = false;
        s += p.name;
        if (p.default_text != nullptr) {
            s += '=';
            s += p.default_text;
        }
    }
    s += ')';
    return s;
}

std::string docstring(const Signature& sig) {
    return text_signature(sig) + "\n--\n\n" + sig.description;
}

std::string qualified_name(const Signature& sig) {
    // Constructors are named by their class alone, without the row's own name.
    if (sig.owner == nullptr || sig.kind == Kind::Constructor) return sig.kind == Kind::Constructor ? sig.owner : sig.name;
    return std::string(sig.owner) + "." + sig.name;
}

namespace {

// PyErrorSet carries no text itself; the exception must be set before the throw.
[[noreturn]] void bind_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw PyErrorSet{};
}

// Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) s += "and ";
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

}  // namespace

Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig) {
    const std::size_t n = sig.params.size();
    // values_ has kMaxParams slots, so this must precede the first write to it.
    QOR_CHECK(n <= kMaxParams, "binding row with more than kMaxParams parameters");
    const std::string who = qualified_name(sig) + "()";
    // args excludes the object itself, but the messages count it.
    const std::size_t self = sig.kind == Kind::Method ? 1 : 0;

    const auto given = static_cast<std::size_t>(PyTuple_Size(args));
    if (given > n) {
        // Three arguments to settings(), which has two optional parameters, give "takes from 1 to
        // 3 positional arguments but 4 were given".
        std::size_t required = 0;
        for (const Param& p : sig.params)
            if (p.default_text == nullptr) ++required;
        std::string takes;
        if (required == n)
            takes = std::to_string(n + self) + (n + self == 1 ? " positional argument" : " positional arguments");
        else
            takes = "from " + std::to_string(required + self) + " to " + std::to_string(n + self) + " positional arguments";
        bind_error(who + " takes " + takes + " but " + std::to_string(given + self) +
                   (given + self == 1 ? " was given" : " were given"));
    }
    for (std::size_t i = 0; i < given; ++i) values_[i] = Ref::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));

    if (kwargs != nullptr) {
        PyObject *key = nullptr, *value = nullptr;  // borrowed
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) bind_error("keywords must be strings");
            Py_ssize_t size = 0;
            const char* k = PyUnicode_AsUTF8AndSize(key, &size);
            if (k == nullptr) throw PyErrorSet{};
            std::size_t i = 0;
            // The length is compared first, so memcmp stays within both strings.
            while (i < n && !(std::strlen(sig.params[i].name) == static_cast<std::size_t>(size) &&
                              std::memcmp(sig.params[i].name, k, static_cast<std::size_t>(size)) == 0))
                ++i;
            if (i == n) bind_error(who + " got an unexpected keyword argument '" + std::string(k, size) + "'");
            // A slot already filled by position means the argument was given twice.
            if (values_[i]) bind_error(who + " got multiple values for argument '" + sig.params[i].name + "'");
            values_[i] = Ref::borrow(value);
        }
    }

    // Collected in full so that one error names every missing argument.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n; ++i)
        if (!values_[i] && sig.params[i].default_text == nullptr) missing.push_back(sig.params[i].name);
    if (!missing.empty())
        bind_error(who + " missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));

    // Only a default spelt None makes None count as omitted; with any other default, None reaches
    // the converter.
    for (std::size_t i = 0; i < n; ++i) {
        const char* d = sig.params[i].default_text;
        if (values_[i].get() == Py_None && d != nullptr && std::strcmp(d, "None") == 0) values_[i].reset();
    }
}

void Args::note(std::size_t i) const {
    add_note(std::string("while processing '") + sig_.params[i].name + "'");
}

}  // namespace _core
