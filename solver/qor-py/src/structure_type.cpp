/*
 * Implements a beam and shell model that a script builds call by call and then analyses. The
 * constructor fixes the nodes; members, supports and loads name them by zero-based index, which is
 * checked against the coordinates. The section helpers need no object and return the six-number
 * tuple that add_beam takes. add_beam and add_shell finish their checks before they append, so a
 * refused call leaves the model as it was. solve and modal only read the model, run the library
 * through compute under a shared borrow, and return a dict.
 */
#include "structure_type.hpp"

#include "heap_object.hpp"
#include "mech_common.hpp"
#include "method_table.hpp"
#include "module_functions.hpp"
#include "ply_records.hpp"

#include <qor_mech/structural/structure.hpp>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <string>

namespace _core::mech {

namespace {

namespace st = qor_mech::structural;

// The model and the flag that guards it. add_beam and add_shell take the flag exclusively, because
// push_back may move the members in memory; solve, modal and n_nodes share it. Code that touches
// the model must hold one of the two.
struct PyStructure {
    st::Structure model;
    BorrowFlag borrow;
    explicit PyStructure(std::vector<qor_mech::Vec3> coords) : model(std::move(coords)) {}
};

using StructureObject = HeapObject<PyStructure>;

PyStructure& record(PyObject* self) { return StructureObject::of(self); }

constexpr double kPi = 3.141592653589793;

// The order here is the one section_tuple reads back and add_beam assigns by position, so all
// three must change together.
Ref tuple6(double a, double iy, double iz, double j, double ky, double kz) {
    Ref t = Ref::steal(check_py(PyTuple_New(6)));
    const double v[6] = {a, iy, iz, j, ky, kz};
    // PyTuple_SetItem takes over the reference even when it fails, hence release().
    for (int i = 0; i < 6; ++i) check_py(PyTuple_SetItem(t.get(), i, py_float(v[i]).release()));
    return t;
}

// The reverse of tuple6. Only a tuple is accepted: a list of six numbers raises the kind error.
std::array<double, 6> section_tuple(PyObject* obj) {
    if (!PyTuple_Check(obj)) raise_kind_error(obj, "tuple");
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 6) throw ValueErr("expected tuple of length 6, but got tuple of length " + std::to_string(n));
    std::array<double, 6> v{};
    for (int i = 0; i < 6; ++i) v[i] = to_f64(PyTuple_GetItem(obj, i));
    return v;
}

std::array<unsigned, 4> four_nodes(PyObject* obj) {
    std::vector<std::uint64_t> v;
    // A str is itself a sequence, so it has to be ruled out by name.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) raise_kind_error(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PyErrorSet{};
    if (n != 4) throw ValueErr("expected a sequence of length 4 (got " + std::to_string(n) + ")");
    v = to_u64_list(obj);
    std::array<unsigned, 4> out{};
    // Larger values are capped instead of cut to 32 bits: 4294967297 would otherwise wrap to node
    // 1. The capped value is no proof that the node exists, so add_shell checks the full-width
    // indices as well.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned>(std::min<std::uint64_t>(v[i], 0xffffffffu));
    return out;
}

// Indices start at 0, so with 4 nodes 3 is accepted and 4 is refused. Call it before narrowing an
// index or using it in a degree-of-freedom number.
void require_node(std::uint64_t node, std::size_t count) {
    if (node >= count)
        throw ValueErr("node " + std::to_string(node) + " does not exist (" + std::to_string(count) + " nodes)");
}

// ---- construction and sections --------------------------------------------

constexpr Param kInitParams[] = {{"coords"}};
constexpr Signature kInit{"__init__", "Structure", Kind::Constructor, kInitParams, ""};

PyObject* structure_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return bound_call(kInit, args, kwargs, [&](const Args& a) {
        const std::string_view raw = a.bytes(0);
        // One node is three 8-byte floats, 24 bytes: a buffer of 48 bytes decodes to 6 values and
        // gives 2 nodes.
        if (raw.empty() || raw.size() % 24 != 0) throw ValueErr("node coordinates must be a non-empty (n, 3) array");
        const std::vector<double> v = decode_f64(raw);
        std::vector<qor_mech::Vec3> coords(v.size() / 3);
        for (std::size_t i = 0; i < coords.size(); ++i) {
            coords[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
            for (double c : coords[i])
                if (!std::isfinite(c)) throw ValueErr("node coordinates must be finite");
        }
        // Created only after every coordinate has passed. No method here changes the coordinates
        // later, so an index checked once stays valid for the life of the object.
        Ref obj = StructureObject::create(type, std::move(coords));
        return obj.release();
    });
}

// Section dimensions are lengths: a zero, negative or NaN one gives properties that
// add_beam refuses without saying which dimension was wrong.
void require_dimensions(std::initializer_list<std::pair<const char*, double>> dims) {
    for (const auto& [name, value] : dims)
        if (!(value > 0.0 && std::isfinite(value)))
            throw ValueErr(std::string("the section dimension ") + name + " must be a positive length, not " +
                           float_text(value));
}

constexpr Param kRectParams[] = {{"h"}, {"b"}};
constexpr Signature kRect{"section_rectangle", "Structure", Kind::StaticMethod, kRectParams, ""};

PyObject* section_rectangle(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kRect, args, kwargs, [&](const Args& a) {
        const double h = a.f64(0), b = a.f64(1);
        require_dimensions({{"h", h}, {"b", b}});
        // The torsion formula needs the short side first, whichever of h and b it is.
        const double lo = std::fmin(h, b), hi = std::fmax(h, b);
        const double r = lo / hi;
        // The usual series approximation of the torsion constant of a solid rectangle. A unit
        // square gives 1/3 - 0.21 * 11/12 = 0.141; h = 2 and b = 1 give about 0.458.
        const double j = lo * lo * lo * hi * (1.0 / 3.0 - 0.21 * r * (1.0 - r * r * r * r / 12.0));
        // iy takes the cube of b and iz the cube of h, so swapping h and b turns the section by 90
        // degrees: h = 2, b = 1 gives iy = 0.167 and iz = 0.667.
        return tuple6(h * b, h * b * b * b / 12.0, b * h * h * h / 12.0, j, 5.0 / 6.0, 5.0 / 6.0).release();
    });
}

