/*
 * Answers two script calls about a stack of plies: its stiffness, and its response to loads and a
 * temperature change. Each call builds the laminate anew from the Python list through plies_arg,
 * lets the composite library compute, and copies the result into a new dict of floats, lists and
 * nested dicts, so nothing is kept between calls. Errors travel as C++ exceptions out of the
 * lambda given to bound_call. exact_vec3, which reads the load vectors, is also offered to other
 * code.
 */
#include "method_table.hpp"
#include "module_functions.hpp"
#include "ply_records.hpp"

#include <limits>
#include <string>

namespace _core {

namespace {

namespace comp = qor_mech::composite;

Ref f64_list(std::span<const double> v) {
    return list_of(v.size(), [&](std::size_t i) { return py_float(v[i]); });
}

// Works for whatever is indexed by 0 and 1 and yields three or more doubles viewable as a span, so
// strains and stresses share it.
template <class Pair>
Ref two_faces(const Pair& faces) {
    return list_of(2, [&](std::size_t f) { return f64_list(faces[f]); });
}

// The dict takes its own reference, so a temporary may be passed as value; a failed insertion
// throws through check_py.
void put(const Ref& dict, const char* key, const Ref& value) {
    check_py(PyDict_SetItemString(dict.get(), key, value.get()));
}

Ref new_dict() { return Ref::steal(check_py(PyDict_New())); }

Ref none() { return Ref::borrow(Py_None); }

Ref failure_dict(const comp::PlyFailure& f) {
    Ref d = new_dict();
    put(d, "max_stress", py_float(f.max_stress));
    put(d, "tsai_hill", py_float(f.tsai_hill));
    put(d, "tsai_wu", py_float(f.tsai_wu));
    put(d, "ratio_max_stress", py_float(f.ratio_max_stress));
    put(d, "ratio_tsai_hill", py_float(f.ratio_tsai_hill));
    put(d, "ratio_tsai_wu", py_float(f.ratio_tsai_wu));
    return d;
}

// Only the wrong-kind error passes through a.note, which needs the exception still pending; errors
// from building the plies leave as they were thrown.
comp::Laminate plies_arg(const Args& a, std::size_t i) {
    PyObject* plies = a.get(i);
    if (!PyList_Check(plies)) {
        try {
            raise_kind_error(plies, "list");
        } catch (const PyErrorSet&) {
            a.note(i);
            throw;
        }
    }
    return composites::laminate(plies);
}

constexpr Param kAbdParams[] = {{"plies"}};
constexpr Signature kAbd{"laminate_abd", nullptr, Kind::Function, kAbdParams,
                         "A, B, D, transverse shear stiffness, thickness, engineering constants and symmetry."};

PyObject* laminate_abd(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kAbd, args, kwargs, [&](const Args& a) {
        const comp::Laminate lam = plies_arg(a, 0);
        const comp::LaminateStiffness s = lam.abd();
        Ref d = new_dict();
        put(d, "A", composites::mat3(s.a));
        put(d, "B", composites::mat3(s.b));
        put(d, "D", composites::mat3(s.d));
        put(d, "shear", list_of(2, [&](std::size_t r) { return f64_list(s.shear[r]); }));
        put(d, "thickness", py_float(s.thickness));
        put(d, "symmetric", Ref::steal(check_py(PyBool_FromLong(lam.is_symmetric(1e-9)))));
        // The result is a variant: when it holds no constants, the four keys are left out and the
        // call still succeeds, so a script has to test for them.
        auto ec = lam.engineering_constants();
        if (auto* c = std::get_if<comp::EngineeringConstants>(&ec)) {
            put(d, "Ex", py_float(c->ex));
            put(d, "Ey", py_float(c->ey));
            put(d, "Gxy", py_float(c->gxy));
            put(d, "nuxy", py_float(c->nuxy));
        }
        return d.release();
    });
}

constexpr Param kResponseParams[] = {{"plies"}, {"n", "..."}, {"m", "..."}, {"dt", "0.0"}};
constexpr Signature kResponse{
    "laminate_response", nullptr, Kind::Function, kResponseParams,
    "Response to resultants N (N/m), M (N m/m) and a temperature change dT: mid-plane strains,\n"
    "curvatures, and per ply the strains and stresses at bottom and top and the failure."};

PyObject* laminate_response(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kResponse, args, kwargs, [&](const Args& a) {
        // Fixes the order of errors: a plies argument that is no list is reported before a bad n
        // or m, while the plies themselves are read only after n, m and dt have converted.
        if (!PyList_Check(a.get(0))) plies_arg(a, 0);  // raises the kind error
        // A load left out counts as three zeros, so a purely thermal case needs only dt.
        const std::array<double, 3> n = a.has(1) ? a.convert(1, exact_vec3) : std::array<double, 3>{};
        const std::array<double, 3> m = a.has(2) ? a.convert(2, exact_vec3) : std::array<double, 3>{};
        const double dt = a.f64(3, 0.0);
        const comp::Laminate lam = plies_arg(a, 0);
        auto out = lam.response(n, m, dt);
        if (auto* err = std::get_if<std::string>(&out)) throw ValueErr(*err);
        // r refers into out, which therefore has to outlive the dict building below.
        const comp::LaminateResponse& r = std::get<comp::LaminateResponse>(out);
        Ref d = new_dict();
        put(d, "eps0", f64_list(r.eps0));
        put(d, "kappa", f64_list(r.kappa));
        put(d, "first_ply_failure", r.first_ply_failure ? py_float(*r.first_ply_failure) : none());
        put(d, "plies", list_of(r.plies.size(), [&](std::size_t k) {
                const comp::PlyResult& p = r.plies[k];
                Ref pd = new_dict();
                put(pd, "z", f64_list(p.z));
                put(pd, "strain", two_faces(p.strain));
                put(pd, "stress", two_faces(p.stress));
                put(pd, "stress_12", two_faces(p.stress_12));
                // Each of the two faces has its own optional failure record, and None stands in
                // the list for a face without one, so the list keeps its length of 2.
                put(pd, "failure", list_of(2, [&](std::size_t f) {
                        return p.failure[f] ? failure_dict(*p.failure[f]) : none();
                    }));
                return pd;
            }));
        return d.release();
    });
}

// The table is static because the function objects made from its definitions keep pointers to them
// for as long as they live.
MethodTable& laminate_table() {
    static MethodTable table{{kAbd, laminate_abd}, {kResponse, laminate_response}};
    return table;
}

}  // namespace

std::array<double, 3> exact_vec3(PyObject* obj) {
    std::array<double, 3> v{};
    // A string is a sequence too, and "abc" would pass the length test, so strings are refused
    // first.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) raise_kind_error(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PyErrorSet{};
    if (n != 3) throw ValueErr("expected a sequence of length 3 (got " + std::to_string(n) + ")");
    for_each_item(obj, [&](std::size_t i, PyObject* item) {
        // The length was read before the iteration; should the sequence yield more items than
        // that, the surplus must not be written past v.
        if (i < 3) v[i] = to_f64(item);
    });
    return v;
}

int add_laminate_functions(PyObject* module) { return PyModule_AddFunctions(module, laminate_table().defs()); }

}  // namespace _core
