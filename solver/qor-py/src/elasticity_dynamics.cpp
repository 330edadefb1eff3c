/*
 * Binds the modal, buckling and transient analyses of an Elasticity object to Python. The three
 * share one course: a shared borrow of the record, arguments converted in table order, the problem
 * built, the library run through run_service and its result copied into a dictionary. The
 * transient one also calls back into Python during the time stepping, from code that runs without
 * the interpreter lock. An exception raised there waits in the problem's error slot until the
 * check point after the run.
 */
#include "borrow.hpp"
#include "convert.hpp"
#include "elasticity_analyses.hpp"
#include "gil.hpp"

#include <qor_mech/dynamics/buckling_analysis.hpp>
#include <qor_mech/dynamics/modal_analysis.hpp>
#include <qor_mech/dynamics/newmark.hpp>

#include <span>

namespace _core::mech {

namespace {

// One bytes object of doubles per row, so a mode shape can be read without unpacking the others.
Ref bytes_list(const std::vector<std::vector<double>>& rows) {
    return list_of(rows.size(), [&](std::size_t i) { return f64_bytes(std::span(rows[i])); });
}

// (a, b) of C = a M + b K: a tuple (or tuple subclass) of exactly two floats.
std::pair<double, double> to_rayleigh(PyObject* obj) {
    // The kind is checked first, as PyTuple_Size sets an error of its own for an object that is
    // not a tuple.
    if (!PyTuple_Check(obj)) raise_kind_error(obj, "tuple");
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 2) {
        PyErr_SetString(PyExc_ValueError,
                        ("expected tuple of length 2, but got tuple of length " + std::to_string(n)).c_str());
        throw PyErrorSet{};
    }
    return {to_f64(PyTuple_GetItem(obj, 0)), to_f64(PyTuple_GetItem(obj, 1))};
}

constexpr Param kModalParams[] = {{"density"}, {"n_modes", "6"}};
constexpr Param kBucklingParams[] = {{"n_modes", "4"}};
// The row order fixes the indices used in transient: load is 4, monitor 5, snapshots 6.
constexpr Param kTransientParams[] = {{"density"},     {"dt"},          {"steps"},        {"rayleigh", "..."},
                                      {"load", "None"}, {"monitor", "..."}, {"snapshots", "0"}};

}  // namespace

const Signature kModal{"modal", "Elasticity", Kind::Method, kModalParams,
                       "Natural frequencies and mass-normalised mode shapes."};
const Signature kBuckling{"buckling", "Elasticity", Kind::Method, kBucklingParams,
                          "Linear buckling load factors of the applied (reference) loads."};
const Signature kTransient{
    "transient", "Elasticity", Kind::Method, kTransientParams,
    "Newmark (average acceleration) transient analysis from rest. `load(t)` scales the\n"
    "applied loads (default 1). `monitor` lists degrees of freedom (node * dim + comp).\n"
    "`snapshots`: about how many copies of the whole displacement field to keep, evenly\n"
    "spaced in time (`frame_times`, `frames`), for animating the response."};

// Density is asked for here and not read from the record, because only the analyses with a mass
// matrix need it; buckling takes none.
PyObject* modal(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kModal, rec.borrow, args, kwargs, [&](const Args& a) {
        const double density = a.f64(0);
        const std::uint64_t n_modes = a.u64(1, 6);
        BuiltProblem b = build(rec);
        auto r = run_service<qor_mech::dynamics::ModalResult>(
            b, [&] { return qor_mech::dynamics::modal_analysis(*b.problem, n_modes, density); });
        Ref d = new_dict();
        set_item(d, "frequency_hz", float_list(r.frequency_hz));
        set_item(d, "omega", float_list(r.omega));
        set_item(d, "shapes", bytes_list(r.shapes));
        set_item(d, "iterations", py_int(r.iterations));
        set_item(d, "converged", py_bool(r.converged));
        set_solver_choice(d, r.choice);
        // the motions the supports leave free, one per zero mode at the head of the lists
        set_item(d, "free_motions", list_of(r.free_motions.size(), [&](std::size_t i) {
                     return py_str(r.free_motions[i]);
                 }));
        return d.release();
    });
}

PyObject* buckling(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kBuckling, rec.borrow, args, kwargs, [&](const Args& a) {
        const std::uint64_t n_modes = a.u64(0, 4);
        BuiltProblem b = build(rec);
        auto r = run_service<qor_mech::dynamics::BucklingResult>(
            b, [&] { return qor_mech::dynamics::buckling_analysis(*b.problem, n_modes); });
        Ref d = new_dict();
        set_item(d, "load_factors", float_list(r.load_factors));
        set_item(d, "shapes", bytes_list(r.shapes));
        set_item(d, "iterations", py_int(r.iterations));
        set_item(d, "converged", py_bool(r.converged));
        set_solver_choice(d, r.choice);
        return d.release();
    });
}

PyObject* transient(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kTransient, rec.borrow, args, kwargs, [&](const Args& a) {
        const double density = a.f64(0), dt = a.f64(1);
        const std::uint64_t steps = a.u64(2);
        // An omitted pair gives a = b = 0, which is a run without damping. The tuple (0.1, 0.002)
        // gives C = 0.1 M + 0.002 K.
        const auto [ra, rb] = a.has(3) ? a.convert(3, to_rayleigh) : std::pair<double, double>{0.0, 0.0};
        const Ref load = Ref::borrow(a.get(4));  // nullptr when omitted or None
        const std::vector<std::size_t> monitor = monitor_arg(a, 5);
        const std::uint64_t snapshots = a.u64(6, 0);

        // Done before the build, so an index outside the mesh is reported without the cost of
        // assembling.
        check_monitor(monitor, rec);
        BuiltProblem b = build(rec);
        const std::shared_ptr<ErrorSlot> slot = b.slot;
        // The function captures a plain pointer, so copying it touches no Python reference count
        // and needs no interpreter lock. In return `load` must outlive the run, which it does as a
        // local of this scope.
        PyObject* load_fn = load.get();
        qor_mech::dynamics::LoadFunction factor = [load_fn, slot](double t) -> double {
            // Answered before the lock is taken, so a run without a load function does not wait
            // for the interpreter.
            if (load_fn == nullptr) return 1.0;
            // The solver calls this with the lock released. The guard stands outside the try
            // block, so the lock is still held in the handler, where store_current needs it.
            GilGuard gil;
            try {
                Ref r = Ref::steal(PyObject_CallFunction(load_fn, "d", t));
                if (!r) throw PyErrorSet{};
                return given_number(r.get(), "the load factor load(t) must give a number", false);
            } catch (const PyErrorSet&) {
                // A Python error is not thrown through the solver: it goes to the slot, the step
                // continues with factor 0, and run_service raises it once the run returns. Later
                // errors do not replace the first.
                store_current(*slot);
                return 0.0;
            }
        };
        auto r = run_service<qor_mech::dynamics::TransientResult>(b, [&] {
            return qor_mech::dynamics::newmark_snapshots(*b.problem, steps, factor, monitor, density, dt, ra, rb,
                                                         snapshots);
        });
        Ref d = new_dict();
        set_item(d, "times", float_list(r.times));
        set_item(d, "history", float_lists(r.history));
        set_item(d, "u", f64_bytes(std::span(r.u)));
        set_item(d, "v", f64_bytes(std::span(r.v)));
        set_item(d, "frame_times", float_list(r.frame_times));
        set_item(d, "frames", f64_bytes(std::span(r.frames)));
        return d.release();
    });
}

}  // namespace _core::mech
