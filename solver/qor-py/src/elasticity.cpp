/*
 * Collects a linear elastic model from Python calls into one record and solves it on demand. The
 * set-up methods convert and check their arguments, then append to the record or replace a part of
 * it; nothing is assembled at that point. For a solution, build turns the record into a fresh
 * problem, resolving targets to nodes and evaluating support and temperature functions there,
 * while traction and body force functions are handed on to be called later. Errors from script
 * functions travel through the slot that the problem shares with them. The last function ties all
 * of this to a garbage-collected Python type.
 */
#include "elasticity.hpp"

#include "convert.hpp"
#include "elasticity_analyses.hpp"
#include "heap_object.hpp"
#include "mesh_type.hpp"
#include "method_table.hpp"
#include "name_list.hpp"
#include "ply_records.hpp"

#include <cmath>
#include <span>

namespace _core::mech {

using qor_mech::Model;

// Reports the Python references the record can hold, so that a cycle such as a callable that
// refers back to its own Elasticity object can be found. A new field that can hold a callable has
// to be added here and in clear. Point loads and per-node temperatures are plain numbers and need
// no visit. A nonzero result from visit must end the walk and be returned unchanged.
int PyElasticity::traverse(visitproc visit, void* arg) const {
    for (const Fix& f : fixes)
        if (int r = f.value.traverse(visit, arg)) return r;
    for (const TractionEntry& t : tractions)
        if (int r = t.value.traverse(visit, arg)) return r;
    if (body_force)
        if (int r = body_force->traverse(visit, arg)) return r;
    // Two tests, because a temperature load given as one value per node exists without a field.
    if (temperature && temperature->field)
        if (int r = temperature->field->traverse(visit, arg)) return r;
    return 0;
}

// Drops what may hold Python references, for the garbage collector and for the clear method. Point
// loads are left alone here, since they cannot be part of a cycle.
void PyElasticity::clear() {
    // Moved out first: dropping a callable may run code that reaches the record.
    std::vector<Fix> f = std::move(fixes);
    std::vector<TractionEntry> t = std::move(tractions);
    std::optional<VecVal> b = std::move(body_force);
    std::optional<TemperatureLoad> temp = std::move(temperature);
    fixes.clear();
    tractions.clear();
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // makes it empty. The old contents die with the locals at the closing brace, when the record
    // already reads as having no supports or loads.
    body_force.reset();
    temperature.reset();
}

const char* python_model_name(Model model) {
    switch (model) {
        case Model::PlaneStress: return "plane_stress";
        case Model::PlaneStrain: return "plane_strain";
        case Model::Solid3D: return "solid";
    }
    // Reached only by a value outside the enumerators; it keeps the function from running off its
    // end.
    return "solid";
}

// Works in a fixed order: supports, tractions, body force, point loads, settings, temperature. The
// record itself is only read, so the same set-up can be built again for the next analysis, and a
// throw part way simply discards the unfinished problem.
BuiltProblem build(const PyElasticity& rec) {
    BuiltProblem b;
    // Shares ownership of the mesh, since the problem below is constructed from a plain reference
    // to it.
    b.mesh = rec.mesh;
    b.slot = ErrorSlot::make();
    const qor_mesh::Mesh& mesh = *b.mesh;
    const unsigned dim = mesh.dim;
    b.problem = std::make_unique<qor_mech::ElasticityProblem>(
        mesh, qor_mech::Material{rec.youngs_modulus, rec.poisson_ratio, rec.thickness, rec.model});
    qor_mech::ElasticityProblem& p = *b.problem;

    // Supports are applied in the order they were recorded. Where two of them name the same node
    // and component, the later value overwrites the earlier one.
    for (const Fix& fix : rec.fixes) {
        // Has to come before the index computation below: in 2D, component 2 of node 5 would give
        // 5 * 2 + 2 = 12, which is component 0 of node 6.
        if (fix.component >= dim)
            throw ValueErr("component " + std::to_string(fix.component) + " invalid for a " + std::to_string(dim) +
                           "D mesh");
        for (std::uint64_t n : target_nodes(mesh, fix.target)) {
            const double v = fix.value.is_fn() ? call_scalar(fix.value.fn(), mesh.nodes[n], *b.slot)
                                               : fix.value.constant();
            if (!std::isfinite(v)) {
                // A script function that failed may be the cause of the non-finite value, so its
                // own error is raised in preference to the general message.
                raise_if_set(*b.slot);
                throw ValueErr("the prescribed displacement at node " + std::to_string(n) +
                               " is not finite (NaN or infinite)");
            }
            // Degrees of freedom are numbered node by node: in 3D, component 1 of node 4 is 4 * 3
            // + 1 = 13.
            p.fixed[n * dim + fix.component] = v;
        }
    }
    // Catches an error left in the slot by a call whose returned value was finite, before more
    // script functions are involved.
    raise_if_set(*b.slot);

    for (const TractionEntry& t : rec.tractions) {
        require_facet_set(mesh, t.set);
        // The function is not evaluated here. It takes a share of the slot, so that a failure
        // during the later solve has a place to be recorded.
        p.tractions.push_back({t.set, t.value.into_fn(b.slot)});
    }
    if (rec.body_force) p.body_force = rec.body_force->into_fn(b.slot);
    // No range check is needed, because point_load compared the node with this same mesh before
    // storing it.
    for (const PointLoadEntry& pl : rec.point_loads) p.point_loads.push_back({pl.node, pl.force});
    p.solver = rec.solver;
    p.orthotropic = rec.orthotropic;
    p.incompatible_modes = rec.incompatible_modes;
    p.bubble = rec.bubble;

    // Without a thermal load alpha is never passed on, so a value left from an earlier
    // set_temperature has no effect after clear.
    if (!rec.temperature) return b;
    std::vector<double> delta_t;
    if (const std::optional<Val>& field = rec.temperature->field) {
        // One entry per mesh node, whether the field is a constant or a function. The per-node
        // form was checked for this length when it was set.
        delta_t.resize(mesh.nodes.size());
        for (std::size_t n = 0; n < delta_t.size(); ++n)
            delta_t[n] = field->is_fn() ? call_scalar(field->fn(), mesh.nodes[n], *b.slot) : field->constant();
    } else {
        delta_t = rec.temperature->per_node;
    }
    // A script error takes precedence over any complaint set_temperature would make about the
    // values that the failed call produced.
    raise_if_set(*b.slot);
    if (std::optional<std::string> err = p.set_temperature(std::move(delta_t), rec.alpha)) throw ValueErr(*err);
    return b;
}

namespace {

using ElasticityObject = HeapObject<PyElasticity>;

// The reference points into the Python object, so it is valid only while self is alive.
PyElasticity& record(PyObject* self) { return ElasticityObject::of(self); }

// ---- constructor --------------------------------------------------------------

constexpr Param kInitParams[] = {
    {"mesh"}, {"youngs_modulus"}, {"poisson_ratio"}, {"model", "None"}, {"thickness", "1.0"}};
constexpr Signature kInit{"__init__", "Elasticity", Kind::Constructor, kInitParams,
                          "Linear elasticity on a single-type mesh, plus modal, buckling, transient, plastic,\n"
                          "large-deformation and contact analyses built on the same model."};

// Chooses the model from the mesh dimension and the optional name. With no name, 2D gives plane
// stress and 3D gives solid; "3d" is accepted as a second spelling of "solid". A name from the
// wrong dimension, such as "plane_strain" on a 3D mesh, is an error and does not fall back to the
// default.
Model pick_model(unsigned dim, const std::optional<std::string>& name) {
    auto misfit = [&] {
        return ValueErr("model '" + name.value_or("") + "' does not fit a " + std::to_string(dim) +
                        "D mesh (2D: plane_stress, plane_strain; 3D: solid)");
    };
    if (dim == 2) {
        if (!name || *name == "plane_stress") return Model::PlaneStress;
        if (*name == "plane_strain") return Model::PlaneStrain;
        throw misfit();
    }
    if (dim == 3) {
        if (!name || *name == "solid" || *name == "3d") return Model::Solid3D;
        throw misfit();
    }
    // For any other dimension there is no default to choose, so the missing name gets a message
    // about the dimension itself.
    if (!name) throw ValueErr("unsupported dimension " + std::to_string(dim));
    throw misfit();
}

// Converts all arguments first, then checks the mesh, the model and the material constants. The
// Python object is created only when everything has passed, so a refused call leaves no
// half-filled instance.
PyObject* elasticity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return bound_call(kInit, args, kwargs, [&](const Args& a) {
        const mesh::PyMesh& m = a.convert(0, mesh::to_mesh);
        const double e = a.f64(1), nu = a.f64(2);
        std::optional<std::string> model_text;
        if (a.has(3)) model_text = a.str(3);
        // The fallback repeats the default text in kInitParams; the two have to be changed
        // together.
        const double thickness = a.f64(4, 1.0);

        // Must precede the uses of m.single below, which is null for a mesh of mixed cell types.
        if (!m.single)
            throw ValueErr("this mesh mixes cell types; the finite element solvers need a single element type");
        const Model model = pick_model(m.single->dim, model_text);
        // Written as a negated conjunction so that NaN is refused too: every comparison with NaN
        // is false, which makes the negation true. The bound on nu is strict because the isotropic
        // law divides by 1 - 2 nu, which is 0 at nu = 0.5.
        if (!(e > 0.0 && nu > -1.0 && nu < 0.5 && thickness > 0.0))
            throw ValueErr("need E > 0, -1 < nu < 0.5 and thickness > 0");
        if (m.single->cell_type == qor_mesh::CellType::Prism6 || m.single->cell_type == qor_mesh::CellType::Pyramid5)
            throw ValueErr("prism and pyramid cells are not available in the FEM solvers");

        Ref obj = ElasticityObject::create(type);
        PyElasticity& r = record(obj.get());
        // The record shares the mesh, so it stays usable after the script drops its own mesh
        // object.
        r.mesh = m.single;
        r.youngs_modulus = e;
        r.poisson_ratio = nu;
        r.thickness = thickness;
        r.model = model;
        return obj.release();
    });
}

// ---- set-up -----------------------------------------------------------------

constexpr Param kFixSetParams[] = {{"set"}, {"comp"}, {"value"}};
constexpr Signature kFixSet{"fix_set", "Elasticity", Kind::Method, kFixSetParams,
                            "Prescribe displacement component `comp` on a named set (value or f(x, y, z))."};

// Stores the set by name; build looks up its nodes. The component is not compared with the
// dimension here, so component 2 on a 2D mesh is accepted now and reported by the first analysis.
PyObject* fix_set(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kFixSet, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        std::string set = a.str(0);
        const std::uint64_t comp = a.u64(1);
        Val value = Val::from_py(a.get(2));
        require_finite(value, "a prescribed displacement");
        require_set(*r.mesh, set);
        // Comes last, after every check that can throw, so a failed call adds nothing.
        r.fixes.push_back({Target::set(std::move(set)), comp, std::move(value)});
    });
}

