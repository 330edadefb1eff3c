/*
 * Computes the pairs of sign A x = mu K x with the largest mu over the free dofs, and holds the
 * scaling, deflation and solver set-up used around that solve. A caller such as the buckling
 * analysis first scales K, builds its solver with eigen_stiffness_solver, then calls eigen_solve,
 * which picks a dense or iterative route from the mode count, the free dofs and the solver. The
 * route taken comes back through `method`, and eigen_choice turns it into text. Vectors go in and
 * out over all dofs, while the dense routes work on arrays of the free ones. Routes for K x =
 * lambda M x return mu = 1 / lambda, so the lowest modes have the largest values.
 */
#include "eigen_solve.hpp"

#include "qor_linalg/block_lanczos.hpp"
#include "qor_linalg/dense.hpp"
#include "qor_linalg/error.hpp"
#include "qor_linalg/interrupt.hpp"
#include "qor_linalg/lobpcg.hpp"
#include "qor_linalg/memory.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/preconditioner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace qor_mech::dynamics {

namespace {

using Block = std::vector<std::vector<double>>;

// Rows per worker of the copies between separate and interleaved columns.
constexpr std::size_t kCopyRows = 16384;

// Splits the rows, not the columns, so that workers write disjoint parts of the target and need no
// lock. The division rounds down: 40000 rows give at most two parts, and anything below 32768 rows
// runs on the calling thread, as does n = 0.
void for_row_parts(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(qor_linalg::par::n_threads(), n / kCopyRows));
    if (parts <= 1) {
        f(0, n);
        return;
    }
    const auto rs = qor_linalg::par::ranges(n, parts);
    qor_linalg::par::run_workers(rs.size(), [&](std::size_t j) { f(rs[j].first, rs[j].second); },
                                 "a scoped thread panicked");
}

// Row i's values of the m columns at i * m .. i * m + m - 1, into x (its storage kept
// from call to call: no fresh pages for every block).
void interleave_into(const Block& w, std::size_t n, std::vector<double>& x) {
    // With m = 3 the value of row 2, column 1 goes to index 2 * 3 + 1 = 7. Each vector of w must
    // hold at least n values, since they are read through a raw pointer.
    const std::size_t m = w.size();
    x.resize(n * m);
    for_row_parts(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < m; ++j) {
            const double* c = w[j].data();
            for (std::size_t i = i0; i < i1; ++i) x[i * m + j] = c[i];
        }
    });
}

// Same layout as interleave_into, but in a new array that the caller owns.
std::vector<double> interleave(const Block& w, std::size_t n) {
    const std::size_t m = w.size();
    std::vector<double> x(n * m);
    for_row_parts(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < m; ++j) {
            const double* c = w[j].data();
            for (std::size_t i = i0; i < i1; ++i) x[i * m + j] = c[i];
        }
    });
    return x;
}

// The columns of an interleaved block, times `scale` (1 or -1, exact).
Block separate(const std::vector<double>& x, std::size_t n, std::size_t m, double scale = 1.0) {
    // The inverse of interleave when scale is 1. A scale of -1 negates the product during the
    // copy, which saves a second pass over the block.
    Block w(m, std::vector<double>(n));
    for_row_parts(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t j = 0; j < m; ++j) {
            double* c = w[j].data();
            for (std::size_t i = i0; i < i1; ++i) c[i] = scale * x[i * m + j];
        }
    });
    return w;
}

// The interleaved blocks of a block product, kept between its calls.
struct ProductBuffers {
    // Resized by each call and not cleared, so they hold values of the last block in between. Two
    // products that run at the same time must not share one.
    std::vector<double> x, y;
};

// y = A x for every column of w, the matrix read once per block.
Block block_product(const qor_linalg::CsrMatrix& a, const Block& w, ProductBuffers& buffers, double scale = 1.0) {
    // An empty block returns before the buffers are touched, so the column count handed to
    // block_matvec is at least 1.
    if (w.empty()) return {};
    interleave_into(w, a.ncols, buffers.x);
    buffers.y.resize(a.nrows * w.size());
    a.block_matvec(buffers.x, buffers.y, w.size());
    return separate(buffers.y, a.nrows, w.size(), scale);
}

