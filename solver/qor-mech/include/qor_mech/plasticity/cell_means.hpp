// Cell values of integration-point states: the mean of each state over its
// cell's volume,
//
//   f_c = sum_q f_q w_q |J_q| / sum_q w_q |J_q|,
//
// with the points and weights w_q of the rule the incremental solvers keep
// their states at (the type's default Gauss rule) and |J_q| the Jacobian
// determinant of the cell's map at each point. A plain mean of the points
// would favour where they cluster (the collapsed triangle and tetrahedron
// rules gather points at one vertex) and ignore how the map stretches the
// cell. Means are taken of the equivalent inelastic strain and of every stress
// component; a cell without states has zeros.
//
// Errors: a cell whose state count is not the rule's is a qor::InternalError;
// a cell the map folds fails as eval_point's map_gradients (qor::UserError).
#pragma once

#include "qor_mech/plasticity/assemble.hpp"
#include "qor_mesh/mesh.hpp"

#include <vector>

namespace qor_mech::plasticity {

struct CellMeans {
    std::vector<double> eq_strain;  // per cell
    std::vector<Voigt6> stress;     // per cell
};

CellMeans cell_means(const qor_mesh::Mesh& mesh, const CellStates& states);

}  // namespace qor_mech::plasticity
