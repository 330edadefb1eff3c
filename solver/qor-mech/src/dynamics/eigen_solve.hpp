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
// to the factor's blocked solve (the same result bit for bit). On a factor,
// below kLobpcgOnFactorModes pairs, with a B that is a mass (not negated) and
// at least kLanczosMinFree free dofs, the pairs come from the block Lanczos
// instead (qor_linalg::block_lanczos: blocks of lanczos_block(p) vectors, a
// basis of at most kLanczosBasisPerSubspace x q vectors, the same tolerance,
// stopping rule and iteration limit): 10 modes of a 306k-unknown tet10 part
// in 10 steps of 4 solves, against 9 iterations of 20. Where it does not
// converge (a basis that cannot grow) the subspace iteration runs.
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
//
// With a `deflation`, the pairs are those M-orthogonal to k free rigid-body
// motions R (M-orthonormal, zero at constrained dofs), whose K x = 0. Every
// vector goes through P x = x - R R^T M x before A, every right-hand side
// through P^T b = b - M R R^T b; `k_solver` is the stiffness with the
// `held` dofs held as well (k_solver positive definite), which solves
// K y = b for such a balanced b exactly with y = 0 at the held dofs (the
// held dofs then carry no reaction), and P y is the answer. `k` stays the
// stiffness without the held dofs (LOBPCG's K products). The subspace must
// fit into the free dofs less the k motions; the caller checks it.
//
// Before the iteration's blocks are made, an iteration for kLobpcgOnFactorModes
// pairs or more whose blocks would not fit in the memory left is refused (qor::OutOfMemory, "the 3000 modes
// computed by iteration on the 6384 free unknowns need about ..."): LOBPCG's
// 15 blocks of its block size and its Gram arrays, the subspace iteration's
// six blocks of q vectors and its q x q arrays.
#pragma once

#include "qor_linalg/subspace_iteration.hpp"
#include "qor_mech/spd_solver.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor_mech::dynamics {

inline constexpr std::size_t kLobpcgIterations = 1000;
inline constexpr std::size_t kLobpcgOnFactorModes = 30;

inline constexpr std::size_t kLanczosMinFree = 2000;
inline constexpr std::size_t kLanczosBasisPerSubspace = 6;
// A multiple of 4, about 0.4 p: the factor's blocked solve pads its columns
// to a multiple of 4 (5 columns cost as much as 8), and a step costs the
// factor's reading plus its arithmetic per column. 10 modes of the 306k
// tet10 part: 10 steps of 4 (40 solved columns at the cost of 40), against 9
// of 5 (45 at the cost of 72) or 7 of 8 (56).
inline std::size_t lanczos_block(std::size_t p) { return 4 * std::max<std::size_t>(1, (p + 5) / 10); }

// Dense: many modes of a small model, by Householder and QL on the free dofs (dense_largest).
enum class EigenMethod { Subspace, LobpcgMultigrid, LobpcgFactor, Lanczos, Dense };

struct Deflation {
    std::vector<std::vector<double>> basis;    // R, M-orthonormal
    std::vector<std::vector<double>> m_basis;  // M R
    std::vector<std::size_t> held;             // dofs k_solver holds beyond the problem's
};

qor_linalg::EigenResult eigen_solve(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                    const qor_linalg::CsrMatrix& a, bool negate, const qor_linalg::CsrMatrix& k,
                                    const SpdSolver& k_solver, double tolerance, std::size_t max_iter,
                                    EigenMethod* method = nullptr, const Deflation* deflation = nullptr);

// R made M-orthonormal (R L^-T with L L^T = R^T M R), with M R; no result
// when R^T M R is not positive definite (no mass where the motions move).
// `held` is left empty.
std::optional<Deflation> make_deflation(std::vector<std::vector<double>> basis, const qor_linalg::CsrMatrix& m);

// Whether the iteration's subspace for p pairs fits into the free dofs of
// `fixed` beside k deflated motions.
bool deflated_subspace_fits(const std::vector<std::optional<double>>& fixed, std::size_t p, std::size_t k);

// The p lowest pairs M-orthogonal to the deflated motions of a model too
// small for the iteration, densely on the free dofs: M = L L^T,
// A = L^-1 K L^-T projected off the motions (Y = L^T R, orthonormal), Jacobi
// eigenpairs of that, the k zeros of the motions dropped. As eigen_solve's
// result: mu = 1 / omega^2 descending, vectors over all dofs, converged.
// No result when the free part of M is not positive definite. Refuses
// (OutOfMemory) arrays that would not fit in the memory left, as dense_pairs
// does; polls for interrupts in its loops.
std::optional<qor_linalg::EigenResult> dense_deflated_pairs(const std::vector<std::optional<double>>& fixed,
                                                            const qor_linalg::CsrMatrix& k,
                                                            const qor_linalg::CsrMatrix& m, const Deflation& deflation,
                                                            std::size_t p);