constexpr Param kFixNodesParams[] = {{"nodes"}, {"comp"}, {"value"}};
constexpr Signature kFixNodes{"fix_nodes", "Elasticity", Kind::Method, kFixNodesParams,
                              "Prescribe displacement component `comp` on a list of node indices."};

PyObject* fix_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kFixNodes, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        std::vector<std::uint64_t> nodes = a.u64_list(0);
        const std::uint64_t comp = a.u64(1);
        Val value = Val::from_py(a.get(2));
        require_finite(value, "a prescribed displacement");
        require_nodes(nodes, r.mesh->nodes.size());
        // The whole list becomes one entry with one value. If that value is a function, build
        // calls it once for each listed node.
        r.fixes.push_back({Target::nodes(std::move(nodes)), comp, std::move(value)});
    });
}

constexpr Param kTractionParams[] = {{"set"}, {"t"}};
constexpr Signature kTraction{"traction", "Elasticity", Kind::Method, kTractionParams,
                              "Surface traction (force per unit area) on a facet set: vector or f(x, y, z) -> vector."};

PyObject* traction(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kTraction, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        std::string set = a.str(0);
        VecVal t = VecVal::from_py(a.get(1));
        require_finite(t, "a traction");
        // Looks among facet sets only, because a traction acts on an area; a set that exists only
        // as nodes is refused. The message lists the names that would have been accepted.
        if (r.mesh->facet_sets.find(set) == r.mesh->facet_sets.end()) {
            std::vector<std::string> names;
            for (const auto& [name, facets] : r.mesh->facet_sets) names.push_back(name);
            throw ValueErr("no facet set named '" + set + "' (facet sets: " + name_list(names) + ")");
        }
        // Appends, so a second call for the same set keeps both entries.
        r.tractions.push_back({std::move(set), std::move(t)});
    });
}

