/*
 * Turns binding rows into the null-terminated method array that the interpreter reads.
 */
#include "method_table.hpp"

namespace _core {

MethodTable::MethodTable(std::initializer_list<MethodRow> rows) {
    for (const MethodRow& row : rows) {
        docs_.push_back(docstring(row.sig));
        int flags = METH_VARARGS | METH_KEYWORDS;
        if (row.sig.kind == Kind::StaticMethod) flags |= METH_STATIC;
        // A deque never moves its strings on push_back, so this pointer stays valid while later
        // rows are added.
        defs_.push_back({row.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(row.fn)), flags,
                         docs_.back().c_str()});
    }
    defs_.push_back({nullptr, nullptr, 0, nullptr});
}

}  // namespace _core
