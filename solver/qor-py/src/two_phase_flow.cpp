/*
 * Lets Python build a two-fluid solver on a mesh, fill in the volume fraction of the first fluid,
 * step it through time and read results back. Construction checks its input and builds the solver
 * before the Python object exists, and methods then work on that one stored solver. The solver
 * numbers cells in its own order, so data crossing to or from Python per cell is converted to the
 * order of the input mesh. Reads take a shared borrow, while the time loop takes an exclusive
 * borrow for one step at a time and gives it up between steps.
 */
#include "two_phase_flow.hpp"

#include "compressible_flow.hpp"
#include "convert.hpp"
#include "error_slot.hpp"
#include "heap_object.hpp"
#include "mech_common.hpp"
#include "mesh_type.hpp"
#include "method_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <span>

namespace _core::flows {

using qor_fv::multiphase::VofBc;
using qor_fv::multiphase::VofSolver;

namespace {

using VofObject = HeapObject<PyVof>;

PyVof& record(PyObject* self) { return VofObject::of(self); }

// Sets the Python error first and then throws PyErrorSet, which carries no message of its own;
// throwing it with no Python error set would lose the reason.
[[noreturn]] void runtime_error(const std::string& message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw PyErrorSet{};
}

// Turns {patch name: (kind, pressure, fraction)} into solver conditions in two passes. The first
// checks the Python types of the whole dict, the second the values, so a wrongly typed entry is
// reported before a bad value in an earlier one. An entry such as "top": ("pressure", 0.0, 1.0)
// lets the first fluid in at the top. Patch names are not compared with the mesh here.
std::map<std::string, VofBc> to_bcs(PyObject* obj) {
    check_dict(obj);
    std::map<std::string, VofBc> out;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    std::vector<std::pair<std::string, std::tuple<std::string, double, double>>> raw;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) raise_kind_error(key, "str");
        if (!PyTuple_Check(value) || PyTuple_Size(value) != 3) raise_kind_error(value, "tuple of (str, float, float)");
        raw.emplace_back(to_str(key), std::tuple{to_str(PyTuple_GetItem(value, 0)), to_f64(PyTuple_GetItem(value, 1)),
                                                 to_f64(PyTuple_GetItem(value, 2))});
    }
    for (const auto& [name, v] : raw) {
        const auto& [kind, p, a] = v;
        VofBc bc;
        if (kind == "wall") {
            bc.kind = VofBc::Kind::Wall;
        } else if (kind == "slip") {
            // Walls and slip patches ignore both numbers, though the tuple must still hold them
            // and they must convert to floats.
            bc.kind = VofBc::Kind::Slip;
        } else if (kind == "pressure") {
            mech::require_finite(p, ("the pressure on patch '" + name + "'").c_str());
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too.
            if (!(a >= 0 && a <= 1)) throw ValueErr("the inflow volume fraction must lie in [0, 1]");
            bc = VofBc{VofBc::Kind::Pressure, p, a};
        } else {
            throw ValueErr("unknown two-phase boundary '" + kind + "' (wall, slip, pressure)");
        }
        out[name] = bc;
    }
    return out;
}

// The position in this table is the index vof_new passes to its Args, so a reordering here must be
// repeated there.
constexpr Param kInitParams[] = {{"mesh"},       {"density1"}, {"viscosity1"}, {"density2"},
                                 {"viscosity2"}, {"gravity"},  {"bcs"}};
constexpr Signature kInit{"__init__", "TwoPhaseFlow", Kind::Constructor, kInitParams, ""};

