/*
 * Binds the plastic, creep and large deformation analyses, which advance through a list of load
 * factors or times and solve by Newton iterations. Arguments are converted first, then the
 * monitored degrees of freedom and the memory for the histories are checked, and only then is the
 * problem built and solved with the interpreter lock released. The dictionaries share their form:
 * displacements, one tuple per step, histories of the monitored degrees of freedom, cell stresses
 * and a message beside the converged flag. A run that stops early thus still returns its data. The
 * monitor helpers defined here also serve the transient analysis.
 */
#include "borrow.hpp"
#include "convert.hpp"
#include "elasticity_analyses.hpp"

#include <qor_mech/creep/creep_material.hpp>
#include <qor_mech/creep/solve_creep.hpp>
#include <qor_mech/largedef/large_deformation.hpp>
#include <qor_mech/plasticity/cell_means.hpp>
#include <qor_mech/plasticity/return_map.hpp>
#include <qor_mech/plasticity/solve_plastic.hpp>
#include <qor_linalg/memory.hpp>

#include <span>

namespace _core::mech {

namespace {

// (load factor, Newton iterations, residual) per step.
template <class Step>
Ref step_list(const std::vector<Step>& steps, std::optional<double> factor = std::nullopt) {
    // A given factor replaces the load factor of the steps: creep passes 1.0 because its loads are
    // held constant.
    return list_of(steps.size(), [&](std::size_t i) {
        Ref t = Ref::steal(check_py(PyTuple_New(3)));
        // PyTuple_SetItem takes over the reference even when it fails, hence release(). If a later
        // item throws, t frees the partly filled tuple.
        check_py(PyTuple_SetItem(t.get(), 0, py_float(factor.value_or(steps[i].load_factor)).release()));
        check_py(PyTuple_SetItem(t.get(), 1, py_int(steps[i].iterations).release()));
        check_py(PyTuple_SetItem(t.get(), 2, py_float(steps[i].residual).release()));
        return t;
    });
}

constexpr Param kPlasticParams[] = {{"yield_stress"},  {"load_factors"}, {"hardening", "0.0"},
                                    {"monitor", "..."}, {"tol", "1e-8"},  {"max_newton", "30"}};
// The row order fixes the indices read in creep, where m is 3 and monitor 4; the texts repeat
// defaults that are given again there, so change both together.
constexpr Param kCreepParams[] = {{"a"},          {"n"},          {"times"},           {"m", "0.0"},
                                  {"monitor", "..."}, {"tol", "1e-9"}, {"max_newton", "30"}};
constexpr Param kLargeDeformationParams[] = {
    {"load_factors"}, {"monitor", "..."}, {"tol", "1e-9"}, {"max_newton", "30"}};

}  // namespace

std::vector<std::size_t> monitor_arg(const Args& a, std::size_t i) {
    // Omitted means nothing is monitored, which check_monitor and the memory estimate accept as an
    // empty list.
    if (!a.has(i)) return {};
    const std::vector<std::uint64_t> dofs = a.u64_list(i);
    return {dofs.begin(), dofs.end()};
}

void check_monitor(const std::vector<std::size_t>& monitor, const PyElasticity& rec) {
    // Degrees of freedom are numbered node * dim + component, so 10 nodes in 2D give a count of 20
    // and a largest index of 19. The braces copy the list into the type require_monitor takes.
    require_monitor({monitor.begin(), monitor.end()}, rec.mesh->nodes.size() * rec.mesh->dim);
}

namespace {

// Refuses (OutOfMemory) a run whose step records would not fit in the memory left, before
// its first step: per step the library's record and rows of its two histories over the
// monitored dofs, their lists of Python floats, and the result's arrays of them, and `extra`
// bytes more (every dof of a large set monitored through thousands of steps took the memory
// after the run).
void check_history_memory(std::size_t steps, std::size_t monitored, double extra, const char* run) {
    // The estimate is made in floating point, since an integer product of many steps and many
    // degrees of freedom could wrap round to a small number and pass.
    const auto m = static_cast<double>(monitored);
    // For 10 monitored dofs and no extra this is 2 * (480 + 112) + 152 = 1336 bytes a step, or
    // about 1.3 MB for 1000 steps. With none monitored 376 bytes a step remain.
    const double per_step = 2.0 * (48.0 * m + 112.0) + 152.0 + extra;
    const double bytes = per_step * static_cast<double>(steps);
    // The function only words the refusal, from the needed and the available amount handed to it
    // as text.
    qor_linalg::require_memory(bytes, [&](const std::string& need, const std::string& have) {
        return std::string("the ") + run + " keeps about " + need + " of steps and histories of the " +
               std::to_string(monitored) + " monitored dofs but only " + have +
               " of memory are available (ask for fewer steps or monitored dofs, or free memory)";
    });
}

}  // namespace

const Signature kPlastic{
    "plastic", "Elasticity", Kind::Method, kPlasticParams,
    "Incremental J2 (von Mises) plasticity with linear isotropic hardening (3D and plane\n"
    "strain). Loads and prescribed displacements are scaled by `load_factors`."};
const Signature kCreep{
    "creep", "Elasticity", Kind::Method, kCreepParams,
    "Creep under the loads held from t = 0 (Norton-Bailey law, rate A q^n t^m, von Mises\n"
    "flow, backward Euler), at the times `times` (increasing, > 0). 3D, plane strain and\n"
    "plane stress."};
const Signature kLargeDeformation{
    "large_deformation", "Elasticity", Kind::Method, kLargeDeformationParams,
    "Geometrically nonlinear static solution (Total Lagrangian, Saint Venant-Kirchhoff)."};

void cell_state_fields(const Ref& dict, const qor_mesh::Mesh& mesh, const qor_mech::plasticity::CellStates& states,
                       const char* strain_key) {
    qor_mech::plasticity::CellMeans means;
    // No Python object may be touched inside. An exception comes back as a pointer and is rethrown
    // on the next line, when the lock is held again.
    std::exception_ptr failure = run_released([&] { means = qor_mech::plasticity::cell_means(mesh, states); });
    if (failure) std::rethrow_exception(failure);
    // Six stresses per cell in one flat array: cell 2 occupies entries 12 to 17.
    std::vector<double> stress(6 * states.size(), 0.0), vm(states.size(), 0.0);
    for (std::size_t c = 0; c < states.size(); ++c) {
        std::copy(means.stress[c].begin(), means.stress[c].end(), stress.begin() + static_cast<std::ptrdiff_t>(6 * c));
        // Taken from the mean stress, so opposite stresses at the points of a cell cancel and the
        // value can lie below that of the single points.
        vm[c] = von_mises(means.stress[c]);
    }
    set_item(dict, strain_key, f64_bytes(std::span(means.eq_strain)));
    set_item(dict, "stress", f64_bytes(std::span(stress)));
    set_item(dict, "von_mises", f64_bytes(std::span(vm)));
}

// Takes one step per load factor, and the length of that list is also what the memory check
// counts.
PyObject* plastic(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kPlastic, rec.borrow, args, kwargs, [&](const Args& a) {
        const double yield_stress = a.f64(0);
        const std::vector<double> factors = a.f64_list(1);
        const double hardening = a.f64(2, 0.0);
        const std::vector<std::size_t> monitor = monitor_arg(a, 3);
        const double tol = a.f64(4, 1e-8);
        const std::uint64_t max_newton = a.u64(5, 30);
        check_monitor(monitor, rec);
        check_history_memory(factors.size(), monitor.size(), 0.0, "plastic run");
        BuiltProblem b = build(rec);
        // The four values are plain doubles set by position; swapping yield stress and hardening
        // would compile without complaint.
        const qor_mech::plasticity::PlasticMaterial material{rec.youngs_modulus, rec.poisson_ratio, yield_stress,
                                                             hardening};
        auto r = run_service<qor_mech::plasticity::PlasticResult>(b, [&] {
            return qor_mech::plasticity::solve_plastic(*b.problem, material, factors, monitor, tol, max_newton);
        });
        Ref d = new_dict();
        set_item(d, "u", f64_bytes(std::span(r.u)));
        set_item(d, "steps", step_list(r.steps));
        set_item(d, "reaction_history", float_lists(r.reaction_history));
        set_item(d, "displacement_history", float_lists(r.displacement_history));
        // The mesh is taken from the built problem, so that it is the one whose cells the states
        // were computed for.
        cell_state_fields(d, b.problem->mesh(), r.states, "eq_plastic_strain");
        set_item(d, "converged", py_bool(r.completed));
        // Counted from the reaction history and not from the step records.
        set_item(d, "converged_steps", py_int(r.reaction_history.size()));
        set_item(d, "message", py_str(r.message));
        return d.release();
    });
}

