// _core::MethodTable: the PyMethodDef array of a class or module, built from
// its binding rows.
//
// Each row pairs a Signature (args.hpp) with its C function; the table makes
// the documentation strings from the signatures once and keeps them, with the
// array, for the life of the process (the interpreter keeps pointers to
// both). Every function is called with positional and keyword arguments
// (METH_VARARGS | METH_KEYWORDS), except methods without parameters.
#pragma once

#include "args.hpp"

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace _core {

struct MethodRow {
    const Signature& sig;
    PyCFunctionWithKeywords fn;
};

class MethodTable {
public:
    MethodTable(std::initializer_list<MethodRow> rows);
    MethodTable(const MethodTable&) = delete;
    MethodTable& operator=(const MethodTable&) = delete;

    PyMethodDef* defs() { return defs_.data(); }

private:
    std::deque<std::string> docs_;
    std::vector<PyMethodDef> defs_;
};

}  // namespace _core