// The length comes from a, so b must be at least as long.
double dot(const std::vector<double>& a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// x - R R^T M x, one motion after the other.
void project(const Deflation& f, std::vector<double>& x) {
    // The coefficient is r^T M x, taken with the stored M r, and it is r that is subtracted. This
    // is right because the basis is M-orthonormal: with M = diag(2, 2), r = (0.5, 0.5) and x = (3,
    // 1), M r is (1, 1), c is 4 and x becomes (1, -1), which is M-orthogonal to r.
    for (std::size_t i = 0; i < f.basis.size(); ++i) {
        const double c = dot(f.m_basis[i], x);
        if (c == 0.0) continue;
        const auto& r = f.basis[i];
        for (std::size_t d = 0; d < x.size(); ++d) x[d] -= c * r[d];
    }
}

// P^T b with the held dofs cleared: a load the held dofs do not react to.
void balance(const Deflation& f, std::vector<double>& b) {
    // The transpose of project: here the coefficient uses r and M r is subtracted, so that r^T b
    // becomes 0. With r = (0.5, 0.5), M r = (1, 1) and b = (3, 1), c is 2 and b becomes (1, -1).
    // Swapping the two bases would leave a load that still drives the motion.
    for (std::size_t i = 0; i < f.basis.size(); ++i) {
        const double c = dot(f.basis[i], b);
        if (c == 0.0) continue;
        const auto& mr = f.m_basis[i];
        for (std::size_t d = 0; d < b.size(); ++d) b[d] -= c * mr[d];
    }
    // Cleared last, because subtracting M r can put values back on these dofs.
    for (std::size_t d : f.held) b[d] = 0.0;
}

// P y of a solution, the held dofs cleared first.
void settle(const Deflation& f, std::vector<double>& y) {
    // The order matters: clearing after the projection would undo the M-orthogonality to the
    // motions. The result may therefore be nonzero on the held dofs, by the amount of motion that
    // the projection removes.
    for (std::size_t d : f.held) y[d] = 0.0;
    project(f, y);
}

// The sentence of modes whose arrays would not fit, `how` they are computed ("directly",
// "by iteration").
qor_linalg::MemorySentence modes_sentence(std::size_t p, std::size_t n_free, const char* how) {
    // The captures are copies, but `how` is a pointer, so it must outlive the returned function;
    // the callers pass string literals. The count is capped at what exists: 500 modes asked of 300
    // free unknowns are named as 300.
    return [=](const std::string& bytes, const std::string& have) {
        return "the " + std::to_string(std::min(p, n_free)) + " modes computed " + how + " on the " +
               std::to_string(n_free) + " free unknowns need about " + bytes + " but only " + have +
               " of memory are available (ask for fewer modes, use a coarser mesh or free memory)";
    };
}

// Refuses (OutOfMemory) an iteration for many modes whose blocks would not fit in the
// memory left: `vectors` vectors of n values and `squares` q x q arrays held at once. The
// blocks of fewer modes are small beside the matrices and their solver.
void check_iteration_memory(std::size_t p, std::size_t n_free, double vectors, std::size_t n, double squares,
                            std::size_t q) {
    if (p < kLobpcgOnFactorModes) return;
    // The sizes are multiplied as doubles, so a large request cannot wrap around as an integer
    // would and pass as small. With 15 * 100 vectors of a million values the first term alone is
    // 12e9 bytes.
    const double qd = static_cast<double>(q);
    qor_linalg::require_memory(8.0 * (vectors * static_cast<double>(n) + squares * qd * qd),
                               modes_sentence(p, n_free, "by iteration"));
}

// LOBPCG on blocks of m vectors holds X, the new X, its directions P and the basis
// [W, P] beside it, each with its two products (15 m vectors), and the Gram matrix of
// the 3 m basis vectors with its eigenvectors.
void check_lobpcg_memory(std::size_t p, std::size_t n_free, std::size_t ndof) {
    // Must use the same block size as the start vectors made in eigen_solve, or the estimate and
    // the real allocation drift apart.
    const std::size_t m = qor_linalg::lobpcg_block_size(n_free, p);
    check_iteration_memory(p, n_free, 15.0 * static_cast<double>(m), ndof, 2.0, 3 * m);
}

}  // namespace