// Follows the same course as plastic with times in place of load factors; the elastic constants
// come from the record and the creep law from the arguments.
PyObject* creep(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kCreep, rec.borrow, args, kwargs, [&](const Args& a) {
        const double coefficient = a.f64(0), exponent = a.f64(1);
        const std::vector<double> times = a.f64_list(2);
        const double m = a.f64(3, 0.0);
        const std::vector<std::size_t> monitor = monitor_arg(a, 4);
        const double tol = a.f64(5, 1e-9);
        const std::uint64_t max_newton = a.u64(6, 30);
        check_monitor(monitor, rec);
        // The 48 extra bytes raise the estimate to 1384 bytes a step for 10 monitored dofs.
        check_history_memory(times.size(), monitor.size(), 48.0, "creep run");  // and the times
        BuiltProblem b = build(rec);
        const qor_mech::creep::CreepMaterial material{rec.youngs_modulus, rec.poisson_ratio, coefficient, exponent, m};
        auto r = run_service<qor_mech::creep::CreepResult>(b, [&] {
            return qor_mech::creep::solve_creep(*b.problem, material, times, monitor, tol, max_newton);
        });
        Ref d = new_dict();
        // As a failed plastic step does: the state the histories and cell fields describe.
        set_item(d, "u", f64_bytes(std::span(r.u_converged)));
        set_item(d, "times", float_list(r.times));
        set_item(d, "steps", step_list(r.steps, 1.0));
        set_item(d, "reaction_history", float_lists(r.reaction_history));
        set_item(d, "displacement_history", float_lists(r.displacement_history));
        cell_state_fields(d, b.problem->mesh(), r.states, "eq_creep_strain");
        set_item(d, "converged", py_bool(r.converged));
        set_item(d, "message", py_str(r.message));
        return d.release();
    });
}

