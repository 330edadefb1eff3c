/*
 * Implements the Python type CompressibleFlow, which collects a mesh, gas data, boundary
 * conditions and an initial state, and then runs a finite-volume solver on them. Until the first
 * computation these inputs wait in the PyCompressible record; ensure() then moves them into a
 * CompressibleSolver, after which conditions and initial state are closed. solve() and advance()
 * drive that solver with the interpreter lock released, while field() and force() read it and fail
 * as long as it does not exist. Cell data enters and leaves in the order of the input mesh, so it
 * is permuted at the border to the solver.
 */
#include "compressible_flow.hpp"

#include "convert.hpp"
#include "gil.hpp"
#include "heap_object.hpp"
#include "mech_common.hpp"
#include "mesh_type.hpp"
#include "method_table.hpp"
#include "name_list.hpp"

#include <qor_linalg/format.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>

namespace _core::flows {

using namespace qor_fv::compressible;
using mech::new_dict;
using mech::py_bool;
using mech::set_item;

namespace {

// Both texts answer setters called once the solver exists: ensure() has by then consumed the
// conditions and the initial state, so a later change would have no effect on the run.
constexpr const char* kConditionsClosed = "boundary conditions must be set before the first solve";
constexpr const char* kInitialClosed = "the initial state must be set before the first solve";

// Used for error strings the solver returns while it runs; unsuitable input is reported through
// ValueErr instead.
[[noreturn]] void runtime_error(const std::string& message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw PyErrorSet{};
}

}  // namespace

Ref centres_bytes(const std::vector<qor_fv::Vec3>& points) { return f64_bytes(std::span(points)); }

// Density follows from the ideal gas law, p / (R t). The tests are written as negated comparisons
// so that NaN fails them too; infinity passes, which is why callers also check finiteness. The
// result is ordered density, three velocity components, pressure, the same order initial_cells()
// expects.
PrimitiveState PyCompressible::state(double p, double t, const qor_fv::Vec3& u) const {
    if (!(p > 0) || !(t > 0)) throw ValueErr("pressure and temperature must be positive");
    return {p / (gas.gas_constant * t), u[0], u[1], u[2], p};
}

// Builds the solver on the first call and returns the same one afterwards. Callers hold the
// exclusive borrow, because this changes the record.
CompressibleSolver& PyCompressible::ensure() {
    if (!solver) {
        if (!pending_mesh) throw ValueErr("the compressible flow could not be started; make a new CompressibleFlow");
        // The mesh leaves the record before the build is tried. If the build fails, there is
        // neither a solver nor a pending mesh, and each later call ends in the message above.
        qor_fv::mesh::FvMesh m = std::move(*pending_mesh);
        pending_mesh.reset();
        auto built = CompressibleSolver::build(std::move(m), gas, std::move(conditions), uniform);
        // A moved-from container has no promised content, so it is emptied explicitly.
        conditions.clear();
        if (auto* err = std::get_if<std::string>(&built)) throw ValueErr(*err);
        CompressibleSolver s = std::move(std::get<CompressibleSolver>(built));
        if (pending_cells) {
            // pending_cells is in input order while the solver numbers cells its own way, so
            // solver cell i takes the row input_of(i). Without this lookup the states would land
            // in the wrong cells. The rows hold primitive values and are converted to the
            // conservative ones the solver keeps.
            for (std::size_t i = 0; i < s.state.size(); ++i)
                s.state[i] = s.to_conservative((*pending_cells)[s.mesh.input_of(i)]);
            pending_cells.reset();
        }
        // The solver is stored only when complete, so r.solver being set means that the initial
        // state is in place.
        solver.emplace(std::move(s));
    }
    // Copied on every call, not just at the build, so a settings() call between two runs, or
    // between two iterations of solve(), takes effect at the next ensure().
    solver->cfl = cfl;
    solver->second_order = second_order;
    return *solver;
}

namespace {

using CompressibleObject = HeapObject<PyCompressible>;

PyCompressible& record(PyObject* self) { return CompressibleObject::of(self); }

// Each item must be a tuple of exactly two strings; a list of two names is refused. An empty
// sequence gives no pairs.
std::vector<std::pair<std::string, std::string>> to_pairs(PyObject* obj) {
    std::vector<std::pair<std::string, std::string>> out;
    for_each_item(obj, [&](std::size_t, PyObject* item) {
        if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) raise_kind_error(item, "tuple of two patch names");
        out.emplace_back(to_str(PyTuple_GetItem(item, 0)), to_str(PyTuple_GetItem(item, 1)));
    });
    return out;
}

// The default texts only document the values and mark the parameters as optional; the numbers used
// are those passed to a.f64 in compressible_new, so the two must be changed together.
constexpr Param kInitParams[] = {
    {"mesh"}, {"gamma", "1.4"}, {"gas_constant", "287.05"}, {"viscosity", "0.0"}, {"prandtl", "0.72"},
    {"periodic", "..."}};
constexpr Signature kInit{"__init__", "CompressibleFlow", Kind::Constructor, kInitParams, ""};

// Checks the gas, builds the finite-volume mesh and prepares the record, but creates no solver:
// conditions can still be set on the new object.
PyObject* compressible_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return bound_call(kInit, args, kwargs, [&](const Args& a) {
        const mesh::PyMesh& m = a.convert(0, mesh::to_mesh);
        Gas gas{a.f64(1, 1.4), a.f64(2, 287.05), a.f64(3, 0.0), a.f64(4, 0.72)};
        std::vector<std::pair<std::string, std::string>> periodic;
        // The default text is "..." and not None, so an explicit None is not treated as omitted
        // and goes to to_pairs.
        if (a.has(5)) periodic = a.convert(5, to_pairs);
        // Negated comparisons again catch NaN. Viscosity alone may be zero.
        if (!(gas.gamma > 1) || !(gas.gas_constant > 0) || !(gas.viscosity >= 0) || !(gas.prandtl > 0))
            throw ValueErr("gamma must exceed 1; the gas constant and Prandtl number must be positive and the "
                           "viscosity zero or positive");
        auto built = qor_fv::mesh::FvMesh::build(*m.mixed(), periodic);
        if (auto* err = std::get_if<std::string>(&built)) throw ValueErr(*err);
        Ref obj = CompressibleObject::create(type);
        PyCompressible& r = record(obj.get());
        auto& fv = std::get<qor_fv::mesh::FvMesh>(built);
        // Names and centres are copied out because the mesh moves into the solver later. store()
        // checks patch names against this copy, and initial_cells() takes the number of cells from
        // the centres.
        for (const auto& p : fv.patches) r.patches.push_back(p.name);
        r.centres = fv.to_input_order(fv.cell_centres);
        r.gas = gas;
        // Needs r.gas, set just above, for the density. With the default gas constant this is air
        // at rest with 101325 / (287.05 * 288.15), about 1.225 kg/m3; it applies unless initial()
        // or initial_cells() replaces it.
        r.uniform = r.state(101325.0, 288.15, {0, 0, 0});
        r.pending_mesh.emplace(std::move(fv));
        return obj.release();
    });
}