// Tries the routes in a fixed order: dense pairs, LOBPCG with multigrid, then routes on a subspace
// of q vectors over all dofs, and last an iteration on the free dofs alone when q exceeds their
// number. k_solver must solve with the same k, including any scaling. Whether fixed[d] holds a
// value is what counts here, not the value itself. `method` and `deflation` may be null.
qor_linalg::EigenResult eigen_solve(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                    const qor_linalg::CsrMatrix& a, bool negate, const qor_linalg::CsrMatrix& k,
                                    const SpdSolver& k_solver, double tolerance, std::size_t max_iter,
                                    EigenMethod* method, const Deflation* deflation) {
    const std::size_t ndof = fixed.size();
    const double sign = negate ? -1.0 : 1.0;
    // Applies sign A P. The result is not projected, because the solve that follows applies P^T to
    // its right-hand side through balance.
    const qor_linalg::EigenProduct product = [&](std::span<const double> x) {
        std::vector<double> y;
        if (deflation != nullptr) {
            std::vector<double> px(x.begin(), x.end());
            project(*deflation, px);
            y = a.matvec(px);
        } else {
            y = a.matvec(x);
        }
        if (negate)
            for (double& v : y) v = -v;
        return y;
    };
    ProductBuffers a_buffers, k_buffers;
    const qor_linalg::EigenBlockSolve a_block = [&](const Block& w) {
        if (deflation == nullptr) return block_product(a, w, a_buffers, sign);
        // The projection works in place and w is const, hence the copy. This is the block form of
        // `product`, and the two must apply the same operator because different routes use one or
        // the other.
        Block pw = w;
        for (auto& v : pw) project(*deflation, v);
        return block_product(a, pw, a_buffers, sign);
    };
    const qor_linalg::EigenBlockSolve k_block = [&](const Block& w) { return block_product(k, w, k_buffers); };
    // Ascending dof numbers; position i in this list is index i of the reduced vectors below.
    std::vector<std::size_t> free;
    for (std::size_t d = 0; d < ndof; ++d)
        if (!fixed[d].has_value()) free.push_back(d);
    // Set first and overwritten by the routes that differ, so each fall-through to a subspace
    // iteration reports the right method without setting it again.
    if (method != nullptr) *method = EigenMethod::Subspace;
    // An empty result means that K's free block had no Cholesky factor; control then goes on to
    // the iterative routes. Memory that does not suffice is not such a case: check_dense_memory
    // refuses by throwing.
    if (deflation == nullptr && many_modes_for_the_iteration(fixed, p))
        if (auto dense = dense_largest(fixed, p, a, negate, k)) {
            if (method != nullptr) *method = EigenMethod::Dense;
            return std::move(*dense);
        }
    // Taken when the solver carries a multigrid and is not direct. No system is solved with K
    // here: one multigrid cycle stands in for its inverse.
    if (const qor_linalg::Preconditioner* mg = k_solver.multigrid(); mg != nullptr && !k_solver.is_direct()) {
        if (method != nullptr) *method = EigenMethod::LobpcgMultigrid;
        check_lobpcg_memory(p, free.size(), ndof);
        auto clear_fixed = [&](std::vector<double>& v) {
            for (std::size_t d = 0; d < ndof; ++d)
                if (fixed[d].has_value()) v[d] = 0.0;
        };
        std::vector<std::vector<double>> start =
            qor_linalg::subspace_start_vectors(ndof, qor_linalg::lobpcg_block_size(free.size(), p));
        // LOBPCG builds its iterates as combinations of the start vectors and the preconditioned
        // residuals. Both are cleared on the fixed dofs, so without deflation the iterates stay
        // zero there.
        for (auto& v : start) {
            clear_fixed(v);
            if (deflation != nullptr) project(*deflation, v);
        }
        // One cycle on the whole block of residuals.
        const qor_linalg::EigenBlockSolve cycle = [&](const Block& r) {
            if (r.empty()) return Block{};
            Block balanced;
            // The residual goes through P^T before the cycle and the correction through P after
            // it, which keeps the preconditioner symmetric and its output off the motions. The
            // copy is needed because r is const.
            if (deflation != nullptr) {
                balanced = r;
                for (auto& v : balanced) balance(*deflation, v);
            }
            const std::vector<double> rb = interleave(deflation != nullptr ? balanced : r, ndof);
            std::vector<double> zb(rb.size());
            mg->apply_block(rb, zb, r.size());
            Block z = separate(zb, ndof, r.size());
            for (auto& v : z) {
                clear_fixed(v);
                if (deflation != nullptr) settle(*deflation, v);
            }
            return z;
        };
        // The root of the tolerance is passed, so 1e-10 becomes 1e-5: for a symmetric problem the
        // error of an eigenvalue goes with the square of the error of its vector. The limit is
        // kLobpcgIterations, and max_iter has no effect on this route.
        return qor_linalg::lobpcg(ndof, p, a_block, k_block, cycle, std::move(start), std::sqrt(tolerance),
                                  kLobpcgIterations);
    }
    // The subspace carries more vectors than modes asked for, which speeds up convergence of the
    // wanted ones. p = 3 gives 11 and p = 20 gives 40, with the change at p = 8.
    // deflated_subspace_fits repeats this formula, so the two must change together.
    const std::size_t q = std::min(ndof, std::max(2 * p, p + 8));
    // Solves K x = b from the guess x0, which is copied because solve takes x as both guess and
    // result. With deflation this is P K^-1 P^T, where the held dofs take away the singularity
    // that free motions give K.
    auto solve_full = [&](std::span<const double> b, std::span<const double> x0) {
        std::vector<double> x(x0.begin(), x0.end());
        if (deflation == nullptr) {
            k_solver.solve(b, x);
            return x;
        }
        std::vector<double> bb(b.begin(), b.end());
        balance(*deflation, bb);
        // The balanced load is zero on the held dofs, so the guess has to start from zero there as
        // well.
        for (std::size_t d : deflation->held) x[d] = 0.0;
        k_solver.solve(bb, x);
        settle(*deflation, x);
        return x;
    };
    // The iteration needs q independent vectors, and vectors that vanish on the fixed dofs span no
    // more than free.size() dimensions. With 10 free dofs and p = 3, q is 11 and the reduced route
    // at the end is taken instead.
    if (q <= free.size()) {
        const qor_linalg::sparse_chol::SparseCholesky* f = k_solver.factor();
        if (f == nullptr) {
            // The subspace iteration's six blocks of q vectors.
            check_iteration_memory(p, free.size(), 6.0 * static_cast<double>(q), ndof, 6.0, q);
            return qor_linalg::subspace_iteration(ndof, p, product, solve_full, tolerance, max_iter);
        }
        // A factor solves the whole block at once, each column as solve_full would.
        std::vector<double> b;  // the right-hand sides, kept between the blocks
        // Columns lie one after the other here, with dof d of column j at j * ndof + d, unlike the
        // interleaved layout of the matrix products. There is no starting guess, as the factor
        // solves directly. It also serves as the preconditioner of LOBPCG below.
        auto block = [&](const std::vector<std::vector<double>>& w) {
            b.resize(ndof * w.size());
            for (std::size_t j = 0; j < w.size(); ++j) {
                std::copy(w[j].begin(), w[j].end(), b.begin() + j * ndof);
                if (deflation != nullptr) {
                    std::vector<double> col(w[j]);
                    balance(*deflation, col);
                    std::copy(col.begin(), col.end(), b.begin() + j * ndof);
                }
            }
            const std::vector<double> x = f->solve_block(b, w.size());
            std::vector<std::vector<double>> z(w.size());
            for (std::size_t j = 0; j < w.size(); ++j) {
                z[j].assign(x.begin() + j * ndof, x.begin() + (j + 1) * ndof);
                if (deflation != nullptr) settle(*deflation, z[j]);
            }
            return z;
        };
        // The residuals are preconditioned with the factor itself rather than a multigrid cycle.
        // The start vectors need the same clearing and projection as on the multigrid route.
        if (p >= kLobpcgOnFactorModes) {
            if (method != nullptr) *method = EigenMethod::LobpcgFactor;
            check_lobpcg_memory(p, free.size(), ndof);
            std::vector<std::vector<double>> start =
                qor_linalg::subspace_start_vectors(ndof, qor_linalg::lobpcg_block_size(free.size(), p));
            for (auto& v : start) {
                for (std::size_t d = 0; d < ndof; ++d)
                    if (fixed[d].has_value()) v[d] = 0.0;
                if (deflation != nullptr) project(*deflation, v);
            }
            return qor_linalg::lobpcg(ndof, p, a_block, k_block, block, std::move(start), std::sqrt(tolerance),
                                      kLobpcgIterations);
        }
        // A negated A, which the buckling analysis passes, skips Lanczos. If Lanczos does not
        // converge, its pairs are dropped and the subspace iteration starts afresh, with `method`
        // still at Subspace.
        if (!negate && free.size() >= kLanczosMinFree) {
            auto eig = qor_linalg::block_lanczos(ndof, p, lanczos_block(p), kLanczosBasisPerSubspace * q, a_block, block, tolerance,
                                                 max_iter);
            if (eig.converged) {
                if (method != nullptr) *method = EigenMethod::Lanczos;
                return eig;
            }
        }
        // B is read once per block too.
        return qor_linalg::subspace_iteration_blocks(ndof, p, a_block, block, tolerance, max_iter);
    }

    // With free = {1, 4} and ndof = 6, (7, 9) becomes (0, 7, 0, 0, 9, 0). restrict_to_free undoes
    // it and drops whatever a product or solve left on the fixed dofs.
    auto expand = [&](std::span<const double> r) {
        std::vector<double> x(ndof, 0.0);
        for (std::size_t i = 0; i < free.size(); ++i) x[free[i]] = r[i];
        return x;
    };
    auto restrict_to_free = [&](const std::vector<double>& x) {
        std::vector<double> r(free.size());
        for (std::size_t i = 0; i < free.size(); ++i) r[i] = x[free[i]];
        return r;
    };
    // The iteration on the free dofs: six blocks of its subspace and six q x q arrays.
    const std::size_t q_free = std::min(free.size(), q);
    check_iteration_memory(p, free.size(), 6.0 * static_cast<double>(q_free), free.size(), 6.0, q_free);
    // The problem has the size of the free dofs, while product and solve_full still work over all
    // of them, so each call expands its input and restricts its output.
    auto eig = qor_linalg::subspace_iteration(
        free.size(), p, [&](std::span<const double> r) { return restrict_to_free(product(expand(r))); },
        [&](std::span<const double> b, std::span<const double> r0) {
            return restrict_to_free(solve_full(expand(b), expand(r0)));
        },
        tolerance, max_iter);
    // Brought back to full length so that the result has the same shape as on the other routes.
    for (auto& v : eig.eigenvectors) v = expand(v);
    return eig;
}

