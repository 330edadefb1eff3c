/*
 * Exposes the finite-volume flow solver to Python as the Flow type. The constructor builds the
 * mesh and stores a Pending set-up; the boundary, turbulence and solid methods write into it until
 * PyFlow::ensure moves the mesh into an FvSolver and drops the set-up. After that solve and
 * advance run the solver with the interpreter lock released, and the reading methods look at its
 * fields. A borrow on each record keeps readers and writers apart. An error raised by a Python
 * function inside a run waits in the record's ErrorSlot and is raised once the run has returned.
 * Cell data crosses to Python in the mesh's input order, whatever order the solver uses.
 */
#include "flow.hpp"

#include "convert.hpp"
#include "error_slot.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "heap_object.hpp"
#include "interrupt.hpp"
#include "mech_common.hpp"
#include "mesh_type.hpp"
#include "method_table.hpp"
#include "name_list.hpp"
#include "run_watch.hpp"

#include <qor_linalg/format.hpp>
#include <qor_linalg/interrupt.hpp>
#include <qor_linalg/memory.hpp>
#include <qor_mesh/mesh_error.hpp>
#include <qor_mesh/text_file.hpp>
#include <qor_mesh/vtk_writer.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>

namespace _core::flow {

using mech::new_dict;
using mech::py_bool;
using mech::set_item;

using qor_fv::solver::FvSolver;
using qor_fv::solver::PatchBc;
using qor_fv::solver::Residuals;

namespace {

// Thrown by setup_of once the set-up has been used up. Besides solve and advance, field and
// set_field also go through ensure and so close the set-up.
constexpr const char* kSetupClosed =
    "boundary conditions and the turbulence model must be set before the first solve or advance";
constexpr const char* kNoSolution = "no solution yet: call solve() or advance() first";

}  // namespace

// Shows the garbage collector the Python callables that the set-up may hold: the two initial
// values and the inlet functions. Once ensure has built the solver the set-up is gone and there is
// nothing left to visit. A nonzero result from a visit must be passed back at once, as the
// collector's protocol asks.
int PyFlow::traverse(visitproc visit, void* arg) const {
    if (!pending) return 0;
    if (pending->initial_velocity)
        if (int r = pending->initial_velocity->traverse(visit, arg)) return r;
    if (pending->initial_temperature)
        if (int r = pending->initial_temperature->traverse(visit, arg)) return r;
    for (const auto& [name, c] : pending->conditions)
        if (c.inlet)
            if (int r = c.inlet->traverse(visit, arg)) return r;
    return 0;
}

void PyFlow::clear() {
    // Moved out first: dropping a callable may run code that reaches the record.
    std::optional<Pending> p = std::move(pending);
    // A moved-from optional still counts as holding a value, so it is emptied here by hand. The
    // callables die with p at the closing brace, when code they trigger already finds pending
    // empty.
    pending.reset();
}

// "the {what} must be finite, not NaN or infinite (cell {i} has {v})" at the first value of
// `values` (k per cell, in input order) that is NaN or infinite.
void require_finite_cells(const std::vector<double>& values, std::size_t k, const char* what) {
    // The values lie flat, k per cell, so i / k names the cell: with k = 3, position 7 is the
    // second component of cell 2.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            throw ValueErr(std::string(what) + " must be finite, not NaN or infinite (cell " + std::to_string(i / k) +
                           " has " + qor::fmt_shortest(values[i]) + ")");
}

// "the {what} has the z component {v} in cell {i}, which a 2D mesh has no direction for: ..." at
// the first cell of `velocity` (3 per cell, in input order) whose z is neither 0 nor NaN or
// infinite (those are refused as not finite) on a 2D mesh: the 2D solver kept it untouched, out
// of the velocity a script reads but in every VTK file written.
void require_in_plane_cells(const std::vector<double>& velocity, unsigned dim, const char* what) {
    if (dim != 2) return;
    // Positions 2, 5, 8 and so on are the z components, and i / 3 gives the cell: position 5
    // belongs to cell 1.
    for (std::size_t i = 2; i < velocity.size(); i += 3)
        if (velocity[i] != 0.0 && std::isfinite(velocity[i]))
            throw ValueErr(std::string(what) + " has the z component " + qor::fmt_shortest(velocity[i]) + " in cell " +
                           std::to_string(i / 3) + ", which a 2D mesh has no direction for: give 2 components, or 0 for z");
}

// The initial velocity and temperature, the functions called cell by cell in the mesh's order.
// Every value is checked before any is stored: a function that gives NaN or infinity at some
// cell leaves the fields as they were.
void set_initial(FvSolver& s, const VecVal* u, const Val* t, ErrorSlot& errors) {
    const qor_fv::mesh::FvMesh& m = s.mesh;
    // The buffers are filled in input order i, while cell_of(i) gives the place of that cell in
    // the solver's arrays. Keeping i here lets the checks below name the cell number that the
    // script knows.
    std::vector<double> temperature, velocity;
    if (t) {
        temperature.resize(m.n_cells);
        for (std::uint64_t i = 0; i < m.n_cells; ++i) {
            const std::uint64_t c = m.cell_of(i);
            // The function is called at the centre of the cell that i stands for, so the position
            // comes from c and the result goes to i. An exception raised by it is put into errors
            // and looked at after the loops.
            temperature[i] = t->is_fn() ? call_scalar(t->fn(), m.cell_centres[c], errors) : t->constant();
        }
    }
    if (u) {
        velocity.resize(3 * m.n_cells);
        for (std::uint64_t i = 0; i < m.n_cells; ++i) {
            const std::uint64_t c = m.cell_of(i);
            const qor_fv::Vec3 v = u->is_fn() ? call_vector(u->fn(), m.cell_centres[c], errors) : u->constant();
            for (std::size_t k = 0; k < 3; ++k) velocity[3 * i + k] = v[k];
        }
    }
    // Comes before the value checks, so that a function that raised reports its own exception and
    // not a complaint about the value that stood in for its result.
    raise_if_set(errors);
    require_finite_cells(temperature, 1, "the initial temperature");
    require_finite_cells(velocity, 3, "the initial velocity");
    require_in_plane_cells(velocity, m.dim, "the initial velocity");
    if (t) {
        for (std::uint64_t i = 0; i < m.n_cells; ++i) s.temperature[m.cell_of(i)] = temperature[i];
        // Reset each time the temperature field is replaced from outside, here and in set_field.
        s.level_dt = 0.0;
    }
    if (u) {
        for (std::uint64_t i = 0; i < m.n_cells; ++i)
            s.velocity[m.cell_of(i)] = {velocity[3 * i], velocity[3 * i + 1], velocity[3 * i + 2]};
        // Runs after the whole velocity is stored, since the face fluxes are taken from the cell
        // velocities; without it they would still belong to the old field.
        s.interpolate_fluxes();
    }
}