// Takes a shared borrow like every reader here, so it raises RuntimeError instead of waiting while
// a computation holds the object.
PyObject* get_patches(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const auto& names = record(self).patches;
        return list_of(names.size(), [&](std::size_t i) { return py_str(names[i]); }).release();
    });
}

PyObject* get_time(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const auto& r = record(self);
        // Before the first computation there is no solver to ask, and the time is 0.
        return py_float(r.solver ? r.solver->time : 0.0).release();
    });
}

// "the {what} on patch '{patch}' must be finite, not NaN or infinite" for a NaN or infinite value.
void require_finite_on(const std::string& patch, const char* what, double value) {
    mech::require_finite(value, ("the " + std::string(what) + " on patch '" + patch + "'").c_str());
}

// The message names the velocity as a whole, not the failing component.
void require_finite_on(const std::string& patch, const char* what, const qor_fv::Vec3& value) {
    for (double v : value) require_finite_on(patch, what, v);
}

void require_finite_state(const std::string& patch, double p, double t, const qor_fv::Vec3& u) {
    require_finite_on(patch, "pressure", p);
    require_finite_on(patch, "temperature", t);
    require_finite_on(patch, "velocity", u);
}

// Checks the patch of a condition and stores it (after the values were checked).
void store(PyCompressible& r, const std::string& name, CompressibleBc bc) {
    // Tested before the name, so after the first solve even an unknown patch gets the message
    // about the order of calls.
    if (r.solver) throw ValueErr(kConditionsClosed);
    bool known = false;
    for (const auto& p : r.patches) known = known || p == name;
    if (!known) throw ValueErr("no patch named '" + name + "' (patches: " + name_list(r.patches) + ")");
    // A second condition on the same patch replaces the first.
    r.conditions[name] = std::move(bc);
}

