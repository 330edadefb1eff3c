/*
 * Exposes a steady heat conduction problem to Python as a record that set-up calls fill and a
 * solve call reads. Each set-up call goes through setup_call, which parses the arguments and hands
 * over the record; the values are checked first and stored last, so a rejected call leaves the
 * record as it was. Solving builds a new problem from the record, so the same object can be
 * changed and solved again. Errors raised in script functions travel through one ErrorSlot shared
 * by all functions of that solve. The end of the file describes the type to CPython, with the
 * hooks the garbage collector needs for the stored callables.
 */
#include "conduction.hpp"

#include "convert.hpp"
#include "error_slot.hpp"
#include "heap_object.hpp"
#include "mesh_type.hpp"
#include "method_table.hpp"

#include <qor_mech/conduction.hpp>

#include <span>

namespace _core::mech {

// Shows the collector each stored value that may hold a Python callable. Convection entries are
// left out because they hold only a name and two numbers. A nonzero result from the visitor must
// be passed on at once, as CPython's traverse protocol requires.
int PyConduction::traverse(visitproc visit, void* arg) const {
    for (const FixedTemperature& f : fixed)
        if (int r = f.value.traverse(visit, arg)) return r;
    for (const FluxEntry& f : fluxes)
        if (int r = f.q.traverse(visit, arg)) return r;
    if (source)
        if (int r = source->traverse(visit, arg)) return r;
    return 0;
}

// Drops the values that may hold callables, and nothing else: convection stays, so the script's
// own clear empties it separately. The old values die with the locals at the closing brace, when
// the members are already empty.
void PyConduction::clear() {
    // Moved out first: dropping a callable may run code that reaches the record.
    std::vector<FixedTemperature> f = std::move(fixed);
    std::vector<FluxEntry> q = std::move(fluxes);
    std::optional<Val> s = std::move(source);
    fixed.clear();
    fluxes.clear();
    // Moving from an optional leaves it engaged with a moved-from value, so it needs this reset to
    // read as having no source.
    source.reset();
}

namespace {

using ConductionObject = HeapObject<PyConduction>;

PyConduction& record(PyObject* self) { return ConductionObject::of(self); }

constexpr Param kInitParams[] = {{"mesh"}, {"conductivity"}};
constexpr Signature kInit{"__init__", "Conduction", Kind::Constructor, kInitParams,
                          "Steady heat conduction, -div(k grad T) = q."};

// Both arguments are checked before the object is created, so an existing object always has a mesh
// and a conductivity above zero. The other methods rely on this and dereference the mesh without a
// test.
PyObject* conduction_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return bound_call(kInit, args, kwargs, [&](const Args& a) {
        const mesh::PyMesh& m = a.convert(0, mesh::to_mesh);
        const double k = a.f64(1);
        // Written as a negated comparison so that NaN, for which k > 0.0 is false, is refused
        // along with zero and negative values.
        if (!(k > 0.0)) throw ValueErr("conductivity must be positive");
        // The pointer is empty for a mesh with several cell types, and it is what the record
        // keeps.
        if (!m.single)
            throw ValueErr("this mesh mixes cell types; the finite element solvers need a single element type");
        Ref obj = ConductionObject::create(type);
        PyConduction& r = record(obj.get());
        r.mesh = m.single;
        r.conductivity = k;
        // Hands the reference to the caller; until here the Ref would free the half-built object
        // if something threw.
        return obj.release();
    });
}

constexpr Param kFixSetParams[] = {{"set"}, {"value"}};
constexpr Signature kFixSet{"fix_set", "Conduction", Kind::Method, kFixSetParams,
                            "Fixed temperature on a set (value or f(x, y, z))."};

// The set name is looked up in the mesh now, so a misspelt name fails in this call and not later
// in solve. A function is only stored here; solve evaluates it.
PyObject* fix_set(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kFixSet, record(self), args, kwargs, [](const Args& a, PyConduction& r) {
        std::string set = a.str(0);
        Val value = Val::from_py(a.get(1));
        require_finite(value, "a fixed temperature");
        require_set(*r.mesh, set);
        r.fixed.push_back({Target::set(std::move(set)), std::move(value)});
    });
}