constexpr Param kCircleParams[] = {{"d"}};
constexpr Signature kCircle{"section_circle", "Structure", Kind::StaticMethod, kCircleParams, ""};

PyObject* section_circle(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kCircle, args, kwargs, [&](const Args& a) {
        require_dimensions({{"d", a.f64(0)}});
        const double r = a.f64(0) / 2.0, r4 = r * r * r * r;
        // For a circle the torsion constant is the polar moment, twice the bending one: d = 2
        // gives iy = iz = 0.785 and j = 1.571.
        return tuple6(kPi * r * r, kPi * r4 / 4.0, kPi * r4 / 4.0, kPi * r4 / 2.0, 0.9, 0.9).release();
    });
}

constexpr Param kTubeParams[] = {{"d"}, {"t"}};
constexpr Signature kTube{"section_tube", "Structure", Kind::StaticMethod, kTubeParams, ""};

PyObject* section_tube(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kTube, args, kwargs, [&](const Args& a) {
        require_dimensions({{"d", a.f64(0)}, {"t", a.f64(1)}});
        // t equal to d / 2 is allowed and leaves an inner radius of zero, a solid bar.
        if (a.f64(1) > a.f64(0) / 2.0)
            throw ValueErr("the tube wall thickness t = " + float_text(a.f64(1)) +
                           " is more than half the outer diameter d = " + float_text(a.f64(0)));
        const double ro = a.f64(0) / 2.0, ri = ro - a.f64(1);
        // Outer minus inner fourth power: d = 2 and t = 0.5 give 1 - 0.0625 = 0.9375, so iy = iz =
        // 0.736.
        const double d4 = ro * ro * ro * ro - ri * ri * ri * ri;
        return tuple6(kPi * (ro * ro - ri * ri), kPi * d4 / 4.0, kPi * d4 / 4.0, kPi * d4 / 2.0, 0.5, 0.5).release();
    });
}

constexpr Param kIParams[] = {{"h"}, {"b"}, {"tw"}, {"tf"}};
constexpr Signature kI{"section_i", "Structure", Kind::StaticMethod, kIParams, ""};