constexpr Param kStateBcParams[] = {{"patch"}, {"p"}, {"t"}, {"velocity"}};
constexpr Signature kSupersonic{"supersonic_inlet", "CompressibleFlow", Kind::Method, kStateBcParams, ""};
constexpr Signature kFarfield{"farfield", "CompressibleFlow", Kind::Method, kStateBcParams, ""};

// All values are converted and checked before store() touches the record, so a refused call leaves
// the earlier condition in force. farfield() takes the same path with another condition type.
PyObject* supersonic_inlet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSupersonic, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const std::string name = a.str(0);
        const double p = a.f64(1), t = a.f64(2);
        const auto u = a.convert(3, to_vec3);
        // state() refuses zero, negative and NaN values of p and t; the finiteness check after it
        // catches infinite ones and bad velocities, which state() lets through.
        const PrimitiveState w = r.state(p, t, u);
        require_finite_state(name, p, t, u);
        store(r, name, SupersonicInlet{w});
    });
}

PyObject* farfield(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kFarfield, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const std::string name = a.str(0);
        const double p = a.f64(1), t = a.f64(2);
        const auto u = a.convert(3, to_vec3);
        const PrimitiveState w = r.state(p, t, u);
        require_finite_state(name, p, t, u);
        store(r, name, Farfield{w});
    });
}

constexpr Param kInletParams[] = {{"patch"}, {"velocity"}, {"t"}};
constexpr Signature kInlet{"inlet", "CompressibleFlow", Kind::Method, kInletParams, ""};

// Fixes velocity and temperature only. With no pressure given, there is no density to compute, so
// state() is not used and the temperature is tested here.
PyObject* inlet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kInlet, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const std::string name = a.str(0);
        const auto u = a.convert(1, to_vec3);
        const double t = a.f64(2);
        if (!(t > 0)) throw ValueErr("the inlet temperature must be positive");
        require_finite_on(name, "velocity", u);
        require_finite_on(name, "temperature", t);
        store(r, name, Inlet{u, t});
    });
}

constexpr Param kOutletParams[] = {{"patch"}, {"p"}};
constexpr Signature kOutlet{"outlet", "CompressibleFlow", Kind::Method, kOutletParams, ""};

PyObject* outlet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kOutlet, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const std::string name = a.str(0);
        const double p = a.f64(1);
        // NaN fails here; an infinite pressure is greater than zero and is stopped by the next
        // check.
        if (!(p > 0)) throw ValueErr("the outlet pressure must be positive");
        require_finite_on(name, "pressure", p);
        store(r, name, Outlet{p});
    });
}

constexpr Param kPatchParams[] = {{"patch"}};
constexpr Signature kExtrapolate{"extrapolate", "CompressibleFlow", Kind::Method, kPatchParams, ""};
constexpr Signature kSlipWall{"slip_wall", "CompressibleFlow", Kind::Method, kPatchParams, ""};

PyObject* extrapolate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kExtrapolate, record(self), args, kwargs,
                            [](const Args& a, PyCompressible& r) { store(r, a.str(0), Extrapolate{}); });
}

PyObject* slip_wall(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSlipWall, record(self), args, kwargs,
                            [](const Args& a, PyCompressible& r) { store(r, a.str(0), SlipWall{}); });
}

