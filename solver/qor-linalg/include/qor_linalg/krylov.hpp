// Krylov solvers for a square sparse system A x = b, and the inner product.
//
// pcg: preconditioned conjugate gradients, A symmetric positive definite and
//   a symmetric preconditioner (None, Jacobi, Ssor, AmgScalar, AmgSystem).
// bicgstab: right-preconditioned BiCGStab for non-symmetric A (usually Ilu0).
// fgmres: flexible GMRES for a non-symmetric operator reached only through
//   its product, right-preconditioned by any approximate solve (an exact
//   factor of a nearby matrix, or an inner iterative solve that changes from
//   call to call); restarted every `restart` steps. Its residual is the
//   Givens estimate during a cycle and the true one at every restart and at
//   the end.
// Both start from the caller's x and improve it in place; x always holds the
// last iterate. Convergence means tolerance >= |b - A x| / max(|b|, 1e-300),
// tested on the start vector first; the residual is carried by the recurrence,
// never recomputed. The preconditioner is built from A at the start of each
// call and dropped at its end (pcg_with takes one built beforehand).
// Breakdown (|p.Ap|, |rho|, |rhat.v| or |omega| below 1e-300) stops with
// converged false. A, b and x of inconsistent sizes
// are an InternalError.
#pragma once

#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/precond_kind.hpp"
#include "qor_linalg/solve_stats.hpp"

#include <cstddef>
#include <functional>
#include <span>

namespace qor_linalg {

// Inner product. Below 50000 entries a left-to-right sum from -0.0; from 50000
// on, par::chunked_sum over chunks of 12500 terms on up to n_threads workers.
// The result does not depend on the worker count.
double dot(std::span<const double> a, std::span<const double> b);

// dot with an explicit worker count (the result is the same for every count).
double dot(std::span<const double> a, std::span<const double> b, unsigned workers);

// Workers of a dot product of n terms with `workers` threads: one per chunk
// of 12500 terms at most, and 0 below 50000 terms (serial sum).
std::size_t dot_parts(std::size_t n, unsigned workers);

SolveStats pcg(const CsrMatrix& a, std::span<const double> b, std::span<double> x, double tolerance,
               const PrecondKind& kind, std::size_t max_iter);

class Preconditioner;

// pcg with a preconditioner built beforehand from the same A (kept by the
// caller over several solves with unchanged values; see LinearSystem).
SolveStats pcg_with(const CsrMatrix& a, std::span<const double> b, std::span<double> x, double tolerance,
                    const Preconditioner& prec, std::size_t max_iter);

SolveStats bicgstab(const CsrMatrix& a, std::span<const double> b, std::span<double> x, double tolerance,
                    const PrecondKind& kind, std::size_t max_iter);

// y = A x for a square operator of the caller's order.
using LinearOperator = std::function<void(std::span<const double> x, std::span<double> y)>;

SolveStats fgmres(const LinearOperator& apply, const LinearOperator& precondition, std::span<const double> b,
                  std::span<double> x, double tolerance, std::size_t restart, std::size_t max_iter);

}  // namespace qor_linalg