// Returns the solver and builds it from the set-up on the first call. The build works on local
// objects and stores the solver as the last step, so a failure leaves the record without one and a
// later call tries again. The callers in this class's methods hold the exclusive borrow, as both
// solver and pending change here.
FvSolver& PyFlow::ensure() {
    if (!solver) {
        // Neither solver nor set-up is left after the garbage collector has cleared the object.
        if (!pending) throw ValueErr("the flow set-up is gone; make a new Flow");
        Pending& p = *pending;
        // The solver takes the set-up's mesh (no copy of it: the largest structure of the run)
        // and copies of the rest; a failure below gives the mesh back, so the set-up stays as it
        // was and builds again once mended.
        std::map<std::string, PatchBc> bcs;
        for (const auto& [name, c] : p.conditions) {
            // A copy, so the stored condition keeps its own state for a second attempt if this
            // build fails.
            PatchBc& bc = bcs.emplace(name, c.bc).first->second;
            if (c.inlet) {
                // The function gets the record's error slot, since an exception raised in a Python
                // inlet function has to wait there until the build returns.
                VectorFn fn = c.inlet->into_fn(errors);
                bc.kind = qor_fv::solver::Inlet{[fn](const qor_fv::Vec3& x) { return fn(x); }};
            }
        }
        const qor_fv::solver::Fluid fluid{density, viscosity, conductivity, specific_heat, expansion,
                                          reference_temperature};
        auto built = FvSolver::build(std::move(p.mesh), fluid, std::move(bcs), settings);
        if (auto* err = std::get_if<std::string>(&built)) {
            raise_if_set(*errors);  // an inlet function's own error first
            throw ValueErr(*err);
        }
        // From here on the mesh lives in s, which is why the handler below has to move it back
        // into the set-up before the exception goes on.
        FvSolver s = std::move(std::get<FvSolver>(built));
        try {
            // The build can return a solver although an inlet function raised on the way, so the
            // slot is looked at on this path too.
            raise_if_set(*errors);
            // The inlet values are taken; the functions are not needed any more.
            for (PatchBc& bc : s.bcs)
                if (auto* in = std::get_if<qor_fv::solver::Inlet>(&bc.kind)) in->velocity = qor_fv::Vec3{0, 0, 0};
            set_initial(s, p.initial_velocity ? &*p.initial_velocity : nullptr,
                        p.initial_temperature ? &*p.initial_temperature : nullptr, *errors);
            // The cell lists were stored with input numbers and are translated to the solver's
            // numbers here. The groups are applied in the order in which solid was called.
            for (const auto& [cells, solid] : p.solids) {
                std::vector<std::uint64_t> inner(cells.size());
                for (std::size_t i = 0; i < cells.size(); ++i) inner[i] = s.mesh.cell_of(cells[i]);
                if (auto err = s.set_solid(inner, solid)) throw ValueErr(*err);
            }
            if (p.sst) s.enable_sst();
            // Judged last, on a solver that already has its conditions, initial values, solids and
            // turbulence model.
            if (auto err = s.unbalanced_inflow()) throw ValueErr(*err);
        } catch (...) {
            p.mesh = std::move(s.mesh);
            throw;
        }
        // The solver is in place before the set-up is cleared, because dropping the callables may
        // run Python code that looks at this record.
        solver.emplace(std::move(s));
        clear();
    }
    // The record holds the settings a script edits, and the solver gets a copy at each call. A
    // change made by set_settings after the build therefore takes effect with the next run.
    solver->settings = settings;
    return *solver;
}

// Shared by the callback of solve and by the results of solve and advance. The turbulence key
// appears when the model is on, so a script can test for it.
Ref residual_dict(const Residuals& r, bool turbulence) {
    Ref d = new_dict();
    set_item(d, "iteration", py_int(r.iteration));
    set_item(d, "continuity", py_float(r.continuity));
    set_item(d, "momentum", py_float(r.momentum));
    set_item(d, "energy", py_float(r.energy));
    if (turbulence) set_item(d, "turbulence", py_float(r.turbulence));
    return d;
}

namespace {

using FlowObject = HeapObject<PyFlow>;

PyFlow& record(PyObject* self) { return FlowObject::of(self); }

// Searches the names taken from the built mesh, so one side of a periodic pair, which is no longer
// a patch, is refused as well. The set-up methods call it for the exception and ignore the result.
const std::string& patch_of(const PyFlow& r, const std::string& name) {
    for (const std::string& p : r.patches)
        if (p == name) return p;
    throw ValueErr("no patch named '" + name + "' (patches: " + name_list(r.patches) + ")");
}

// "the {what} on patch '{patch}' must be finite, not NaN or infinite" for a NaN or infinite value.
void require_finite_on(const std::string& patch, const char* what, double value) {
    // The temporary string lives until the end of the full expression, which covers the call that
    // reads its c_str.
    mech::require_finite(value, ("the " + std::string(what) + " on patch '" + patch + "'").c_str());
}

void require_finite_on(const std::string& patch, const char* what, const qor_fv::Vec3& value) {
    for (double v : value) require_finite_on(patch, what, v);
}

// The gate for changes to the set-up. Callers go through it after converting and checking their
// arguments, so a refused value leaves the set-up as it was.
Pending& setup_of(PyFlow& r) {
    if (!r.pending || r.solver) throw ValueErr(kSetupClosed);
    return *r.pending;
}

// Asks for the solver, not for a finished run: a solver built by a first field or set_field call
// passes here too, and its fields then hold the initial values.
const FvSolver& solved(const PyFlow& r) {
    if (!r.solver) throw ValueErr(kNoSolution);
    return *r.solver;
}

// Whether a wall or an inlet fixes a temperature (a fixed temperature on another patch
// is not applied).
bool holds_a_temperature(const FvSolver& s) {
    // Used by solve to explain a NaN energy residual: without such a patch the steady temperature
    // has no level to settle at.
    return std::any_of(s.bcs.begin(), s.bcs.end(), [](const PatchBc& bc) {
        return std::holds_alternative<qor_fv::solver::FixedTemperature>(bc.thermal) && (bc.is_wall() || bc.is_inlet());
    });
}

// A heat flow of a run without the energy equation would come from a temperature field that
// was never solved (its initial values).
const FvSolver& solved_with_energy(const PyFlow& r) {
    // Reads the solver's own copy of the settings, which ensure refreshes, and not the record's.
    // Turning energy on with set_settings is therefore not enough until the next run has taken it
    // over.
    const FvSolver& s = solved(r);
    if (!s.settings.energy)
        throw ValueErr("heat flows need the energy equation, which was off in the last run: turn on the setting "
                       "energy and solve again");
    return s;
}

// The Python print function writes to whatever sys.stdout is at each call, so output that a script
// or notebook redirects goes to the right place.
Ref builtin_print() {
    Ref builtins = Ref::steal(check_py(PyImport_ImportModule("builtins")));
    return Ref::steal(check_py(PyObject_GetAttrString(builtins.get(), "print")));
}

// An exception raised while printing, for example by a closed output stream, is passed on as
// PyErrorSet and ends the run.
void print_line(const Ref& print, const std::string& text) {
    Ref line = py_str(text);
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(print.get(), line.get(), nullptr));
    if (!r) throw PyErrorSet{};
}

// Compares with the False object itself. A callback that returns nothing gives None, and that,
// like 0 or an empty list, lets the run go on.
bool is_false(PyObject* obj) { return obj == Py_False; }

std::vector<std::pair<std::string, std::string>> to_pairs(PyObject* obj) {
    std::vector<std::pair<std::string, std::string>> out;
    for_each_item(obj, [&](std::size_t, PyObject* item) {
        // A string is ruled out first because it is a sequence too: "ab" has length 2 and would
        // pass as the patches "a" and "b".
        if (PyUnicode_Check(item) || !PySequence_Check(item) || PySequence_Size(item) != 2) {
            // A failing length call returns -1 and has set its own exception, which must not be
            // replaced by the TypeError below.
            if (PyErr_Occurred()) throw PyErrorSet{};
            PyErr_SetString(PyExc_TypeError, "each periodic pair must be a 2-tuple of patch names");
            throw PyErrorSet{};
        }
        Ref a = Ref::steal(check_py(PySequence_GetItem(item, 0)));
        Ref b = Ref::steal(check_py(PySequence_GetItem(item, 1)));
        out.emplace_back(to_str(a.get()), to_str(b.get()));
    });
    return out;
}

std::vector<std::string> to_str_list(PyObject* obj) {
    std::vector<std::string> out;
    for_each_item(obj, [&](std::size_t, PyObject* item) { out.push_back(to_str(item)); });
    return out;
}

// ---- constructor and properties ----

constexpr Param kInitParams[] = {{"mesh"},
                                 {"density"},
                                 {"viscosity"},
                                 {"conductivity", "0.0"},
                                 {"specific_heat", "1.0"},
                                 {"expansion", "0.0"},
                                 {"reference_temperature", "0.0"},
                                 {"periodic", "..."}};
constexpr Signature kInit{
    "__init__", "Flow", Kind::Constructor, kInitParams,
    "Incompressible flow with optional heat transfer, Boussinesq buoyancy and k-omega SST on\n"
    "any 2D or 3D mesh (mixed cell types allowed). Boundary conditions are set per patch\n"
    "before the first solve; patches without a condition are stationary adiabatic walls."};