constexpr Param kWallParams[] = {{"patch"}, {"velocity", "..."}, {"temperature", "None"}};
constexpr Signature kWall{"wall", "CompressibleFlow", Kind::Method, kWallParams, ""};

// Both values are optional, but in different ways: an omitted velocity means a wall at rest, while
// an omitted or None temperature is passed on as an empty optional rather than a number.
PyObject* wall(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kWall, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const std::string name = a.str(0);
        // The default text is "...", so None counts as a given velocity and goes to to_vec3.
        const qor_fv::Vec3 u = a.has(1) ? a.convert(1, to_vec3) : qor_fv::Vec3{0, 0, 0};
        std::optional<double> t;
        if (a.has(2)) t = a.f64(2);
        // Finiteness comes first here, so a NaN temperature is reported as not finite rather than
        // as not positive.
        require_finite_on(name, "velocity", u);
        if (t) require_finite_on(name, "temperature", *t);
        if (t && !(*t > 0.0)) throw ValueErr("the wall temperature must be positive (kelvin)");
        store(r, name, Wall{u, t});
    });
}

constexpr Param kInitialParams[] = {{"p"}, {"t"}, {"velocity"}};
constexpr Signature kInitial{"initial", "CompressibleFlow", Kind::Method, kInitialParams, "Uniform initial state."};

// Sets one state for all cells. The record changes only after every check has passed.
PyObject* initial(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kInitial, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const double p = a.f64(0), t = a.f64(1);
        const auto u = a.convert(2, to_vec3);
        if (r.solver) throw ValueErr(kInitialClosed);
        const PrimitiveState w = r.state(p, t, u);
        mech::require_finite(p, "the initial pressure");
        mech::require_finite(t, "the initial temperature");
        for (double v : u) mech::require_finite(v, "the initial velocity");
        r.uniform = w;
        // ensure() prefers per-cell rows over the uniform state, so older rows must go or this
        // call would have no effect. The last of initial() and initial_cells() wins.
        r.pending_cells.reset();
    });
}

constexpr Param kInitialCellsParams[] = {{"data"}};
constexpr Signature kInitialCells{
    "initial_cells", "CompressibleFlow", Kind::Method, kInitialCellsParams,
    "Initial state per cell: (n, 5) float64 bytes of density, velocity x, y, z, pressure."};

// Decodes and checks all rows in a local vector and hands them over at the end; a bad value leaves
// the previous initial state untouched.
PyObject* initial_cells(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kInitialCells, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        const std::string_view raw = a.bytes(0);
        if (r.solver) throw ValueErr(kInitialClosed);
        // The division below drops a remainder: 41 bytes for one cell would give 41 / 8 = 5 and
        // pass as complete.
        if (raw.size() % 8 != 0) throw ValueErr("float64 buffer length is not a multiple of 8");
        const std::size_t n = r.centres.size();
        // For 100 cells this asks for 500 values, that is 4000 bytes.
        if (raw.size() / 8 != 5 * n) throw ValueErr("initial_cells needs 5 values per cell");
        std::vector<PrimitiveState> rows(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < 5; ++k) {
                std::uint64_t bits;
                // Value k of cell i starts at byte 8 * (5 * i + k): the pressure of cell 2 is at 8
                // * 14 = 112. The copy goes through memcpy because the buffer need not be aligned
                // for a double.
                std::memcpy(&bits, raw.data() + 8 * (5 * i + k), 8);
                // The bytes are read as little-endian, so a big-endian machine has to swap them.
                if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
                rows[i][k] = std::bit_cast<double>(bits);
            }
        for (const auto& w : rows)
            if (!(w[0] > 0) || !(w[4] > 0)) throw ValueErr("initial density and pressure must be positive in every cell");
        // An infinite density or pressure passed the test above and a NaN velocity passed none:
        // the first step then "lost positivity" as if the Courant number were too large.
        auto finite_in_every_cell = [&](std::size_t first, std::size_t last, const char* what) {
            for (const auto& w : rows)
                for (std::size_t k = first; k < last; ++k)
                    if (!std::isfinite(w[k]))
                        throw ValueErr(std::string(what) + " must be finite in every cell, not NaN or infinite");
        };
        // The column ranges follow the row layout: 0 density, 1 to 3 velocity, 4 pressure; the end
        // index is exclusive.
        finite_in_every_cell(4, 5, "the initial pressure");
        finite_in_every_cell(1, 4, "the initial velocity");
        finite_in_every_cell(0, 1, "the initial density");
        r.pending_cells = std::move(rows);
    });
}