constexpr Param kFixNodesParams[] = {{"nodes"}, {"value"}};
constexpr Signature kFixNodes{"fix_nodes", "Conduction", Kind::Method, kFixNodesParams, ""};

PyObject* fix_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kFixNodes, record(self), args, kwargs, [](const Args& a, PyConduction& r) {
        std::vector<std::uint64_t> nodes = a.u64_list(0);
        Val value = Val::from_py(a.get(1));
        require_finite(value, "a fixed temperature");
        // The node count is passed as the limit for the numbers in the list.
        require_nodes(nodes, r.mesh->nodes.size());
        r.fixed.push_back({Target::nodes(std::move(nodes)), std::move(value)});
    });
}

constexpr Param kHeatFluxParams[] = {{"set"}, {"q"}};
constexpr Signature kHeatFlux{"heat_flux", "Conduction", Kind::Method, kHeatFluxParams,
                              "Heat flux into the body through a facet set (value or f(x, y, z))."};

// Unlike a fixed temperature, a flux needs a set of facets, hence the different check from the one
// in fix_set.
PyObject* heat_flux(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kHeatFlux, record(self), args, kwargs, [](const Args& a, PyConduction& r) {
        std::string set = a.str(0);
        Val q = Val::from_py(a.get(1));
        require_finite(q, "a heat flux");
        require_facet_set(*r.mesh, set);
        r.fluxes.push_back({std::move(set), std::move(q)});
    });
}

constexpr Param kConvectionParams[] = {{"set"}, {"h"}, {"t_inf"}};
constexpr Signature kConvection{"convection", "Conduction", Kind::Method, kConvectionParams,
                                "Convection q = h (T_inf - T) on a facet set."};

PyObject* convection(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kConvection, record(self), args, kwargs, [](const Args& a, PyConduction& r) {
        std::string set = a.str(0);
        const double h = a.f64(1), t_inf = a.f64(2);
        // Must come before the sign test: NaN < 0.0 is false, so NaN would get past it. Zero is
        // allowed and gives no exchange, since q = 0 (T_inf - T) = 0.
        require_finite(h, "a heat transfer coefficient");
        // h < 0 would feed heat in where the surface is hotter than the ambient.
        if (h < 0.0)
            throw ValueErr("a heat transfer coefficient must be zero or positive (W/(m^2 K)), not " +
                           float_text(h));
        require_finite(t_inf, "an ambient temperature");
        require_facet_set(*r.mesh, set);
        r.convection.push_back({std::move(set), h, t_inf});
    });
}

constexpr Param kSourceParams[] = {{"q"}};
constexpr Signature kSource{"source", "Conduction", Kind::Method, kSourceParams,
                            "Volumetric heat source (value or f(x, y, z))."};

PyObject* source(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kSource, record(self), args, kwargs, [](const Args& a, PyConduction& r) {
        Val q = Val::from_py(a.get(0));
        require_finite(q, "a heat source");
        // There is one source per problem: a second call replaces the first, while fixed
        // temperatures, fluxes and convection entries add up.
        r.source = std::move(q);
    });
}

constexpr Signature kClear{"clear", "Conduction", Kind::Method, {}, ""};

// Empties the conditions and the source but keeps the mesh, the conductivity and the solver
// settings. The record's own clear does not touch convection, so it is emptied here.
PyObject* clear(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kClear, record(self), args, kwargs, [](const Args&, PyConduction& r) {
        r.clear();
        r.convection.clear();
    });
}

constexpr Param kSetSolverParams[] = {
    {"method", "None"}, {"rtol", "None"}, {"max_iter", "None"}, {"direct_mb", "None"}, {"amg_mb", "None"}};
constexpr Signature kSetSolver{"set_solver", "Conduction", Kind::Method, kSetSolverParams, ""};

// Arguments not given keep the initial values of SolverArgs; store_solver then carries the
// collected choices into the record.
PyObject* set_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kSetSolver, record(self), args, kwargs, [](const Args& a, PyConduction& r) {
        SolverArgs s;
        if (a.has(0)) s.method = a.str(0);
        if (a.has(1)) s.rtol = a.f64(1);
        if (a.has(2)) s.max_iter = a.u64(2);
        if (a.has(3)) s.direct_mb = a.f64(3);
        if (a.has(4)) s.amg_mb = a.f64(4);
        store_solver(s, r.solver);
    });
}