// Does the whole construction in tp_new: arguments are read and checked, the finite-volume mesh is
// built, and the Python object is created after that. A refused value or a bad mesh therefore
// leaves no half-filled Flow behind.
PyObject* flow_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return bound_call(kInit, args, kwargs, [&](const Args& a) {
        const mesh::PyMesh& m = a.convert(0, mesh::to_mesh);
        const double rho = a.f64(1), mu = a.f64(2);
        const double k = a.f64(3, 0.0), cp = a.f64(4, 1.0), beta = a.f64(5, 0.0), tref = a.f64(6, 0.0);
        std::vector<std::pair<std::string, std::string>> periodic;
        if (a.has(7)) periodic = a.convert(7, to_pairs);
        // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, while a
        // test for <= 0 would let it through.
        if (!(rho > 0.0) || !(mu > 0.0)) throw ValueErr("density and viscosity must be positive");
        // A negative conductivity runs heat uphill, a zero specific heat makes every temperature NaN.
        if (!(k >= 0.0 && std::isfinite(k))) throw ValueErr("conductivity must be zero or positive, not " + qor::fmt_shortest(k));
        if (!(cp > 0.0 && std::isfinite(cp)))
            throw ValueErr("specific_heat must be positive, not " + qor::fmt_shortest(cp));
        mech::require_finite(beta, "the thermal expansion coefficient");
        mech::require_finite(tref, "the reference temperature");
        // A single-type mesh's mixed view only lives while the finite-volume mesh is built: kept
        // in the Mesh object it would stay beside the solver for the flow's whole life.
        auto built = m.single ? qor_fv::mesh::FvMesh::build(qor_mesh::MixedMesh::from(*m.single), periodic)
                              : qor_fv::mesh::FvMesh::build(*m.mixed(), periodic);
        if (auto* err = std::get_if<std::string>(&built)) throw ValueErr(*err);
        // The Ref owns the new object until release hands it to Python, so an exception in between
        // drops it.
        Ref obj = FlowObject::create(type);
        PyFlow& r = record(obj.get());
        // The members go by position: no initial velocity, no initial temperature, the mesh, no
        // conditions, no solids and SST off.
        Pending p{std::nullopt, std::nullopt, std::move(std::get<qor_fv::mesh::FvMesh>(built)), {}, {}, false};
        // Copied before p is moved away. The record's own list answers name checks and the patches
        // property whichever object holds the mesh later.
        for (const auto& patch : p.mesh.patches) r.patches.push_back(patch.name);
        // The mesh object as given stays in the record because write_vtk writes that mesh and not
        // the solver's.
        r.mesh = m;
        r.errors = ErrorSlot::make();
        r.density = rho;
        r.viscosity = mu;
        r.conductivity = k;
        r.specific_heat = cp;
        r.expansion = beta;
        r.reference_temperature = tref;
        r.pending.emplace(std::move(p));
        return obj.release();
    });
}

// The mesh has one owner at a time: the set-up before the build and the solver after it. With
// neither, as after a garbage collector's clear, the result is null, and the callers here use 0 in
// its place.
const qor_fv::mesh::FvMesh* fv_mesh(const PyFlow& r) {
    if (r.solver) return &r.solver->mesh;
    if (r.pending) return &r.pending->mesh;
    return nullptr;
}

PyObject* get_patches(PyObject* self, void*) {
    return guarded([&] {
        // The shared borrow keeps this read apart from a run that holds the record exclusively.
        // Inside a solve's callback the ReadersAdmitted object of the monitor lets such reads in.
        SharedBorrow b(record(self).borrow);
        const auto& names = record(self).patches;
        return list_of(names.size(), [&](std::size_t i) { return py_str(names[i]); }).release();
    });
}

PyObject* get_n_cells(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const auto* m = fv_mesh(record(self));
        return py_int(m ? m->n_cells : 0).release();
    });
}

PyObject* get_max_non_orthogonality(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const auto* m = fv_mesh(record(self));
        return py_float(m ? m->max_non_orthogonality() : 0.0).release();
    });
}

PyObject* get_time(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const PyFlow& r = record(self);
        // The time belongs to the solver, so it is 0 until one has been built.
        return py_float(r.solver ? r.solver->time : 0.0).release();
    });
}

PyObject* get_converged(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const PyFlow& r = record(self);
        return py_bool(r.solver && r.solver->converged).release();
    });
}

// ---- set-up ----

constexpr Param kWallParams[] = {{"patch"}, {"velocity", "None"}, {"temperature", "None"}, {"heat_flux", "None"}};
constexpr Signature kWall{"wall", "Flow", Kind::Method, kWallParams,
                          "No-slip wall, optionally moving with `velocity`, with a temperature or heat flux."};

// Arguments are converted and checked first, the set-up is asked for next and the condition is
// stored last, so a refused call keeps what the patch had before. The inlet, outlet and symmetry
// methods follow the same order.
PyObject* wall(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kWall, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        const std::string name = a.str(0);
        const qor_fv::Vec3 u = a.has(1) ? a.convert(1, to_vec3) : qor_fv::Vec3{0, 0, 0};
        std::optional<double> t, q;
        if (a.has(2)) t = a.f64(2);
        if (a.has(3)) q = a.f64(3);
        patch_of(r, name);
        require_finite_on(name, "wall velocity", u);
        if (t) require_finite_on(name, "temperature", *t);
        if (q) require_finite_on(name, "heat flux", *q);
        // A wall holds one thermal condition. With neither value given, the thermal part of the
        // new Condition keeps its default.
        if (t && q) throw ValueErr("give either temperature or heat_flux, not both");
        Pending& p = setup_of(r);
        Condition c;
        c.bc.kind = qor_fv::solver::Wall{u};
        if (t) c.bc.thermal = qor_fv::solver::FixedTemperature{*t};
        else if (q) c.bc.thermal = qor_fv::solver::HeatFlux{*q};
        // Assignment by name, so a later call for the same patch replaces the earlier condition as
        // a whole: a wall set after an inlet also drops the inlet's function and turbulence
        // values.
        p.conditions[name] = std::move(c);
    });
}

constexpr Param kInletParams[] = {{"patch"},
                                  {"velocity"},
                                  {"temperature", "None"},
                                  {"turbulence_intensity", "0.05"},
                                  {"viscosity_ratio", "10.0"}};
constexpr Signature kInlet{"inlet", "Flow", Kind::Method, kInletParams,
                           "Velocity inlet: vector or f(x, y, z) -> vector evaluated at the face centres."};

PyObject* inlet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kInlet, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        const std::string name = a.str(0);
        std::optional<double> t;
        if (a.has(2)) t = a.f64(2);
        const double ti = a.f64(3, 0.05), ratio = a.f64(4, 10.0);
        patch_of(r, name);
        VecVal u = VecVal::from_py(a.get(1));
        // A function cannot be checked yet, because its values exist when ensure evaluates it at
        // the faces.
        if (!u.is_fn()) require_finite_on(name, "inlet velocity", u.constant());
        if (t) require_finite_on(name, "temperature", *t);
        // k and omega at the inlet come from I^2 and the ratio: a sign or a NaN would pass silently.
        if (!(ti > 0.0 && std::isfinite(ti)))
            throw ValueErr("the turbulence intensity on patch '" + name + "' must be a positive fraction such as 0.05, not " +
                           qor::fmt_shortest(ti));
        if (!(ratio > 0.0 && std::isfinite(ratio)))
            throw ValueErr("the eddy viscosity ratio on patch '" + name + "' must be positive, not " +
                           qor::fmt_shortest(ratio));
        Pending& p = setup_of(r);
        Condition c;
        // Left without a velocity: the value or function stays in c.inlet, where traverse can show
        // a callable to the garbage collector, and ensure wraps it into the solver's inlet later.
        c.bc.kind = qor_fv::solver::Inlet{};
        if (t) c.bc.thermal = qor_fv::solver::FixedTemperature{*t};
        c.bc.turbulence_intensity = ti;
        c.bc.viscosity_ratio = ratio;
        // Constants take this way as well, so ensure needs a single path for both and turns either
        // into a function of position.
        c.inlet = std::move(u);
        p.conditions[name] = std::move(c);
    });
}

constexpr Param kOutletParams[] = {{"patch"}, {"pressure", "0.0"}};
constexpr Signature kOutlet{"outlet", "Flow", Kind::Method, kOutletParams,
                            "Pressure outlet (gauge static pressure, zero-gradient velocity)."};