constexpr Param kSettingsParams[] = {{"cfl", "None"}, {"second_order", "None"}};
constexpr Signature kSettings{"settings", "CompressibleFlow", Kind::Method, kSettingsParams, ""};

// Omitted or None settings keep their value. Both arguments are converted and the Courant number
// is checked before either is stored, so a failing call changes nothing. The new values reach the
// solver at the next ensure().
PyObject* settings(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSettings, record(self), args, kwargs, [](const Args& a, PyCompressible& r) {
        std::optional<double> cfl;
        std::optional<bool> second;
        if (a.has(0)) cfl = a.f64(0);
        if (a.has(1)) second = a.flag(1);
        // The upper end is allowed: 2 passes, while 0 and NaN do not.
        if (cfl && !(*cfl > 0 && *cfl <= 2)) throw ValueErr("the Courant number must lie in (0, 2]");
        if (cfl) r.cfl = *cfl;
        if (second) r.second_order = *second;
    });
}

// True only for a real boolean false. A callback that returns None, as one without a return
// statement does, or the integer 0, does not stop the solve.
bool is_false(PyObject* obj) { return py_boolean(obj) == 0; }

// Runs f with the lock released; rethrows what it threw.
template <class F>
void released(F&& f) {
    // run_released hands back the exception instead of letting it escape, so it is rethrown only
    // after that call has ended.
    std::exception_ptr failure = mech::run_released(std::forward<F>(f));
    if (failure) std::rethrow_exception(failure);
}

constexpr Param kSolveParams[] = {{"tol", "1e-6"}, {"max_iter", "20000"}, {"callback", "None"}};
constexpr Signature kSolve{
    "solve", "CompressibleFlow", Kind::Method, kSolveParams,
    "Steady state by local time stepping. Returns {iterations, converged, residual}.\n"
    "`callback(iteration, residual)` may return False to stop; the solver is borrowed for one\n"
    "iteration at a time, so the callback may read the flow."};

// Bound with bound_call and not borrowed_call, because a borrow held for the whole run would lock
// the callback out of the object. With max_iter = 0 no solver is built, and the result is 0
// iterations, not converged, residual 0.
PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kSolve, args, kwargs, [&](const Args& a) {
        const double tol = a.f64(0, 1e-6);
        const std::uint64_t max_iter = a.u64(1, 20000);
        // An explicit None was already turned into an omitted argument by Args.
        PyObject* callback = a.has(2) ? a.get(2) : nullptr;
        // As Flow's tol: an infinite one reported the eleventh iteration converged whatever its
        // residual, a NaN or negative one ran every iteration unasked (tol = 0 asks for that).
        if (!(tol >= 0.0 && std::isfinite(tol)))
            throw ValueErr("tol must be zero or a positive residual such as 1e-6, not " + qor::fmt_shortest(tol));
        PyCompressible& r = record(self);
        bool converged = false;
        double largest = 0.0, relative = 0.0;
        std::uint64_t done = 0;
        for (std::uint64_t i = 0; i < max_iter; ++i) {
            // Gives Ctrl-C a chance once per iteration; the exception it raises ends the solve,
            // and the iterations already done stay in the solver.
            if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
            {
                // Ends with this block, before the callback runs. Taking it anew each time also
                // means that a borrow still held elsewhere makes the next iteration fail with
                // "Already borrowed".
                ExclusiveBorrow b(r.borrow);
                CompressibleSolver& s = r.ensure();
                std::variant<double, std::string> out;
                released([&] { out = s.steady_iteration(); });
                if (auto* err = std::get_if<std::string>(&out)) runtime_error(*err);
                const double raw = std::get<double>(out);
                // The residual is reported relative to the largest seen so far, not to the first.
                // Raw values 4, 8, 2 give largest 4, 8, 8 and relative 1, 1, 0.25. If every raw
                // value is zero, the result is 0 rather than a division by zero.
                if (raw > largest) largest = raw;
                relative = largest > 0 ? raw / largest : 0.0;
            }
            // Set before the callback, so an iteration after which the callback stops the run is
            // counted.
            done = i + 1;
            if (callback != nullptr) {
                Ref it = py_int(i + 1), res = py_float(relative);
                Ref ret = Ref::steal(PyObject_CallFunctionObjArgs(callback, it.get(), res.get(), nullptr));
                if (!ret) throw PyErrorSet{};
                // Leaves before the convergence test: a run stopped by the callback reports
                // converged as False even if the residual was below tol.
                if (is_false(ret.get())) break;
            }
            // The index starts at 0, so convergence is accepted from the eleventh iteration at the
            // earliest. The comparison is strict, so tol = 0 is never met and the run goes on to
            // max_iter or the callback's stop.
            if (i >= 10 && relative < tol) {
                converged = true;
                break;
            }
        }
        Ref d = new_dict();
        set_item(d, "iterations", py_int(done));
        set_item(d, "converged", py_bool(converged));
        set_item(d, "residual", py_float(relative));
        return d.release();
    });
}