PyObject* section_i(PyObject*, PyObject* args, PyObject* kwargs) {
    return bound_call(kI, args, kwargs, [&](const Args& a) {
        const double h = a.f64(0), b = a.f64(1), tw = a.f64(2), tf = a.f64(3);
        require_dimensions({{"h", h}, {"b", b}, {"tw", tw}, {"tf", tf}});
        // The flanges must leave some web height, so hw below is positive; tw equal to b is still
        // accepted.
        if (!(2.0 * tf < h) || tw > b)
            throw ValueErr("in an I-section the flanges (2 tf) must be thinner than the height h and the web tw no "
                           "wider than the flange width b");
        const double hw = h - 2.0 * tf;
        const double area = 2.0 * b * tf + hw * tw;
        // iz is the full b by h rectangle less the gaps beside the web, and j sums length times
        // thickness cubed over 3 for the plates, with the web measured between the flange
        // mid-lines. With h = 10, b = 6, tw = tf = 1: area 20, iy 36.67, iz 286.67, j 7, and shear
        // factors 0.4 (web share of the area) and 0.5 (5/6 of the flange share).
        return tuple6(area, (hw * tw * tw * tw + 2.0 * tf * b * b * b) / 12.0,
                      (b * h * h * h - (b - tw) * hw * hw * hw) / 12.0,
                      (2.0 * b * tf * tf * tf + (h - tf) * tw * tw * tw) / 3.0, hw * tw / area,
                      (5.0 / 6.0) * (2.0 * b * tf) / area)
            .release();
    });
}

// ---- members -----------------------------------------------------------------

void check_material(double e, double nu) {
    // Both tests state what is valid and negate it, so NaN is refused too.
    if (!(std::isfinite(e) && e > 0.0)) throw ValueErr("Young's modulus must be positive");
    // The limits themselves are excluded: the shear modulus e / (2 (1 + nu)) has no finite value
    // at -1, nor the bulk modulus e / (3 (1 - 2 nu)) at 0.5.
    if (!(nu > -1.0 && nu < 0.5)) throw ValueErr("Poisson's ratio must lie between -1 and 0.5");
}

void check_density(double density) {
    // Zero is allowed because solve does not ask for a density; modal has its own check.
    if (!(std::isfinite(density) && density >= 0.0)) throw ValueErr("density must be zero or positive");
}

constexpr Param kAddBeamParams[] = {{"n1"},          {"n2"},          {"section"},     {"e"},
                                    {"nu"},          {"density", "0.0"}, {"up", "..."}, {"load", "..."}};
constexpr Signature kAddBeam{"add_beam", "Structure", Kind::Method, kAddBeamParams,
                             "Add a beam; `section` is (area, iy, iz, j, ky, kz). Returns its index."};

PyObject* add_beam(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<ExclusiveBorrow>(kAddBeam, record(self).borrow, args, kwargs, [&](const Args& a) {
        st::Structure& m = record(self).model;
        const std::uint64_t n1 = a.u64(0), n2 = a.u64(1);
        const std::array<double, 6> sec = a.convert(2, section_tuple);
        const double e = a.f64(3), nu = a.f64(4), density = a.f64(5, 0.0);
        // Without `up` the global z axis is used, and without `load` a zero vector.
        const std::array<double, 3> up = a.has(6) ? a.convert(6, exact_vec3) : std::array<double, 3>{0, 0, 1};
        const std::array<double, 3> load = a.has(7) ? a.convert(7, exact_vec3) : std::array<double, 3>{0, 0, 0};
        require_node(n1, m.coords.size());
        require_node(n2, m.coords.size());
        if (n1 == n2) throw ValueErr("a beam needs two different nodes");
        // The shear factors at positions 4 and 5 may be zero, the other four entries may not. The
        // negation also catches NaN.
        if (!(sec[0] > 0 && sec[1] > 0 && sec[2] > 0 && sec[3] > 0 && sec[4] >= 0 && sec[5] >= 0))
            throw ValueErr("section area, second moments and torsion constant must be positive");
        check_material(e, nu);
        check_density(density);
        st::Beam b;
        b.n1 = static_cast<unsigned>(n1);
        b.n2 = static_cast<unsigned>(n2);
        b.area = sec[0];
        b.iy = sec[1];
        b.iz = sec[2];
        b.j = sec[3];
        b.ky = sec[4];
        b.kz = sec[5];
        b.e = e;
        b.nu = nu;
        b.density = density;
        b.up = up;
        b.load = load;
        // Called only for its error sentence; the frame itself is dropped. It needs the nodes and
        // `up` set, and it runs before push_back so that a beam it refuses never enters the model.
        auto fr = b.frame(m.coords);
        if (auto* err = std::get_if<std::string>(&fr)) throw ValueErr(*err);
        m.beams.push_back(b);
        // The first beam gets 0. Beams and shells are numbered separately, and nothing here
        // removes a member, so an index stays good.
        return py_int(m.beams.size() - 1).release();
    });
}

