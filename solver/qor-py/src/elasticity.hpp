// The Python class qorvane._core.Elasticity: linear elasticity on a
// single-type mesh, and the analyses built on the same set-up.
//
// Equivalent Python:
//     class Elasticity:
//         def __init__(self, mesh, youngs_modulus, poisson_ratio, model=None, thickness=1.0)
//         fix_set(set, comp, value), fix_nodes(nodes, comp, value), traction(set, t),
//         body_force(b), point_load(node, force), set_temperature(alpha, delta_t),
//         set_orthotropic(material=None, angle=0.0), clear(), set_solver(...)
//         solve(), modal(...), buckling(...), transient(...),
//         plastic(...), creep(...), large_deformation(...), contact(...),
//         contact_bodies(...)
//         dim, model                                        read-only properties
//
// An object owns one PyElasticity record: the set-up, recorded by the set-up
// methods (each under the exclusive borrow, changing the record only once all
// its checks passed) and read by the analyses (shared borrow), which build a
// fresh qor_mech::ElasticityProblem from it every time (build) and discard it
// afterwards. Script callables of the record are strong references visible to
// the garbage collector.
#pragma once

#include "borrow.hpp"
#include "error_slot.hpp"
#include "mech_common.hpp"
#include "val.hpp"

#include <qor_mech/elasticity.hpp>
#include <qor_mesh/mesh.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace _core::mech {

struct Fix {
    Target target;
    std::uint64_t component = 0;  // 0 x, 1 y, 2 z; checked against the dimension by build
    Val value;
};

struct TractionEntry {
    std::string set;
    VecVal value;
};

struct PointLoadEntry {
    std::uint64_t node = 0;
    Point force{};
};

// The thermal load: a value or function evaluated at every node, or one value
// per node.
struct TemperatureLoad {
    std::optional<Val> field;
    std::vector<double> per_node;  // used when field is empty
};

struct PyElasticity {
    std::shared_ptr<const qor_mesh::Mesh> mesh;
    double youngs_modulus = 0.0;
    double poisson_ratio = 0.0;
    double thickness = 1.0;
    qor_mech::Model model = qor_mech::Model::Solid3D;
    std::vector<Fix> fixes;
    std::vector<TractionEntry> tractions;
    std::vector<PointLoadEntry> point_loads;
    std::optional<VecVal> body_force;
    double alpha = 0.0;
    std::optional<TemperatureLoad> temperature;
    std::optional<qor_mech::OrthotropicLaw> orthotropic;
    qor_mech::SolverSettings solver;
    bool incompatible_modes = true;
    bool bubble = false;
    BorrowFlag borrow;

    int traverse(visitproc visit, void* arg) const;
    void clear();
};

// A problem built from the record, with the slot its script functions report
// to. `mesh` keeps the problem's mesh alive while the lock is released.
struct BuiltProblem {
    std::shared_ptr<const qor_mesh::Mesh> mesh;
    std::shared_ptr<ErrorSlot> slot;
    std::unique_ptr<qor_mech::ElasticityProblem> problem;
};

// Builds the problem (supports and the thermal load evaluated now, on the
// calling thread, with their check points); throws the first failure.
BuiltProblem build(const PyElasticity& record);

// "plane_stress", "plane_strain", "solid".
const char* python_model_name(qor_mech::Model model);

// Adds the class to the module (a step of the module's execution).
int add_elasticity_type(PyObject* module);

}  // namespace _core::mech