// Checks and builds everything before VofObject::create, so a refused argument or a failed build
// leaves no half-filled object behind. Both build calls report failure as a string in their
// variant, which becomes a ValueErr.
PyObject* vof_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return bound_call(kInit, args, kwargs, [&](const Args& a) {
        const mesh::PyMesh& m = a.convert(0, mesh::to_mesh);
        const qor_fv::multiphase::PhaseProperties props{a.f64(1), a.f64(2), a.f64(3), a.f64(4)};
        const qor_fv::Vec3 g = a.convert(5, to_vec3);
        for (double v : g) mech::require_finite(v, "gravity");
        const std::map<std::string, VofBc> bcs = a.convert(6, to_bcs);
        auto built = qor_fv::mesh::FvMesh::build(*m.mixed(), {});
        if (auto* err = std::get_if<std::string>(&built)) throw ValueErr(*err);
        auto& fv = std::get<qor_fv::mesh::FvMesh>(built);
        // The patch names are copied out now because fv is moved into the solver just below.
        std::vector<std::string> names;
        for (const auto& p : fv.patches) names.push_back(p.name);
        auto solver = VofSolver::build(std::move(fv), props, g, bcs);
        if (auto* err = std::get_if<std::string>(&solver)) throw ValueErr(*err);
        Ref obj = VofObject::create(type);
        PyVof& r = record(obj.get());
        r.solver.emplace(std::move(std::get<VofSolver>(solver)));
        r.patches = std::move(names);
        // The input mesh is kept beside the solver because set_alpha_by needs the nodes of each
        // cell in input numbering.
        r.mesh = m.mixed();
        return obj.release();
    });
}

// Shared body of the number properties: value computes a Ref from the solver while the shared
// borrow is held, and release hands that reference to the caller.
template <class F>
PyObject* getter(PyObject* self, F value) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        return value(*record(self).solver).release();
    });
}

PyObject* get_patches(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow b(record(self).borrow);
        const auto& names = record(self).patches;
        return list_of(names.size(), [&](std::size_t i) { return py_str(names[i]); }).release();
    });
}
PyObject* get_time(PyObject* self, void*) {
    return getter(self, [](const VofSolver& s) { return py_float(s.time); });
}
PyObject* get_volume_of_first(PyObject* self, void*) {
    return getter(self, [](const VofSolver& s) {
        // Both arrays are in solver order, so they pair up without conversion. Volumes 2 and 3
        // with fractions 1 and 0.5 give 3.5.
        double v = 0.0;
        for (std::size_t c = 0; c < s.alpha.size(); ++c) v += s.alpha[c] * s.mesh.cell_volumes[c];
        return py_float(v);
    });
}
PyObject* get_clipped_volume(PyObject* self, void*) {
    return getter(self, [](const VofSolver& s) { return py_float(s.clipped_volume); });
}

constexpr Signature kCentres{"centres", "TwoPhaseFlow", Kind::Method, {}, ""};

PyObject* centres(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kCentres, record(self).borrow, args, kwargs, [&](const Args&) {
        const auto& m = record(self).solver->mesh;
        return centres_bytes(m.to_input_order(m.cell_centres)).release();
    });
}

constexpr Param kSetAlphaParams[] = {{"data"}};
constexpr Signature kSetAlpha{"set_alpha", "TwoPhaseFlow", Kind::Method, kSetAlphaParams,
                              "Set the volume fraction of the first fluid per cell (float64 bytes, values in [0, 1])."};

// Decodes and checks all values into a local vector, and replaces the solver's fractions only at
// the end, so a bad value in the last cell leaves the old field whole.
PyObject* set_alpha(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSetAlpha, record(self), args, kwargs, [](const Args& a, PyVof& r) {
        const std::string_view raw = a.bytes(0);
        // The two length tests give different messages. For 10 cells, 84 bytes fail here and 88
        // bytes, being 11 values, fail the next test.
        if (raw.size() % 8 != 0) throw ValueErr("float64 buffer length is not a multiple of 8");
        const std::size_t n = r.solver->mesh.n_cells;
        if (raw.size() / 8 != n) throw ValueErr("alpha needs one value in [0, 1] per cell");
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t bits;
            // Copied through memcpy because the buffer need not be aligned for a double. The input
            // is read as little-endian, hence the swap on big-endian hosts.
            std::memcpy(&bits, raw.data() + 8 * i, 8);
            if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
            v[i] = std::bit_cast<double>(bits);
            if (!(v[i] >= 0 && v[i] <= 1)) throw ValueErr("alpha needs one value in [0, 1] per cell");
        }
        // Python gives values in input order; storing v directly would put fractions in the wrong
        // cells wherever the two orders differ.
        r.solver->alpha = r.solver->mesh.from_input_order(v);
    });
}

