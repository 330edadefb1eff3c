// Subspace iteration of the eigenvalue analyses over the global dofs.
//
// The operator is A (negated when `negate`: the buckling's -Kg), reached
// through its products; LOBPCG takes A's and K's products on whole blocks
// and the multigrid's cycle on the block of residuals, each column the same
// bit for bit as one vector at a time would give.
//
// The iteration works on all ndof components as long as its subspace,
// min(ndof, max(2p, p + 8)) vectors, fits into the free dofs. Beyond that its
// projected stiffness is singular (B vanishes at constrained dofs), so the
// iteration then runs on the free dofs alone: vectors are expanded with zeros
// at constrained dofs before B and the K solve (whose constrained rows are
// unit rows, so nothing is lost) and the result is expanded back. With a
// direct stiffness solver the full-dof iteration hands each block of vectors
// to the factor's blocked solve (the same result bit for bit).
//
// Without a factor, where the stiffness solver is the multigrid-preconditioned
// one, the pairs come from LOBPCG instead (qor_linalg::lobpcg: K products,
// one multigrid cycle as the preconditioner, start vectors and
// preconditioned residuals zero at constrained dofs, residual tolerance the
// square root of `tolerance`, at most kLobpcgIterations steps): a solve to
// full precision per vector and iteration is what makes the subspace
// iteration slow there. With a factor and kLobpcgOnFactorModes pairs or
// more, LOBPCG also runs, its preconditioner the factor's blocked solve
// (the exact inverse): its three-block basis converges in fewer iterations
// than the subspace iteration's 2p vectors once p is large (50 modes of a
// 44k-unknown cantilever: 12 iterations and 20 s against 18 and 57 s; at 10
// and 20 modes the subspace iteration is as fast or faster). `method` (when
// not null) says which ran.
#pragma once

#include "qor_linalg/subspace_iteration.hpp"
#include "qor_mech/spd_solver.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::dynamics {

inline constexpr std::size_t kLobpcgIterations = 1000;
inline constexpr std::size_t kLobpcgOnFactorModes = 30;

enum class EigenMethod { Subspace, LobpcgMultigrid, LobpcgFactor };

qor_linalg::EigenResult eigen_solve(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                    const qor_linalg::CsrMatrix& a, bool negate, const qor_linalg::CsrMatrix& k,
                                    const SpdSolver& k_solver, double tolerance, std::size_t max_iter,
                                    EigenMethod* method = nullptr);

// The reason an eigen solve records: the stiffness solver's, and the
// eigensolver when LOBPCG ran.
std::string eigen_reason(std::string solver_reason, EigenMethod method);

// The stiffness solver of the eigenvalue analyses on `mesh`: the given
// settings with rtol raised to at least 1e-12, for repeated solves (a factor
// guessed not to fit is never ordered). Errors: the solver set-up's sentences.
std::variant<SpdSolver, std::string> eigen_stiffness_solver(const qor_linalg::CsrMatrix& k, SolverSettings settings,
                                                            const qor_mesh::Mesh& mesh);

}  // namespace qor_mech::dynamics