PyObject* outlet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kOutlet, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        const std::string name = a.str(0);
        const double pr = a.f64(1, 0.0);
        patch_of(r, name);
        // A pressure of NaN or infinity is refused here, at the call that names the patch, and not
        // by a failing run later.
        require_finite_on(name, "outlet pressure", pr);
        Pending& p = setup_of(r);
        Condition c;
        c.bc.kind = qor_fv::solver::Outlet{pr};
        p.conditions[name] = std::move(c);
    });
}

constexpr Param kSymmetryParams[] = {{"patch"}};
constexpr Signature kSymmetry{"symmetry", "Flow", Kind::Method, kSymmetryParams, "Slip (symmetry) plane."};

PyObject* symmetry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSymmetry, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        const std::string name = a.str(0);
        patch_of(r, name);
        Pending& p = setup_of(r);
        Condition c;
        c.bc.kind = qor_fv::solver::Symmetry{};
        p.conditions[name] = std::move(c);
    });
}

constexpr Param kTurbulenceParams[] = {{"model"}, {"wall_functions", "False"}};
constexpr Signature kTurbulence{
    "turbulence", "Flow", Kind::Method, kTurbulenceParams,
    "Turbulence model: \"laminar\" or \"sst\" (k-omega SST). `wall_functions`: law-of-the-wall\n"
    "treatment for first cells in the log layer (y+ 30 to 300) as well as resolved walls."};

PyObject* turbulence(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kTurbulence, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        std::string model = a.str(0);
        const bool wf = a.has(1) && a.flag(1);
        // Lowers ASCII letters and leaves other bytes alone, so "SST" and "K-Omega-SST" are
        // accepted; the error message below shows the lowered name.
        for (char& ch : model)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        bool on;
        if (model == "laminar") on = false;
        else if (model == "sst" || model == "komega_sst" || model == "k-omega-sst") on = true;
        else throw ValueErr("unknown turbulence model '" + model + "' (laminar, sst)");
        // Asked for before anything is written, so a call made too late changes neither the model
        // nor the wall function setting.
        Pending& p = setup_of(r);
        p.sst = on;
        // Wall functions go with the SST model: "laminar" with wall_functions=True stores false,
        // and a later "sst" call without the argument stores false as well.
        r.settings.wall_functions = on && wf;
    });
}

constexpr Param kSolidParams[] = {{"cells"}, {"conductivity"}, {"density"}, {"specific_heat"}};
constexpr Signature kSolid{
    "solid", "Flow", Kind::Method, kSolidParams,
    "Make cells solid for conjugate heat transfer (before the first solve): no flow in them,\n"
    "heat conducted with `conductivity` and stored with density times specific heat."};

PyObject* solid(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSolid, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        std::vector<std::uint64_t> cells = a.u64_list(0);
        const double k = a.f64(1), rho = a.f64(2), cp = a.f64(3);
        // The negated comparisons refuse NaN along with zero and negative values.
        if (!(k > 0) || !(rho > 0) || !(cp > 0))
            throw ValueErr("solid conductivity, density and specific heat must be positive");
        // The range check happens here so that the message comes from the call that gave the
        // number. With 100 cells the valid numbers are 0 to 99, and 100 is refused.
        const auto* m = fv_mesh(r);
        const std::uint64_t n = m ? m->n_cells : 0;
        for (std::uint64_t c : cells)
            if (c >= n)
                throw ValueErr("cell " + std::to_string(c) + " does not exist (" + std::to_string(n) + " cells)");
        Pending& p = setup_of(r);
        // Appended, so several calls add up, unlike patch conditions, where the last call wins.
        // The numbers stay in input order until ensure translates them.
        p.solids.emplace_back(std::move(cells), qor_fv::solver::Solid{k, rho, cp});
    });
}

constexpr Signature kSolidHeatFlow{"solid_heat_flow", "Flow", Kind::Method, {},
                                   "Net heat flow from the solid cells into the fluid (W, or W/m in 2D)."};

PyObject* solid_heat_flow(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kSolidHeatFlow, record(self).borrow, args, kwargs, [&](const Args&) {
        return py_float(solved_with_energy(record(self)).solid_to_fluid_heat_flow()).release();
    });
}

constexpr Param kInitialParams[] = {{"velocity", "None"}, {"temperature", "None"}};
constexpr Signature kInitial{"initial", "Flow", Kind::Method, kInitialParams,
                             "Initial velocity and/or temperature (constants or functions of position)."};

// Works on both sides of the build. Before it, the values are kept in the set-up and functions are
// evaluated by ensure; after it, they are evaluated now and overwrite the solver's fields.
PyObject* initial(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kInitial, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        std::optional<VecVal> u;
        std::optional<Val> t;
        if (a.has(0)) u = VecVal::from_py(a.get(0));
        if (a.has(1)) t = Val::from_py(a.get(1));
        if (u) mech::require_finite(*u, "the initial velocity");
        if (t) mech::require_finite(*t, "the initial temperature");
        // An argument that was left out does not erase what an earlier call stored, so velocity
        // and temperature can be given in separate calls.
        if (!r.solver) {
            if (!r.pending) throw ValueErr("the flow set-up is gone; make a new Flow");
            if (u) r.pending->initial_velocity = std::move(u);
            if (t) r.pending->initial_temperature = std::move(t);
            return;
        }
        // Passes null for a value that was not given, and set_initial then leaves that field
        // alone.
        set_initial(*r.solver, u ? &*u : nullptr, t ? &*t : nullptr, *r.errors);
    });
}

constexpr Param kSetSettingsParams[] = {
    {"scheme", "None"}, {"algorithm", "None"},  {"alpha_u", "None"},  {"alpha_p", "None"},
    {"alpha_t", "None"}, {"tol", "None"},       {"max_iter", "None"}, {"energy", "None"},
    {"gravity", "None"}, {"body_force", "None"}, {"reference_velocity", "None"},
    {"non_orthogonal_correctors", "None"}};
constexpr Signature kSetSettings{"set_settings", "Flow", Kind::Method, kSetSettingsParams,
                                 "Numerical settings. Any argument left as None keeps its current value.\n"
                                 "An alpha_u given here is kept throughout; without one, SIMPLEC adapts the\n"
                                 "velocity relaxation of laminar steady runs from 0.9 to how the residuals\n"
                                 "fall, and SIMPLE uses 0.8."};