// Bounds the work per cell: 64 points per direction already mean 4096 calls in 2D and 262144 in
// 3D.
constexpr std::uint64_t kMaxAlphaSamples = 64;

// The "6" here is signature text; the value used comes from a.u64(1, 6), so the two must be
// changed together.
constexpr Param kSetAlphaByParams[] = {{"inside"}, {"samples", "6"}};
constexpr Signature kSetAlphaBy{"set_alpha_by", "TwoPhaseFlow", Kind::Method, kSetAlphaByParams,
                                "Volume fraction from `inside(x, y, z) -> bool`, sampled on n x n (x n) points per "
                                "cell."};

// Samples the axis-aligned box around each cell's nodes on a regular grid and stores the share of
// points that inside accepts.
PyObject* set_alpha_by(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSetAlphaBy, record(self), args, kwargs, [](const Args& a, PyVof& r) {
        PyObject* inside = a.get(0);
        std::uint64_t k = a.u64(1, 6);
        // Zero samples would divide by zero below, so it is treated as one point in the middle of
        // the box.
        if (k == 0) k = 1;
        // k^dim calls of `inside` per cell, none of which can be interrupted.
        if (k > kMaxAlphaSamples)
            throw ValueErr("samples must be at most " + std::to_string(kMaxAlphaSamples) + " points per direction, not " +
                           std::to_string(k));
        VofSolver& s = *r.solver;
        // Outside 3D the third loop runs once and z is taken from the cell centre, so 6 samples
        // cost 36 calls per cell instead of 216.
        const std::uint64_t m = s.mesh.dim == 3 ? k : 1;
        ErrorSlot slot;
        const auto& mm = *r.mesh;
        // Cell by cell in the mesh's order.
        for (std::size_t i = 0; i < s.mesh.n_cells; ++i) {
            // i numbers cells as the input mesh does and c as the solver does: nodes are looked up
            // with i, centres and fractions with c.
            const std::uint64_t c = s.mesh.cell_of(i);
            // The box starts inside out, at plus and minus infinity, so the first node sets both
            // bounds.
            qor_fv::Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()};
            qor_fv::Vec3 hi{-lo[0], -lo[1], -lo[2]};
            for (auto node : mm.cells[i].nodes)
                for (int d = 0; d < 3; ++d) {
                    lo[d] = std::min(lo[d], mm.nodes[node][d]);
                    hi[d] = std::max(hi[d], mm.nodes[node][d]);
                }
            std::uint64_t in = 0;
            // This i hides the cell index, so anything that depends on the cell has to be worked
            // out before these loops.
            for (std::uint64_t i = 0; i < k; ++i)
                for (std::uint64_t j = 0; j < k; ++j)
                    for (std::uint64_t l = 0; l < m; ++l) {
                        // The half puts each point in the middle of its slice: from 0 to 1 with k
                        // = 2 the points are 0.25 and 0.75, never on the box faces.
                        const double x = lo[0] + (i + 0.5) * (hi[0] - lo[0]) / k;
                        const double y = lo[1] + (j + 0.5) * (hi[1] - lo[1]) / k;
                        const double z = s.mesh.dim == 3 ? lo[2] + (l + 0.5) * (hi[2] - lo[2]) / k
                                                         : s.mesh.cell_centres[c][2];
                        Ref px = py_float(x), py = py_float(y), pz = py_float(z);
                        Ref out = Ref::steal(PyObject_CallFunctionObjArgs(inside, px.get(), py.get(), pz.get(), nullptr));
                        if (!out) {
                            store_current(slot);
                            continue;
                        }
                        const int b = py_boolean(out.get());
                        if (b < 0) {
                            PyErr_SetString(PyExc_TypeError, "inside(x, y, z) must return a bool");
                            store_current(slot);
                            continue;
                        }
                        in += static_cast<std::uint64_t>(b);
                    }
            // With k = 6 in 2D, 9 accepted points of 36 give a fraction of 0.25.
            s.alpha[c] = static_cast<double>(in) / static_cast<double>(k * k * m);
        }
        raise_if_set(slot);
    });
}