constexpr Param kBodyForceParams[] = {{"b"}};
constexpr Signature kBodyForce{"body_force", "Elasticity", Kind::Method, kBodyForceParams,
                               "Body force per unit volume: vector or f(x, y, z) -> vector."};

PyObject* body_force(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kBodyForce, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        VecVal b = VecVal::from_py(a.get(0));
        require_finite(b, "a body force");
        // Replaces the previous body force, unlike tractions and point loads, which accumulate.
        r.body_force = std::move(b);
    });
}

constexpr Param kPointLoadParams[] = {{"node"}, {"force"}};
constexpr Signature kPointLoad{"point_load", "Elasticity", Kind::Method, kPointLoadParams, ""};

PyObject* point_load(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kPointLoad, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        const std::uint64_t node = a.u64(0);
        const std::vector<double> force = a.f64_list(1);
        if (node >= r.mesh->nodes.size()) throw ValueErr("node " + std::to_string(node) + " out of range");
        // Checks just the components that are stored: missing ones stay 0 and those past the third
        // are ignored. For example, [0, -100] is stored as (0, -100, 0).
        for (std::size_t k = 0; k < 3 && k < force.size(); ++k) require_finite(force[k], "a point load");
        PointLoadEntry pl{node, {0.0, 0.0, 0.0}};
        for (std::size_t k = 0; k < 3 && k < force.size(); ++k) pl.force[k] = force[k];
        r.point_loads.push_back(pl);
    });
}