// Gives e so that magnitude * 2^e lies in [1, 2): for 2e31, ilogb is 103, e is -103 and the scaled
// value about 1.97. With `even` an odd e is lowered by one, so 2^71 gives -72 and a scaled value
// of 0.5; half of e is then a whole exponent. Zero, negative, infinite and NaN magnitudes give 0,
// as do those from 2^-64 to 2^64, which need no scaling.
int scale_exponent(double magnitude, bool even) {
    if (!(magnitude > 0.0) || !std::isfinite(magnitude)) return 0;
    if (magnitude >= 0x1p-64 && magnitude <= 0x1p64) return 0;
    int e = -std::ilogb(magnitude);
    if (even && e % 2 != 0) --e;
    return e;
}

// Gives 0 for a matrix without entries. A NaN entry is passed over, since std::max keeps its first
// argument when the comparison is false; an infinite one is returned.
double largest_entry(const qor_linalg::CsrMatrix& a) {
    double big = 0.0;
    for (double v : a.values) big = std::max(big, std::abs(v));
    return big;
}

namespace {
// Serves both kinds of mask through `!fixed[d]`. For an optional this tests presence, so a dof
// prescribed to 0.0 counts as fixed. Diagonal entries that are not stored are skipped.
template <class Fixed>
double largest_free_diagonal_of(const qor_linalg::CsrMatrix& a, const Fixed& fixed) {
    // On the workers (a largest value does not depend on how the rows are split).
    const std::size_t n = std::min(a.nrows, fixed.size());
    const auto rows = qor_linalg::par::ranges(
        n, qor_linalg::CsrMatrix::product_parts(a.nnz(), a.nrows, qor_linalg::par::n_threads()));
    const std::vector<double> most = qor_linalg::par::par_map_ranges<double>(rows, [&](qor_linalg::par::Range r) {
        double big = 0.0;
        for (std::size_t d = r.first; d < r.second; ++d)
            if (!fixed[d])
                if (const auto at = a.find(d, d)) big = std::max(big, std::abs(a.values[*at]));
        return big;
    });
    double big = 0.0;
    for (double v : most) big = std::max(big, v);
    return big;
}
}  // namespace

// Returns 0 when no free dof has a stored diagonal entry; scale_exponent then answers with no
// scaling.
double largest_free_diagonal(const qor_linalg::CsrMatrix& a, const std::vector<std::optional<double>>& fixed) {
    return largest_free_diagonal_of(a, fixed);
}

double largest_free_diagonal(const qor_linalg::CsrMatrix& a, const std::vector<char>& fixed) {
    return largest_free_diagonal_of(a, fixed);
}

void scale_by_power_of_two(qor_linalg::CsrMatrix& a, int e) {
    if (e == 0) return;
    // A product with a power of two is rounded as ldexp rounds it (exact unless it leaves the
    // normal range) and runs on vectors; 2^e itself must be a double.
    if (e >= -1000 && e <= 1000) {
        const double s = std::ldexp(1.0, e);
        for (double& v : a.values) v *= s;
        return;
    }
    // Here 2^e may itself overflow or underflow although the product does not: 2^1030 is no
    // double, yet 2^-1060 times it is 2^-30. ldexp works on the exponent directly.
    for (double& v : a.values) v = std::ldexp(v, e);
}

namespace {

// Refuses (OutOfMemory) dense pairs whose arrays would not fit in the memory left: the
// `matrices` n x n arrays over the n free dofs held at once and the p vectors over all dofs
// that are made while they are held.
void check_dense_memory(const std::vector<std::optional<double>>& fixed, std::size_t p, double matrices) {
    // Counted as a double so that n * n cannot wrap. For 2000 free dofs of 2400, 100 modes and two
    // matrices the need is 8 * (2 * 4e6 + 100 * 2400), about 66 MB.
    const auto n = static_cast<double>(
        std::count_if(fixed.begin(), fixed.end(), [](const auto& v) { return !v.has_value(); }));
    const double need =
        8.0 * (matrices * n * n + std::min(static_cast<double>(p), n) * static_cast<double>(fixed.size()));
    qor_linalg::require_memory(need, modes_sentence(p, static_cast<std::size_t>(n), "directly"));
}

// K times 2^e with the prescribed rows kept unit rows: their values, b and x, divided by 2^e.
int scale_keeping_unit_rows(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                            std::vector<double>& b, std::vector<double>& x, int e) {
    // The scaled system has the solution x' = 2^-e x: free rows read (2^e K) x' = b with b
    // unchanged, and prescribed rows keep their unit diagonal with a scaled value. The caller gets
    // x back as 2^e x'. For e = -100 a prescribed 3 is stored as 3 * 2^100 and returns to 3.
    if (e == 0) return 0;
    scale_by_power_of_two(k, e);
    for (std::size_t j = 0; j < fixed.size(); ++j)
        if (fixed[j]) {
            // The result of find is used without a test, so each prescribed row must store its
            // diagonal entry. It was scaled with the rest just before, and this takes it back to
            // 1.
            double& diagonal = k.values[*k.find(j, j)];
            diagonal = std::ldexp(diagonal, -e);
            b[j] = std::ldexp(b[j], -e);
            x[j] = std::ldexp(x[j], -e);
        }
    return e;
}

}  // namespace

