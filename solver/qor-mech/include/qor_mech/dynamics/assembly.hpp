// Sequential global assembly of the eigenvalue and transient analyses.
//
// Matrices are ndof x ndof on the pattern of dof_pattern: free rows hold the
// free columns of the node's neighbours; constrained rows and columns are
// never filled. With the unit-diagonal switch every constrained row keeps its
// diagonal, which gets 1.0 (K stays positive definite); without it
// constrained rows are empty (a mass matrix with zero constrained rows and
// columns). Element matrices are computed on worker threads (assemble_cells)
// and added whole by groups of cells that share no node, at positions found
// once per cell of this pattern; no triplets. The element function must
// be safe to call from several threads at once.
// "Constrained" means only that the dof has a prescribed value; the value
// itself is never used here.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_mech/elasticity.hpp"
#include "qor_mech/types.hpp"
#include "qor_mesh/mesh.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace qor_mech::dynamics {

// Element matrix of a cell as rows, one per local dof in gdofs order.
using ElementMatrix = std::function<Matrix(std::size_t cell)>;

// The cell's global dofs node * dim + c, node-major.
std::vector<std::size_t> gdofs(const qor_mesh::Mesh& mesh, std::size_t cell);
// The cell's node coordinates in node order (three components also in 2D).
std::vector<Vec3> coords(const qor_mesh::Mesh& mesh, std::size_t cell);

qor_linalg::CsrMatrix assemble(const ElasticityProblem& problem, bool unit_diagonal, const ElementMatrix& element);

// The constrained stiffness: element stiffness with the problem's law and
// internal-mode switches, unit diagonal at constrained dofs.
qor_linalg::CsrMatrix stiffness(const ElasticityProblem& problem);

// The consistent mass of density `density` (thickness factor of the problem):
// element mass cell by cell through a workspace per worker, each cell's
// same-component entries added at node-pair offsets (the others are zeros),
// the numbers of assemble with solid::mass bit for bit; constrained rows
// empty, or with a unit diagonal.
qor_linalg::CsrMatrix mass(const ElasticityProblem& problem, double density, bool unit_diagonal);

// ck K + cm M of the constrained stiffness and the mass of `density`, combined
// cell by cell (ck Ke + cm Me), unit diagonal at constrained dofs: the
// numbers of assemble with element_stiffness and solid::mass bit for bit.
qor_linalg::CsrMatrix stiffness_and_mass(const ElasticityProblem& problem, double ck, double cm, double density);

// The constrained stiffness and the mass of `density` from one pattern and
// one cell loop (each cell's positions found once, its stiffness and mass
// computed by the same worker): `k` is stiffness(problem) and `m` is
// mass(problem, density, false) without its stored zeros (every row keeps
// its other entries in their order and its diagonal; constrained rows
// empty), both bit for bit. The element mass is the same for every component,
// so it is added once per node pair and then written into its own arrays.
struct StiffnessAndMass {
    qor_linalg::CsrMatrix k, m;
};
StiffnessAndMass stiffness_and_compact_mass(const ElasticityProblem& problem, double density);

// Element stiffness Ke of a cell with D and t (the stiffness part only).
Matrix element_stiffness(const ElasticityProblem& problem, std::size_t cell, const Matrix& d, double t);

}  // namespace qor_mech::dynamics
