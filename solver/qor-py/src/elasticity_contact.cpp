#include "borrow.hpp"
#include "convert.hpp"
#include "elasticity_analyses.hpp"

#include <qor_mech/contact/rigid_plane.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace _core::mech {

namespace {

constexpr Param kContactParams[] = {{"surface"},        {"point"},    {"normal"},
                                    {"penalty", "None"}, {"tol", "None"}, {"max_augmentations", "50"}};

// The first three entries of a list, missing ones 0.
std::array<double, 3> three(const std::vector<double>& v) {
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < std::min<std::size_t>(3, v.size()); ++i) out[i] = v[i];
    return out;
}

double bounding_diagonal(const qor_mesh::Mesh& mesh) {
    if (mesh.nodes.empty()) return 0.0;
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

}  // namespace

const Signature kContact{
    "contact", "Elasticity", Kind::Method, kContactParams,
    "Frictionless contact of the nodes of `surface` with a rigid plane through `point` with\n"
    "unit normal `normal` (pointing towards the body). Default penalty 1000 E (times the\n"
    "thickness in 2D), default tolerance 1e-7 of the mesh size."};

PyObject* contact(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyElasticity& rec = elasticity_record(self);
    return borrowed_call<SharedBorrow>(kContact, rec.borrow, args, kwargs, [&](const Args& a) {
        const std::string surface = a.str(0);
        const std::array<double, 3> point = three(a.f64_list(1));
        std::array<double, 3> normal = three(a.f64_list(2));
        const bool plane = rec.model != qor_mech::Model::Solid3D;
        const double penalty = a.f64(3, 1000.0 * rec.youngs_modulus * (plane ? rec.thickness : 1.0));
        const double tol = a.f64(4, 1e-7 * bounding_diagonal(*rec.mesh));
        const std::uint64_t max_augmentations = a.u64(5, 50);
        const unsigned dim = rec.mesh->dim;
        double len = 0.0;
        for (unsigned i = 0; i < dim; ++i) len += normal[i] * normal[i];
        len = std::sqrt(len);
        if (!(len > 0.0) || !std::isfinite(len)) throw ValueErr("normal must be non-zero");
        for (double& c : normal) c /= len;
        BuiltProblem b = build(rec);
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