constexpr Param kSetTemperatureParams[] = {{"alpha"}, {"delta_t"}};
constexpr Signature kSetTemperature{
    "set_temperature", "Elasticity", Kind::Method, kSetTemperatureParams,
    "Thermal load: free thermal strain alpha * dT with `alpha` the coefficient of linear\n"
    "expansion (1/K) and `delta_t` the temperature minus the stress-free reference\n"
    "temperature, as a number, f(x, y, z) or one value per node (for example the \"t\" of a\n"
    "Conduction solution on the same mesh minus the reference). Used by the linear static\n"
    "and buckling analyses; the others refuse it. With `alpha = 0` an isotropic body takes no\n"
    "thermal strain; an orthotropic material uses its own expansion coefficients."};

// Tries three readings of delta_t in turn: a callable, a single number, then a sequence with one
// value per node. The record changes only after one of them has succeeded.
PyObject* set_temperature(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kSetTemperature, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        const double alpha = a.f64(0);
        if (!std::isfinite(alpha)) throw ValueErr("thermal expansion must be finite");
        PyObject* dt = a.get(1);
        TemperatureLoad load;
        if (PyCallable_Check(dt)) {
            load.field = Val::from_py(dt);
        } else {
            const double c = PyFloat_AsDouble(dt);
            // PyFloat_AsDouble reports failure as -1.0 with an exception set. Both conditions are
            // needed, since a real temperature difference of -1.0 returns the same number with no
            // exception.
            if (!(c == -1.0 && PyErr_Occurred())) {
                load.field = Val(c);
            } else {
                // Not being a number is no error yet, so the pending exception is removed before
                // the interpreter is used again. If the sequence reading fails as well, its error
                // is the one raised.
                PyErr_Clear();
                load.per_node = to_f64_list(dt);
                if (load.per_node.size() != r.mesh->nodes.size())
                    throw ValueErr("temperature field has " + std::to_string(load.per_node.size()) + " values for " +
                                   std::to_string(r.mesh->nodes.size()) + " nodes");
            }
        }
        // Replaces the earlier load together with its alpha, so the two always come from the same
        // call.
        r.temperature = std::move(load);
        r.alpha = alpha;
    });
}