constexpr Param kSettingsParams[] = {{"max_courant", "None"}, {"max_dt", "None"}};
constexpr Signature kSettings{"settings", "TwoPhaseFlow", Kind::Method, kSettingsParams, ""};

// An argument left out or given as None keeps its current value. The negated comparisons also
// refuse NaN.
PyObject* settings(PyObject* self, PyObject* args, PyObject* kwargs) {
    return mech::setup_call(kSettings, record(self), args, kwargs, [](const Args& a, PyVof& r) {
        std::optional<double> courant, dt;
        if (a.has(0)) courant = a.f64(0);
        if (a.has(1)) dt = a.f64(1);
        // Both checked before either is set: a refused call leaves the settings as they were.
        if (courant && !(*courant > 0 && *courant <= 0.5))
            throw ValueErr("the Courant limit must lie in (0, 0.5] for the explicit volume fraction");
        if (dt && !(*dt > 0)) throw ValueErr("max_dt must be positive");
        if (courant) r.solver->max_courant = *courant;
        if (dt) r.solver->max_dt = *dt;
    });
}

// A negative result from py_boolean, meaning not a bool, does not count as False, so a callback
// that returns nothing lets the run go on.
bool is_false(PyObject* obj) { return py_boolean(obj) == 0; }

constexpr Param kAdvanceParams[] = {{"t_end"}, {"callback", "None"}};
constexpr Signature kAdvance{
    "advance", "TwoPhaseFlow", Kind::Method, kAdvanceParams,
    "Advance to `t_end`; `callback(time)` after each step may return False to stop. The\n"
    "solver is borrowed for one step at a time, so the callback may read the flow."};

// Steps until t_end, a False from the callback, an error or a signal, and returns the number of
// steps taken in this call. Steps finished before an error stay in the solver.
PyObject* advance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return bound_call(kAdvance, args, kwargs, [&](const Args& a) {
        const double t_end = a.f64(0);
        mech::require_finite(t_end, "the end time t_end");
        PyObject* callback = a.has(1) ? a.get(1) : nullptr;
        PyVof& r = record(self);
        {
            // A max_dt at the largest double counts as no limit set. Starting at rest from time 0
            // with t_end = 2, the limit becomes 0.02, and it stays in force for later calls; a
            // max_dt given through settings is left alone.
            ExclusiveBorrow b(r.borrow);
            VofSolver& s = *r.solver;
            // The cap from rest applies only to a run that goes forward: an end time
            // already reached must not leave a cap of 0 behind.
            if (s.max_dt == std::numeric_limits<double>::max() && t_end > s.time &&
                std::all_of(s.flux.begin(), s.flux.end(), [](double f) { return f == 0.0; }))
                s.max_dt = (t_end - s.time) / 100;
        }
        if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
        std::uint64_t steps = 0;
        for (;;) {
            // Copied out of the solver inside the borrow, so the callback's argument needs no
            // access to the solver once the borrow has ended.
            double time = 0;
            {
                // The scope ends before the callback runs; holding this borrow across the callback
                // would shut it out of the properties and field.
                ExclusiveBorrow b(r.borrow);
                VofSolver& s = *r.solver;
                // The relative tolerance avoids a tiny extra step when rounding leaves the time
                // just short of t_end.
                if (s.time >= 0.999999999999 * t_end) break;
                // The last step is cut to land on t_end: with a stable step of 0.3 and t_end = 1
                // from 0, the steps are 0.3, 0.3, 0.3 and about 0.1.
                const double dt = std::min(s.stable_dt(), t_end - s.time);
                std::variant<double, std::string> out;
                // The step must touch no Python objects, since it runs without the interpreter
                // lock. A C++ exception comes back as a pointer and is rethrown only after
                // run_released has returned.
                std::exception_ptr failure = mech::run_released([&] { out = s.step(dt); });
                if (failure) std::rethrow_exception(failure);
                if (auto* err = std::get_if<std::string>(&out)) runtime_error(*err);
                time = s.time;
            }
            // Counted before the callback, so a run stopped by its first callback returns 1.
            ++steps;
            if (callback != nullptr) {
                Ref t = py_float(time);
                Ref ret = Ref::steal(PyObject_CallFunctionObjArgs(callback, t.get(), nullptr));
                if (!ret) throw PyErrorSet{};
                if (is_false(ret.get())) break;
            }
            // Signal handlers are Python code that may use this object, so they run here, after
            // the step's borrow has ended.
            if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
        }
        return py_int(steps).release();
    });
}