// Reads every argument into an optional first, then checks and applies them to a copy. An empty
// optional means that the current value stays.
PyObject* set_settings(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSetSettings, record(self), args, kwargs, [](const Args& a, PyFlow& r) {
        using qor_fv::solver::Algorithm;
        using qor_fv::solver::Scheme;
        std::optional<std::string> scheme, algorithm;
        std::optional<double> alpha[3], tol, uref;
        std::optional<std::uint64_t> max_iter, nonorth;
        std::optional<bool> energy;
        std::optional<qor_fv::Vec3> gravity, body;
        if (a.has(0)) scheme = a.str(0);
        if (a.has(1)) algorithm = a.str(1);
        // The three relaxation factors are arguments 2 to 4, so alpha[0] is alpha_u, alpha[1] is
        // alpha_p and alpha[2] is alpha_t.
        for (int i = 0; i < 3; ++i)
            if (a.has(2 + i)) alpha[i] = a.f64(2 + i);
        if (a.has(5)) tol = a.f64(5);
        if (a.has(6)) max_iter = a.u64(6);
        if (a.has(7)) energy = a.flag(7);
        if (a.has(8)) gravity = a.convert(8, to_vec3);
        if (a.has(9)) body = a.convert(9, to_vec3);
        if (a.has(10)) uref = a.f64(10);
        if (a.has(11)) nonorth = a.u64(11);
        // Checked and set on a copy, stored whole: a refused value of a call left the scheme,
        // algorithm or relaxation given before it in place.
        auto s = r.settings;
        if (scheme) {
            if (*scheme == "upwind") s.scheme = Scheme::Upwind;
            else if (*scheme == "central") s.scheme = Scheme::Central;
            else if (*scheme == "linear_upwind") s.scheme = Scheme::LinearUpwind;
            else throw ValueErr("unknown scheme '" + *scheme + "' (upwind, central, linear_upwind)");
        }
        if (algorithm) {
            if (*algorithm == "simple") {
                // SIMPLE's own relaxation; SIMPLEC's default (FlowSettings) relaxes velocity less.
                s.algorithm = Algorithm::Simple;
                // A factor given in the same call wins over these defaults: algorithm="simple"
                // with alpha_u=0.6 leaves alpha_u to the assignment further down and still sets
                // alpha_p to 0.3.
                if (!alpha[0]) s.alpha_u = 0.8;
                if (!alpha[1]) s.alpha_p = 0.3;
            } else if (*algorithm == "simplec") {
                s.algorithm = Algorithm::Simplec;
            } else {
                throw ValueErr("unknown algorithm '" + *algorithm + "' (simple, simplec)");
            }
        }
        const char* names[3] = {"alpha_u", "alpha_p", "alpha_t"};
        // The negated range test refuses NaN as well as 0, negative values and values above 1;
        // exactly 1, which means no relaxation, is allowed.
        for (int i = 0; i < 3; ++i)
            if (alpha[i] && !(*alpha[i] > 0.0 && *alpha[i] <= 1.0))
                throw ValueErr(std::string(names[i]) + " must be in (0, 1]");
        // tol = 0 asks for max_iter iterations; a negative or NaN one would do the same unasked.
        if (tol && !(*tol >= 0.0 && std::isfinite(*tol)))
            throw ValueErr("tol must be zero or a positive residual such as 1e-6, not " + qor::fmt_shortest(*tol));
        // Each v points to an optional: *v asks whether the vector was given and **v is the
        // vector, whose components are checked one by one.
        for (const auto& [v, what] : {std::pair{&gravity, "the gravity vector"}, std::pair{&body, "the body force"}})
            if (*v)
                for (double x : **v) mech::require_finite(x, what);
        // Applied after the algorithm branch, so an explicit factor replaces the default that the
        // branch may have written.
        if (alpha[0]) s.alpha_u = *alpha[0];
        if (alpha[1]) s.alpha_p = *alpha[1];
        if (alpha[2]) s.alpha_t = *alpha[2];
        if (tol) s.tol = *tol;
        if (max_iter) s.max_iter = *max_iter;
        if (energy) s.energy = *energy;
        if (gravity) s.gravity = *gravity;
        if (body) s.body_force = *body;
        if (uref) s.reference_velocity = *uref;
        if (nonorth) s.non_orthogonal_correctors = *nonorth;
        // The record alone is changed here; the solver sees the new settings when ensure copies
        // them at the next run.
        r.settings = std::move(s);
    });
}

Ref vec_list(const qor_fv::Vec3& v) { return mech::float_list({v[0], v[1], v[2]}); }

constexpr Signature kGetSettings{
    "get_settings", "Flow", Kind::Method, {},
    "Current settings as a dictionary. alpha_u is the velocity relaxation in force: the value set,\n"
    "else the one the last steady iteration ran with, else the one the next steady run starts with."};

// The velocity relaxation in force (see kGetSettings).
double alpha_u_in_force(const PyFlow& r) {
    // settings.alpha_u is empty until a value has been set, and steady_alpha_u is filled by solve.
    // With none set and a last iteration at 0.85, say, this returns 0.85.
    if (!r.settings.alpha_u && r.steady_alpha_u) return *r.steady_alpha_u;
    // The SST switch lives in the set-up before the build and in the solver after it, so the
    // question goes to whichever exists.
    const bool sst = r.solver ? r.solver->sst_on() : r.pending && r.pending->sst;
    return qor_fv::solver::starting_alpha_u(r.settings, sst);
}

PyObject* get_settings(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kGetSettings, record(self).borrow, args, kwargs, [&](const Args&) {
        using qor_fv::solver::Algorithm;
        using qor_fv::solver::Scheme;
        // The record's settings, not the solver's copy, so a change shows up here before the next
        // run has used it.
        const auto& s = record(self).settings;
        Ref d = new_dict();
        set_item(d, "scheme", py_str(s.scheme == Scheme::Upwind    ? "upwind"
                                     : s.scheme == Scheme::Central ? "central"
                                                                   : "linear_upwind"));
        set_item(d, "algorithm", py_str(s.algorithm == Algorithm::Simple ? "simple" : "simplec"));
        set_item(d, "alpha_u", py_float(alpha_u_in_force(record(self))));
        set_item(d, "alpha_p", py_float(s.alpha_p));
        set_item(d, "alpha_t", py_float(s.alpha_t));
        set_item(d, "tol", py_float(s.tol));
        set_item(d, "max_iter", py_int(s.max_iter));
        set_item(d, "energy", py_bool(s.energy));
        set_item(d, "gravity", vec_list(s.gravity));
        set_item(d, "body_force", vec_list(s.body_force));
        set_item(d, "reference_velocity", py_float(s.reference_velocity));
        // None stands for a number of correctors that was not set.
        set_item(d, "non_orthogonal_correctors",
                 s.non_orthogonal_correctors ? py_int(*s.non_orthogonal_correctors) : Ref::borrow(Py_None));
        return d.release();
    });
}

// ---- runs ----

constexpr Param kSolveParams[] = {{"report_every", "100"}, {"callback", "None"}};
constexpr Signature kSolve{
    "solve", "Flow", Kind::Method, kSolveParams,
    "Steady solution. Prints residuals every `report_every` iterations (0: silent);\n"
    "`callback(residuals)` may return False to stop. Between iterations the printing and the\n"
    "callback may read the flow (fields, history, probes, forces) but not change it. Ctrl+C\n"
    "stops the iterations and keeps the partial solution. The result also records the velocity\n"
    "relaxation of the last iteration (`alpha_u`) and whether it adapted (`alpha_u_adaptive`:\n"
    "SIMPLEC adapts it in laminar runs unless alpha_u was set)."};

// Runs steady iterations under the exclusive borrow and judges the outcome afterwards. The monitor
// is called with each iteration's residuals and its false result stops the solver, whether the
// cause is a signal, the callback, an exception or divergence; the code after the run works out
// which it was.
PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<ExclusiveBorrow>(kSolve, record(self).borrow, args, kwargs, [&](const Args& a) {
        const std::uint64_t every = a.u64(0, 100);
        PyObject* callback = a.has(1) ? a.get(1) : nullptr;
        PyFlow& r = record(self);
        // Looked up before ensure, so a failure here leaves the set-up untouched.
        const Ref print = builtin_print();
        FvSolver& s = r.ensure();
        ErrorSlot& slot = *r.errors;
        std::optional<double> scale;  // of the first iteration of this run
        GrowthWatch growth;
        bool grown = false;
        // The iterations run with the lock released; the monitor takes it back.
        auto monitor = [&](const Residuals& res) -> bool {
            if (!scale) scale = residual_scale(res);
            // Once true it stays true, so the divergence test after the run still sees it. This
            // line and the one above run without the interpreter lock and must not touch Python
            // objects.
            grown = grown || growth.grown(res);
            // Declared before readers, so the reverse order of destruction closes the access for
            // readers first and gives the lock back last.
            GilGuard gil;
            // Between two iterations the fields are whole: print and the callback may read them.
            ReadersAdmitted readers(r.borrow);
            // Runs pending signal handlers. When one raises, as Ctrl+C does by default, the
            // exception goes into the slot and false stops the iterations with the fields as they
            // are.
            if (PyErr_CheckSignals() < 0) {
                store_current(slot);
                return false;
            }
            try {
                // The test for 0 must come first, as it guards the remainder from a division by
                // zero. With 100, iterations 100, 200 and so on are printed.
                if (every != 0 && res.iteration % every == 0) print_line(print, res.display());
                bool go_on = true;
                if (callback != nullptr) {
                    Ref d = residual_dict(res, s.sst_on());
                    Ref out = Ref::steal(PyObject_CallFunctionObjArgs(callback, d.get(), nullptr));
                    if (!out) throw PyErrorSet{};
                    go_on = !is_false(out.get());
                }
                // A callback cannot keep a diverging run alive: its wish to go on is combined with
                // both divergence tests, the second one measured against the scale of the first
                // iteration.
                return go_on && !grown && !diverged(res, *scale);
            } catch (const PyErrorSet&) {
                // The Python exception is stored and the run is stopped by the return value, so it
                // does not have to travel through the solver as a C++ exception.
                store_current(slot);
                return false;
            }
        };
        Residuals last;
        {
            // Has a block of its own so that the watch on the slot ends before the result is
            // judged.
            WatchedSlot watched(slot);
            std::exception_ptr failure = mech::run_released([&] { last = s.solve_steady_monitored(monitor); });
            // The stored Python exception goes first: a C++ failure of the same run may be a
            // consequence of it and would hide the cause.
            raise_if_set(slot);
            if (failure) std::rethrow_exception(failure);
        }
        // Without a fixed temperature the steady energy equation has no temperature level:
        // its singular matrix can give NaN temperatures (heat put into a closed cavity), which
        // came back as a run that had merely not converged.
        if (finite_flow(last) && s.settings.energy && !std::isfinite(last.energy) && !holds_a_temperature(s))
            throw ValueErr("the steady temperature came out not a number: with the energy equation on and no fixed "
                           "temperature on a wall or an inlet, the temperature has no level to settle at (give a wall "
                           "or the inlet a temperature, or turn the setting energy off)");
        // The monitor stops with a plain false, so the reasons are tested again here on the last
        // residuals. scale is empty if no iteration called the monitor, and then there is nothing
        // to compare with.
        if (grown || !finite_flow(last) || (scale && diverged(last, *scale))) {
            PyErr_SetString(PyExc_RuntimeError,
                            ("the solution diverged at iteration " + std::to_string(last.iteration) +
                             " (try smaller alpha_u, the upwind scheme or a finer mesh)")
                                .c_str());
            throw PyErrorSet{};
        }
        // With no iteration done, last still holds its initial values, so the relaxation
        // remembered from an earlier run is kept.
        if (last.iteration > 0) r.steady_alpha_u = last.alpha_u;
        Ref d = residual_dict(last, s.sst_on());
        set_item(d, "converged", py_bool(s.converged));
        // What ran: the velocity relaxation of the last iteration, and whether it adapted.
        set_item(d, "alpha_u", py_float(last.alpha_u));
        set_item(d, "alpha_u_adaptive", py_bool(!s.settings.alpha_u));
        return d.release();
    });
}