constexpr Param kAdvanceParams[] = {{"t_end"}};
constexpr Signature kAdvance{
    "advance", "CompressibleFlow", Kind::Method, kAdvanceParams,
    "Advance in time to `t_end` (global time step from the Courant number). Returns the steps."};

// Unlike solve(), this holds the exclusive borrow for the whole run, since no script function is
// called in between. Another thread reading the object meanwhile gets "Already mutably borrowed".
PyObject* advance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<ExclusiveBorrow>(kAdvance, record(self).borrow, args, kwargs, [&](const Args& a) {
        const double t_end = a.f64(0);
        // The global step is cut to t_end - time: an infinite end is never reached.
        mech::require_finite(t_end, "the end time t_end");
        CompressibleSolver& s = record(self).ensure();
        std::variant<std::uint64_t, std::string> out;
        auto go_on = [](double) {
            // The solver calls this while released() has given up the interpreter lock, so the
            // lock must be taken back before touching the interpreter.
            GilGuard gil;
            if (PyErr_CheckSignals() < 0) {
                PyErr_Clear();
                return false;
            }
            return true;
        };
        released([&] { out = s.advance_to(t_end, go_on); });
        if (auto* err = std::get_if<std::string>(&out)) runtime_error(*err);
        return py_int(std::get<std::uint64_t>(out)).release();
    });
}

constexpr Signature kCentres{"centres", "CompressibleFlow", Kind::Method, {}, ""};

// Reads the copy made at construction, so it works before any solver exists and while conditions
// are still being set.
PyObject* centres(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kCentres, record(self).borrow, args, kwargs,
                                       [&](const Args&) { return centres_bytes(record(self).centres).release(); });
}

// Returns a new reference that the caller owns, ready to be the result of a body.
PyObject* scalars(const std::vector<double>& v) { return f64_bytes(std::span<const double>(v)).release(); }

constexpr Param kFieldParams[] = {{"name"}};
constexpr Signature kField{"field", "CompressibleFlow", Kind::Method, kFieldParams,
                           "density, pressure, temperature, mach (n) or velocity (n, 3), as float64 bytes."};

