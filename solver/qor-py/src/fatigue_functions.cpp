/*
 * Gives Python two fatigue functions: one estimates material parameters from the tensile strength,
 * the other evaluates fatigue results for a table of stresses. Both parse their arguments through
 * bound_call against a constexpr Signature and return a new dictionary. fatigue_evaluate turns all
 * its Python input into C++ values first, runs the evaluation with the interpreter lock released,
 * and builds Python objects again afterwards. No state is kept between calls except the static
 * method table.
 */
#include "gil.hpp"
#include "mech_common.hpp"
#include "method_table.hpp"
#include "module_functions.hpp"
#include "ply_records.hpp"

#include <qor_mech/fatigue/evaluate.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace _core {

namespace {

namespace fat = qor_mech::fatigue;

// PyDict_SetItemString takes its own reference, so a temporary Ref passed as value may die after
// the call; a failure is thrown as PyErrorSet.
void put(const Ref& dict, const char* key, const Ref& value) {
    check_py(PyDict_SetItemString(dict.get(), key, value.get()));
}

constexpr Param kEstimateParams[] = {{"family_name"}, {"e"}, {"su"}, {"sy"}};
constexpr Signature kEstimate{"fatigue_estimate", nullptr, Kind::Function, kEstimateParams,
                              "Fatigue parameters from the tensile strength by the uniform material law."};

PyObject* fatigue_estimate(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kEstimate, args, kwargs, [&](const Args& a) {
        const std::string family = a.str(0);
        const double e = a.f64(1), su = a.f64(2), sy = a.f64(3);
        double sf, b, ef, c, kp, np;
        // Stays empty for the families without an endurance value here, and then becomes None in
        // the result.
        std::optional<double> se;
        if (family == "steel") {
            const double ratio = su / e;
            // The two forms meet at a ratio of 0.003, where 1.375 - 0.375 is 1. For su = 1000e6
            // and e = 200e9 the ratio is 0.005, psi is 0.75 and ef becomes 0.4425.
            const double psi = ratio <= 0.003 ? 1.0 : 1.375 - 125.0 * ratio;  // NaN takes the second form
            sf = 1.5 * su;
            b = -0.087;
            ef = 0.59 * psi;
            c = -0.58;
            kp = 1.65 * su;
            np = 0.15;
            // Half the strength up to a ceiling: su = 1000e6 gives 500e6, while su = 1600e6 would
            // give 800e6 and is cut to 700e6.
            se = std::min(0.5 * su, 700e6);
        } else if (family == "aluminium" || family == "aluminum" || family == "titanium") {
            sf = 1.67 * su;
            b = -0.095;
            ef = 0.35;
            c = -0.69;
            kp = 1.61 * su;
            np = 0.11;
        } else {
            throw ValueErr("unknown material family '" + family + "' (steel, aluminium)");
        }
        Ref d = Ref::steal(check_py(PyDict_New()));
        put(d, "E", py_float(e));
        put(d, "Su", py_float(su));
        put(d, "Sy", py_float(sy));
        put(d, "sf", py_float(sf));
        put(d, "b", py_float(b));
        put(d, "ef", py_float(ef));
        put(d, "c", py_float(c));
        put(d, "Kp", py_float(kp));
        put(d, "np", py_float(np));
        put(d, "Se", se ? py_float(*se) : Ref::borrow(Py_None));
        return d.release();
    });
}

constexpr Param kEvaluateParams[] = {{"stress"},
                                     {"material"},
                                     {"approach", "\"stress\""},
                                     {"mean", "\"goodman\""},
                                     {"equivalent", "\"signed_von_mises\""},
                                     {"load_ratio", "..."},
                                     {"scale", "1.0"},
                                     {"design_cycles", "1e6"},
                                     {"strength_factor", "1.0"}};
constexpr Signature kEvaluate{"fatigue_evaluate", nullptr, Kind::Function, kEvaluateParams,
                              "Life, damage, safety factor, amplitude and mean at every row of `stress` (bytes of\n"
                              "n x 6 floats, Voigt xx yy zz yz xz xy)."};