constexpr Param kAdvanceParams[] = {{"dt"},
                                    {"steps"},
                                    {"scheme", "\"bdf2\""},
                                    {"max_outer", "20"},
                                    {"report_every", "0"},
                                    {"callback", "None"},
                                    {"monitor_forces", "..."}};
constexpr Signature kAdvance{
    "advance", "Flow", Kind::Method, kAdvanceParams,
    "Advance `steps` time steps of size `dt` (scheme \"bdf2\" or \"euler\") with up to\n"
    "`max_outer` SIMPLE(C) iterations per step. `callback(step, time)` is called after each\n"
    "step and may return False to stop. Returns the residuals of the last step, and for each\n"
    "patch in `monitor_forces` the force on it after every step as rows (t, Fx, Fy, Fz)."};

// Takes the exclusive borrow separately for each step, unlike solve, which holds it throughout.
// Between steps the record is free, so the printing and the callback may read the flow and also
// change it.
PyObject* advance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kAdvance, args, kwargs, [&](const Args& a) {
        const double dt = a.f64(0);
        const std::uint64_t steps = a.u64(1);
        const std::string scheme = a.str(2, "bdf2");
        const std::uint64_t max_outer = a.u64(3, 20), every = a.u64(4, 0);
        PyObject* callback = a.has(5) ? a.get(5) : nullptr;
        std::vector<std::string> monitored;
        if (a.has(6)) monitored = a.convert(6, to_str_list);
        if (!(dt > 0)) throw ValueErr("dt must be positive");
        if (scheme != "bdf2" && scheme != "euler")
            throw ValueErr("unknown time scheme '" + scheme + "' (bdf2, euler)");
        const bool bdf2 = scheme == "bdf2";
        const Ref print = builtin_print();
        PyFlow& r = record(self);
        // Copied out of the solver because the result dictionary is built after the last borrow
        // has ended.
        bool turbulent = false;
        {
            // A first short borrow builds the solver and checks the monitored names, so a misspelt
            // patch is reported before any step is taken.
            ExclusiveBorrow b(r.borrow);
            FvSolver& s = r.ensure();
            turbulent = s.sst_on();
            for (const std::string& name : monitored)
                if (!s.mesh.patch(name)) throw ValueErr("no patch named '" + name + "'");
        }
        // Every outer iteration's residuals (at least min(2, max_outer) a step) and, for each
        // monitored patch, a row of four forces a step and its list of Python floats: a run
        // whose records would not fit is refused before its first step, not hours later.
        const double per_step = 64.0 * static_cast<double>(std::min<std::uint64_t>(2, max_outer)) +
                                330.0 * static_cast<double>(monitored.size());
        // Sizes are in bytes. With max_outer 20 and two monitored patches a step counts 2 * 64 + 2
        // * 330 = 788 bytes, so a million steps ask for about 788 MB.
        qor_linalg::require_memory(per_step * static_cast<double>(steps), [](const std::string& need,
                                                                             const std::string& have) {
            return "the flow run keeps about " + need + " of residuals and patch forces but only " + have +
                   " of memory are available (ask for fewer time steps or monitored patches, or free memory)";
        });
        // Indexed by monitored patch, then by step; each row holds the time and the three force
        // components.
        std::vector<std::vector<std::vector<double>>> forces(monitored.size());
        Residuals last;
        // Steps that ran all max_outer outer iterations and still ended above the tolerance.
        std::uint64_t taken = 0, unconverged = 0;
        double tol = r.settings.tol;
        // Counts from 1, so the callback and the printed lines show the number of steps done. With
        // steps = 0 the loop is skipped and the result holds the initial values of last.
        for (std::uint64_t k = 1; k <= steps; ++k) {
            // Checked outside the borrow, before the step begins. An interrupt here leaves the
            // solver at the end of the last completed step.
            if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
            double time = 0;
            {
                ExclusiveBorrow b(r.borrow);
                // Called again for each step because a callback may have changed the settings, and
                // ensure copies them into the solver.
                FvSolver& s = r.ensure();
                std::vector<Residuals> out;
                WatchedSlot watched(*r.errors);
                std::exception_ptr failure =
                    mech::run_released([&] { out = s.advance(1, bdf2, max_outer, dt); });
                // As in solve, a stored Python exception goes before a C++ failure of the same
                // step.
                raise_if_set(*r.errors);
                if (failure) std::rethrow_exception(failure);
                // Copied so that printing and the callback can use it after the borrow has ended.
                time = s.time;
                for (std::size_t i = 0; i < monitored.size(); ++i) {
                    // The optional can be read directly because the monitored names were checked
                    // against the mesh before the first step.
                    const auto f = *s.patch_force(monitored[i]);
                    forces[i].push_back({time, f.pressure[0] + f.viscous[0], f.pressure[1] + f.viscous[1],
                                         f.pressure[2] + f.viscous[2]});
                }
                // out lists the outer iterations of this step and the last one describes its end.
                // With max_outer = 0 it can be empty, and initial values take its place.
                const Residuals step = out.empty() ? Residuals{} : out.back();
                if (!finite_flow(step)) {
                    PyErr_SetString(PyExc_RuntimeError, ("the solution diverged at t = " + qor::fmt_exp(time, 6) +
                                                         " (try a smaller time step)")
                                                            .c_str());
                    throw PyErrorSet{};
                }
                last = step;
                ++taken;
                tol = s.settings.tol;
                // Without an outer iteration there is no residual to judge, so such steps are not
                // counted as unconverged.
                if (max_outer >= 1 && !s.step_converged(step)) ++unconverged;
            }
            if (every != 0 && k % every == 0) {
                std::string ks = std::to_string(k);
                // Pads the number to six characters so the columns line up: 42 gets four blanks in
                // front, and a number of seven digits stays whole.
                if (ks.size() < 6) ks.insert(0, 6 - ks.size(), ' ');
                print_line(print, "step " + ks + " t = " + qor::fmt_exp(time, 5) + "  " + last.display());
            }
            if (callback != nullptr) {
                Ref kk = py_int(k), tt = py_float(time);
                // The borrow of the step has ended, so the callback may call any method of this
                // flow. An exception from it ends advance, while the steps already taken stay in
                // the solver.
                Ref res = Ref::steal(PyObject_CallFunctionObjArgs(callback, kk.get(), tt.get(), nullptr));
                if (!res) throw PyErrorSet{};
                // The step just finished counts in full, so taken can be smaller than steps in the
                // warning below.
                if (is_false(res.get())) break;
            }
        }
        if (unconverged > 0) {
            const std::string text = std::to_string(unconverged) + " of " + std::to_string(taken) +
                                     " time steps ended at the limit of " + std::to_string(max_outer) +
                                     " outer iterations with residuals above the tolerance " +
                                     qor::fmt_exp_shortest(tol) +
                                     ", so the flow lags those steps: raise max_outer or take a smaller time step.";
            // A negative result means that the script's warning filter turned the warning into an
            // exception, which is then passed on in place of the result.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw PyErrorSet{};
        }
        Ref d = residual_dict(last, turbulent);
        set_item(d, "unconverged_steps", py_int(unconverged));
        if (!monitored.empty()) {
            Ref fd = new_dict();
            // The key is the patch name, so a patch listed twice gives one entry. The dictionary
            // holds its own reference to the list of rows, and the temporary may go.
            for (std::size_t i = 0; i < monitored.size(); ++i)
                check_py(PyDict_SetItemString(fd.get(), monitored[i].c_str(), mech::float_lists(forces[i]).get()));
            set_item(d, "forces", fd);
        }
        return d.release();
    });
}