PyObject* field(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kField, record(self).borrow, args, kwargs, [&](const Args& a) {
        const PyCompressible& r = record(self);
        // Checked before the name is converted, so without a solver every name gets this message.
        if (!r.solver) throw ValueErr("no solution yet: call solve() or advance() first");
        const std::string name = a.str(0);
        const CompressibleSolver& s = *r.solver;
        const auto& m = s.mesh;
        // Each quantity is brought from the solver's cell order back to input order, so value i
        // belongs to the same cell as row i of initial_cells() and of centres(). The result is a
        // bytes object of its own and does not follow later iterations.
        if (name == "density") return scalars(m.to_input_order(s.density()));
        if (name == "pressure") return scalars(m.to_input_order(s.pressure()));
        if (name == "temperature") return scalars(m.to_input_order(s.temperature()));
        if (name == "mach") return scalars(m.to_input_order(s.mach()));
        if (name == "velocity") {
            const std::vector<qor_fv::Vec3> v = m.to_input_order(s.velocity());
            return f64_bytes(std::span(v)).release();
        }
        if (name == "centres") return centres_bytes(m.to_input_order(m.cell_centres)).release();
        if (name == "volumes") return scalars(m.to_input_order(m.cell_volumes));
        throw ValueErr("unknown field '" + name + "'");
    });
}

constexpr Param kForceParams[] = {{"patch"}};
constexpr Signature kForce{"force", "CompressibleFlow", Kind::Method, kForceParams,
                           "Pressure force of the gas on a patch."};

PyObject* force(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kForce, record(self).borrow, args, kwargs, [&](const Args& a) {
        const PyCompressible& r = record(self);
        if (!r.solver) throw ValueErr("no solution yet");
        const std::string name = a.str(0);
        // Empty when the solver has no patch of that name, which becomes a ValueErr here instead
        // of a zero force.
        const auto f = r.solver->patch_force(name);
        if (!f) throw ValueErr("no patch named '" + name + "'");
        return mech::float_list({(*f)[0], (*f)[1], (*f)[2]}).release();
    });
}

// The null setters make both attributes read-only; the row of nulls ends the table for the
// interpreter.
PyGetSetDef compressible_getset[] = {
    {"patches", get_patches, nullptr, nullptr, nullptr},
    {"time", get_time, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static because the type keeps pointing to these method definitions for as long as it lives. A
// new method needs its Signature row and an entry here to be visible from Python.
MethodTable& compressible_methods() {
    static MethodTable table{
        {kCentres, centres},   {kSupersonic, supersonic_inlet}, {kFarfield, farfield},
        {kInlet, inlet},       {kOutlet, outlet},               {kExtrapolate, extrapolate},
        {kSlipWall, slip_wall}, {kWall, wall},                  {kInitial, initial},
        {kInitialCells, initial_cells}, {kSettings, settings},  {kSolve, solve},
        {kAdvance, advance},   {kField, field},                 {kForce, force},
    };
    return table;
}

// Derived from the constructor's row, so the text starts with CompressibleFlow(mesh, gamma=1.4 and
// goes on through the other defaults.
std::string& class_doc() {
    static std::string doc = docstring(kInit);
    return doc;
}

}  // namespace

// Tells a real boolean from other objects: 1 for true, 0 for false, -1 for anything else.
// Truthiness alone is not enough, hence the integer 0 gives -1. The numpy scalar is recognised by
// the names of its type, which needs no import of numpy.
int py_boolean(PyObject* obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False) return 0;
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
        // A failed attribute lookup leaves an exception set; it is cleared because -1 is an
        // ordinary answer here, not an error.
        PyErr_Clear();
        return -1;
    }
    if (to_str(module.get()) != "numpy" || to_str(name.get()) != "bool_") return -1;
    // Reached only for the numpy scalar. Here a negative value is a real failure with its
    // exception set, so it is thrown and not returned as -1.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw PyErrorSet{};
    return truth;
}

// Registers the type from its slots. Without the base-type flag Python code cannot subclass it,
// and the immutable flag keeps scripts from replacing its methods. The slot with id 0 ends the
// list.
int add_compressible_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(compressible_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(CompressibleObject::plain_dealloc)},
        {Py_tp_methods, compressible_methods().defs()},
        {Py_tp_getset, compressible_getset},
        {0, nullptr},
    };
    return add_type(module, "qorvane._core.CompressibleFlow", static_cast<int>(sizeof(CompressibleObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

}  // namespace _core::flows