// Needs no material arguments: the library works from the built problem alone, and the record
// supplies the elastic constants through build.
PyObject* large_deformation(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kLargeDeformation, rec.borrow, args, kwargs, [&](const Args& a) {
        const std::vector<double> factors = a.f64_list(0);
        const std::vector<std::size_t> monitor = monitor_arg(a, 1);
        const double tol = a.f64(2, 1e-9);
        const std::uint64_t max_newton = a.u64(3, 30);
        check_monitor(monitor, rec);
        check_history_memory(factors.size(), monitor.size(), 0.0, "large deformation run");
        BuiltProblem b = build(rec);
        auto r = run_service<qor_mech::nonlinear::NonlinearResult>(b, [&] {
            return qor_mech::nonlinear::solve_large_deformation(*b.problem, factors, monitor, tol, max_newton);
        });
        Ref d = new_dict();
        // As a failed plastic step does: the state the histories and the stress describe.
        set_item(d, "u", f64_bytes(std::span(r.u_converged)));
        set_item(d, "steps", step_list(r.steps));
        set_item(d, "history", float_lists(r.history));
        set_item(d, "reaction_history", float_lists(r.reaction_history));
        // The result already holds one stress per cell, so no means are taken as in
        // cell_state_fields; the layout and the two keys match it, and scripts can read either
        // result alike.
        std::vector<double> stress(6 * r.stress.size()), vm(r.stress.size());
        for (std::size_t c = 0; c < r.stress.size(); ++c) {
            std::copy(r.stress[c].begin(), r.stress[c].end(), stress.begin() + static_cast<std::ptrdiff_t>(6 * c));
            vm[c] = von_mises(r.stress[c]);
        }
        set_item(d, "stress", f64_bytes(std::span(stress)));
        set_item(d, "von_mises", f64_bytes(std::span(vm)));
        set_item(d, "converged", py_bool(r.converged));
        set_item(d, "message", py_str(r.message));
        return d.release();
    });
}

}  // namespace _core::mech