// Changes nothing and returns 0 while the largest free diagonal lies between 2^-64 and 2^64. The
// returned exponent is needed to scale the solution back.
int scale_unit_row_system(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                          std::vector<double>& b, std::vector<double>& x) {
    return scale_keeping_unit_rows(k, fixed, b, x, scale_exponent(largest_free_diagonal(k, fixed), false));
}

// Unlike scale_unit_row_system it has no band that is left alone: a largest diagonal of 2e11 gives
// e = -37 and becomes about 1.46.
int normalise_unit_row_system(qor_linalg::CsrMatrix& k, const std::vector<std::optional<double>>& fixed,
                              std::vector<double>& b, std::vector<double>& x) {
    const double most = largest_free_diagonal(k, fixed);
    // ilogb returns special integers for zero, infinity and NaN, which would be taken for huge
    // exponents.
    if (!(most > 0.0) || !std::isfinite(most)) return 0;
    return scale_keeping_unit_rows(k, fixed, b, x, -std::ilogb(most));
}

// The bound is the smallest normal double; below it digits are lost. Zero is reported too, while
// NaN fails the comparison and gives no sentence.
std::optional<std::string> underflow_sentence(const char* what, double magnitude) {
    if (!(magnitude < 0x1p-1022)) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", magnitude);
    return std::string(what) + " underflows the range of a double (its largest entry " + buf + ")";
}

// Makes the motions r M-orthonormal and keeps M times each beside them. The basis is R L^-T, where
// L L^T = R^T M R: for one motion with r^T M r = 4, L is 2 and the vector is halved. `held` is not
// filled in here.
std::optional<Deflation> make_deflation(std::vector<std::vector<double>> r, const qor_linalg::CsrMatrix& m) {
    const std::size_t k = r.size();
    std::vector<std::vector<double>> mr;
    for (const auto& x : r) mr.push_back(m.matvec(x));
    qor_linalg::DenseMatrix g(k, std::vector<double>(k, 0.0));
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t d = 0; d < r[i].size(); ++d) g[i][j] += r[i][d] * mr[j][d];
    // No factor means that the motions are linearly dependent with respect to M, or that M gives
    // one of them no positive norm.
    const auto l = qor_linalg::cholesky(g);
    if (!l) return std::nullopt;
    // R L^-T column by column (forward substitution), likewise M R.
    Deflation out;
    for (std::size_t i = 0; i < k; ++i) {
        // y goes through the same steps as x, so it stays equal to M x and no second product with
        // M is needed. Earlier columns must be finished first, since column i subtracts them.
        std::vector<double> x = r[i], y = mr[i];
        for (std::size_t j = 0; j < i; ++j) {
            const double f = (*l)[i][j];
            for (std::size_t d = 0; d < x.size(); ++d) {
                x[d] -= f * out.basis[j][d];
                y[d] -= f * out.m_basis[j][d];
            }
        }
        const double p = (*l)[i][i];
        for (double& v : x) v /= p;
        for (double& v : y) v /= p;
        out.basis.push_back(std::move(x));
        out.m_basis.push_back(std::move(y));
    }
    return out;
}

