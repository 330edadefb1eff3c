// Linear static elasticity on a single-type mesh.
//
//   find u with  sum_cells int B^T D (B u - eps0) t dV = f_ext,  u_j = v_j on `fixed`
//
// D is the law's (isotropic Material with alpha, or an orthotropic ply turned
// by an angle); eps0 the thermal initial strain of the nodal temperature
// change; f_ext the body force, tractions on named facet sets and point loads;
// t the thickness in 2D, 1 in 3D. dof = node * d + component.
//
// solve() assembles on worker threads (cells in blocks of 4096, consumed in
// cell order, so results do not depend on the worker count) straight into the
// pattern without constrained columns; prescribed rows hold a unit diagonal
// and their value, their couplings move to the right-hand side. It solves with
// solve_spd_sys and recomputes reactions from the cells that touch prescribed
// dofs only. The problem borrows the mesh (which must outlive it) and owns the
// rest; solve leaves it unchanged. Errors a user can cause come back as
// sentences (std::string); broken invariants (model not matching the mesh
// dimension, unknown facet set, index out of range) are qor::InternalError;
// the element routines' errors ("non-positive Jacobian ...") are rethrown
// unchanged from whichever thread computed the cell.
//
// Callbacks of position (tractions, body force) may be called from worker
// threads concurrently; they must be thread-agnostic.
#pragma once

#include "qor_linalg/solve_stats.hpp"
#include "qor_mech/composite/orthotropic.hpp"
#include "qor_mech/material.hpp"
#include "qor_mech/solid/element_stiffness.hpp"
#include "qor_mech/solid/internal_modes.hpp"
#include "qor_mech/spd_solver.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/mesh.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech {

class SpdSolver;

// A vector field of position: (x, y, z) -> three values; callable from any thread.
using VectorField = std::function<Vec3(const Vec3&)>;

struct Traction {
    std::string set;    // facet set of the mesh
    VectorField value;  // force per unit area
};

struct PointLoad {
    std::uint64_t node = 0;
    Vec3 force{};
};

struct OrthotropicLaw {
    composite::Orthotropic ply;
    double angle = 0.0;  // degrees about z
};

struct TemperatureChange {
    std::vector<double> delta_t;  // one per node
    double alpha = 0.0;
};

class ElasticSolution;

class ElasticityProblem {
public:
    ElasticityProblem(const qor_mesh::Mesh& mesh, const Material& material);

    std::optional<OrthotropicLaw> orthotropic;
    SolverSettings solver;
    std::vector<std::optional<double>> fixed;  // n * d
    std::vector<Traction> tractions;
    std::vector<PointLoad> point_loads;
    std::optional<TemperatureChange> temperature;
    Material material;
    std::optional<VectorField> body_force;
    bool incompatible_modes = true;
    bool bubble = false;

    const qor_mesh::Mesh& mesh() const { return *mesh_; }
    unsigned dim() const { return mesh_->dim; }
    double thickness_factor() const { return material.thickness_factor(); }

    // Empty on success, else the error sentence (the problem is then unchanged).
    std::optional<std::string> set_temperature(std::vector<double> delta_t, double alpha);

    Constitutive law() const;
    Matrix d_matrix() const;
    // Whether element_with passes a thermal initial strain.
    bool has_thermal_loads() const;
    // What every cell of one solve shares: computed once per solve, not per cell.
    struct CellFacts {
        bool thermal = false;  // has_thermal_loads()
        Constitutive law;      // law()
    };
    CellFacts cell_facts() const { return CellFacts{has_thermal_loads(), law()}; }
    solid::ElementStiffness element_with(std::size_t cell, const Matrix& d, double t) const;
    solid::ElementStiffness element_with(std::size_t cell, const Matrix& d, double t, const CellFacts& facts) const;
    // Body force, tractions and point loads for load factor 1. Throws
    // UserError "the load at node {n} is not finite (NaN or infinite): check
    // the load values and functions" for the first such entry.
    std::vector<double> external_load() const;
    std::vector<double> load_vector() const;

    std::variant<ElasticSolution, std::string> solve() const;
    // The same solve on a solver of this problem's stiffness as the eigenvalue
    // analyses assemble it (unit diagonal at prescribed dofs), so one factor
    // serves both; a direct solve is refined_solve's on the assembled system.
    // The solution's `choice` is left empty.
    std::variant<ElasticSolution, std::string> solve_with(const SpdSolver& k_solver) const;

private:
    std::variant<ElasticSolution, std::string> solve_on(const SpdSolver* k_solver) const;
    const qor_mesh::Mesh* mesh_;  // not owned
};

struct CellStrain {
    std::vector<double> strain;  // 3 or 6 Voigt values
    Vec3 displacement{};
    Vec3 position{};
};

class ElasticSolution {
public:
    Constitutive law;
    Model model = Model::Solid3D;
    std::vector<double> u;
    std::vector<double> reactions;
    // One per cell: the amplitudes of its internal modes (no coupling kept).
    std::vector<std::optional<solid::InternalModes>> modes;
    std::optional<TemperatureChange> temperature;
    qor_linalg::SolveStats stats;
    SolverChoice choice;  // which solver ran and why
    unsigned dim = 3;

    // mesh: the problem's mesh.
    CellStrain cell_strain(const qor_mesh::Mesh& mesh, std::size_t cell, const Vec3& xi) const;
    // Per node the mean over its cells of the stress at the node, the cells'
    // stresses computed on worker threads and summed in cell order.
    std::vector<std::array<double, 6>> nodal_stress(const qor_mesh::Mesh& mesh) const;
};

}  // namespace qor_mech