constexpr Signature kSolve{"solve", "Conduction", Kind::Method, {}, ""};

// The shared borrow is held for the whole call, including the time script functions run, so the
// record being read here stays unchanged while they do.
PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kSolve, record(self).borrow, args, kwargs, [&](const Args&) {
        const PyConduction& rec = record(self);
        // A separate owner of the mesh, since the problem is built on a reference to it.
        const std::shared_ptr<const qor_mesh::Mesh> mesh = rec.mesh;
        const std::shared_ptr<ErrorSlot> slot = ErrorSlot::make();
        qor_mech::ConductionProblem p(*mesh, rec.conductivity);

        // Temperatures are worked out node by node before the solve, in the order of the calls. A
        // node named twice takes the last value: with a set at 300 and then node 4 of that set at
        // 350, node 4 gets 350.
        for (const FixedTemperature& f : rec.fixed)
            for (std::uint64_t n : target_nodes(*mesh, f.target))
                p.fixed[n] = f.value.is_fn() ? call_scalar(f.value.fn(), mesh->nodes[n], *slot) : f.value.constant();
        // An error from a temperature function is raised here, before a solve is started on values
        // that did not come out right.
        raise_if_set(*slot);

        // Flux functions are not evaluated here but wrapped, together with the slot that receives
        // their errors.
        for (const FluxEntry& f : rec.fluxes) p.fluxes.push_back({f.set, f.q.into_fn(slot)});
        for (const ConvectionEntry& c : rec.convection) p.convection.push_back({c.set, c.h, c.t_inf});
        if (rec.source) {
            p.source = rec.source->into_fn(slot);
            // Set only for a source given as a Python function; a constant needs no call into the
            // interpreter.
            p.source_locks = rec.source->is_fn();
        }
        p.solver = rec.solver;

        // The slot goes along so that an error a wrapped function left in it can be told apart
        // from the solver's own result.
        const qor_mech::ThermalSolution sol = run_service<qor_mech::ThermalSolution>(*slot, [&] { return p.solve(); });

        Ref d = new_dict();
        set_item(d, "t", f64_bytes(std::span(sol.t)));
        set_item(d, "reactions", f64_bytes(std::span(sol.reactions)));
        set_solve_stats(d, sol.stats);
        set_solver_choice(d, sol.choice);
        return d.release();
    });
}

// Takes a shared borrow, as solve does. The numbers are counts of recorded calls, so two fix_nodes
// calls show as "2 fixed sets" whatever nodes they name.
PyObject* conduction_repr(PyObject* self) {
    return guarded([&] {
        SharedBorrow borrow(record(self).borrow);
        const PyConduction& r = record(self);
        const std::string text = "Conduction(" + std::to_string(r.mesh->dim) + "D, k=" + float_text(r.conductivity) +
                                 ", " + std::to_string(r.fixed.size()) + " fixed sets, " +
                                 std::to_string(r.fluxes.size()) + " flux sets, " +
                                 std::to_string(r.convection.size()) + " convection sets)";
        return py_str(text).release();
    });
}

// Static because CPython's method objects keep pointing at these definitions after the type is
// made.
MethodTable& conduction_methods() {
    static MethodTable table{
        {kFixSet, fix_set},       {kFixNodes, fix_nodes}, {kHeatFlux, heat_flux},
        {kConvection, convection}, {kSource, source},     {kClear, clear},
        {kSetSolver, set_solver}, {kSolve, solve},
    };
    return table;
}

std::string& class_doc() {
    static std::string doc = docstring(kInit);
    return doc;
}

}  // namespace

// There is no init slot: the constructor arguments are used up in conduction_new. The GC flag goes
// with the traverse and clear slots, which let the collector break a cycle such as a stored
// function that refers back to its own Conduction object.
int add_conduction_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(conduction_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(ConductionObject::gc_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(ConductionObject::gc_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(ConductionObject::gc_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(conduction_repr)},
        {Py_tp_methods, conduction_methods().defs()},
        {0, nullptr},
    };
    return add_type(module, "qorvane._core.Conduction", static_cast<int>(sizeof(ConductionObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

}  // namespace _core::mech