// Solves K x = lambda M x densely on the free dofs, with the motions projected out, and returns up
// to p values of 1 / lambda. With M = L L^T the problem becomes an ordinary symmetric one in z =
// L^T x. The result is empty when M's free block is not positive definite.
std::optional<qor_linalg::EigenResult> dense_deflated_pairs(const std::vector<std::optional<double>>& fixed,
                                                           const qor_linalg::CsrMatrix& k,
                                                           const qor_linalg::CsrMatrix& m, const Deflation& deflation,
                                                           std::size_t p) {
    std::vector<std::size_t> free;
    for (std::size_t d = 0; d < fixed.size(); ++d)
        if (!fixed[d].has_value()) free.push_back(d);
    const std::size_t nf = free.size(), nr = deflation.basis.size();
    // K, M, L, A, the projector, its two products and the eigenvectors: eight n x n at most.
    // A part held so that it can still move, asked for more than half as many modes as it
    // has free dofs, comes here at any size: its loops poll for a stop.
    check_dense_memory(fixed, p, 8.0);
    qor_linalg::DenseMatrix kd(nf, std::vector<double>(nf)), md(nf, std::vector<double>(nf));
    for (std::size_t i = 0; i < nf; ++i) {
        qor::poll_interrupt();
        for (std::size_t j = 0; j < nf; ++j) {
            kd[i][j] = k.get(free[i], free[j]);
            md[i][j] = m.get(free[i], free[j]);
        }
    }
    const auto l = qor_linalg::cholesky(md);
    if (!l) return std::nullopt;
    // Solves L z = b (forward) and L^T z = b (backward) in place.
    auto lower = [&](std::vector<double>& b) {
        for (std::size_t i = 0; i < nf; ++i) {
            for (std::size_t j = 0; j < i; ++j) b[i] -= (*l)[i][j] * b[j];
            b[i] /= (*l)[i][i];
        }
    };
    // Reads L by columns, as L^T, and runs from the last unknown to the first. The test before the
    // decrement keeps the unsigned index from wrapping, also for nf = 0.
    auto upper = [&](std::vector<double>& b) {
        for (std::size_t i = nf; i-- > 0;) {
            for (std::size_t j = i + 1; j < nf; ++j) b[i] -= (*l)[j][i] * b[j];
            b[i] /= (*l)[i][i];
        }
    };
    // A = L^-1 K L^-T, column by column.
    qor_linalg::DenseMatrix a(nf, std::vector<double>(nf));
    for (std::size_t j = 0; j < nf; ++j) {
        qor::poll_interrupt();
        std::vector<double> col(nf, 0.0);
        // Column j of A is A e_j, so a unit vector goes through L^-T, then K, then L^-1.
        col[j] = 1.0;
        upper(col);
        std::vector<double> kc(nf, 0.0);
        for (std::size_t i = 0; i < nf; ++i)
            for (std::size_t q = 0; q < nf; ++q) kc[i] += kd[i][q] * col[q];
        lower(kc);
        for (std::size_t i = 0; i < nf; ++i) a[i][j] = kc[i];
    }
    // Y = L^T R, then A <- (I - Y Y^T) A (I - Y Y^T), kept symmetric.
    std::vector<std::vector<double>> y(nr, std::vector<double>(nf, 0.0));
    for (std::size_t r = 0; r < nr; ++r)
        for (std::size_t i = 0; i < nf; ++i) {
            qor::poll_interrupt();
            // Starts at j = i because L^T is upper triangular. Y has orthonormal columns when the
            // motions are M-orthonormal and have no part on fixed dofs, which is what makes I - Y
            // Y^T a projector.
            for (std::size_t j = i; j < nf; ++j) y[r][i] += (*l)[j][i] * deflation.basis[r][free[j]];
        }
    qor_linalg::DenseMatrix pi(nf, std::vector<double>(nf, 0.0));
    for (std::size_t i = 0; i < nf; ++i) {
        qor::poll_interrupt();
        pi[i][i] = 1.0;
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t j = 0; j < nf; ++j) pi[i][j] -= y[r][i] * y[r][j];
    }
    qor_linalg::DenseMatrix t(nf, std::vector<double>(nf, 0.0)), b(nf, std::vector<double>(nf, 0.0));
    for (std::size_t i = 0; i < nf; ++i) {
        qor::poll_interrupt();
        for (std::size_t q = 0; q < nf; ++q)
            for (std::size_t j = 0; j < nf; ++j) t[i][j] += pi[i][q] * a[q][j];
    }
    for (std::size_t i = 0; i < nf; ++i) {
        qor::poll_interrupt();
        for (std::size_t q = 0; q < nf; ++q)
            for (std::size_t j = 0; j < nf; ++j) b[i][j] += t[i][q] * pi[q][j];
    }
    // Rounding in the two products leaves small differences between b[i][j] and b[j][i]; the mean
    // removes them before the symmetric eigen solve.
    for (std::size_t i = 0; i < nf; ++i)
        for (std::size_t j = 0; j < i; ++j) b[i][j] = b[j][i] = 0.5 * (b[i][j] + b[j][i]);
    const auto eig = qor_linalg::symmetric_eigen(std::move(b));
    std::vector<std::size_t> order(nf);
    for (std::size_t i = 0; i < nf; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return eig.values[i] < eig.values[j]; });
    qor_linalg::EigenResult out;
    // The projection gives each motion the eigenvalue 0. With K positive semidefinite these sort
    // first, so the nr lowest are skipped. With nr = 6, p = 10 and nf = 20, positions 6 to 15 are
    // taken; with nf = 12 just six pairs remain.
    for (std::size_t n = nr; n < std::min(nf, nr + p); ++n) {
        qor::poll_interrupt();
        const std::size_t c = order[n];
        std::vector<double> z(nf);
        for (std::size_t i = 0; i < nf; ++i) z[i] = eig.vectors[i][c];
        // Back from z to x = L^-T z, which makes the vectors M-orthonormal if the z are
        // orthonormal.
        upper(z);
        std::vector<double> x(fixed.size(), 0.0);
        for (std::size_t i = 0; i < nf; ++i) x[free[i]] = z[i];
        out.eigenvalues.push_back(1.0 / eig.values[c]);
        out.eigenvectors.push_back(std::move(x));
    }
    out.converged = true;
    return out;
}

// The dense route pays off for many modes on a small problem whose iteration would carry a large
// share of the unknowns anyway. p = 100 means a working set of 200 vectors, which is multiplied by
// kDenseModesShare and compared with the number of free dofs.
bool many_modes_for_the_iteration(const std::vector<std::optional<double>>& fixed, std::size_t p) {
    const std::size_t free = static_cast<std::size_t>(
        std::count_if(fixed.begin(), fixed.end(), [](const auto& v) { return !v.has_value(); }));
    return p >= kLobpcgOnFactorModes && free <= kDenseModesMaxFree && kDenseModesShare * std::max(2 * p, p + 8) >= free;
}