PyObject* fatigue_evaluate(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kEvaluate, args, kwargs, [&](const Args& a) {
        const std::string_view raw = a.bytes(0);
        PyObject* material = a.get(1);
        // Run for its check alone: check_dict refuses a wrong type and the 0 is a dummy result.
        // The object itself was taken above and is read further down by fatigue_material.
        a.convert(1, [](PyObject* o) {
            check_dict(o);
            return 0;
        });
        const std::string approach = a.str(2, "stress");
        const std::string mean = a.str(3, "goodman");
        const std::string equivalent = a.str(4, "signed_von_mises");
        fat::FatigueSettings st;
        st.load_ratio = a.f64(5, -1.0);
        st.scale = a.f64(6, 1.0);
        st.design_cycles = a.f64(7, 1e6);
        st.strength_factor = a.f64(8, 1.0);

        // The two length checks make the split into rows exact: 96 bytes are 12 values and so 2
        // rows, while 100 bytes or 8 values are refused. An empty buffer passes both and gives no
        // rows.
        if (raw.size() % 8 != 0) throw ValueErr("float64 buffer length is not a multiple of 8");
        const std::vector<double> values = decode_f64(raw);
        if (values.size() % 6 != 0) throw ValueErr("stress must hold 6 values per point");
        std::vector<fat::StressRow> rows(values.size() / 6);
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(6 * i), 6, rows[i].begin());

        // Each approach has a short and a long name; the comparison is exact, so case matters.
        if (approach == "stress" || approach == "stress_life")
            st.strain_life = false;
        else if (approach == "strain" || approach == "strain_life")
            st.strain_life = true;
        else
            throw ValueErr("unknown approach '" + approach + "' (stress, strain)");
        static constexpr std::pair<const char*, fat::MeanCorrection> kMeans[] = {
            {"none", fat::MeanCorrection::None},           {"goodman", fat::MeanCorrection::Goodman},
            {"gerber", fat::MeanCorrection::Gerber},       {"soderberg", fat::MeanCorrection::Soderberg},
            {"morrow", fat::MeanCorrection::Morrow},       {"swt", fat::MeanCorrection::Swt}};
        // A linear search over the pairs; reaching the end means an unknown name, so mk must be
        // tested before it is dereferenced.
        const auto* mk = std::find_if(std::begin(kMeans), std::end(kMeans), [&](const auto& p) { return mean == p.first; });
        if (mk == std::end(kMeans)) throw ValueErr("unknown mean-stress correction '" + mean + "'");
        st.mean = mk->second;
        static constexpr std::pair<const char*, fat::Equivalent> kEquivalents[] = {
            {"signed_von_mises", fat::Equivalent::SignedVonMises},
            {"max_principal", fat::Equivalent::MaxPrincipal},
            {"signed_tresca", fat::Equivalent::SignedTresca}};
        const auto* ek = std::find_if(std::begin(kEquivalents), std::end(kEquivalents),
                                      [&](const auto& p) { return equivalent == p.first; });
        if (ek == std::end(kEquivalents)) throw ValueErr("unknown equivalent stress '" + equivalent + "'");
        st.equivalent = ek->second;

        // Done while the interpreter lock is held, since it reads a Python object; the evaluation
        // below works on m, st and rows alone.
        const fat::FatigueMaterial m = composites::fatigue_material(material);
        // Holds either the points or a sentence saying why the input was refused. The lambda fills
        // it by reference; a C++ exception comes back as an exception_ptr instead and is rethrown
        // here, before out is looked at.
        std::variant<std::vector<fat::FatiguePoint>, std::string> out;
        // Ctrl+C stops a long evaluation (millions of strain-life points).
        if (std::exception_ptr failure = mech::run_released([&] { out = fat::evaluate(m, st, rows); }))
            std::rethrow_exception(failure);
        if (auto* err = std::get_if<std::string>(&out)) throw ValueErr(*err);
        const auto& pts = std::get<std::vector<fat::FatiguePoint>>(out);
        Ref d = Ref::steal(check_py(PyDict_New()));
        // One array per quantity, all in the order of pts, so the same index in each belongs to
        // the same point.
        put(d, "life", f64_bytes(pts, [](const fat::FatiguePoint& p) { return p.life; }));
        put(d, "damage", f64_bytes(pts, [](const fat::FatiguePoint& p) { return p.damage; }));
        put(d, "safety", f64_bytes(pts, [](const fat::FatiguePoint& p) { return p.safety; }));
        put(d, "amplitude", f64_bytes(pts, [](const fat::FatiguePoint& p) { return p.amplitude; }));
        put(d, "mean", f64_bytes(pts, [](const fat::FatiguePoint& p) { return p.mean; }));
        return d.release();
    });
}

MethodTable& fatigue_table() {
    // Static because Python keeps pointers to the method definitions for as long as the functions
    // exist.
    static MethodTable table{{kEstimate, fatigue_estimate}, {kEvaluate, fatigue_evaluate}};
    return table;
}

}  // namespace

int add_fatigue_functions(PyObject* module) { return PyModule_AddFunctions(module, fatigue_table().defs()); }

}  // namespace _core
