/*
 * Binds two contact solvers to Python: nodes of a surface against a rigid plane without friction,
 * and pairs of facet sets of one mesh with Coulomb friction. Either entry holds a shared borrow of
 * the record while it converts the arguments, builds the problem, solves through run_service and
 * copies the result into a dictionary. The solve between bodies first turns its stages into load
 * vectors with their fixed supports, since the solver works from those and not from the Python
 * objects. Load functions may raise in Python, so the error slot of a built problem is checked
 * after its load vector is formed and again around the solve.
 */
#include "borrow.hpp"
#include "convert.hpp"
#include "elasticity_analyses.hpp"

#include <qor_mech/contact/rigid_plane.hpp>
#include <qor_mech/contact/staged_contact.hpp>

#include <list>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace _core::mech {

namespace {

// The None texts of penalty and tol stand for values that contact works out from the stiffness,
// the thickness and the mesh size.
constexpr Param kContactParams[] = {{"surface"},        {"point"},    {"normal"},
                                    {"penalty", "None"}, {"tol", "None"}, {"max_augmentations", "50"}};

// The first three entries of a list, missing ones 0.
std::array<double, 3> three(const std::vector<double>& v) {
    // The braces zero the array, so a 2D point (1, 2) becomes (1, 2, 0); of (1, 2, 3, 4) the last
    // entry is dropped.
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < std::min<std::size_t>(3, v.size()); ++i) out[i] = v[i];
    return out;
}

// Length of the diagonal of the axis-aligned box around the nodes, the length scale of the default
// contact tolerance. Nodes that span 3 by 4 by 0 give 5.
double bounding_diagonal(const qor_mesh::Mesh& mesh) {
    if (mesh.nodes.empty()) return 0.0;
    // Starting from the first node and not from zero keeps the origin out of the box; this is why
    // an empty mesh has to return earlier.
    std::array<double, 3> lo = mesh.nodes[0], hi = mesh.nodes[0];
    for (const auto& x : mesh.nodes)
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], x[i]);
            hi[i] = std::max(hi[i], x[i]);
        }
    double s = 0.0;
    for (int i = 0; i < 3; ++i) s += (hi[i] - lo[i]) * (hi[i] - lo[i]);
    return std::sqrt(s);
}

// The position in this table is the index contact_bodies hands to its argument reader, so
// inserting a parameter in the middle shifts the indices there.
constexpr Param kContactBodiesParams[] = {{"pairs"},        {"steps", "1"},   {"penalty", "10.0"},
                                          {"tol", "1e-6"},  {"max_augmentations", "40"}, {"search", "None"},
                                          {"stages", "None"}, {"adjust_to_touch", "0.0"}};

// The items of a tuple of n items (borrowed), or the TypeError / ValueError
// of a value that is not one.
std::vector<PyObject*> tuple_items(PyObject* obj, std::size_t n) {
    // The type is tested before the size because PyTuple_Size gives -1 for another object, which
    // the cast to size_t would turn into a huge length.
    if (!PyTuple_Check(obj)) {
        raise_kind_error(obj, "PyTuple");
    }
    const auto len = static_cast<std::size_t>(PyTuple_Size(obj));
    if (len != n)
        throw ValueErr("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                       std::to_string(len));
    std::vector<PyObject*> out;
    // PyTuple_GetItem adds no reference: the items are valid only while the tuple lives, so
    // callers convert them at once or keep the tuple.
    for (std::size_t i = 0; i < n; ++i) out.push_back(PyTuple_GetItem(obj, static_cast<Py_ssize_t>(i)));
    return out;
}

const char* status_text(qor_mech::friction::ContactStatus s) {
    switch (s) {
        case qor_mech::friction::ContactStatus::Stick: return "stick";
        case qor_mech::friction::ContactStatus::Slip: return "slip";
        default: return "open";
    }
}

// The load vector of a built problem, formed with the interpreter lock
// released (load functions may run on worker threads), then its check point.
std::vector<double> load_of(const BuiltProblem& b) {
    // A UserError leaves the service as the string of the variant, the failure that run_service
    // raises; the other alternative carries the vector.
    return run_service<std::vector<double>>(b, [&]() -> std::variant<std::vector<double>, std::string> {
        try {
            return b.problem->load_vector();
        } catch (const qor::UserError& e) {
            return std::string(e.what());
        }
    });
}

}  // namespace