namespace {

// The free part of B = L L^T and C = L^-1 (sign A) L^-T over it (row-major, symmetric),
// for the dense pairs of A x = lambda B x.
struct DenseReduced {
    // free[i] is the dof behind reduced index i. The factor is made in place, so the upper
    // triangle of l still holds entries of B and must not be read as part of L. c is overwritten
    // by the eigenvectors later on.
    std::vector<std::size_t> free;
    std::vector<double> l, c;
};

// The matrix that is factorised comes first: dense_pairs passes M as b and K as a, while
// dense_largest passes K as b. Empty when b has no Cholesky factor on the free dofs.
std::optional<DenseReduced> dense_reduced(const std::vector<std::optional<double>>& fixed,
                                          const qor_linalg::CsrMatrix& b, const qor_linalg::CsrMatrix& a,
                                          double sign) {
    DenseReduced out;
    // Maps a dof to its reduced index, -1 when fixed. With dof 0 of 4 fixed it holds -1, 0, 1, 2,
    // and entries in a fixed column are dropped below.
    std::vector<std::ptrdiff_t> at(fixed.size(), -1);
    for (std::size_t d = 0; d < fixed.size(); ++d)
        if (!fixed[d].has_value()) {
            at[d] = static_cast<std::ptrdiff_t>(out.free.size());
            out.free.push_back(d);
        }
    const std::size_t n = out.free.size();
    // Row-major n x n blocks of the free rows and columns.
    auto block = [&](const qor_linalg::CsrMatrix& s, double factor) {
        std::vector<double> r(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t row = out.free[i];
            for (std::size_t e = s.row_ptr[row]; e < s.row_ptr[row + 1]; ++e) {
                const std::ptrdiff_t j = at[s.col_idx[e]];
                if (j >= 0) r[i * n + static_cast<std::size_t>(j)] += factor * s.values[e];
            }
        }
        return r;
    };
    std::vector<double>& l = out.l;
    l = block(b, 1.0);
    // B = L L^T in place (the lower triangle, row by row).
    for (std::size_t j = 0; j < n; ++j) {
        qor::poll_interrupt();
        double* lj = &l[j * n];
        double djj = lj[j];
        for (std::size_t q = 0; q < j; ++q) djj -= lj[q] * lj[q];
        // Written as a negated comparison so that a NaN pivot is refused along with zero and
        // negative ones.
        if (!(djj > 0.0) || !std::isfinite(djj)) return std::nullopt;
        lj[j] = std::sqrt(djj);
        for (std::size_t i = j + 1; i < n; ++i) {
            double* li = &l[i * n];
            double s = li[j];
            for (std::size_t q = 0; q < j; ++q) s -= li[q] * lj[q];
            li[j] = s / lj[j];
        }
    }
    // Rows of L^-1 X in place, by forward substitution over whole rows.
    auto forward_rows = [&](std::vector<double>& x) {
        // Solves for all n columns at once. Row i uses the rows above it, which already hold their
        // final values, so the order from the top down is essential.
        for (std::size_t i = 0; i < n; ++i) {
            qor::poll_interrupt();
            double* xi = &x[i * n];
            const double* li = &l[i * n];
            for (std::size_t q = 0; q < i; ++q) {
                const double f = li[q];
                if (f == 0.0) continue;
                const double* xq = &x[q * n];
                for (std::size_t c = 0; c < n; ++c) xi[c] -= f * xq[c];
            }
            const double inv = li[i];
            for (std::size_t c = 0; c < n; ++c) xi[c] /= inv;
        }
    };
    // In place: two n x n arrays (L and C) at most.
    std::vector<double>& c = out.c;
    // Relies on A being symmetric: the transpose of L^-1 A is then A L^-T, and a second forward
    // pass on it gives L^-1 A L^-T. Transposing in place by swaps avoids a third array, which the
    // memory estimate of two depends on.
    c = block(a, sign);
    forward_rows(c);  // L^-1 A
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) std::swap(c[i * n + j], c[j * n + i]);  // A L^-T
    forward_rows(c);  // L^-1 A L^-T
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) c[i * n + j] = c[j * n + i] = 0.5 * (c[i * n + j] + c[j * n + i]);
    return out;
}

// L^-T z (column `col` of the eigenvectors) by back substitution, L read by rows, over all dofs.
std::vector<double> dense_vector(const DenseReduced& r, const std::vector<double>& vectors, std::size_t col,
                                 std::size_t ndof) {
    qor::poll_interrupt();
    const std::size_t n = r.free.size();
    // Eigenvector `col` lies contiguous in the array, as n values from col * n on.
    std::vector<double> z(vectors.begin() + static_cast<std::ptrdiff_t>(col * n),
                          vectors.begin() + static_cast<std::ptrdiff_t>((col + 1) * n));
    // Once z[i] is known, its share is taken off all earlier unknowns, which walks along row i of
    // L. For L with rows (2, 0) and (1, 4) and z = (5, 8): z[1] = 8 / 4 = 2, z[0] = (5 - 1 * 2) /
    // 2 = 1.5.
    for (std::size_t i = n; i-- > 0;) {
        const double* li = &r.l[i * n];
        z[i] /= li[i];
        const double zi = z[i];
        for (std::size_t q = 0; q < i; ++q) z[q] -= li[q] * zi;
    }
    std::vector<double> v(ndof, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[r.free[i]] = z[i];
    return v;
}

}  // namespace