constexpr Param kAddShellParams[] = {{"nodes"},          {"thickness"},         {"e"},
                                     {"nu"},             {"density", "0.0"},    {"pressure", "0.0"},
                                     {"layup", "None"},  {"reference", "..."}};
constexpr Signature kAddShell{
    "add_shell", "Structure", Kind::Method, kAddShellParams,
    "Add a four-node shell (nodes counter-clockwise seen from the side the normal points to).\n"
    "With `layup` (a list of (ply material dict, thickness, angle), bottom first; the plies'\n"
    "thicknesses must add up to `thickness`) the shell is a symmetric laminate whose fibre\n"
    "angles are measured from `reference` projected on the element; e and nu are then unused."};

PyObject* add_shell(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<ExclusiveBorrow>(kAddShell, record(self).borrow, args, kwargs, [&](const Args& a) {
        st::Structure& m = record(self).model;
        const std::array<unsigned, 4> nodes = a.convert(0, four_nodes);
        // The nodes are read a second time at full width, because four_nodes caps large values.
        const std::vector<std::uint64_t> raw_nodes = a.u64_list(0);
        const double t = a.f64(1), e = a.f64(2), nu = a.f64(3);
        const double density = a.f64(4, 0.0), pressure = a.f64(5, 0.0);
        PyObject* layup = a.has(6) ? a.get(6) : nullptr;
        if (layup != nullptr && !PyList_Check(layup)) {
            try {
                raise_kind_error(layup, "list");
            } catch (const PyErrorSet&) {
                // The error is caught only so that note can work on it for argument 6; the same
                // exception then continues.
                a.note(6);
                throw;
            }
        }
        // Without `reference` the global x axis is used.
        const std::array<double, 3> reference =
            a.has(7) ? a.convert(7, exact_vec3) : std::array<double, 3>{1, 0, 0};
        for (std::uint64_t n : raw_nodes) require_node(n, m.coords.size());
        if (!(t > 0.0)) throw ValueErr("shell thickness must be positive");
        // e and nu are checked even when a layup is given, so the caller must still pass valid
        // numbers.
        check_material(e, nu);
        check_density(density);
        st::Shell s;
        s.nodes = nodes;
        s.thickness = t;
        s.e = e;
        s.nu = nu;
        s.density = density;
        s.pressure = pressure;
        s.reference = reference;
        if (layup != nullptr) {
            qor_mech::composite::Laminate lam = composites::laminate(layup);
            const double sum = lam.thickness();
            // The tolerance is relative: a 0.002 thick shell allows a difference of 2e-12, enough
            // for the rounding of a sum of plies. A NaN sum is refused as well.
            if (!(std::abs(sum - t) <= 1e-9 * t))
                throw ValueErr("the plies add up to " + float_text(sum) + " but the shell is " + float_text(t) +
                               " thick");
            if (!lam.is_symmetric(1e-9)) throw ValueErr("shells take symmetric laminates only");
            s.layup = std::move(lam);
        }
        // As for beams, this is a check only, made once the nodes and the reference direction are
        // set.
        auto fr = s.frame(m.coords);
        if (auto* err = std::get_if<std::string>(&fr)) throw ValueErr(*err);
        m.shells.push_back(std::move(s));
        return py_int(m.shells.size() - 1).release();
    });
}

// ---- supports, loads, settings -------------------------------------------------

constexpr Param kFixParams[] = {{"node"}, {"dof"}, {"value", "0.0"}};
constexpr Signature kFix{"fix", "Structure", Kind::Method, kFixParams,
                         "Prescribe degree of freedom `dof` (0..6: ux uy uz rx ry rz) of a node."};

