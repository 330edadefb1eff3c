// The structure of the supernodal solves of a factor (solve.cpp). Internal
// to qor-linalg.
#pragma once

#include <memory>

#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"

namespace qor_linalg::sparse_chol {

// Parents, regions and row counts of the factor's supernodes; depends on the
// structure alone (never on the values, the right-hand sides or the threads).
std::shared_ptr<const SolvePlan> make_solve_plan(const SparseCholesky& f);

}  // namespace qor_linalg::sparse_chol