constexpr Signature kHistory{
    "history", "Flow", Kind::Method, {},
    "Residual history of steady iterations: list of (iteration, continuity, momentum, energy).\n"
    "With the turbulence model each tuple has a fifth value, its residual."};

PyObject* history(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kHistory, record(self).borrow, args, kwargs, [&](const Args&) {
        const PyFlow& r = record(self);
        // Works on a copy of the history, which is empty before the solver exists, so the method
        // then returns an empty list.
        const std::vector<Residuals> h = r.solver ? r.solver->history : std::vector<Residuals>{};
        const bool turbulent = r.solver && r.solver->sst_on();
        return list_of(h.size(), [&](std::size_t i) {
                   // PyTuple_Pack takes references of its own, so the five Refs release theirs on
                   // return. The turbulence value is made in both cases and goes unused in the
                   // tuple of four.
                   Ref it = py_int(h[i].iteration), c = py_float(h[i].continuity), m = py_float(h[i].momentum),
                       e = py_float(h[i].energy), k = py_float(h[i].turbulence);
                   return Ref::steal(check_py(turbulent ? PyTuple_Pack(5, it.get(), c.get(), m.get(), e.get(), k.get())
                                                        : PyTuple_Pack(4, it.get(), c.get(), m.get(), e.get())));
               })
            .release();
    });
}

// ---- results ----

constexpr Param kFieldParams[] = {{"name"}};
constexpr Signature kField{
    "field", "Flow", Kind::Method, kFieldParams,
    "Cell field as float64 bytes: centres, volumes, velocity, pressure, temperature, k,\n"
    "omega, eddy_viscosity, wall_distance."};

// The named field of s in the mesh's input order.
PyObject* field_of(const FvSolver& s, const std::string& name) {
    // The solver's arrays follow its own cell order, so each field is brought back to input order
    // before it becomes bytes.
    auto out = [&](const auto& v) {
        const auto values = s.mesh.to_input_order(v);
        return f64_bytes(std::span(values)).release();
    };
    if (name == "centres" || name == "centers") return out(s.mesh.cell_centres);
    if (name == "volumes") return out(s.mesh.cell_volumes);
    if (name == "velocity") return out(s.velocity);
    if (name == "pressure") return out(s.pressure);
    if (name == "temperature") return out(s.temperature);
    if (name == "eddy_viscosity") return out(s.eddy_viscosity);
    // These three exist in the SST model's own state, so the presence of that state is tested
    // before it is read.
    if (name == "k" || name == "omega" || name == "wall_distance") {
        if (!s.sst) throw ValueErr("no turbulence model active: call turbulence('sst') before solving");
        return out(name == "k" ? s.sst->k : name == "omega" ? s.sst->omega : s.sst->wall_distance);
    }
    throw ValueErr("unknown field '" + name +
                   "' (centres, volumes, velocity, pressure, temperature, k, omega, eddy_viscosity, "
                   "wall_distance)");
}

// A read once the solver exists (also from a solve's callback); the first read builds it.
PyObject* field(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Once built, the solver is not taken away again by the code here, so a shared borrow is
    // enough. The branch below needs the exclusive one because ensure changes the record.
    if (record(self).solver)
        return borrowed_call<SharedBorrow>(kField, record(self).borrow, args, kwargs, [&](const Args& a) {
            const std::string name = a.str(0);
            return field_of(*record(self).solver, name);
        });
    return borrowed_call<ExclusiveBorrow>(kField, record(self).borrow, args, kwargs, [&](const Args& a) {
        const std::string name = a.str(0);
        return field_of(record(self).ensure(), name);
    });
}

// Reads the bytes as little-endian doubles. The caller must check that the length is a multiple of
// 8, as a remainder is cut off: 20 bytes would give 2 values. memcpy is used because the buffer
// need not be aligned for a double.
std::vector<double> decode_f64(std::string_view raw) {
    std::vector<double> out(raw.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, raw.data() + 8 * i, 8);
        // On a big-endian machine the bytes of each value are reversed first, so the format seen
        // by Python is the same everywhere.
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
        out[i] = std::bit_cast<double>(bits);
    }
    return out;
}

constexpr Param kSetFieldParams[] = {{"name"}, {"data"}};
constexpr Signature kSetField{"set_field", "Flow", Kind::Method, kSetFieldParams,
                              "Overwrite the velocity (n x 3) or temperature (n) cell values, for example to restart."};

PyObject* set_field(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<ExclusiveBorrow>(kSetField, record(self).borrow, args, kwargs, [&](const Args& a) {
        const std::string name = a.str(0);
        const std::string_view raw = a.bytes(1);
        if (raw.size() % 8 != 0) throw ValueErr("float64 buffer length is not a multiple of 8");
        const std::vector<double> v = decode_f64(raw);
        FvSolver& s = record(self).ensure();
        // Name and count are tested together below: on 10 cells the velocity takes 30 values and a
        // temperature 10. A known name with a wrong count ends in the last branch, whose message
        // gives the counts expected.
        const std::size_t n = s.mesh.n_cells, m = v.size();
        if (name == "temperature" && m == n) {
            // Checked before the assignment, so a refused array leaves the field as it was; the
            // other branches do the same.
            require_finite_cells(v, 1, "the temperature");
            s.temperature = s.mesh.from_input_order(v);
            s.level_dt = 0.0;
        } else if (name == "heat_source" && m == n) {
            for (std::size_t c = 0; c < n; ++c)
                if (!std::isfinite(v[c]))
                    throw ValueErr("the heat source must be finite, not NaN or infinite (cell " + std::to_string(c) +
                                   " has " + qor::fmt_shortest(v[c]) + ")");
            // v is in input order, which is why the loop above can report c as the script's cell
            // number, and it is reordered on storing.
            s.heat_source = s.mesh.from_input_order(v);
        } else if (name == "velocity" && m == 3 * n) {
            for (std::size_t i = 0; i < m; ++i)
                if (!std::isfinite(v[i]))
                    throw ValueErr("the velocity must be finite, not NaN or infinite (cell " + std::to_string(i / 3) +
                                   " has " + qor::fmt_shortest(v[i]) + ")");
            require_in_plane_cells(v, s.mesh.dim, "the velocity");
            for (std::size_t i = 0; i < n; ++i) s.velocity[s.mesh.cell_of(i)] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
            // Needed after the last cell is written, so that the face fluxes match the new
            // velocity when the next run starts.
            s.interpolate_fluxes();
        } else {
            throw ValueErr("set_field: '" + name + "' with " + std::to_string(m) +
                           " values not accepted (velocity: 3 per cell; temperature, heat_source: 1 per cell)");
        }
        Py_RETURN_NONE;
    });
}

constexpr Param kPatchParams[] = {{"patch"}};
constexpr Signature kForce{"force", "Flow", Kind::Method, kPatchParams,
                           "Pressure and viscous force on a patch: ((Fx, Fy, Fz), (Fx, Fy, Fz))."};

