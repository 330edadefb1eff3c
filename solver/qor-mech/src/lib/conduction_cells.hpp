// The cell loop of ConductionProblem::solve, apart so that tests can run it
// on a chosen number of workers.
//
// add_conduction_cells adds every cell's k_e (ConductionProblem::cell_matrix)
// into the values of k, a dof_pattern matrix of one dof per node that keeps
// the diagonal of fixed rows (fixed_node[j] != 0 for a fixed node): rows of
// fixed nodes get nothing, and a coupling to a fixed temperature goes to
// lift (lift_i -= k_ij T_j); every f_e goes into f, fixed nodes included;
// touches[c] becomes 1 for a cell on a fixed node, else 0. f, lift (one value
// per node) and touches (one per cell) are sized by the caller; k's values
// and f and lift are added to, not reset. The cells are computed and added on
// at most `workers` workers (and at most par::n_threads()) by the tiles of
// TileColouring (add_ready_tiles) where they suit (tiles_suit), else by the
// groups of CellColouring (add_cells), so every entry gets its cells' shares
// in the same order, bit for bit the same for any worker count (tiles, when
// given, is TileColouring::of the problem's mesh, made beforehand). A failing
// cell ends the loop with the exception of the lowest failing cell (of the
// mesh, or of its block with groups; the sums are then incomplete).
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_mech/cell_assembly.hpp"
#include "qor_mech/conduction.hpp"

#include <cstddef>
#include <vector>

namespace qor_mech {

void add_conduction_cells(const ConductionProblem& problem, qor_linalg::CsrMatrix& k,
                          const std::vector<char>& fixed_node, std::vector<double>& f, std::vector<double>& lift,
                          std::vector<char>& touches, std::size_t workers,
                          const TileColouring* tiles = nullptr);

}  // namespace qor_mech