PyObject* scalars(const std::vector<double>& v) { return f64_bytes(std::span<const double>(v)).release(); }

constexpr Param kFieldParams[] = {{"name"}};
constexpr Signature kField{"field", "TwoPhaseFlow", Kind::Method, kFieldParams,
                           "alpha, pressure (n), velocity (n, 3), centres (n, 3) or volumes (n), as float64 bytes."};

// Returns the named values in input cell order, matching what set_alpha accepts, so alpha read
// here can be passed back unchanged.
PyObject* field(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kField, record(self).borrow, args, kwargs, [&](const Args& a) {
        const std::string name = a.str(0);
        const VofSolver& s = *record(self).solver;
        const auto& m = s.mesh;
        if (name == "alpha") return scalars(m.to_input_order(s.alpha));
        if (name == "pressure") return scalars(m.to_input_order(s.pressure));
        if (name == "volumes") return scalars(m.to_input_order(m.cell_volumes));
        if (name == "velocity") {
            // Named so that the span below refers to storage that outlives the conversion to
            // bytes.
            const std::vector<qor_fv::Vec3> v = m.to_input_order(s.velocity);
            return f64_bytes(std::span(v)).release();
        }
        if (name == "centres") return centres_bytes(m.to_input_order(m.cell_centres)).release();
        throw ValueErr("unknown field '" + name + "'");
    });
}

// The null setters make these properties read-only. The table is static because the type's
// descriptors keep pointing into it.
PyGetSetDef vof_getset[] = {
    {"patches", get_patches, nullptr, nullptr, nullptr},
    {"time", get_time, nullptr, nullptr, nullptr},
    {"volume_of_first", get_volume_of_first, nullptr, nullptr, nullptr},
    {"clipped_volume", get_clipped_volume, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A function-local static, built on first use and kept from then on, because Python's method
// objects point to these definitions for as long as the type lives.
MethodTable& vof_methods() {
    static MethodTable table{
        {kCentres, centres}, {kSetAlpha, set_alpha}, {kSetAlphaBy, set_alpha_by},
        {kSettings, settings}, {kAdvance, advance},  {kField, field},
    };
    return table;
}

std::string& class_doc() {
    static std::string doc = docstring(kInit);
    return doc;
}

}  // namespace

// The type lacks the base-type flag, so Python code cannot subclass it, and the immutable flag
// stops attributes being set on the class. The slot list must end with the zero entry.
int add_two_phase_type(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc().c_str())},
        {Py_tp_new, reinterpret_cast<void*>(vof_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(VofObject::plain_dealloc)},
        {Py_tp_methods, vof_methods().defs()},
        {Py_tp_getset, vof_getset},
        {0, nullptr},
    };
    return add_type(module, "qorvane._core.TwoPhaseFlow", static_cast<int>(sizeof(VofObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

}  // namespace _core::flows