const Signature kContactBodies{
    "contact_bodies", "Elasticity", Kind::Method, kContactBodiesParams,
    "Contact between deformable bodies of this mesh with Coulomb friction (small sliding).\n"
    "`pairs`: (slave facet set, master facet set, friction coefficient).\n"
    "`stages`: (problem, increments) pairs whose loads and supports are reached in turn\n"
    "(the problems must use this mesh); without them this problem's own are used."};

// Solves on the problem of self; stages contribute only a load vector, the fixed supports and a
// number of increments. The argument, type and range checks come before the first build, so a
// wrong call costs no assembly.
PyObject* contact_bodies(PyObject* self, PyObject* args, PyObject* kwargs) {
    using namespace qor_mech::friction;
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kContactBodies, rec.borrow, args, kwargs, [&](const Args& a) {
        std::vector<ContactPair> pairs;
        a.convert(0, [&](PyObject* obj) {
            for_each_item(obj, [&](std::size_t, PyObject* item) {
                const auto it = tuple_items(item, 3);
                pairs.push_back(ContactPair{to_str(it[0]), to_str(it[1]), to_f64(it[2])});
            });
            // The pairs are collected by reference; the 0 only gives convert a value to return.
            return 0;
        });
        ContactOptions options;
        options.steps = a.u64(1, 1);
        options.penalty = a.f64(2, 10.0);
        options.tol = a.f64(3, 1e-6);
        options.max_augmentations = a.u64(4, 40);
        // Left unset when omitted, so the library's own choice of search distance applies.
        if (a.has(5)) options.search = a.f64(5);
        struct StageArg {
            PyObject* object;  // borrowed from the stages argument
            std::uint64_t increments;
        };
        std::vector<StageArg> stage_args;
        const bool staged = a.has(6);
        if (staged)
            a.convert(6, [&](PyObject* obj) {
                for_each_item(obj, [&](std::size_t, PyObject* item) {
                    const auto it = tuple_items(item, 2);
                    // Tested here because elasticity_record is later applied to the object and
                    // needs one of the type of self.
                    if (!PyObject_TypeCheck(it[0], Py_TYPE(self))) raise_kind_error(it[0], "Elasticity");
                    stage_args.push_back(StageArg{it[0], to_u64(it[1])});
                });
                return 0;
            });
        options.adjust_to_touch = a.f64(7, 0.0);
        // Stage objects stay referenced by the stages argument for the call.
        std::list<SharedBorrow> borrows;
        // The record of self is already borrowed by borrowed_call. The list builds its guards in
        // place and does not move them, and it holds them until the solve is over.
        for (const auto& s : stage_args)
            if (s.object != self) borrows.emplace_back(elasticity_record(s.object).borrow);
        // Written as a negated comparison so that NaN, for which >= is false, is refused along
        // with negative values.
        if (!(options.adjust_to_touch >= 0.0)) throw ValueErr("adjust_to_touch must be zero or positive");
        BuiltProblem b = build(rec);
        std::vector<LoadStage> stages;
        std::vector<BuiltProblem> built;
        if (!staged) {
            // Without stages the problem's own loads and supports form a single stage reached in
            // `steps` increments; with stages that argument is not used for them.
            stages.push_back(LoadStage{load_of(b), b.problem->fixed, options.steps});
        } else {
            for (const auto& s : stage_args) {
                const PyElasticity& other = elasticity_record(s.object);
                if (other.mesh != rec.mesh && other.mesh->nodes.size() != rec.mesh->nodes.size())
                    throw ValueErr("every stage must be a problem on the same mesh");
                BuiltProblem sb = build(other);
                stages.push_back(LoadStage{load_of(sb), sb.problem->fixed, s.increments});
                // Moved only after the load vector and the supports were read from it; the vector
                // keeps the stage problems alive until the solve has ended.
                built.push_back(std::move(sb));
            }
        }
        // In a staged call load_of does not run on b itself, so an exception already in its slot
        // is raised here and not after a long solve.
        raise_if_set(*b.slot);
        auto r = run_service<DeformableContactResult>(
            b, [&] { return solve_deformable_contact_staged(*b.problem, pairs, options, stages); });
        const auto& pts = r.points;
        auto per_point = [&](auto value) {
            return list_of(pts.size(), [&](std::size_t i) { return value(pts[i]); });
        };
        // Flattens one three-component member over the points: component 1 of point 2 lands at
        // index 2 * 3 + 1 = 7. The order is that of the lists from per_point, so one index means
        // the same point in all of these entries.
        auto vec_bytes = [&](auto member) {
            std::vector<double> flat;
            for (const auto& p : pts)
                for (int c = 0; c < 3; ++c) flat.push_back((p.*member)[c]);
            return f64_bytes(std::span(flat));
        };
        Ref d = new_dict();
        set_item(d, "u", f64_bytes(std::span(r.u)));
        set_item(d, "reactions", f64_bytes(std::span(r.reactions)));
        set_item(d, "nodes", per_point([](const ContactPoint& p) { return py_int(p.node); }));
        set_item(d, "pair", per_point([](const ContactPoint& p) { return py_int(p.pair); }));
        set_item(d, "status", per_point([](const ContactPoint& p) { return py_str(status_text(p.status)); }));
        set_item(d, "normal_force", per_point([](const ContactPoint& p) { return py_float(p.normal_force); }));
        set_item(d, "pressure", per_point([](const ContactPoint& p) { return py_float(p.pressure); }));
        set_item(d, "shear", per_point([](const ContactPoint& p) { return py_float(p.shear); }));
        set_item(d, "gap", per_point([](const ContactPoint& p) { return py_float(p.gap); }));
        set_item(d, "friction_force", vec_bytes(&ContactPoint::friction_force));
        set_item(d, "slip", vec_bytes(&ContactPoint::slip));
        set_item(d, "normal", vec_bytes(&ContactPoint::normal));
        set_item(d, "augmentations", py_int(r.augmentations));
        set_item(d, "iterations", py_int(r.iterations));
        set_item(d, "max_gap_error", py_float(r.max_gap_error));
        set_item(d, "pressure_error", py_float(r.pressure_error));
        set_item(d, "converged", py_bool(r.converged));
        return d.release();
    });
}