constexpr Param kSetOrthotropicParams[] = {{"material", "None"}, {"angle", "0.0"}};
constexpr Signature kSetOrthotropic{
    "set_orthotropic", "Elasticity", Kind::Method, kSetOrthotropicParams,
    "Orthotropic material (dict as for laminates: E1, E2, nu12, G12 and optionally E3,\n"
    "nu13, nu23, G13, G23, alpha1..3) with its axis 1 turned `angle` degrees about z from x.\n"
    "`None` returns to the isotropic E and nu."};

PyObject* set_orthotropic(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kSetOrthotropic, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        PyObject* material = a.get(0);
        if (material != nullptr) a.convert(0, check_dict);
        // Converted even when the material is None, and before the reset, so a bad angle leaves
        // the current material in place.
        const double angle = a.f64(1, 0.0);
        if (material == nullptr) {
            r.orthotropic.reset();
            return;
        }
        // The isotropic E and nu stay in the record untouched, which is what allows a later None
        // to return to them.
        r.orthotropic = qor_mech::OrthotropicLaw{composites::orthotropic(material), angle};
    });
}

constexpr Signature kClear{"clear", "Elasticity", Kind::Method, {}, "Remove all constraints and loads."};

// Removes supports, tractions, body force, temperature and point loads. The mesh, the material,
// the model and the solver settings are kept.
PyObject* clear(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kClear, record(self), args, kwargs, [](const Args&, PyElasticity& r) {
        r.clear();
        r.point_loads.clear();
    });
}

constexpr Param kSetSolverParams[] = {{"method", "None"},   {"rtol", "None"},      {"max_iter", "None"},
                                      {"incompatible_modes", "None"}, {"direct_mb", "None"}, {"amg_mb", "None"},
                                      {"bubble", "None"}};
constexpr Signature kSetSolver{
    "set_solver", "Elasticity", Kind::Method, kSetSolverParams,
    "Solver settings: method (auto | direct | iterative), relative tolerance, iteration\n"
    "limit, incompatible modes for quad4/hex8, the memory the direct solver's factor may\n"
    "take under `auto` (megabytes; larger systems are solved iteratively), and the memory\n"
    "a multigrid preconditioner may take for iterative solves (megabytes, 0: never), and\n"
    "conforming bubble enrichment for quad4, hex8, tri6 and tet10."};

PyObject* set_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kSetSolver, record(self), args, kwargs, [](const Args& a, PyElasticity& r) {
        SolverArgs s;
        if (a.has(0)) s.method = a.str(0);
        if (a.has(1)) s.rtol = a.f64(1);
        if (a.has(2)) s.max_iter = a.u64(2);
        // Optionals tell an omitted argument from an explicit False: an omitted one leaves the
        // current setting as it is.
        std::optional<bool> incompatible, bubble;
        if (a.has(3)) incompatible = a.flag(3);
        if (a.has(4)) s.direct_mb = a.f64(4);
        if (a.has(5)) s.amg_mb = a.f64(5);
        if (a.has(6)) bubble = a.flag(6);
        store_solver(s, r.solver);  // the one that may refuse: before the others are set
        if (bubble) r.bubble = *bubble;
        if (incompatible) r.incompatible_modes = *incompatible;
    });
}

// ---- static solve -------------------------------------------------------------

constexpr Signature kSolve{"solve", "Elasticity", Kind::Method, {}, "Linear static solution."};