// Solves the same problem as dense_deflated_pairs, but with the motions optional and two n x n
// arrays instead of eight. It returns values of 1 / lambda with the lowest lambda first, and is
// empty when M's free block has no Cholesky factor.
std::optional<qor_linalg::EigenResult> dense_pairs(const std::vector<std::optional<double>>& fixed,
                                                   const qor_linalg::CsrMatrix& k, const qor_linalg::CsrMatrix& m,
                                                   const Deflation* deflation, std::size_t p) {
    check_dense_memory(fixed, p, 2.0);
    auto reduced = dense_reduced(fixed, m, k, 1.0);
    if (!reduced) return std::nullopt;
    const std::vector<std::size_t>& free = reduced->free;
    const std::vector<double>& l = reduced->l;
    std::vector<double>& a = reduced->c;
    const std::size_t n = free.size();
    // Projected off the motions: (I - Y Y^T) A (I - Y Y^T) with Y = L^T R orthonormal.
    const std::size_t nr = deflation != nullptr ? deflation->basis.size() : 0;
    if (nr > 0) {
        // The projection is expanded to A - Y (A Y)^T - (A Y) Y^T + Y (Y^T A Y) Y^T, so it needs
        // the n x nr products and one nr x nr array but no further n x n matrix. ay holds A Y.
        std::vector<std::vector<double>> y(nr, std::vector<double>(n, 0.0)), ay(nr, std::vector<double>(n, 0.0));
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t j = 0; j < n; ++j) {
                const double rj = deflation->basis[r][free[j]];
                if (rj == 0.0) continue;
                const double* lj = &l[j * n];
                for (std::size_t i = 0; i <= j; ++i) y[r][i] += lj[i] * rj;
            }
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t i = 0; i < n; ++i) {
                qor::poll_interrupt();
                const double* ai = &a[i * n];
                double s = 0.0;
                for (std::size_t j = 0; j < n; ++j) s += ai[j] * y[r][j];
                ay[r][i] = s;
            }
        std::vector<std::vector<double>> yay(nr, std::vector<double>(nr, 0.0));
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t t = 0; t < nr; ++t)
                for (std::size_t i = 0; i < n; ++i) yay[r][t] += y[r][i] * ay[t][i];
        // A can be overwritten entry by entry because ay and yay were finished from the old values
        // before this loop.
        for (std::size_t i = 0; i < n; ++i) {
            qor::poll_interrupt();
            for (std::size_t j = 0; j < n; ++j) {
                double v = a[i * n + j];
                for (std::size_t r = 0; r < nr; ++r) {
                    v -= y[r][i] * ay[r][j] + ay[r][i] * y[r][j];
                    for (std::size_t t = 0; t < nr; ++t) v += y[r][i] * yay[r][t] * y[t][j];
                }
                a[i * n + j] = v;
            }
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i] = 0.5 * (a[i * n + j] + a[j * n + i]);
    }
    // Leaves the eigenvectors in `a`, where dense_vector reads them. The loop below counts on
    // ascending values: the first nr belong to the motions and are skipped.
    const std::vector<double> values = qor_linalg::symmetric_eigen_ql(a, n);
    qor_linalg::EigenResult out;
    for (std::size_t c = nr; c < std::min(n, nr + p); ++c) {
        out.eigenvalues.push_back(1.0 / values[c]);
        out.eigenvectors.push_back(dense_vector(*reduced, a, c, fixed.size()));
    }
    out.converged = true;
    return out;
}

// Gives the p largest mu of sign A x = mu K x without a reciprocal, since K is the factorised
// matrix here and mu is the eigenvalue itself. Negative values are returned too if they are among
// the p largest; the buckling analysis drops them.
std::optional<qor_linalg::EigenResult> dense_largest(const std::vector<std::optional<double>>& fixed, std::size_t p,
                                                     const qor_linalg::CsrMatrix& a, bool negate,
                                                     const qor_linalg::CsrMatrix& k) {
    check_dense_memory(fixed, p, 2.0);
    auto reduced = dense_reduced(fixed, k, a, negate ? -1.0 : 1.0);
    if (!reduced) return std::nullopt;
    const std::size_t n = reduced->free.size();
    const std::vector<double> values = qor_linalg::symmetric_eigen_ql(reduced->c, n);
    qor_linalg::EigenResult out;
    // Runs down from the end of the ascending values, so the largest comes first: n = 5 and p = 2
    // take columns 4 and 3. More modes than free dofs give n pairs.
    for (std::size_t c = n; c-- > n - std::min(n, p);) {
        out.eigenvalues.push_back(values[c]);
        out.eigenvectors.push_back(dense_vector(*reduced, reduced->c, c, fixed.size()));
    }
    out.converged = true;
    return out;
}

// Vectors kept off k independent motions have free - k dimensions left, and the q vectors of the
// iteration must fit in them. With 20 free dofs and k = 6, p = 6 needs 14 + 6 = 20 and fits, while
// p = 7 needs 21 and does not.
bool deflated_subspace_fits(const std::vector<std::optional<double>>& fixed, std::size_t p, std::size_t k) {
    const std::size_t free = static_cast<std::size_t>(
        std::count_if(fixed.begin(), fixed.end(), [](const auto& v) { return !v.has_value(); }));
    const std::size_t q = std::min(fixed.size(), std::max(2 * p, p + 8));
    return q + k <= free;
}

std::variant<EigenStiffness, std::string> eigen_stiffness_solver(const qor_linalg::CsrMatrix& k,
                                                                 const SolverSettings& problem_settings,
                                                                 const qor_mesh::Mesh& mesh) {
    SolverSettings settings = with_elastic_multigrid(k, problem_settings, mesh.dim, node_coords(mesh));
    // A copy, because the unchanged settings are returned for eigen_choice. The solver's own
    // tolerance is held at 1e-12 or looser: 1e-14 becomes 1e-12 and 1e-8 stays.
    SolverSettings repeated = settings;
    repeated.rtol = std::max(repeated.rtol, 1e-12);
    auto made = SpdSolver::setup(k, for_repeated_solves(std::move(repeated)), mesh, mesh.dim);
    if (auto* err = std::get_if<std::string>(&made)) return std::move(*err);
    return EigenStiffness{std::move(settings), std::move(std::get<SpdSolver>(made))};
}

std::string dense_modes_reason() {
    // The quarter is plain text, while many_modes_for_the_iteration uses kDenseModesShare, so a
    // change of that constant has to be carried over here by hand.
    return "the modes directly by Householder and QL on the free unknowns (" + std::to_string(kLobpcgOnFactorModes) +
           " modes or more, at most " + std::to_string(kDenseModesMaxFree) +
           " free unknowns and the iteration's working set a quarter of them or more)";
}

// `method` must be the one that eigen_solve reported for this solver. Subspace and Lanczos add
// nothing to the solver's own reason.
SolverChoice eigen_choice(const EigenStiffness& stiffness, EigenMethod method) {
    SolverChoice choice = repeated_solver_choice(stiffness.solver, stiffness.settings);
    if (method == EigenMethod::Dense) choice.reason += "; " + dense_modes_reason();
    if (method == EigenMethod::LobpcgMultigrid)
        choice.reason += "; the modes by LOBPCG with the multigrid as preconditioner (no factor)";
    else if (method == EigenMethod::LobpcgFactor)
        choice.reason += "; the modes by LOBPCG on the factor (" + std::to_string(kLobpcgOnFactorModes) +
                         " modes or more)";
    return choice;
}

}  // namespace qor_mech::dynamics
