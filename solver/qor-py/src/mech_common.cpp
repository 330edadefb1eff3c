/*
 * Holds the checks and conversions that mechanics calls share: validating values, node and dof
 * numbers and set names, updating solver settings, computing the von Mises stress, and building
 * result dicts. The checks return nothing on success and throw ValueErr with a message for the
 * script otherwise, so they belong before the work they protect. The dict helpers need the
 * interpreter lock, as they create Python objects.
 */
#include "mech_common.hpp"

#include "convert.hpp"
#include "name_list.hpp"

#include <qor_linalg/format.hpp>

#include <algorithm>
#include <cmath>

namespace _core::mech {

void require_finite(double value, const char* what) {
    if (!std::isfinite(value)) throw ValueErr(std::string(what) + " must be finite, not NaN or infinite");
}

void require_finite(const Val& value, const char* what) {
    // A script function passes unchecked, since its values are known only once it is called.
    if (!value.is_fn()) require_finite(value.constant(), what);
}

void require_finite(const VecVal& value, const char* what) {
    if (value.is_fn()) return;
    for (double c : value.constant()) require_finite(c, what);
}

// An explicit list comes back as given, with its order and duplicates and without a range check,
// which is the job of require_nodes. A name is looked up in the mesh, and an unknown one throws.
std::vector<std::uint64_t> target_nodes(const qor_mesh::Mesh& mesh, const Target& target) {
    if (const auto* list = std::get_if<std::vector<std::uint64_t>>(&target.where)) return *list;
    const std::string& name = std::get<std::string>(target.where);
    std::optional<qor_mesh::NodeList> nodes = mesh.node_set(name);
    if (!nodes) throw ValueErr("no node or facet set named '" + name + "'");
    return std::move(*nodes);
}

qor_mech::SolveMethod method(const std::string& text) {
    if (text == "auto") return qor_mech::SolveMethod::Auto;
    if (text == "direct") return qor_mech::SolveMethod::Direct;
    if (text == "iterative") return qor_mech::SolveMethod::Iterative;
    throw ValueErr("unknown solver method '" + text + "' (auto, direct, iterative)");
}

void require_set(const qor_mesh::Mesh& mesh, const std::string& name) {
    if (!mesh.node_set(name)) throw ValueErr("no set named '" + name + "' (sets: " + name_list(mesh.set_names()) + ")");
}

void require_facet_set(const qor_mesh::Mesh& mesh, const std::string& name) {
    // Looks in the facet sets alone, so a name that require_set accepts through node_set may still
    // be refused here.
    if (mesh.facet_sets.find(name) == mesh.facet_sets.end()) throw ValueErr("no facet set named '" + name + "'");
}

void require_nodes(const std::vector<std::uint64_t>& nodes, std::uint64_t n_nodes) {
    // Numbers count from 0, so n_nodes itself is already out of range; an empty list passes.
    for (std::uint64_t i : nodes)
        if (i >= n_nodes)
            throw ValueErr("node " + std::to_string(i) + " out of range (n_nodes = " + std::to_string(n_nodes) + ")");
}

void require_monitor(const std::vector<std::uint64_t>& monitor, std::uint64_t n_dofs) {
    for (std::uint64_t i : monitor)
        if (i >= n_dofs)
            throw ValueErr("monitored dof " + std::to_string(i) + " out of range (" + std::to_string(n_dofs) +
                           " dofs)");
}

// Arguments left out keep their stored values, so calls can change one setting at a time.
void store_solver(const SolverArgs& args, qor_mech::SolverSettings& stored) {
    // Checked on a copy: a refused argument leaves every setting as it was.
    qor_mech::SolverSettings settings = stored;
    if (args.amg_mb) {
        const double mb = *args.amg_mb;
        // Zero is accepted here, unlike for direct_mb below.
        if (!(std::isfinite(mb) && mb >= 0.0)) throw ValueErr("amg_mb must be zero or a positive number of megabytes");
        settings.amg_bytes = qor::saturating_u64(mb * 1e6);
    }
    if (args.method) settings.method = method(*args.method);
    if (args.direct_mb) {
        const double mb = *args.direct_mb;
        if (!(std::isfinite(mb) && mb > 0.0)) throw ValueErr("direct_mb must be a positive number of megabytes");
        // Megabytes become a count of 8-byte entries: 800 MB gives 800e6 / 8 = 100 million.
        settings.direct_entries = qor::saturating_u64(mb * 1e6 / 8.0);
        settings.direct_entries_given = true;
    }
    if (args.rtol) {
        // A negative or NaN tolerance is never met: every solve would end "not converged".
        const double rtol = *args.rtol;
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well; 0 and 1 themselves are also out.
        if (!(rtol > 0.0 && rtol < 1.0))
            throw ValueErr("rtol must be a relative tolerance between 0 and 1, such as 1e-10, not " + float_text(rtol));
        settings.rtol = rtol;
    }
    if (args.max_iter) {
        if (*args.max_iter == 0) throw ValueErr("max_iter must be at least 1 iteration");
        settings.max_iter = *args.max_iter;
    }
    stored = settings;
}

std::string float_text(double x) { return qor::fmt_shortest(x); }

namespace {

// Takes the three normal stresses first, then the three shear stresses. Uniaxial 100 gives
// sqrt(0.5 * (100² + 100²)) = 100; a single shear of 10 gives sqrt(3 * 100), about 17.3.
double von_mises_of(const std::array<double, 6>& s) {
    const double a = s[0] - s[1], b = s[1] - s[2], c = s[2] - s[0];
    return std::sqrt(0.5 * (a * a + b * b + c * c) + 3.0 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]));
}

}  // namespace