// Holds the shared borrow from the build to the finished dict, so the set-up methods, which need
// the exclusive borrow, cannot change the record during the run.
PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kSolve, record(self).borrow, args, kwargs, [&](const Args&) {
        BuiltProblem b = build(record(self));
        const qor_mech::ElasticSolution sol =
            run_service<qor_mech::ElasticSolution>(b, [&] { return b.problem->solve(); });

        std::vector<std::array<double, 6>> stress;
        std::exception_ptr stress_failure = run_released([&] { stress = sol.nodal_stress(*b.mesh); });
        // An exception from the stress computation comes back as a pointer and is rethrown here,
        // before any result object is made.
        if (stress_failure) std::rethrow_exception(stress_failure);

        Ref d = new_dict();
        set_item(d, "u", f64_bytes(std::span(sol.u)));
        set_item(d, "reactions", f64_bytes(std::span(sol.reactions)));
        // Flattens the six stress components of each node into one array, where component k of
        // node n is at 6 * n + k. Component 3 of node 2 is value 15, at byte offset 120.
        std::vector<double> rows;
        rows.reserve(6 * stress.size());
        for (const auto& row : stress) rows.insert(rows.end(), row.begin(), row.end());
        set_item(d, "stress", f64_bytes(std::span(rows)));
        // Applies von_mises to each row while packing, giving one value per node.
        set_item(d, "von_mises", f64_bytes(stress, von_mises));
        set_solve_stats(d, sol.stats);
        set_solver_choice(d, sol.choice);
        return d.release();
    });
}

// ---- properties and representation --------------------------------------------

PyObject* get_dim(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(record(self).borrow);
        return py_int(record(self).mesh->dim).release();
    });
}

PyObject* get_model(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(record(self).borrow);
        return py_str(python_model_name(record(self).model)).release();
    });
}

// Counts recorded entries and not nodes: one fix_nodes call with ten nodes adds one constraint.
// Point loads, body force and temperature are not mentioned in the text.
PyObject* elasticity_repr(PyObject* self) {
    return guarded([&] {
        SharedBorrow borrow(record(self).borrow);
        const PyElasticity& r = record(self);
        const std::string text = "Elasticity(" + std::to_string(r.mesh->dim) + "D " + python_model_name(r.model) +
                                 ", E=" + float_text(r.youngs_modulus) + ", nu=" + float_text(r.poisson_ratio) +
                                 ", " + std::to_string(r.fixes.size()) + " constraints, " +
                                 std::to_string(r.tractions.size()) + " tractions)";
        return py_str(text).release();
    });
}

// The null setters make both properties read-only, and the all-null row marks the end. The array
// has static storage because the type's descriptors keep pointing into it.
PyGetSetDef elasticity_getset[] = {
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"model", get_model, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built on the first call and kept until the program ends, since Python's method descriptors refer
// to these definitions and do not copy them.
MethodTable& elasticity_methods() {
    static MethodTable table{
        {kFixSet, fix_set},
        {kFixNodes, fix_nodes},
        {kTraction, traction},
        {kBodyForce, body_force},
        {kPointLoad, point_load},
        {kSetTemperature, set_temperature},
        {kSetOrthotropic, set_orthotropic},
        {kClear, clear},
        {kSetSolver, set_solver},
        {kSolve, solve},
        {kModal, modal},
        {kBuckling, buckling},
        {kTransient, transient},
        {kPlastic, plastic},
        {kCreep, creep},
        {kLargeDeformation, large_deformation},
        {kContact, contact},
        {kContactBodies, contact_bodies},
    };
    return table;
}

// Static, so that the character pointer placed in the type slot refers to text that stays alive.
std::string& class_doc() {
    static std::string doc = docstring(kInit);
    return doc;
}

}  // namespace

// Gives code outside this file access to the record, as the helper it calls has internal linkage.
PyElasticity& elasticity_record(PyObject* self) { return record(self); }

// The slot array may be local because it is read only while the type is created; the method and
// property tables it points to must live on.
int add_elasticity_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(elasticity_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(ElasticityObject::gc_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(ElasticityObject::gc_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(ElasticityObject::gc_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(elasticity_repr)},
        {Py_tp_methods, elasticity_methods().defs()},
        {Py_tp_getset, elasticity_getset},
        {0, nullptr},
    };
    // The size is that of the whole object with its embedded record. The garbage collection flag
    // requires the traverse slot above. Without the base-type flag Python code cannot subclass the
    // class, and the immutable flag stops it from replacing class attributes.
    return add_type(module, "qorvane._core.Elasticity", static_cast<int>(sizeof(ElasticityObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

}  // namespace _core::mech