PyObject* fix(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kFix, record(self), args, kwargs, [](const Args& a, PyStructure& r) {
        const std::uint64_t node = a.u64(0), dof = a.u64(1);
        const double value = a.f64(2, 0.0);
        require_node(node, r.model.coords.size());
        // Without this limit dof 6 of one node would land on dof 0 of the next.
        if (dof >= 6) throw ValueErr("dof must be 0 to 5 (ux, uy, uz, rx, ry, rz)");
        // Degrees of freedom are numbered six per node: node 2, dof 1 is 13. Fixing the same one
        // again replaces its value.
        r.model.fixed[6 * node + dof] = value;
    });
}

constexpr Param kLoadParams[] = {{"node"}, {"dof"}, {"value"}};
constexpr Signature kLoad{"load", "Structure", Kind::Method, kLoadParams,
                          "Add a nodal force (dof 0..3) or moment (dof 3..6)."};

PyObject* load(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kLoad, record(self), args, kwargs, [](const Args& a, PyStructure& r) {
        const std::uint64_t node = a.u64(0), dof = a.u64(1);
        const double value = a.f64(2);
        require_node(node, r.model.coords.size());
        if (dof >= 6) throw ValueErr("dof must be 0 to 5 (fx, fy, fz, mx, my, mz)");
        // Loads add up, unlike fix: two calls with 5 on the same node and dof give 10.
        r.model.loads[6 * node + dof] += value;
    });
}

constexpr Param kGravityParams[] = {{"g"}};
constexpr Signature kGravity{"set_gravity", "Structure", Kind::Method, kGravityParams, ""};

PyObject* set_gravity(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Replaces the whole vector, so a repeated call does not accumulate.
    return setup_call(kGravity, record(self), args, kwargs,
                      [](const Args& a, PyStructure& r) { r.model.gravity = a.convert(0, exact_vec3); });
}

constexpr Param kSetSolverParams[] = {{"method", "None"}, {"direct_mb", "None"}, {"rtol", "None"}};
constexpr Signature kSetSolver{"set_solver", "Structure", Kind::Method, kSetSolverParams, ""};

PyObject* set_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setup_call(kSetSolver, record(self), args, kwargs, [](const Args& a, PyStructure& r) {
        // Only arguments that were given are filled in; store_solver then applies the record to
        // the model's settings.
        SolverArgs s;
        if (a.has(0)) s.method = a.str(0);
        if (a.has(1)) s.direct_mb = a.f64(1);
        if (a.has(2)) s.rtol = a.f64(2);
        store_solver(s, r.model.solver);
    });
}

// ---- analyses ----------------------------------------------------------------

template <class Result, class F>
Result compute(F f) {
    // Stays empty until f returns. f reports an expected failure as a string in the variant, which
    // becomes a ValueErr below.
    std::optional<std::variant<Result, std::string>> out;
    std::exception_ptr failure = run_released([&] { out = f(); });
    // Must come before `out` is read: if f threw, there is no value in it.
    if (failure) std::rethrow_exception(failure);
    if (auto* err = std::get_if<std::string>(&*out)) throw ValueErr(*err);
    return std::move(std::get<Result>(*out));
}

constexpr Signature kSolve{"solve", "Structure", Kind::Method, {}, ""};

PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kSolve, record(self).borrow, args, kwargs, [&](const Args&) {
        // Const access, and the shared borrow lasts for the whole call, so the model cannot be
        // edited through an exclusive borrow while the library reads it.
        const st::Structure& m = record(self).model;
        const st::StructSolution sol = compute<st::StructSolution>([&] { return m.solve(); });
        constexpr double kInf = std::numeric_limits<double>::infinity();
        std::vector<double> bf, sn, sm, top, bottom, ratio;
        // The forces of all beams are joined into one flat array in the solution's order; the
        // caller has to split it again.
        for (const auto& f : sol.beam_forces) bf.insert(bf.end(), f.begin(), f.end());
        // The shell arrays are filled in one loop, so entry i of the stresses and ratios belongs
        // to the same shell, as does block i of shell_n and shell_m.
        for (const auto& s : sol.shells) {
            sn.insert(sn.end(), s.n.begin(), s.n.end());
            sm.insert(sm.end(), s.m.begin(), s.m.end());
            top.push_back(s.vm_top);
            bottom.push_back(s.vm_bottom);
            // Infinity stands for no ply failure value, either because the shell has no laminate
            // result or because that result has none. It keeps the array the same length as the
            // others.
            ratio.push_back(s.laminate && s.laminate->first_ply_failure ? *s.laminate->first_ply_failure : kInf);
        }
        Ref d = new_dict();
        set_item(d, "u", f64_bytes(std::span(sol.u)));
        set_item(d, "reactions", f64_bytes(std::span(sol.reactions)));
        set_item(d, "beam_forces", f64_bytes(std::span(bf)));
        set_item(d, "shell_n", f64_bytes(std::span(sn)));
        set_item(d, "shell_m", f64_bytes(std::span(sm)));
        set_item(d, "shell_vm_top", f64_bytes(std::span(top)));
        set_item(d, "shell_vm_bottom", f64_bytes(std::span(bottom)));
        set_item(d, "shell_tsai_wu_ratio", f64_bytes(std::span(ratio)));
        return d.release();
    });
}

constexpr Param kModalParams[] = {{"n_modes", "6"}};
constexpr Signature kModal{"modal", "Structure", Kind::Method, kModalParams, ""};

PyObject* modal(PyObject* self, PyObject* args, PyObject* kwargs) {
    return borrowed_call<SharedBorrow>(kModal, record(self).borrow, args, kwargs, [&](const Args& a) {
        const st::Structure& m = record(self).model;
        const std::uint64_t p = a.u64(0, 6);
        if (p == 0) throw ValueErr("n_modes must be at least 1");
        // One member with a density is enough. check_density has ruled out negative values and
        // NaN, so a value other than zero is a positive one.
        const bool dense = std::any_of(m.beams.begin(), m.beams.end(), [](const st::Beam& b) { return b.density != 0.0; }) ||
                           std::any_of(m.shells.begin(), m.shells.end(), [](const st::Shell& s) { return s.density != 0.0; });
        if (!dense) throw ValueErr("modal analysis needs a density on the members");
        const st::StructModes modes = compute<st::StructModes>([&] { return m.modal(p); });
        Ref d = new_dict();
        set_item(d, "frequency_hz", float_list(modes.frequency_hz));
        // One separate array per mode, in the same order as the frequencies.
        set_item(d, "shapes", list_of(modes.shapes.size(), [&](std::size_t i) { return f64_bytes(std::span(modes.shapes[i])); }));
        // Missing convergence is reported in the dict and does not raise, so the caller has to
        // look at it.
        set_item(d, "converged", py_bool(modes.converged));
        return d.release();
    });
}

PyObject* get_n_nodes(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(record(self).borrow);
        return py_int(record(self).model.coords.size()).release();
    });
}

// The null setter makes n_nodes read-only, and the all-null row ends the array.
PyGetSetDef structure_getset[] = {
    {"n_nodes", get_n_nodes, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

MethodTable& structure_methods() {
    // Built on the first call and kept for the life of the process, as the type holds pointers
    // into it. A new method needs its row here to become visible to scripts.
    static MethodTable table{
        {kRect, section_rectangle}, {kCircle, section_circle}, {kTube, section_tube},   {kI, section_i},
        {kAddBeam, add_beam},       {kAddShell, add_shell},    {kFix, fix},             {kLoad, load},
        {kGravity, set_gravity},    {kSetSolver, set_solver},  {kSolve, solve},         {kModal, modal},
    };
    return table;
}

}  // namespace

int add_structure_type(PyObject* module) {
    // There is no init slot: structure_new does all the checking and construction.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_new, reinterpret_cast<void*>(structure_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(StructureObject::plain_dealloc)},
        {Py_tp_getset, structure_getset},
        {Py_tp_methods, structure_methods().defs()},
        {0, nullptr},
    };
    // Without the base-type flag scripts cannot subclass it, and the immutable flag stops them
    // from setting attributes on the class. A negative result ends the module's import.
    return add_type(module, "qorvane._core.Structure", static_cast<int>(sizeof(StructureObject)),
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots);
}

}  // namespace _core::mech