double von_mises(const std::array<double, 6>& s) {
    // Stresses past about 1e154 overflow the squares, those below about 1e-150 underflow
    // them (a modulus of 2^-600 x steel gave a von Mises stress of 0 beside stresses of
    // 1e-180): the stress scaled by a power of two (exactly), its von Mises stress scaled back.
    double top = 0.0;
    // std::max keeps top when a component is NaN, so top can be finite beside a NaN; the result is
    // NaN all the same.
    for (double v : s) top = std::max(top, std::abs(v));
    const double plain = von_mises_of(s);
    // The direct result stands when it is finite and top is not tiny. An all-zero stress also
    // leaves here with 0, so the scaling below has a nonzero top unless NaN is involved.
    if (std::isfinite(plain) && !(top > 0.0 && top < 1e-150)) return plain;
    // An infinite component cannot be scaled into range, so the infinite or NaN result is
    // returned.
    if (!std::isfinite(top)) return plain;
    int e = 0;
    // frexp writes top as m * 2^e with m from 0.5 up to 1, so no scaled component exceeds 1 in
    // size. For uniaxial 1e200 the square overflows; e is 665, the scaled stress about 0.65, and
    // scaling its result back gives 1e200.
    std::frexp(top, &e);
    std::array<double, 6> scaled{};
    for (std::size_t i = 0; i < scaled.size(); ++i) scaled[i] = std::ldexp(s[i], -e);
    return std::ldexp(von_mises_of(scaled), e);
}

Ref new_dict() { return Ref::steal(check_py(PyDict_New())); }

void set_item(const Ref& dict, const char* key, const Ref& value) {
    check_py(PyDict_SetItemString(dict.get(), key, value.get()));
}

Ref py_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

Ref float_list(const std::vector<double>& values) {
    return list_of(values.size(), [&](std::size_t i) { return py_float(values[i]); });
}

Ref float_lists(const std::vector<std::vector<double>>& rows) {
    return list_of(rows.size(), [&](std::size_t i) { return float_list(rows[i]); });
}

void set_solve_stats(const Ref& dict, const qor_linalg::SolveStats& stats) {
    set_item(dict, "iterations", py_int(stats.iterations));
    set_item(dict, "residual", py_float(stats.residual));
    // Written as true whatever the stats hold, so the caller must come here only after a converged
    // solve.
    set_item(dict, "converged", py_bool(true));
    // The key is missing when there is no note, so readers have to test for it.
    if (!stats.note.empty()) set_item(dict, "note", py_str(stats.note));
}

void set_solver_choice(const Ref& dict, const qor_mech::SolverChoice& choice) {
    set_item(dict, "solver", py_str(choice.solver));
    set_item(dict, "preconditioner", py_str(choice.preconditioner));
    set_item(dict, "solver_reason", py_str(choice.reason));
}

}  // namespace _core::mech