PyObject* force(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kForce, record(self).borrow, args, kwargs, [&](const Args& a) {
        const FvSolver& s = solved(record(self));
        const std::string name = a.str(0);
        const auto f = s.patch_force(name);
        if (!f) throw ValueErr("no patch named '" + name + "'");
        // Pressure and viscous parts stay separate here, whereas advance adds them up for its
        // rows.
        Ref p = vec_list(f->pressure), v = vec_list(f->viscous);
        return check_py(PyTuple_Pack(2, p.get(), v.get()));
    });
}

constexpr Signature kHeatFlow{"heat_flow", "Flow", Kind::Method, kPatchParams,
                              "Heat flow from a fixed-temperature patch into the fluid (W)."};

PyObject* heat_flow(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kHeatFlow, record(self).borrow, args, kwargs, [&](const Args& a) {
        const FvSolver& s = solved_with_energy(record(self));
        const std::string name = a.str(0);
        // Empty both for an unknown patch and for one without a fixed temperature, and the message
        // names both reasons.
        const auto q = s.patch_heat_flow(name);
        if (!q) throw ValueErr("patch '" + name + "' does not exist or has no fixed temperature");
        return py_float(*q).release();
    });
}

constexpr Signature kMassFlow{"mass_flow", "Flow", Kind::Method, {},
                              "Mass flow out of every patch (negative = inflow)."};

PyObject* mass_flow(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kMassFlow, record(self).borrow, args, kwargs, [&](const Args&) {
        const FvSolver& s = solved(record(self));
        Ref d = new_dict();
        // Each value is a temporary Ref; the dictionary takes its own reference before the Ref is
        // released.
        for (const auto& [name, m] : s.patch_mass_flow())
            check_py(PyDict_SetItemString(d.get(), name.c_str(), py_float(m).get()));
        return d.release();
    });
}

constexpr Param kProbeParams[] = {{"point"}};
constexpr Signature kProbe{"probe", "Flow", Kind::Method, kProbeParams,
                           "Velocity and pressure interpolated at a point inside the domain."};

PyObject* probe(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kProbe, record(self).borrow, args, kwargs, [&](const Args& a) {
        const FvSolver& s = solved(record(self));
        const qor_fv::Vec3 x = a.convert(0, to_vec3);
        // A point that is no place is the script's mistake, not a broken invariant.
        if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])))
            throw ValueErr("a probe point needs finite coordinates, not (" + mech::float_text(x[0]) + ", " +
                           mech::float_text(x[1]) + ", " + mech::float_text(x[2]) + ")");
        Ref d = new_dict();
        set_item(d, "u", py_float(s.probe_velocity(0, x)));
        set_item(d, "v", py_float(s.probe_velocity(1, x)));
        // A 2D mesh has no third velocity component, so the key "w" is left out and not set to 0.
        if (s.mesh.dim == 3) set_item(d, "w", py_float(s.probe_velocity(2, x)));
        // The interpolation also takes pressure values on the boundary, which are worked out from
        // the cell pressures for this call.
        set_item(d, "p", py_float(s.probe(s.pressure, s.pressure_boundary(s.pressure, false), x)));
        return d.release();
    });
}

constexpr Param kWriteVtkParams[] = {{"path"}};
constexpr Signature kWriteVtk{"write_vtk", "Flow", Kind::Method, kWriteVtkParams,
                              "Write cell data (velocity, pressure, temperature if solved, SST fields) to legacy VTK."};

PyObject* write_vtk(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kWriteVtk, record(self).borrow, args, kwargs, [&](const Args& a) {
        const PyFlow& r = record(self);
        const FvSolver& s = solved(r);
        const std::string path = a.path(0);
        using qor_mesh::VtkField;
        // Cell data in the order of the mesh written; the fields borrow these copies.
        const auto& m = s.mesh;
        const std::vector<qor_fv::Vec3> velocity = m.to_input_order(s.velocity);
        std::vector<std::pair<const char*, std::vector<double>>> scalars;
        scalars.emplace_back("pressure", m.to_input_order(s.pressure));
        // Depends on the energy setting of the solver's own copy, so the temperature is left out
        // when the last run did not solve for it.
        if (s.settings.energy) scalars.emplace_back("temperature", m.to_input_order(s.temperature));
        if (s.sst) {
            scalars.emplace_back("k", m.to_input_order(s.sst->k));
            scalars.emplace_back("omega", m.to_input_order(s.sst->omega));
            scalars.emplace_back("eddy_viscosity", m.to_input_order(s.eddy_viscosity));
        }
        // Filled after scalars is complete, since each field refers to an array held there;
        // velocity and scalars must outlive the write.
        std::vector<VtkField> fields;
        fields.push_back({"velocity", VtkField::Vectors(velocity)});
        for (const auto& [name, values] : scalars) fields.push_back({name, VtkField::Scalars(values)});
        // The file receives the mesh that the script gave, which is why the data was put into
        // input order. The handlers go from special to general, so a refused file and a failed
        // operation keep their errno and other failures become a ValueErr with the path in front.
        try {
            qor_mesh::write_vtk_cells(path, *r.mesh.mixed(), fields);
        } catch (const qor_mesh::FileRefused& e) {
            throw_refused(path, e);
        } catch (const qor_mesh::MeshError& e) {
            throw_file_error(path, e);
        } catch (const std::exception& e) {
            throw ValueErr(path + ": " + e.what());
        }
        Py_RETURN_NONE;
    });
}

PyObject* flow_repr(PyObject* self) {
    return guarded([&] {
        SharedBorrow borrow(record(self).borrow);
        const PyFlow& r = record(self);
        const auto* m = fv_mesh(r);
        // "started" means that the solver exists, which a first read of a field also brings about.
        const std::string text = "Flow(" + std::to_string(m ? m->n_cells : 0) + " cells, rho=" +
                                 mech::float_text(r.density) + ", mu=" + mech::float_text(r.viscosity) +
                                 ", patches=" + name_list(r.patches) + ", " + (r.solver ? "started" : "not started") +
                                 ")";
        return py_str(text).release();
    });
}

// Static because the type keeps pointers to these entries. The row of null pointers marks the end
// of the table and must stay last.
PyGetSetDef flow_getset[] = {
    {"patches", get_patches, nullptr,
     const_cast<char*>("Boundary patch names (periodic pairs become internal and are not listed)."), nullptr},
    {"n_cells", get_n_cells, nullptr, nullptr, nullptr},
    {"max_non_orthogonality", get_max_non_orthogonality, nullptr, nullptr, nullptr},
    {"time", get_time, nullptr, nullptr, nullptr},
    {"converged", get_converged, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

MethodTable& flow_methods() {
    // Built on the first call and kept for the life of the process, since the method objects of
    // the type point into it.
    static MethodTable table{
        {kWall, wall},
        {kInlet, inlet},
        {kOutlet, outlet},
        {kSymmetry, symmetry},
        {kTurbulence, turbulence},
        {kSolid, solid},
        {kSolidHeatFlow, solid_heat_flow},
        {kInitial, initial},
        {kSetSettings, set_settings},
        {kGetSettings, get_settings},
        {kSolve, solve},
        {kAdvance, advance},
        {kHistory, history},
        {kField, field},
        {kSetField, set_field},
        {kForce, force},
        {kHeatFlow, heat_flow},
        {kMassFlow, mass_flow},
        {kProbe, probe},
        {kWriteVtk, write_vtk},
    };
    return table;
}

std::string& class_doc() {
    // The text comes from the same Signature that flow_new parses its arguments with, so the two
    // cannot drift apart.
    static std::string doc = docstring(kInit);
    return doc;
}

}  // namespace

int add_flow_type(PyObject* module) {
    // The traverse and clear slots go with the HAVE_GC flag below. An inlet or initial function
    // can refer back to its own Flow, and reference counting alone would not free such a cycle.
    // The entry with 0 ends the list.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(flow_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(FlowObject::gc_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(FlowObject::gc_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(FlowObject::gc_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(flow_repr)},
        {Py_tp_methods, flow_methods().defs()},
        {Py_tp_getset, flow_getset},
        {0, nullptr},
    };
    return add_type(module, "qorvane._core.Flow", static_cast<int>(sizeof(FlowObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

}  // namespace _core::flow