// Whether p pairs (kLobpcgOnFactorModes or more: fewer are found fast by the
// iterations) are so many for the free dofs of `fixed` that the dense pairs
// below are found sooner (the subspace of max(2p, p + 8) vectors at least
// 1 / kDenseModesShare of the free dofs: LOBPCG's Rayleigh-Ritz on thousands
// of vectors per iteration takes minutes; 300 modes of 2,160 free dofs took
// 186 s, and 1000 did not end), while the dense matrices stay small (at most
// kDenseModesMaxFree free dofs).
inline constexpr std::size_t kDenseModesShare = 4;
inline constexpr std::size_t kDenseModesMaxFree = 6000;
bool many_modes_for_the_iteration(const std::vector<std::optional<double>>& fixed, std::size_t p);

// The p lowest pairs densely on the free dofs, M-orthogonal to the deflated
// motions when given: M = L L^T, A = L^-1 K L^-T (projected off the motions),
// its eigenpairs by Householder and QL (qor_linalg::symmetric_eigen_ql), the
// motions' zeros dropped. As eigen_solve's result: mu = 1 / omega^2
// descending, vectors over all dofs, converged. No result when the free part
// of M is not positive definite. Refused (qor::OutOfMemory, before any array
// is made) when the two n x n arrays of the n free dofs and the p vectors do
// not fit in the memory left; polls for interrupts row by row.
std::optional<qor_linalg::EigenResult> dense_pairs(const std::vector<std::optional<double>>& fixed,
                                                   const qor_linalg::CsrMatrix& k, const qor_linalg::CsrMatrix& m,
                                                   const Deflation* deflation, std::size_t p);

// The p largest pairs of (sign A) x = mu K x densely on the free dofs (K = L L^T,
// C = L^-1 (sign A) L^-T by Householder and QL), as eigen_solve's result (mu
// descending, vectors over all dofs, K-normalised, converged): eigen_solve's
// answer where many_modes_for_the_iteration holds and no motion is deflated. No
// result when the free part of K is not positive definite. Memory and interrupts
// as dense_pairs.
std::optional<qor_linalg::EigenResult> dense_largest(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                                     const qor_linalg::CsrMatrix& a, bool negate,
                                                     const qor_linalg::CsrMatrix& k);

// The stiffness solver of the eigenvalue analyses on `mesh` and the settings
// it was chosen by: the problem's settings with the elastic multigrid where a
// static solve would try it; the solver is made with rtol raised to at least
// 1e-12, for repeated solves (a factor guessed not to fit is never ordered).
// `solver` refers to k, which must outlive it. Errors: the solver set-up's
// sentences.
struct EigenStiffness {
    SolverSettings settings;
    SpdSolver solver;
};
std::variant<EigenStiffness, std::string> eigen_stiffness_solver(const qor_linalg::CsrMatrix& k,
                                                                 const SolverSettings& problem_settings,
                                                                 const qor_mesh::Mesh& mesh);
// Exact scaling of the eigen analyses' matrices by powers of two, so that their
// iterations work near 1 where the model's values are far from it: the
// exponent e that brings `magnitude` (a matrix's largest entry) near 1 when it
// lies outside [2^-64, 2^64] (even when `even`: the square roots of the
// eigenvalues and the mass normalisation scale back exactly), 0 inside it and
// for a magnitude of 0 or not finite.
int scale_exponent(double magnitude, bool even);
// The largest absolute value of a's entries; of its diagonal at the dofs that
// `fixed` leaves free (those of a stiffness with unit rows at the others).
double largest_entry(const qor_linalg::CsrMatrix& a);
double largest_free_diagonal(const qor_linalg::CsrMatrix& a, const std::vector<std::optional<double>>& fixed);
double largest_free_diagonal(const qor_linalg::CsrMatrix& a, const std::vector<char>& fixed);
// a's values times 2^e.
void scale_by_power_of_two(qor_linalg::CsrMatrix& a, int e);
// K x = b with unit rows at the dofs `fixed` holds, its free diagonal far from 1, put as
// 2^e K (x / 2^e) = b: K's values times 2^e but its unit rows, b and x at those rows times
// 2^-e, so that the solvers' products and norms stay in range. Returns e (0: nothing
// changed); the solution is scaled back by 2^e exactly.
int scale_unit_row_system(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                          std::vector<double>& b, std::vector<double>& x);
// The same with the free diagonal's largest entry brought into [1, 2) whatever it is, so that
// systems whose stiffness differs by a power of two are solved as the same system.
int normalise_unit_row_system(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                              std::vector<double>& b, std::vector<double>& x);
// The sentence for a matrix whose largest entry is below the normal doubles
// (its digits lost to underflow), or none.
std::optional<std::string> underflow_sentence(const char* what, double magnitude);

// The solver choice an eigen analysis records: the stiffness solver's, its
// reason naming the eigensolver when LOBPCG or the dense pairs ran.
SolverChoice eigen_choice(const EigenStiffness& stiffness, EigenMethod method);
// Why the modes came densely (the reason of a modal analysis that made no use of
// its stiffness solver).
std::string dense_modes_reason();
}  // namespace qor_mech::dynamics