const Signature kContact{
    "contact", "Elasticity", Kind::Method, kContactParams,
    "Frictionless contact of the nodes of `surface` with a rigid plane through `point` with\n"
    "unit normal `normal` (pointing towards the body). Default penalty 1000 E (times the\n"
    "thickness in 2D), default tolerance 1e-7 of the mesh size."};

// Works out the defaults from the record and refuses a zero normal before it builds the problem.
PyObject* contact(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kContact, rec.borrow, args, kwargs, [&](const Args& a) {
        const std::string surface = a.str(0);
        const std::array<double, 3> point = three(a.f64_list(1));
        std::array<double, 3> normal = three(a.f64_list(2));
        const bool plane = rec.model != qor_mech::Model::Solid3D;
        // With E = 200 and thickness 0.5 the default is 1000 * 200 * 0.5 = 100000 for a plane
        // model and 200000 for a solid one.
        const double penalty = a.f64(3, 1000.0 * rec.youngs_modulus * (plane ? rec.thickness : 1.0));
        const double tol = a.f64(4, 1e-7 * bounding_diagonal(*rec.mesh));
        const std::uint64_t max_augmentations = a.u64(5, 50);
        const double nn = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
        if (nn == 0.0) throw ValueErr("normal must be non-zero");
        BuiltProblem b = build(rec);
        // nn was taken before the loop, so changing the components does not alter the divisor: (0,
        // 0, 2) has nn = 4 and becomes (0, 0, 1).
        for (double& c : normal) c /= std::sqrt(nn);
        auto r = run_service<qor_mech::contact::ContactResult>(b, [&] {
            return qor_mech::contact::solve_rigid_plane_contact(*b.problem, surface, point, normal, penalty, tol,
                                                                max_augmentations);
        });
        Ref d = new_dict();
        set_item(d, "u", f64_bytes(std::span(r.u)));
        set_item(d, "nodes", list_of(r.nodes.size(), [&](std::size_t i) { return py_int(r.nodes[i]); }));
        set_item(d, "forces", float_list(r.forces));
        set_item(d, "augmentations", py_int(r.augmentations));
        set_item(d, "max_penetration", py_float(r.max_penetration));
        return d.release();
    });
}

}  // namespace _core::mech
